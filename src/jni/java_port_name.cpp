// The device-name rule of the Java open; see java_port_name.h.
#include "jni/java_port_name.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDeviceNamespacePrefix[] = "\\\\.\\";
constexpr int32_t kFirstPrefixedPort = 10;

// The C locale's white space, as strtol skips it.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int32_t ReadPortNumberTail(const char* name) {
    if (name == nullptr || std::strlen(name) <= 3)
        return 0;
    const char* p = name + 3;
    while (IsSpace(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Accumulated as a magnitude in 64 bits and saturated just past the 32-bit range, so any
    // run of digits clamps instead of overflowing.
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    while (*p >= '0' && *p <= '9') {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > kLimit)
            magnitude = kLimit;
        ++p;
    }
    if (negative)
        return static_cast<int32_t>(-magnitude);  // -2^31 at most: INT32_MIN
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

JavaDeviceName::JavaDeviceName(const char* name) : name_(name) {
    if (ReadPortNumberTail(name) < kFirstPrefixedPort)
        return;
    size_t prefixLength = sizeof kDeviceNamespacePrefix - 1;
    size_t nameLength = std::strlen(name);
    copy_ = static_cast<char*>(std::malloc(prefixLength + nameLength + 1));
    if (copy_ != nullptr) {
        std::memcpy(copy_, kDeviceNamespacePrefix, prefixLength);
        std::memcpy(copy_ + prefixLength, name, nameLength + 1);
    }
    name_ = copy_;
}

JavaDeviceName::~JavaDeviceName() {
    std::free(copy_);
}
