# zz_layer(<target> DIRS <folder>... SOURCES <file.cpp>... DEPS <target>...)
#
# A static library of the files in SOURCES (paths relative to the project
# root), linking DEPS publicly.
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

function(zz_layer name)
  cmake_parse_arguments(A "" "" "DIRS;SOURCES;DEPS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(${name} STATIC ${A_SOURCES})
  zz_include_root(${name} PUBLIC DIRS ${A_DIRS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()
