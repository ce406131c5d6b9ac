// System properties through the platform's own property service.
#include "platform/Properties.h"

#include <cstring>

#if defined(__ANDROID__)
#include <cutils/properties.h>
#else
#include <android-base/properties.h>

#include <string>
#endif

namespace zoraudio::platform {

#if defined(__ANDROID__)
// property_get() may fill PROPERTY_VALUE_MAX bytes, while callers size their buffers by
// kPropertyValueMax.
static_assert(PROPERTY_VALUE_MAX == kPropertyValueMax, "property buffer size differs");

int propertyGet(const char* key, char* value, const char* defaultValue) {
    return property_get(key, value, defaultValue);
}
#else
int propertyGet(const char* key, char* value, const char* defaultValue) {
    std::string text = android::base::GetProperty(key, "");
    // An unset key and an empty value look the same here; with a null default the result is empty
    // and 0.
    if (text.empty() && defaultValue != nullptr) {
        text = defaultValue;
    }
    // Leaves room for the NUL: a 100-byte text is cut to 91 bytes, and 91 is returned.
    const size_t length = strnlen(text.c_str(), kPropertyValueMax - 1);
    memcpy(value, text.c_str(), length);
    value[length] = '\0';
    return static_cast<int>(length);
}
#endif

}  // namespace zoraudio::platform
