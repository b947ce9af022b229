// Why a port could not be opened, in words a user can act on: the reason SerialOpen left in errno
// and what to do about it, naming the program that holds a busy device where /proc tells it.
// Everything read from /proc about other processes is theirs to write (a process names itself):
// it is shown only as printable ASCII.
#pragma once

#include <string>

namespace orvane::term {

// The device path the library opens for a port name: a path as it is, COMn as /dev/ttyS<n-1>,
// any other name under /dev.
std::string DevicePathOf(const std::string& port);

// Who holds the device: "picocom (pid 1234)" for a process that has it open (as far as this
// user may look) or holds a lock on it, "a program using this library" for a lock whose owner
// the kernel does not name; empty when /proc tells nothing. procRoot is /proc but for tests.
std::string DeviceHolder(const std::string& devicePath, const std::string& procRoot = "/proc");

// The one line (without its newline) that says why the open of port failed with errno error
// and what to do about it; settings is the line asked for ("115200 8N1").
std::string OpenFailureMessage(const std::string& port, int error, const std::string& settings);

}  // namespace orvane::term
