// --list: the serial devices present, as the kernel knows them under /sys/class/tty. A device
// counts when the tty is backed by a device (virtual consoles, pseudo-terminals and the like are
// not), leaving out serial-core ports that report no UART behind them (type 0: the spare
// ttyS ports a PC kernel always registers).
#pragma once

#include <string>
#include <vector>

namespace orvane::term {

struct SerialDevice {
    std::string name;                  // "ttyUSB0"
    std::string path;                  // "/dev/ttyUSB0"
    std::vector<std::string> aliases;  // other names the library takes for it: "ttyUSB0", "COM1"
    std::string driver;                // "ftdi_sio (usb-serial)", or empty when none is bound
    std::string description;           // "FTDI FT232R USB UART" for USB devices, else empty
};

// The devices under sysClassTty (normally /sys/class/tty), named under devDir (/dev), in natural
// order (ttyS2 before ttyS10). False when sysClassTty cannot be read.
bool ListSerialDevices(const std::string& sysClassTty, const std::string& devDir,
                       std::vector<SerialDevice>& devices);

// Prints the list for --list to standard output; returns an exit status.
int RunList();

}  // namespace orvane::term
