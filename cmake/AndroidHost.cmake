# The Android log and property services. On a Linux host they come from Debian's
# android-liblog-dev and android-libbase-dev, which install into "android" subfolders.
find_path(ZORAUDIO_LIBLOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android REQUIRED)
find_library(ZORAUDIO_LIBLOG log PATH_SUFFIXES android REQUIRED)
find_path(ZORAUDIO_LIBBASE_INCLUDE_DIR android-base/properties.h PATH_SUFFIXES android REQUIRED)
find_library(ZORAUDIO_LIBBASE base PATH_SUFFIXES android REQUIRED)
get_filename_component(ZORAUDIO_ANDROID_LIBDIR "${ZORAUDIO_LIBLOG}" DIRECTORY)
get_filename_component(zoraudio_libbase_dir "${ZORAUDIO_LIBBASE}" DIRECTORY)
# The installed library's run path: it finds its Android libraries by itself, with
# no LD_LIBRARY_PATH (they are not in the loader's default directories).
set(ZORAUDIO_ANDROID_RPATH "${ZORAUDIO_ANDROID_LIBDIR}")
if(NOT zoraudio_libbase_dir STREQUAL ZORAUDIO_ANDROID_LIBDIR)
  list(APPEND ZORAUDIO_ANDROID_RPATH "${zoraudio_libbase_dir}")
endif()

add_library(zoraudio_android_log INTERFACE)
target_include_directories(zoraudio_android_log SYSTEM INTERFACE ${ZORAUDIO_LIBLOG_INCLUDE_DIR})
target_link_libraries(zoraudio_android_log INTERFACE ${ZORAUDIO_LIBLOG})

add_library(zoraudio_android_base INTERFACE)
target_include_directories(zoraudio_android_base SYSTEM INTERFACE ${ZORAUDIO_LIBBASE_INCLUDE_DIR})
target_link_libraries(zoraudio_android_base INTERFACE ${ZORAUDIO_LIBBASE})
