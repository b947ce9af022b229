// --list over sysfs (see port_list.h). Reads only: no device is opened, so listing never touches
// a line's modem signals (opening a port raises DTR, which resets many boards).
#include "port_list.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane_term.h"

namespace orvane::term {

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The first line of a small attribute file, without its line end; empty when unreadable.
std::string ReadAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The driver that serves the device: the first one bound on the way up from the tty's device,
// skipping the serial core's own port and controller devices (bus "serial-base"), whose driver
// names say nothing about the hardware.
std::string DriverOf(const std::string& device) {
    std::string dir = RealPath(device);
    for (int level = 0; level < 4 && !dir.empty(); ++level, dir = Parent(dir)) {
        const std::string driver = RealPath(dir + "/driver");
        if (driver.empty())
            continue;
        const std::string bus = BaseName(RealPath(dir + "/subsystem"));
        if (bus == "serial-base")
            continue;
        return bus.empty() ? BaseName(driver) : BaseName(driver) + " (" + bus + ")";
    }
    return std::string();
}

// "manufacturer product" of the USB device above the tty, when there is one.
std::string DescriptionOf(const std::string& device) {
    std::string dir = RealPath(device);
    for (int level = 0; level < 5 && !dir.empty(); ++level, dir = Parent(dir)) {
        const std::string product = ReadAttribute(dir + "/product");
        if (product.empty())
            continue;
        const std::string maker = ReadAttribute(dir + "/manufacturer");
        return maker.empty() || product.compare(0, maker.size(), maker) == 0
                   ? product
                   : maker + " " + product;
    }
    return std::string();
}

// ttyS2 before ttyS10: the name's letters, then its trailing number.
bool NaturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        size_t digits = s.size();
        while (digits > 0 && s[digits - 1] >= '0' && s[digits - 1] <= '9')
            --digits;
        const std::string number = s.substr(digits);
        return std::make_pair(s.substr(0, digits),
                              number.empty() ? -1L : std::strtol(number.c_str(), nullptr, 10));
    };
    return split(a) < split(b);
}

}  // namespace

bool ListSerialDevices(const std::string& sysClassTty, const std::string& devDir,
                       std::vector<SerialDevice>& devices) {
    DIR* dir = opendir(sysClassTty.c_str());
    if (dir == nullptr)
        return false;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end(), NaturalLess);

    for (const std::string& name : names) {
        const std::string tty = sysClassTty + "/" + name;
        if (!Exists(tty + "/device"))
            continue;
        const std::string type = ReadAttribute(tty + "/type");
        if (type == "0")
            continue;
        SerialDevice device;
        device.name = name;
        device.path = devDir + "/" + name;
        device.aliases.push_back(name);
        // COMn is /dev/ttyS<n-1> to the library.
        if (name.size() > 4 && name.compare(0, 4, "ttyS") == 0 &&
            name.find_first_not_of("0123456789", 4) == std::string::npos) {
            device.aliases.push_back(
                "COM" + std::to_string(std::strtol(name.c_str() + 4, nullptr, 10) + 1));
        }
        device.driver = DriverOf(tty + "/device");
        device.description = DescriptionOf(tty + "/device");
        devices.push_back(device);
    }
    return true;
}

int RunList() {
    std::vector<SerialDevice> devices;
    if (!ListSerialDevices("/sys/class/tty", "/dev", devices)) {
        std::fprintf(stderr, "orvane-term: cannot read /sys/class/tty: %s\n", std::strerror(errno));
        return kExitFailure;
    }
    if (devices.empty()) {
        std::printf("No serial devices found under /sys/class/tty.\n");
    } else {
        std::printf("%-16s %-18s %-26s %s\n", "DEVICE", "ALSO AS", "DRIVER", "DESCRIPTION");
        for (const SerialDevice& d : devices) {
            std::string aliases;
            for (const std::string& alias : d.aliases)
                aliases += (aliases.empty() ? "" : ", ") + alias;
            char row[512];
            std::snprintf(row, sizeof row, "%-16s %-18s %-26s %s", d.path.c_str(), aliases.c_str(),
                          d.driver.empty() ? "-" : d.driver.c_str(), d.description.c_str());
            std::string line = row;
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            std::printf("%s\n", line.c_str());
        }
    }
    std::printf(
        "\nEach name above works as PORT. So does the path of any other terminal device, for\n"
        "instance a pseudo-terminal (/dev/pts/N), which has no entry here.\n");
    return kExitOk;
}

}  // namespace orvane::term
