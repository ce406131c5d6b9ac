// The system-property read of the library. On Android it is libcutils'
// property_get; on a Linux host it is the in-process property store of
// android-base, where android::base::SetProperty sets what this reads.
#pragma once

#include <cstddef>

namespace zoraudio::platform {

// Size of a property value buffer, the terminating NUL included.
inline constexpr size_t kPropertyValueMax = 92;

// Reads `key` into `value` (kPropertyValueMax bytes). When the property is unset
// or empty, copies `defaultValue` instead (nothing when it is null). Always
// NUL-terminates and returns the length of what it wrote. Any thread; never blocks.
int propertyGet(const char* key, char* value, const char* defaultValue);

}  // namespace zoraudio::platform
