# The Android log, property and trace services. On a Linux host they come from Debian's
# android-liblog-dev, android-libbase-dev and android-libcutils-dev, which install into
# "android" subfolders.
find_path(ZORAUDIO_LIBLOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android REQUIRED)
find_library(ZORAUDIO_LIBLOG log PATH_SUFFIXES android REQUIRED)
find_path(ZORAUDIO_LIBBASE_INCLUDE_DIR android-base/properties.h PATH_SUFFIXES android REQUIRED)
find_library(ZORAUDIO_LIBBASE base PATH_SUFFIXES android REQUIRED)
find_path(ZORAUDIO_LIBCUTILS_INCLUDE_DIR cutils/trace.h PATH_SUFFIXES android REQUIRED)
find_library(ZORAUDIO_LIBCUTILS cutils PATH_SUFFIXES android REQUIRED)
get_filename_component(ZORAUDIO_ANDROID_LIBDIR "${ZORAUDIO_LIBLOG}" DIRECTORY)
get_filename_component(zoraudio_libbase_dir "${ZORAUDIO_LIBBASE}" DIRECTORY)
get_filename_component(zoraudio_libcutils_dir "${ZORAUDIO_LIBCUTILS}" DIRECTORY)
# The installed library's run path: it finds its Android libraries by itself, with
# no LD_LIBRARY_PATH (they are not in the loader's default directories).
set(ZORAUDIO_ANDROID_RPATH "${ZORAUDIO_ANDROID_LIBDIR}")
foreach(zoraudio_dir IN ITEMS "${zoraudio_libbase_dir}" "${zoraudio_libcutils_dir}")
  if(NOT zoraudio_dir IN_LIST ZORAUDIO_ANDROID_RPATH)
    list(APPEND ZORAUDIO_ANDROID_RPATH "${zoraudio_dir}")
  endif()
endforeach()

add_library(zoraudio_android_log INTERFACE)
target_include_directories(zoraudio_android_log SYSTEM INTERFACE ${ZORAUDIO_LIBLOG_INCLUDE_DIR})
target_link_libraries(zoraudio_android_log INTERFACE ${ZORAUDIO_LIBLOG})

add_library(zoraudio_android_base INTERFACE)
target_include_directories(zoraudio_android_base SYSTEM INTERFACE ${ZORAUDIO_LIBBASE_INCLUDE_DIR})
target_link_libraries(zoraudio_android_base INTERFACE ${ZORAUDIO_LIBBASE})

# The platform's trace calls (cutils/trace.h); on a host, libcutils' calls write nothing.
add_library(zoraudio_android_cutils INTERFACE)
target_include_directories(zoraudio_android_cutils SYSTEM INTERFACE ${ZORAUDIO_LIBCUTILS_INCLUDE_DIR})
target_link_libraries(zoraudio_android_cutils INTERFACE ${ZORAUDIO_LIBCUTILS})
