// The name a program passes to the device open for a test device pair's near end. Windows
// reaches COM ports numbered 10 and above only through the device namespace, so the Windows
// builds always use it (it works for every number); Linux names are paths.
#pragma once

#include <string>

namespace orvane::test {

inline std::string DeviceOpenName(const std::string& name) {
#ifdef _WIN32
    if (name.rfind("\\\\.\\", 0) != 0)
        return "\\\\.\\" + name;
#endif
    return name;
}

}  // namespace orvane::test
