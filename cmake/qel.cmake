# qel_publish_headers(NAME): the headers of the current folder ("<folder>/x.h")
# are seen by library NAME itself and by the targets that link it, and by no
# other: each library publishes an include folder of its own that holds one
# link, <folder> -> this folder.
function(qel_publish_headers name)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(inc ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${inc})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${inc}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${inc})
endfunction()

# qel_library(NAME DIRS... [DEPS ...]): one static library made of every .cpp
# and .c file found in the given folders (relative to the current folder),
# publishing the folder's headers (qel_publish_headers).
function(qel_library name)
  cmake_parse_arguments(Q "" "" "DIRS;DEPS" ${ARGN})
  if(NOT Q_DIRS)
    set(Q_DIRS .)
  endif()
  set(srcs)
  foreach(d ${Q_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  qel_publish_headers(${name})
  target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
endfunction()

# qel_unit_test_dir(AREA DEPS...): one GoogleTest binary for tests/unit/AREA made
# of every *_test.cpp in that folder (and its sub-folders).
function(qel_unit_test_dir area)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/${area}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target unit_${area})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/unit)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Where the tests find the source tree and the build tree (tools, fonts).
  target_compile_definitions(${target} PRIVATE QEL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             QEL_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit)
endfunction()
