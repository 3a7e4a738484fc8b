# SPDX-License-Identifier: LGPL-2.1-or-later
# add_exported_library(NAME OBJECTS_TARGET EXPORT_PREFIX)
# Builds lib<NAME>.so from an object library, keeps only EXPORT_PREFIX* symbols
# exported (template instantiations from the standard headers would otherwise
# leak out with default visibility) and installs it with a pkg-config file.
function(add_exported_library name objects prefix)
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${name}.map")
  file(WRITE "${map}" "{\n  global: ${prefix}*;\n  local: *;\n};\n")
  add_library(${name} SHARED $<TARGET_OBJECTS:${objects}>)
  target_link_libraries(${name} PRIVATE ${objects})
  target_link_options(${name} PRIVATE "-Wl,--version-script=${map}" "-Wl,--no-undefined")
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS "${map}")
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # Components as the Debian packages split them (scripts/package): the
  # library with its SONAME link, and everything to build against it.
  set(runtime lib${name}${PROJECT_VERSION_MAJOR})
  set(dev lib${name}-dev)
  install(TARGETS ${name} EXPORT ${name}-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${runtime} NAMELINK_COMPONENT ${dev})
  install(FILES "${PROJECT_SOURCE_DIR}/include/${name}.h" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT ${dev})
  install(EXPORT ${name}-targets NAMESPACE ${name}:: FILE ${name}Config.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name} COMPONENT ${dev})
  configure_file("${PROJECT_SOURCE_DIR}/cmake/${name}.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/${name}.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT ${dev})
endfunction()
