// The reasons of a failed open; see open_failure.h.
#include "open_failure.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace orvane::term {

namespace {

// Another process's own words, made safe to print on a terminal: no escape sequences, no line
// breaks, at most 64 characters.
std::string Printable(const std::string& text) {
    std::string shown;
    for (char c : text) {
        if (shown.size() >= 64)
            break;
        // Each byte outside printable ASCII becomes one '?', so a character of several UTF-8 bytes
        // shows as several, and the limit of 64 counts bytes.
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return shown;
}

// An empty string is not a number here. The cast is needed because isdigit is undefined for
// negative char values.
bool AllDigits(const char* text) {
    if (*text == '\0')
        return false;
    for (; *text; ++text) {
        if (!std::isdigit(static_cast<unsigned char>(*text)))
            return false;
    }
    return true;
}

// Takes only the first line of comm. When that cannot be read or is empty, for instance because
// the process has ended meanwhile, the pid alone still identifies it.
std::string ProcessName(const std::string& procRoot, const std::string& pid) {
    std::ifstream comm(procRoot + "/" + pid + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty())
        return "process " + pid;
    return Printable(name) + " (pid " + pid + ")";
}

// A process with a descriptor on the device, from the /proc/PID/fd links this user may follow.
std::string OpenBy(const struct stat& device, const std::string& procRoot) {
    // An empty result means that nothing was found, for whatever reason; DeviceHolder then tries
    // the locks.
    DIR* processes = opendir(procRoot.c_str());
    if (processes == nullptr)
        return "";
    std::string found;
    const std::string self = std::to_string(getpid());
    while (found.empty()) {
        const dirent* process = readdir(processes);
        if (process == nullptr)
            break;
        // Entries of /proc that are not all digits are not processes. This process is skipped so
        // that it never names itself as the holder.
        if (!AllDigits(process->d_name) || self == process->d_name)
            continue;
        const std::string fdPath = procRoot + "/" + process->d_name + "/fd";
        DIR* fds = opendir(fdPath.c_str());
        if (fds == nullptr)
            continue;  // another user's, or gone
        while (const dirent* fd = readdir(fds)) {
            struct stat target {};
            // stat follows the link, so target describes the open file and not the link. The digit
            // test drops "." and "..".
            if (!AllDigits(fd->d_name) || stat((fdPath + "/" + fd->d_name).c_str(), &target) != 0)
                continue;
            // Comparing device numbers instead of paths also finds a process that opened the same
            // device through another node.
            if (S_ISCHR(target.st_mode) && target.st_rdev == device.st_rdev) {
                found = ProcessName(procRoot, process->d_name);
                break;
            }
        }
        // The break above leaves only the inner loop, so the directory is closed on a match as
        // well; the outer loop then ends because found is set.
        closedir(fds);
    }
    closedir(processes);
    return found;
}

// A lock on the device's node, from /proc/locks: "1: FLOCK ADVISORY WRITE 1234 00:05:3 0 EOF";
// an open-file-description lock (what this library takes) names no process (-1).
std::string LockedBy(const struct stat& device, const std::string& procRoot) {
    // Builds the sixth field of a lock line: major and minor in hexadecimal, the inode in decimal,
    // so 0, 5 and 3 give "00:05:3". It uses st_dev, the file system that holds the node, not
    // st_rdev as OpenBy does.
    char node[64];
    std::snprintf(node, sizeof node, "%02x:%02x:%llu", major(device.st_dev), minor(device.st_dev),
                  static_cast<unsigned long long>(device.st_ino));
    std::ifstream locks(procRoot + "/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        if (!(fields >> number >> kind) || kind == "->")
            continue;  // a waiter, not a holder
        // A line with too few fields fails to extract and is passed over, as is a lock on another
        // file.
        if (!(fields >> mode >> access >> pid >> where) || where != node)
            continue;
        // Checked before the pid is used, since "-1" leads to no /proc directory.
        if (pid == "-1" || kind == "OFDLCK")
            return "a program using this library";
        if (AllDigits(pid.c_str()))
            return ProcessName(procRoot, pid);
    }
    return "";
}

std::string GroupOf(const struct stat& device) {
    // The strings of entry, gr_name among them, are stored in this buffer; the name is copied into
    // the returned string before the buffer is released.
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    // A group id without an entry is not an error to getgrgid_r: it returns 0 and leaves found
    // null, so both are tested.
    if (getgrgid_r(device.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return "";
    return found->gr_name;
}

// stat needs no permission on the device itself, so the group can usually be read even though the
// open was refused.
std::string PermissionRemedy(const std::string& path) {
    struct stat device {};
    if (stat(path.c_str(), &device) != 0)
        return "ask the administrator for access to it";
    const std::string group = GroupOf(device);
    // Joining the group is advised only where it can help: it is not group 0, it has a name, and
    // the mode gives it some access. Mode 0660 with group dialout passes; 0600 does not.
    if (device.st_gid == 0 || group.empty() || (device.st_mode & S_IRWXG) == 0)
        return "only its owner may open it; ask the administrator for access to it";
    return "its users are the group " + group + ": join it (sudo usermod -aG " + group +
           " $USER) and log in again";
}

}  // namespace

// For "\\.\com12:" the prefix is cut, "com" is matched in any case, the colon is dropped and 12
// becomes /dev/ttyS11. A name that fails a step, such as "COM1x", is treated as an ordinary name
// under /dev.
std::string DevicePathOf(const std::string& port) {
    std::string name = port.compare(0, 4, "\\\\.\\") == 0 ? port.substr(4) : port;
    if (name.size() >= 4 && std::tolower(static_cast<unsigned char>(name[0])) == 'c' &&
        std::tolower(static_cast<unsigned char>(name[1])) == 'o' &&
        std::tolower(static_cast<unsigned char>(name[2])) == 'm') {
        std::string digits = name.substr(3);
        if (!digits.empty() && digits.back() == ':')
            digits.pop_back();
        // Nine digits fit a long even where it has 32 bits, so strtol cannot overflow.
        if (!digits.empty() && digits.size() <= 9 && AllDigits(digits.c_str())) {
            const long number = std::strtol(digits.c_str(), nullptr, 10);
            // COM numbers start at 1 and ttyS numbers at 0. COM0 has no counterpart and ends up as
            // /dev/COM0.
            if (number >= 1)
                return "/dev/ttyS" + std::to_string(number - 1);
        }
    }
    return !name.empty() && name[0] == '/' ? name : "/dev/" + name;
}

std::string DeviceHolder(const std::string& devicePath, const std::string& procRoot) {
    struct stat device {};
    // Only a device node has a meaningful st_rdev, which OpenBy compares.
    if (stat(devicePath.c_str(), &device) != 0 || !S_ISCHR(device.st_mode))
        return "";
    // Open descriptors come first because they lead to a process name; the lock table can still
    // help when the holder's fd directory is closed to this user.
    std::string holder = OpenBy(device, procRoot);
    if (holder.empty())
        holder = LockedBy(device, procRoot);
    return holder;
}

namespace {

// The reasons of a remote port (rfc2217://, socket://): the connection, not a device.
std::string RemoteFailure(const std::string& opening, int error) {
    // The same errno values mean other things here than for a device: ENXIO is an unresolved host
    // name, not missing hardware. That is why remote ports have their own switch.
    switch (error) {
        case ENXIO:
            return opening + "the host name does not resolve";
        case ECONNREFUSED:
            return opening +
                   "nothing listens there; is the device server running, and is that its port?";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return opening + "no route to the host";
        case ETIMEDOUT:
            return opening +
                   "the server did not answer in time (connecting, agreeing the options, or a "
                   "line setting)";
        case ENOTSUP:
            return opening +
                   "the server does not speak the serial-port option (RFC 2217); socket:// "
                   "reaches a plain TCP port";
        case ECONNRESET:
        case EPIPE:
            return opening +
                   "the server closed the connection (a device server does when its port is "
                   "taken)";
        case EBUSY:
            return opening + "already open in this program";
        case EINVAL:
            return opening +
                   "the name is not scheme://HOST:PORT (a port of 1 to 65535), or the server set "
                   "other line settings than those asked for";
        default:
            return opening + std::strerror(error);
    }
}

}  // namespace

std::string OpenFailureMessage(const std::string& port, int error, const std::string& settings) {
    const std::string opening = "orvane-term: could not open " + port + ": ";
    if (port.find("://") != std::string::npos)
        return RemoteFailure(opening, error);
    const std::string path = DevicePathOf(port);
    switch (error) {
        case ENOENT:
            return opening + "no such device; orvane-term --list shows the serial devices present";
        case EACCES:
            return opening + "permission denied; " + PermissionRemedy(path);
        case EBUSY: {
            // The holder is looked up after the open has failed, so it may be gone by now or
            // hidden from this user; the longer message below covers an empty result.
            const std::string holder = DeviceHolder(path);
            if (!holder.empty())
                return opening + "in use by " + holder +
                       "; end that program or close the port there";
            return opening +
                   "in use by a program this user may not look at, or left exclusive by one "
                   "that was killed; as root, fuser -v " +
                   path + " names the holder, and sudo orvane-term " + port +
                   " takes back a pseudo-terminal that a killed program of this library left";
        }
        case EINVAL:
            return opening + "the device refused the line settings " + settings +
                   " (or the name is not one the library opens)";
        case ENOTTY:
            return opening +
                   "not a serial device (a terminal device is needed, and not this terminal "
                   "itself)";
        case ENXIO:
        case EIO:
            return opening + std::strerror(error) +
                   "; no working device answers there (unplugged, or a port with no hardware "
                   "behind it); orvane-term --list shows the serial devices present";
        case EMFILE:
            return opening + std::strerror(error) +
                   "; every port index or descriptor of the process is in use";
        case ENOSPC:
            return opening + std::strerror(error) +
                   "; the file system of the library's per-user directory is full";
        case EBADF:
            return opening +
                   "the library's table of this user's named objects is damaged or of another "
                   "version of the library; end the programs that use the other version";
        case ETIMEDOUT:
            return opening +
                   "another program of this user holds the library's table of named objects and "
                   "does not let go; end it";
        // An errno without advice of its own still gets the system's text, so the message always
        // carries a reason.
        default:
            return opening + std::strerror(error);
    }
}

}  // namespace orvane::term
