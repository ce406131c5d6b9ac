# ZORAUDIO_SANITIZE=thread builds everything with ThreadSanitizer;
# ZORAUDIO_SANITIZE=address with AddressSanitizer and UndefinedBehaviorSanitizer.
# A sanitizer may also come in the plain flags instead (-DCMAKE_CXX_FLAGS=-fsanitize=thread
# and the same in the linker flags): ZORAUDIO_SANITIZER names the one in force either way,
# "thread", "address" or empty, for the tests that must adapt to it.
if(ZORAUDIO_SANITIZE STREQUAL "thread")
  set(ZORAUDIO_SAN_FLAGS -fsanitize=thread)
elseif(ZORAUDIO_SANITIZE STREQUAL "address")
  set(ZORAUDIO_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(NOT ZORAUDIO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZORAUDIO_SANITIZE must be empty, 'thread' or 'address'")
endif()
if(ZORAUDIO_SAN_FLAGS)
  add_compile_options(${ZORAUDIO_SAN_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${ZORAUDIO_SAN_FLAGS})
endif()

string(TOUPPER "${CMAKE_BUILD_TYPE}" zoraudio_build_type)
set(zoraudio_plain_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${zoraudio_build_type}}")
if(NOT ZORAUDIO_SANITIZE STREQUAL "")
  set(ZORAUDIO_SANITIZER "${ZORAUDIO_SANITIZE}")
elseif(zoraudio_plain_flags MATCHES "-fsanitize=([^ ]*,)?thread")
  set(ZORAUDIO_SANITIZER "thread")
elseif(zoraudio_plain_flags MATCHES "-fsanitize=([^ ]*,)?address")
  set(ZORAUDIO_SANITIZER "address")
else()
  set(ZORAUDIO_SANITIZER "")
endif()
if(ZORAUDIO_SANITIZE STREQUAL "" AND NOT ZORAUDIO_SANITIZER STREQUAL "")
  message(STATUS "zoraudio: ${ZORAUDIO_SANITIZER} sanitizer found in CMAKE_CXX_FLAGS")
endif()

# GCC warns that ThreadSanitizer does not follow std::atomic_thread_fence (-Wtsan), for
# every fence of the queue's inbox and rings. It is a property of the runtime, as under
# clang, which does not warn: the fences' orderings are argued and model-checked
# (tests/*_model_test.cpp), and the warning would fail a build with warnings as errors.
if(ZORAUDIO_SANITIZER STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
  list(APPEND ZORAUDIO_WARNINGS -Wno-tsan)
endif()
# GCC's AddressSanitizer makes -Wmaybe-uninitialized report libstdc++'s own code
# (std::regex, std::function) at -O2: the warning is left to the builds without it.
if(ZORAUDIO_SANITIZER STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND ZORAUDIO_WARNINGS -Wno-maybe-uninitialized)
endif()
