# Swagger UI page files of the documentation routes, embedded into zz_web_api
# with .incbin. The library files come from web/node_modules (npm ci in web/,
# run by scripts/install-deps); swagger-initializer.js is our own.
enable_language(ASM)

set(ZZ_SWAGGER_DIST ${CMAKE_CURRENT_SOURCE_DIR}/web/node_modules/swagger-ui-dist)
set(zz_swagger_assets
  index_html                      ${ZZ_SWAGGER_DIST}/index.html
  index_css                       ${ZZ_SWAGGER_DIST}/index.css
  swagger_ui_css                  ${ZZ_SWAGGER_DIST}/swagger-ui.css
  swagger_ui_bundle_js            ${ZZ_SWAGGER_DIST}/swagger-ui-bundle.js
  swagger_ui_standalone_preset_js ${ZZ_SWAGGER_DIST}/swagger-ui-standalone-preset.js
  favicon_16x16_png               ${ZZ_SWAGGER_DIST}/favicon-16x16.png
  favicon_32x32_png               ${ZZ_SWAGGER_DIST}/favicon-32x32.png
  swagger_initializer_js          ${CMAKE_CURRENT_SOURCE_DIR}/web/swagger-initializer.js)

set(zz_swagger_asm "\t.section .rodata.zz_swagger_assets,\"a\",@progbits\n")
set(zz_swagger_files)
list(LENGTH zz_swagger_assets zz_n)
math(EXPR zz_last "${zz_n} - 1")
foreach(i RANGE 0 ${zz_last} 2)
  math(EXPR j "${i} + 1")
  list(GET zz_swagger_assets ${i} sym)
  list(GET zz_swagger_assets ${j} file)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR
      "Swagger UI asset missing: ${file}\n"
      "Install the page assets with scripts/install-deps (it runs `npm ci` in web/).")
  endif()
  list(APPEND zz_swagger_files ${file})
  string(APPEND zz_swagger_asm
    "\t.global zz_asset_${sym}\n\t.hidden zz_asset_${sym}\n"
    "\t.global zz_asset_${sym}_end\n\t.hidden zz_asset_${sym}_end\n"
    "\t.balign 16\nzz_asset_${sym}:\n\t.incbin \"${file}\"\nzz_asset_${sym}_end:\n")
endforeach()
string(APPEND zz_swagger_asm "\t.section .note.GNU-stack,\"\",@progbits\n")

set(ZZ_SWAGGER_ASM_FILE ${CMAKE_BINARY_DIR}/generated/swagger_assets.S)
file(CONFIGURE OUTPUT ${ZZ_SWAGGER_ASM_FILE} CONTENT "${zz_swagger_asm}" @ONLY)
set_source_files_properties(${ZZ_SWAGGER_ASM_FILE} PROPERTIES OBJECT_DEPENDS "${zz_swagger_files}")
target_sources(zz_web_api PRIVATE ${ZZ_SWAGGER_ASM_FILE})
