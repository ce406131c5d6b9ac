# Installs libzoraudio_base for component developers: the public headers, the
# shared library, a CMake package (find_package(zoraudio CONFIG) gives the target
# zoraudio::base) and the pkg-config file zoraudio.pc. Included by the top-level
# CMakeLists.txt after the library target is defined.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZORAUDIO_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/zoraudio"
    CACHE STRING "Where the CMake package files go, relative to the install prefix")
set(ZORAUDIO_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where zoraudio.pc goes, relative to the install prefix")

# The SONAME is libzoraudio_base.so without a version suffix, as on the device:
# a SONAME of its own (NO_SONAME off) and neither VERSION nor SOVERSION.
# The exported target is zoraudio::base.
set_target_properties(zoraudio_base PROPERTIES NO_SONAME OFF EXPORT_NAME base)
foreach(zoraudio_prop VERSION SOVERSION)
  get_target_property(zoraudio_value zoraudio_base ${zoraudio_prop})
  if(zoraudio_value)
    message(FATAL_ERROR "zoraudio_base must not set ${zoraudio_prop}: its SONAME is libzoraudio_base.so")
  endif()
endforeach()

install(TARGETS zoraudio_base EXPORT zoraudioTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT zoraudio_runtime
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT zoraudio_runtime)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/zoraudio"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT zoraudio_development
  FILES_MATCHING PATTERN "*.h")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/zoraudio" COMPONENT zoraudio_runtime)

# CMake package: the exported target, the search for its Android dependencies,
# the config and its version file.
install(EXPORT zoraudioTargets NAMESPACE zoraudio:: FILE zoraudioTargets.cmake
  DESTINATION "${ZORAUDIO_INSTALL_CMAKEDIR}" COMPONENT zoraudio_development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/package/zoraudioConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/zoraudioConfig.cmake"
  INSTALL_DESTINATION "${ZORAUDIO_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/package/zoraudioConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/package/zoraudioConfig.cmake"
  "${PROJECT_BINARY_DIR}/package/zoraudioConfigVersion.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/package/zoraudioAndroidDeps.cmake"
  DESTINATION "${ZORAUDIO_INSTALL_CMAKEDIR}" COMPONENT zoraudio_development)

# pkg-config: paths relative to the .pc file, so the installed tree can be moved
# (and `cmake --install --prefix` works with any prefix).
if(IS_ABSOLUTE "${ZORAUDIO_INSTALL_PKGCONFIGDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "zoraudio.pc needs ZORAUDIO_INSTALL_PKGCONFIGDIR, CMAKE_INSTALL_LIBDIR and "
                      "CMAKE_INSTALL_INCLUDEDIR relative to the install prefix")
endif()
file(RELATIVE_PATH ZORAUDIO_PC_PREFIX_FROM_PCFILEDIR "/prefix/${ZORAUDIO_INSTALL_PKGCONFIGDIR}" "/prefix")
string(REGEX REPLACE "/$" "" ZORAUDIO_PC_PREFIX_FROM_PCFILEDIR "${ZORAUDIO_PC_PREFIX_FROM_PCFILEDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/package/zoraudio.pc.in"
  "${PROJECT_BINARY_DIR}/package/zoraudio.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/zoraudio.pc"
  DESTINATION "${ZORAUDIO_INSTALL_PKGCONFIGDIR}" COMPONENT zoraudio_development)
