# Warning flags for everything this project compiles.
set(ZORAUDIO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wformat=2)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZORAUDIO_WARNINGS -Wthread-safety)
endif()
if(ZORAUDIO_WERROR)
  list(APPEND ZORAUDIO_WARNINGS -Werror)
endif()
