# SPDX-License-Identifier: LGPL-2.1-or-later
# The streaming library: one object library (linked by the shared library, the
# tests, the benchmarks and the fuzzers) and libvlrtsp.so built from it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)
# The scaler the tests and benchmarks measure the pipeline's own against.
pkg_check_modules(SWSCALE REQUIRED IMPORTED_TARGET libswscale)

file(GLOB VLRTSP_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/util/*.cpp
  ${PROJECT_SOURCE_DIR}/lattice/core/*.cpp
  ${PROJECT_SOURCE_DIR}/server/*.cpp
  ${PROJECT_SOURCE_DIR}/stream/*.cpp)

# An object library needs at least one source; the stub keeps the target valid
# while folders are still empty.
add_library(vlrtsp_objects OBJECT ${VLRTSP_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
# The *_simd.cpp kernels get the vector instruction set and on x86 the
# *_avx2.cpp ones AVX2; the rest stays on the baseline, and the kernels are
# chosen at run time.
file(GLOB VLRTSP_SIMD_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/stream/*_simd.cpp)
file(GLOB VLRTSP_AVX2_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/stream/*_avx2.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  set_source_files_properties(${VLRTSP_SIMD_SOURCES} PROPERTIES COMPILE_OPTIONS "-mssse3")
  set_source_files_properties(${VLRTSP_AVX2_SOURCES} PROPERTIES COMPILE_OPTIONS "-mavx2")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*|armhf)$")
  set_source_files_properties(${VLRTSP_SIMD_SOURCES} PROPERTIES COMPILE_OPTIONS "-mfpu=neon")
endif()
target_include_directories(vlrtsp_objects PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(vlrtsp_objects PUBLIC PkgConfig::FFMPEG Threads::Threads)

# Build settings of the stream (see the README): the RTP transport, the codec
# and the multicast group. They are fixed per build; the library has no way to
# change them at run time.
set(rtp_transport_mode 0 CACHE STRING
  "RTP transport: 0 UDP unicast, 1 UDP multicast, 2 interleaved in the RTSP connection, 3 each client's own")
set_property(CACHE rtp_transport_mode PROPERTY STRINGS 0 1 2 3)
set(use_h265 0 CACHE STRING "1: stream H.265 (libx265) instead of H.264 (libx264)")
set(multicast_group 239.255.0.1 CACHE STRING "Multicast group (dotted IPv4) of a multicast build")
set(max_connections 64 CACHE STRING "Most RTSP connections open at once")
set(max_connections_per_address 24 CACHE STRING "Most RTSP connections open at once from one client address")
include(${PROJECT_SOURCE_DIR}/cmake/stream_settings.cmake)
check_stream_settings()
target_compile_definitions(vlrtsp_objects PRIVATE
  VLRTSP_RTP_TRANSPORT_MODE=${rtp_transport_mode}
  VLRTSP_USE_H265=${VLRTSP_USE_H265}
  VLRTSP_MULTICAST_GROUP="${multicast_group}"
  VLRTSP_MAX_CONNECTIONS=${max_connections}
  VLRTSP_MAX_CONNECTIONS_PER_ADDRESS=${max_connections_per_address})

include(${PROJECT_SOURCE_DIR}/cmake/shared_library.cmake)
add_exported_library(vlrtsp vlrtsp_objects VLRTSP_)

# What libvlrtsp.so must export, checked by a test.
set(VLRTSP_EXPECTED_EXPORTS VLRTSP_init VLRTSP_pushback VLRTSP_reset VLRTSP_shutdown VLRTSP_start)
