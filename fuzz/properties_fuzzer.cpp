// The property texts read by updateLogLevel() and SystemProperty::GetUInt32():
// any bytes, any base, checked against strtoul.
#include <android-base/properties.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "FuzzUtil.h"
#include "zoraudio/OS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zoraudio;
    fuzz::Input input(data, size);
    const int base = input.take<uint8_t>() % 48;  // valid bases and beyond
    const auto fallback = input.take<uint32_t>();
    char text[92];
    input.text(text, 91);

    android::base::SetProperty("vendor.zoraudio.log.msg", text);
    // Whatever the store kept (it may refuse a text); empty when unset or empty.
    const std::string stored = OS::SystemProperty::Get("vendor.zoraudio.log.msg", nullptr);
    FUZZ_CHECK(stored.size() <= 91);
    const uint32_t hex = static_cast<uint32_t>(strtoul(stored.c_str(), nullptr, 16));
    updateLogLevel();
    FUZZ_CHECK(gC2LogLevel.load() == (stored.empty() ? 0u : hex));

    const uint32_t value = OS::SystemProperty::GetUInt32("vendor.zoraudio.log.msg", fallback, base);
    if (stored.empty()) {
        FUZZ_CHECK(value == fallback);
    } else {
        FUZZ_CHECK(value == static_cast<uint32_t>(strtoul(stored.c_str(), nullptr, base)));
    }
    FUZZ_CHECK(OS::SystemProperty::GetUInt32(nullptr, fallback, base) == fallback);
    return 0;
}
