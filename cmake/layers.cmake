# zz_layer(<target> DIRS <folder>... [SOURCES <file.cpp>...] DEPS <target>...)
#
# A static library of the files in SOURCES (paths relative to the project
# root), linking DEPS publicly; without SOURCES an interface library, for a
# folder whose sources another target compiles. Either way the headers under
# DIRS are its header set, each compiled on its own (zz_header_set below).
#
# Headers are included by their path from the project root
# ("src/server/runtime/channel.hpp"), but the project root itself is on no
# target's include path. Instead each library gets an include root of its own
# in the build tree, build/include/<target>/, holding a symbolic link for each
# of its DIRS ("src/server/runtime" -> the source folder). That root is
# public: a target sees the headers of the libraries it links, directly or
# through their DEPS, and no others. An include that runs up a layer (a
# worker including a web_api header) therefore fails to compile with "No such
# file or directory".
#
# Headers found through a link are named by the link's path; the
# -fmacro-prefix-map below names them relative to the project in log lines,
# as the sources are.

# The options that strip `dir` from the file names that __FILE__ and
# std::source_location give. ccache with CCACHE_BASEDIR hands the compiler
# paths below the base directory relative to the build directory
# ("../src/server/workers/worker_set.cpp"), so both forms are mapped. ccache
# leaves the value of this option out of its hash: after changing a map, build
# once with CCACHE_RECACHE=1 so that no object made with the old one is
# reused.
function(zz_prefix_maps out dir)
  set(maps -fmacro-prefix-map=${dir}/=)
  file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${dir})
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel AND NOT rel STREQUAL dir)
    list(APPEND maps -fmacro-prefix-map=${rel}/=)
  endif()
  set(${out} ${maps} PARENT_SCOPE)
endfunction()

# zz_include_root(<target> <PUBLIC|PRIVATE> DIRS <folder>...)
#
# Gives `target` the include root build/include/<target>/ with a symbolic link
# for each of DIRS, and the prefix maps that name the headers found there
# relative to the project.
function(zz_include_root name scope)
  cmake_parse_arguments(A "" "" "DIRS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  foreach(dir ${A_DIRS})
    get_filename_component(parent ${root}/${dir} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  endforeach()
  target_include_directories(${name} ${scope} ${root})
  zz_prefix_maps(maps ${root})
  target_compile_options(${name} ${scope} ${maps})
endfunction()

# zz_header_set(<target> <PUBLIC|INTERFACE> ROOT <dir> FILES <header>...)
#
# Declares FILES (paths relative to ROOT, an include root of the target) as the
# target's header set and has each one compiled on its own: CMake's
# <target>_verify_interface_header_sets compiles one file holding only
# `#include <src/.../x.hpp>` per header, with the usage requirements of the
# target, that is its own include root and those of the libraries it links.
# A header that includes a higher layer, or leans on an include that its
# includer happened to make first, stops the build. The top-level
# CMakeLists.txt has `all` build these checks.
function(zz_header_set name scope)
  cmake_parse_arguments(A "" "ROOT" "FILES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZZ_HEADER_SETS ${A_FILES})
  list(TRANSFORM A_FILES PREPEND ${A_ROOT}/)
  target_sources(${name} ${scope} FILE_SET HEADERS BASE_DIRS ${A_ROOT} FILES ${A_FILES})
  set_target_properties(${name} PROPERTIES VERIFY_INTERFACE_HEADER_SETS ON)
endfunction()

# zz_check_header_sets()
#
# Stops the configuration when a header under src/ lies in no library's
# folder: nothing would compile it on its own.
function(zz_check_header_sets)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/src/*.hpp)
  get_property(covered GLOBAL PROPERTY ZZ_HEADER_SETS)
  list(REMOVE_ITEM all ${covered})
  if(all)
    list(JOIN all "\n  " all)
    message(FATAL_ERROR "These headers are in no library's folder, so no header check "
      "compiles them; move them into one (HACKING.md, Layers):\n  ${all}")
  endif()
endfunction()

function(zz_layer name)
  cmake_parse_arguments(A "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    list(TRANSFORM A_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
    add_library(${name} STATIC ${A_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  zz_include_root(${name} ${scope} DIRS ${A_DIRS})
  # Every header under DIRS, found anew at each build (a new header needs no
  # edit), named by its path in the include root.
  set(headers)
  foreach(dir ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${dir}/*.hpp)
    list(APPEND headers ${found})
  endforeach()
  zz_header_set(${name} ${scope} ROOT ${CMAKE_BINARY_DIR}/include/${name} FILES ${headers})
  target_link_libraries(${name} ${scope} ${A_DEPS})
endfunction()
