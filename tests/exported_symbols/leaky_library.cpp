// A shared library that exports one public entry of the namespace zoraudio and,
// on purpose, one symbol of each kind the exported-symbol check must reject.
// Built with hidden visibility like libzoraudio_base; LEAK marks what leaks.
#define LEAK __attribute__((visibility("default")))

namespace zoraudio {

LEAK int publicEntry(int value) {
    return value + 1;
}

namespace platform {
LEAK int leakedPlatformHelper(int value) {
    return value + 2;
}
}  // namespace platform

namespace event {
LEAK int leakedEventHelper(int value) {
    return value + 3;
}
}  // namespace event

class LEAK Widget {
  public:
    struct Impl {
        int leakedImplMember(int value) const;
    };
};

int Widget::Impl::leakedImplMember(int value) const {
    return value + 4;
}

}  // namespace zoraudio

LEAK int leakedOutsideNamespace(int value) {
    return value + 5;
}

extern "C" LEAK int leaked_c_function(int value) {
    return value + 6;
}
