// Build information fixed when the library is configured.

#include "zoraudio/Utils.h"

// The build defines ZORAUDIO_VERSION_HOST_TEXT for this file as
// "<host name> : <build directory>", or as the text the build was asked to use.
#ifndef ZORAUDIO_VERSION_HOST_TEXT
#error "the build must define ZORAUDIO_VERSION_HOST_TEXT"
#endif

namespace zoraudio::VersionInfo {

const char* date() {
    return "";
}

const char* commits() {
    return "";
}

const char* baseline() {
    return "";
}

const char* host() {
    return ZORAUDIO_VERSION_HOST_TEXT;
}

}  // namespace zoraudio::VersionInfo
