# One ctest entry per GoogleTest suite of a unit binary (`Suite.*` in one
# process), so a suite's SetUpTestSuite (a headless Chromium, a page server)
# runs once rather than once per test. ctest -j still runs suites side by
# side. The suites are read from the binary itself (--gtest_list_tests) when
# ctest starts and the binary is newer than the last reading, so a new suite
# needs no configure run.
#
# agent_add_suite_tests(<target> [WORKING_DIRECTORY dir] [TIMEOUT seconds])

set(_agent_suite_script "${CMAKE_CURRENT_LIST_FILE}")

function(agent_add_suite_tests target)
  cmake_parse_arguments(arg "" "WORKING_DIRECTORY;TIMEOUT" "" ${ARGN})
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
if(NOT EXISTS \"\${exe}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS \"\${list_file}\" OR \"\${exe}\" IS_NEWER_THAN \"\${list_file}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\"
    -D \"exe=\${exe}\" -D \"list_file=\${list_file}\" -D [==[prefix=${target}]==]
    -D [==[workdir=${arg_WORKING_DIRECTORY}]==] -D [==[timeout=${arg_TIMEOUT}]==]
    -P [==[${_agent_suite_script}]==]
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"could not list the suites of \${exe}\")
  endif()
endif()
include(\"\${list_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Run as a script (-P): lists the binary's tests and writes one add_test per
# suite. A suite whose tests are all disabled is registered disabled.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED exe)
  execute_process(COMMAND "${exe}" --gtest_list_tests WORKING_DIRECTORY "${workdir}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${exe} --gtest_list_tests failed (${rc})")
  endif()
  # Brackets would keep list items together; neither is needed here.
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "[" "(" listing "${listing}")
  string(REPLACE "]" ")" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
      # "Suite." or "Prefix/Suite/0.  # TypeParam = ..."
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(live_${suite} 0)
    elseif(line MATCHES "^  ([^ ]+)" AND suite)
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
        math(EXPR live_${suite} "${live_${suite}} + 1")
      endif()
    endif()
  endforeach()
  set(out "")
  foreach(suite IN LISTS suites)
    set(name "${prefix}.${suite}")
    string(APPEND out "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==] "
                      "TIMEOUT ${timeout})\n")
    if(live_${suite} EQUAL 0)
      string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
    endif()
  endforeach()
  file(WRITE "${list_file}" "${out}")
endif()
