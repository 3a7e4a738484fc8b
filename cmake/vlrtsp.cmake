# The streaming library: one object library (linked by the shared library, the
# tests, the benchmarks and the fuzzers) and libvlrtsp.so built from it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)

file(GLOB VLRTSP_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/util/*.cpp
  ${PROJECT_SOURCE_DIR}/lattice/core/*.cpp
  ${PROJECT_SOURCE_DIR}/server/*.cpp
  ${PROJECT_SOURCE_DIR}/stream/*.cpp)

# An object library needs at least one source; the stub keeps the target valid
# while folders are still empty.
add_library(vlrtsp_objects OBJECT ${VLRTSP_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(vlrtsp_objects PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(vlrtsp_objects PUBLIC PkgConfig::FFMPEG Threads::Threads)

include(${PROJECT_SOURCE_DIR}/cmake/shared_library.cmake)
add_exported_library(vlrtsp vlrtsp_objects VLRTSP_)

# What libvlrtsp.so must export, checked by a test.
set(VLRTSP_EXPECTED_EXPORTS VLRTSP_init VLRTSP_pushback VLRTSP_reset VLRTSP_shutdown VLRTSP_start)
