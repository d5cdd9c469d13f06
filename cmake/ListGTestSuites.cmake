# Included by CTest (see GTestSuites.cmake): lists the suites of KORVANET_SUITES_EXECUTABLE and
# writes one add_test per suite to KORVANET_SUITES_OUTPUT. A suite's time bound grows with its cases.
execute_process(COMMAND "${KORVANET_SUITES_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${KORVANET_SUITES_DIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${KORVANET_SUITES_EXECUTABLE} --gtest_list_tests failed (${listed}):\n${listing}${listing_errors}")
endif()
# Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), their
# cases are indented below them.
set(suites "")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()
set(script "")
set(launcher "")
if(KORVANET_SUITES_LAUNCHER)
  set(launcher "[==[${KORVANET_SUITES_LAUNCHER}]==] ")
endif()
foreach(suite IN LISTS suites)
  math(EXPR timeout "60 + 60 * ${cases_${suite}}")
  if(timeout GREATER 900)
    set(timeout 900)
  endif()
  set(name "${KORVANET_SUITES_PREFIX}:${suite}")
  string(APPEND script
         "add_test([==[${name}]==] ${launcher}[==[${KORVANET_SUITES_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${KORVANET_SUITES_DIR}]==] "
         "TIMEOUT ${timeout})\n")
endforeach()
file(WRITE "${KORVANET_SUITES_OUTPUT}" "${script}")
