# ZORAUDIO_SANITIZE=thread builds everything with ThreadSanitizer;
# ZORAUDIO_SANITIZE=address with AddressSanitizer and UndefinedBehaviorSanitizer.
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
