# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs the stream's build-setting checks on a table of values, each in its own
# cmake process as a configure would, and checks which ones stop the build.
# Usage: cmake -DSETTINGS_MODULE=<cmake/stream_settings.cmake> -P stream_settings_test.cmake
cmake_minimum_required(VERSION 3.18)
if(DEFINED run_one)
  include(${SETTINGS_MODULE})
  check_stream_settings()
  message("accepted ${rtp_transport_mode} ${VLRTSP_USE_H265} ${multicast_group}")
  return()
endif()

# mode | use_h265 | group | expected: "accepted <mode> <h265> <group>" or a piece of the error
set(cases
  "0|0|239.255.0.1|accepted 0 0 239.255.0.1"
  "0|ON||accepted 0 1"
  "2|1||accepted 2 1"
  "1|0|239.255.0.1|accepted 1 0 239.255.0.1"
  "3|0|239.255.0.1|accepted 3 0 239.255.0.1"
  "3|0||needs multicast_group"
  "1|OFF|224.0.0.251|accepted 1 0 224.0.0.251"
  "1|0|239.255.255.255|accepted 1 0 239.255.255.255"
  "1|0||needs multicast_group"
  "1|0|10.0.0.1|is not a dotted IPv4 multicast address"
  "1|0|240.0.0.1|is not a dotted IPv4 multicast address"
  "1|0|239.256.0.1|is not a dotted IPv4 multicast address"
  "1|0|239.255.0.01|is not a dotted IPv4 multicast address"
  "1|0|239.255.0|is not a dotted IPv4 multicast address"
  "1|0|239.255.0.1.2|is not a dotted IPv4 multicast address"
  "1|0| 239.255.0.1|is not a dotted IPv4 multicast address"
  "0|0|group|is not a dotted IPv4 multicast address"
  "4|0|239.255.0.1|rtp_transport_mode must be 0"
  "-1|0|239.255.0.1|rtp_transport_mode must be 0"
  "unicast|0|239.255.0.1|rtp_transport_mode must be 0")

set(failures 0)
foreach(row ${cases})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 mode)
  list(GET fields 1 h265)
  list(GET fields 2 group)
  list(GET fields 3 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -Drun_one=1 -DSETTINGS_MODULE=${SETTINGS_MODULE}
            -Drtp_transport_mode=${mode} -Duse_h265=${h265} "-Dmulticast_group=${group}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  string(FIND "${text}" "${expected}" found)
  set(should_pass FALSE)
  if(expected MATCHES "^accepted")
    set(should_pass TRUE)
  endif()
  if(found EQUAL -1 OR (should_pass AND NOT result EQUAL 0) OR (NOT should_pass AND result EQUAL 0))
    message("FAIL mode=${mode} use_h265=${h265} group='${group}': wanted '${expected}', got: ${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
# The connection budgets: name | value | expected.
set(budget_cases
  "max_connections|64|accepted"
  "max_connections_per_address|1|accepted"
  "max_connections|0|must be a whole number"
  "max_connections|-5|must be a whole number"
  "max_connections_per_address|24x|must be a whole number"
  "max_connections|100000|must be a whole number")
foreach(row ${budget_cases})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 value)
  list(GET fields 2 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -Drun_one=1 -DSETTINGS_MODULE=${SETTINGS_MODULE}
            -Drtp_transport_mode=0 -Duse_h265=0 "-Dmulticast_group=" "-D${name}=${value}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  string(FIND "${text}" "${expected}" found)
  if(found EQUAL -1 OR ((expected STREQUAL "accepted") AND NOT result EQUAL 0) OR
     (NOT (expected STREQUAL "accepted") AND result EQUAL 0))
    message("FAIL ${name}=${value}: wanted '${expected}', got: ${text}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} setting cases failed")
endif()
