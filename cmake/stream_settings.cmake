# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the stream's build settings before anything is compiled, so that a
# build that could never stream stops at configure time with the reason.
# Sets VLRTSP_USE_H265 to 0 or 1 from use_h265 (any CMake boolean).

# ipv4_octets(TEXT OUT): the four numbers of a strict dotted IPv4 text (no
# leading zeros, each 0-255), or an empty list.
function(ipv4_octets text out)
  set(octets "")
  if(text MATCHES "^(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)$")
    set(octets ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
    foreach(octet ${octets})
      if(octet GREATER 255)
        set(octets "")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${octets}" PARENT_SCOPE)
endfunction()

macro(check_stream_settings)
  foreach(budget max_connections max_connections_per_address)
    if(DEFINED ${budget} AND NOT ${budget} MATCHES "^[1-9][0-9]?[0-9]?[0-9]?$")
      message(FATAL_ERROR "${budget} must be a whole number from 1 to 9999, not '${${budget}}'")
    endif()
  endforeach()
  if(NOT rtp_transport_mode MATCHES "^[0123]$")
    message(FATAL_ERROR "rtp_transport_mode must be 0 (UDP unicast), 1 (UDP multicast), 2 "
      "(interleaved in the RTSP connection) or 3 (each client's own), not '${rtp_transport_mode}'")
  endif()
  if(use_h265)
    set(VLRTSP_USE_H265 1)
  else()
    set(VLRTSP_USE_H265 0)
  endif()
  # The group is compiled in whatever the transport, so a value that is there
  # must be valid; only a multicast build needs one.
  if(multicast_group STREQUAL "")
    if(rtp_transport_mode EQUAL 1 OR rtp_transport_mode EQUAL 3)
      message(FATAL_ERROR "a build that serves multicast (rtp_transport_mode=1 or 3) needs multicast_group, "
        "a dotted IPv4 multicast address such as 239.255.0.1")
    endif()
  else()
    ipv4_octets("${multicast_group}" group_octets)
    set(first_octet 0)
    if(group_octets)
      list(GET group_octets 0 first_octet)
    endif()
    if(first_octet LESS 224 OR first_octet GREATER 239)
      message(FATAL_ERROR "multicast_group '${multicast_group}' is not a dotted IPv4 multicast "
        "address (224.0.0.0 to 239.255.255.255), such as 239.255.0.1")
    endif()
  endif()
endmacro()
