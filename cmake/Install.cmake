# Installs libzoraudio_base for component developers: the public headers, the
# shared library, a CMake package (find_package(zoraudio CONFIG) gives the target
# zoraudio::base) and the pkg-config files zoraudio.pc and zoraudio-android.pc.
# Included by the top-level CMakeLists.txt after the library target is defined.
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

# zoraudio-android.pc: the host's liblog and libbase with their headers, for a component
# that calls them itself (the pkg-config side of zoraudio::android_log and
# zoraudio::android_base). Absolute paths: they are the host's, not the prefix's.
set(zoraudio_pc_includes "${ZORAUDIO_LIBLOG_INCLUDE_DIR}")
if(NOT ZORAUDIO_LIBBASE_INCLUDE_DIR IN_LIST zoraudio_pc_includes)
  list(APPEND zoraudio_pc_includes "${ZORAUDIO_LIBBASE_INCLUDE_DIR}")
endif()
get_filename_component(zoraudio_pc_liblog_dir "${ZORAUDIO_LIBLOG}" DIRECTORY)
get_filename_component(zoraudio_pc_libbase_dir "${ZORAUDIO_LIBBASE}" DIRECTORY)
set(zoraudio_pc_libdirs "${zoraudio_pc_liblog_dir}")
if(NOT zoraudio_pc_libbase_dir IN_LIST zoraudio_pc_libdirs)
  list(APPEND zoraudio_pc_libdirs "${zoraudio_pc_libbase_dir}")
endif()
set(ZORAUDIO_PC_ANDROID_CFLAGS "")
foreach(zoraudio_dir IN LISTS zoraudio_pc_includes)
  string(APPEND ZORAUDIO_PC_ANDROID_CFLAGS " -isystem ${zoraudio_dir}")
endforeach()
set(ZORAUDIO_PC_ANDROID_LIBS "")
foreach(zoraudio_dir IN LISTS zoraudio_pc_libdirs)
  string(APPEND ZORAUDIO_PC_ANDROID_LIBS " -L${zoraudio_dir} -Wl,-rpath,${zoraudio_dir}")
endforeach()
string(STRIP "${ZORAUDIO_PC_ANDROID_CFLAGS}" ZORAUDIO_PC_ANDROID_CFLAGS)
string(STRIP "${ZORAUDIO_PC_ANDROID_LIBS}" ZORAUDIO_PC_ANDROID_LIBS)
list(JOIN zoraudio_pc_includes " " ZORAUDIO_PC_ANDROID_INCLUDES)
list(JOIN zoraudio_pc_libdirs " " ZORAUDIO_PC_ANDROID_LIBDIRS)
configure_file("${CMAKE_CURRENT_LIST_DIR}/package/zoraudio-android.pc.in"
  "${PROJECT_BINARY_DIR}/package/zoraudio-android.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/zoraudio-android.pc"
  DESTINATION "${ZORAUDIO_INSTALL_PKGCONFIGDIR}" COMPONENT zoraudio_development)
