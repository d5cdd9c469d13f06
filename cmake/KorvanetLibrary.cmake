include(${CMAKE_CURRENT_LIST_DIR}/GTestSuites.cmake)

# korvanet_sources(<out> <folder>...): every .cpp directly inside each folder.
function(korvanet_sources out)
  set(sources)
  foreach(dir ${ARGN})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# korvanet_library(<name> DIR <folder>... [DEPS <targets>...])
# One static library from every .cpp directly inside each <folder>; new files need no edit here.
function(korvanet_library name)
  cmake_parse_arguments(ARG "" "" "DIR;DEPS" ${ARGN})
  korvanet_sources(sources ${ARG_DIR})
  if(NOT sources)
    # A folder that has only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM korvanet_pch)
endfunction()

# korvanet_test(<name> DIR <folder>... [DEPS <targets>...] [ISOLATED])
# One GoogleTest executable from every .cpp directly inside each <folder>, registered with CTest
# suite by suite. ISOLATED runs each suite in a private network namespace (tests/e2e/isolated.sh),
# for tests that listen on a port the protocol fixes.
function(korvanet_test name)
  cmake_parse_arguments(ARG "ISOLATED" "" "DIR;DEPS" ${ARGN})
  korvanet_sources(sources ${ARG_DIR})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} korvanet_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM korvanet_pch)
  if(ARG_ISOLATED)
    korvanet_gtest_suites(${name} LAUNCHER ${PROJECT_SOURCE_DIR}/tests/e2e/isolated.sh)
  else()
    korvanet_gtest_suites(${name})
  endif()
endfunction()
