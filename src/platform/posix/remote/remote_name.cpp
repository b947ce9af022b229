// The remote-name rule; see remote_name.h.
#include "platform/posix/remote/remote_name.h"

#include <cstring>

namespace orvane::posix {
namespace {

// Reads a remote port name from left to right: scheme, host, then port. ParseRemoteName works on
// local copies and stores host, port and key only once the whole name has passed, so a malformed
// name leaves those three as they were, though telnet is already set by then.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only text is folded, so lowerPrefix must be lower case. A shorter text mismatches at its
// terminating null, so nothing past its end is read.
bool StartsWithIgnoreCase(const char* text, const char* lowerPrefix) {
    for (; *lowerPrefix; ++text, ++lowerPrefix) {
        if (Lower(*text) != *lowerPrefix)
            return false;
    }
    return true;
}

// Checks characters, not the shape of an address. Brackets also admit what a scoped IPv6 address
// needs, as in "fe80::1%eth_0".
bool HostCharacter(char c, bool bracketed) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    if (c == '-' || c == '.')
        return true;
    return bracketed && (c == ':' || c == '%' || c == '_');
}

}  // namespace

bool ParseRemoteName(const char* name, RemoteName& remote, DWORD& code) {
    code = 0;
    if (name == nullptr)
        return false;
    // The device-namespace prefix says only "a device": the Java open puts it before names whose
    // fourth character on reads as a number of 10 or more, which "rfc2217://" is.
    if (std::strncmp(name, "\\\\.\\", 4) == 0)
        name += 4;
    const char* rest = nullptr;
    if (StartsWithIgnoreCase(name, "rfc2217://")) {
        remote.telnet = true;
        rest = name + 10;
    } else if (StartsWithIgnoreCase(name, "socket://")) {
        remote.telnet = false;
        rest = name + 9;
    } else {
        return false;
    }
    // From here the name counts as remote, so every early return reports this error; only the end
    // clears it.
    code = ERROR_INVALID_NAME;
    std::string host;
    const char* p = rest;
    if (*p == '[') {
        const char* end = std::strchr(p, ']');
        if (end == nullptr || end == p + 1)
            return true;
        host.assign(p + 1, end);
        for (char c : host) {
            if (!HostCharacter(c, true))
                return true;
        }
        p = end + 1;
    } else {
        // The first colon ends the host, so an unbracketed "fe80::1:80" gives host "fe80" and then
        // fails for want of a port digit.
        const char* colon = std::strchr(p, ':');
        if (colon == nullptr || colon == p)
            return true;
        host.assign(p, colon);
        for (char c : host) {
            if (!HostCharacter(c, false))
                return true;
        }
        p = colon;
    }
    if (*p != ':')
        return true;
    ++p;
    long port = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // Five digits at most keep port from overflowing: "00080" is read as 80, "000080" is
        // refused.
        if (++digits > 5)
            return true;
        port = port * 10 + (*p - '0');
        ++p;
    }
    if (digits == 0 || *p != '\0' || port < 1 || port > 65535)
        return true;
    remote.host = host;
    remote.port = static_cast<uint16_t>(port);
    remote.key.clear();
    for (char c : host)
        remote.key.push_back(Lower(c));
    // Built from the number, so "Host:0080" and "host:80" share the key "host:80". The scheme is
    // left out, so both schemes on one server port share it too.
    remote.key += ":" + std::to_string(port);
    code = 0;
    return true;
}

}  // namespace orvane::posix
