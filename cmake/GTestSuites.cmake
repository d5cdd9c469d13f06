# korvanet_gtest_suites(<target>): one CTest test per GoogleTest suite of <target>, named
# "<short>:<Suite>" (<short> is the target's name without "korvanet_" and "_tests"). The suites are
# listed when CTest runs, as gtest_discover_tests' PRE_TEST mode does. A suite's cases share one
# process: the sanitized programs take about a second to start, longer than most cases run.
set(KORVANET_LIST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ListGTestSuites.cmake)

# LAUNCHER <program>: each suite runs as `<program> <executable> --gtest_filter=...`.
function(korvanet_gtest_suites target)
  cmake_parse_arguments(ARG "" "LAUNCHER" "" ${ARGN})
  string(REGEX REPLACE "^korvanet_" "" short ${target})
  string(REGEX REPLACE "_tests$" "" short ${short})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(listing "${base}_suites.cmake")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${target}>\")\n"
    "  if(NOT EXISTS \"${listing}\" OR NOT \"${listing}\" IS_NEWER_THAN \"$<TARGET_FILE:${target}>\"\n"
    "     OR NOT \"${listing}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    set(KORVANET_SUITES_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])\n"
    "    set(KORVANET_SUITES_PREFIX [==[${short}]==])\n"
    "    set(KORVANET_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(KORVANET_SUITES_OUTPUT [==[${listing}]==])\n"
    "    set(KORVANET_SUITES_LAUNCHER [==[${ARG_LAUNCHER}]==])\n"
    "    include([==[${KORVANET_LIST_SUITES_SCRIPT}]==])\n"
    "  endif()\n"
    "  include(\"${listing}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
