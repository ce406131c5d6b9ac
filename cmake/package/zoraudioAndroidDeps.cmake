# Finds the Android log, base and cutils libraries that libzoraudio_base.so is
# linked against and defines them as the imported targets zoraudio::android_log,
# zoraudio::android_base and zoraudio::android_cutils (with their headers when
# those are installed too, for a component that calls them itself). On a Linux
# host they come from Debian's android-liblog(-dev), android-libbase(-dev) and
# android-libcutils(-dev), which install into "android" subfolders. Sets
# zoraudio_ANDROID_DEPS_FOUND when all three libraries are found.
find_library(ZORAUDIO_LIBLOG log PATH_SUFFIXES android)
find_library(ZORAUDIO_LIBBASE base PATH_SUFFIXES android)
find_library(ZORAUDIO_LIBCUTILS cutils PATH_SUFFIXES android)
find_path(ZORAUDIO_LIBLOG_INCLUDE_DIR android/log.h PATH_SUFFIXES android)
find_path(ZORAUDIO_LIBBASE_INCLUDE_DIR android-base/properties.h PATH_SUFFIXES android)
find_path(ZORAUDIO_LIBCUTILS_INCLUDE_DIR cutils/trace.h PATH_SUFFIXES android)
mark_as_advanced(ZORAUDIO_LIBLOG ZORAUDIO_LIBBASE ZORAUDIO_LIBLOG_INCLUDE_DIR
                 ZORAUDIO_LIBBASE_INCLUDE_DIR ZORAUDIO_LIBCUTILS ZORAUDIO_LIBCUTILS_INCLUDE_DIR)

set(zoraudio_ANDROID_DEPS_FOUND FALSE)
if(ZORAUDIO_LIBLOG AND ZORAUDIO_LIBBASE AND ZORAUDIO_LIBCUTILS)
  set(zoraudio_ANDROID_DEPS_FOUND TRUE)
  foreach(zoraudio_dep log base cutils)
    string(TOUPPER "${zoraudio_dep}" zoraudio_DEP)
    if(NOT TARGET zoraudio::android_${zoraudio_dep})
      add_library(zoraudio::android_${zoraudio_dep} SHARED IMPORTED)
      set_target_properties(zoraudio::android_${zoraudio_dep} PROPERTIES
        IMPORTED_LOCATION "${ZORAUDIO_LIB${zoraudio_DEP}}")
      if(ZORAUDIO_LIB${zoraudio_DEP}_INCLUDE_DIR)
        set_target_properties(zoraudio::android_${zoraudio_dep} PROPERTIES
          INTERFACE_INCLUDE_DIRECTORIES "${ZORAUDIO_LIB${zoraudio_DEP}_INCLUDE_DIR}"
          INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ZORAUDIO_LIB${zoraudio_DEP}_INCLUDE_DIR}")
      endif()
    endif()
  endforeach()
  unset(zoraudio_dep)
  unset(zoraudio_DEP)
endif()
