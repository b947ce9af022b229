// The device-name rule; see device_name.h.
#include "platform/posix/device_name.h"

#include <cstring>

namespace orvane::posix {
namespace {

bool EqualsIgnoreCase(const char* text, const char* lower, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// The port number of "COMn" / "COMn:" (n >= 1, at most 9 digits), or 0 when name is not one.
long ComPortNumber(const char* name) {
    if (std::strlen(name) < 4 || !EqualsIgnoreCase(name, "com", 3))
        return 0;
    const char* p = name + 3;
    long number = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 9)
            return 0;
        number = number * 10 + (*p - '0');
        ++p;
    }
    if (digits == 0)
        return 0;
    if (*p == ':')
        ++p;
    return *p == '\0' ? number : 0;
}

bool HasDotDotComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

DWORD DevicePathFromName(const char* name, std::string& path) {
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The device-namespace prefix only says "a device, not a file": strip it.
    if (std::strncmp(name, "\\\\.\\", 4) == 0)
        name += 4;
    if (*name == '\0')
        return ERROR_PATH_NOT_FOUND;
    if (long port = ComPortNumber(name); port > 0) {
        path = "/dev/ttyS" + std::to_string(port - 1);
        return 0;
    }
    path = name[0] == '/' ? std::string(name) : "/dev/" + std::string(name);
    if (HasDotDotComponent(path))
        return ERROR_INVALID_NAME;
    return 0;
}

}  // namespace orvane::posix
