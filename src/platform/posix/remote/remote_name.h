// The names of remote ports: "rfc2217://HOST:PORT" (a serial port behind a Telnet serial-port
// server) and "socket://HOST:PORT" (a device that speaks raw TCP). The scheme is read in any
// case; HOST is a name, an IPv4 address or an IPv6 address in brackets; PORT is 1..65535.
// Nothing may follow the port. A leading "\\.\" (the device namespace) is ignored, as for
// local names.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace orvane::posix {

struct RemoteName {
    bool telnet = true;  // rfc2217://, else socket://
    std::string host;    // without the brackets of an IPv6 address
    uint16_t port = 0;
    std::string key;  // the server port it names, for "one open per name": lower-case host:port
};

// True when name has a remote scheme. Then remote is filled and code is 0, or code is
// ERROR_INVALID_NAME for a name of that scheme that is not well formed.
bool ParseRemoteName(const char* name, RemoteName& remote, DWORD& code);

}  // namespace orvane::posix
