// The device-name rule: which path a Win32 device name opens, and which names are refused.
#include "platform/posix/device_name.h"

#include <gtest/gtest.h>

namespace orvane::posix {
namespace {

// Checks DevicePathFromName against a table of Win32 and POSIX style names. An accepted row
// expects code 0 and a path: COM numbers count from 1 and ttyS from 0, so COM10 gives /dev/ttyS9,
// while a name outside that pattern is placed under /dev unless it already starts there. A refused
// row expects an error code. A second test covers dots inside a file name.
struct NameCase {
    const char* id;
    const char* name;
    DWORD code;
    const char* path;
};

TEST(DeviceName, MapsNamesAsTheRuleSays) {
    const NameCase cases[] = {
        {"com1", "COM1", 0, "/dev/ttyS0"},
        {"lower", "com3", 0, "/dev/ttyS2"},
        {"mixed", "cOm12", 0, "/dev/ttyS11"},
        {"colon", "COM2:", 0, "/dev/ttyS1"},
        {"prefix", "\\\\.\\COM10", 0, "/dev/ttyS9"},
        {"prefix_lower", "\\\\.\\com256", 0, "/dev/ttyS255"},
        {"absolute", "/dev/pts/7", 0, "/dev/pts/7"},
        {"relative", "ttyUSB0", 0, "/dev/ttyUSB0"},
        {"relative_dir", "pts/3", 0, "/dev/pts/3"},
        {"prefix_other", "\\\\.\\ttyACM1", 0, "/dev/ttyACM1"},
        {"com0_is_a_name", "COM0", 0, "/dev/COM0"},
        {"com_without_number", "COM", 0, "/dev/COM"},
        {"com_trailing_text", "COM1x", 0, "/dev/COM1x"},
        {"dotdot", "../etc/passwd", ERROR_INVALID_NAME, nullptr},
        {"dotdot_inside", "pts/../../etc/shadow", ERROR_INVALID_NAME, nullptr},
        {"dotdot_absolute", "/dev/../etc/passwd", ERROR_INVALID_NAME, nullptr},
        {"dotdot_prefixed", "\\\\.\\..", ERROR_INVALID_NAME, nullptr},
        {"empty", "", ERROR_PATH_NOT_FOUND, nullptr},
        {"prefix_only", "\\\\.\\", ERROR_PATH_NOT_FOUND, nullptr},
        {"null", nullptr, ERROR_INVALID_PARAMETER, nullptr},
    };
    for (const NameCase& c : cases) {
        std::string path = "unchanged";
        EXPECT_EQ(DevicePathFromName(c.name, path), c.code) << c.id;
        // Refused rows carry a null path, so for them only the code is compared.
        if (c.path) {
            EXPECT_EQ(path, c.path) << c.id;
        }
    }
}

// Only a whole component of two dots is refused; the dots within usb-Foo..Bar-if00 belong to a
// file name and climb to no parent directory.
TEST(DeviceName, DotsThatAreNotAComponentAreAllowed) {
    std::string path;
    EXPECT_EQ(DevicePathFromName("serial/by-id/usb-Foo..Bar-if00", path), 0u);
    EXPECT_EQ(path, "/dev/serial/by-id/usb-Foo..Bar-if00");
}

}  // namespace
}  // namespace orvane::posix
