// orvane-term's parts: the argument rules, the loopback demo and the terminal. Everything goes
// through the public C API only, as any host program would use the library.
#pragma once

#include <string>

namespace orvane::term {

// Exit statuses, as --help documents them.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the session or the demo failed after the port was open
constexpr int kExitUsage = 2;    // bad arguments
constexpr int kExitOpen = 3;     // the port could not be opened
constexpr int kExitGone = 4;     // the device went away during the session

// Line settings in the library's codes (stopBits 0/1/2 = 1/1.5/2; parity 0..4 = N/O/E/M/S).
struct LineSettings {
    int baudRate = 115200;
    int dataBits = 8;
    int parity = 0;
    int stopBits = 0;
};

// "8N1", "7e2", "5O1.5": data bits 5-8, parity N/O/E/M/S (any case), stop bits 1, 1.5 or 2.
bool ParseFormat(const std::string& text, LineSettings& line);
// A decimal baud rate from 1 to INT_MAX.
bool ParseBaud(const std::string& text, int& baud);
// A decimal number of milliseconds from 0 to INT_MAX.
bool ParseMilliseconds(const std::string& text, int& ms);
// The settings back as "8N1" text.
std::string FormatText(const LineSettings& line);

struct TerminalOptions {
    std::string port;
    LineSettings line;
    bool hex = false;
    int idleMs = 500;  // piped input: quiet time after its end before quitting
};

// The no-argument demo; returns an exit status.
int RunLoopback();
// The terminal on one port; returns an exit status.
int RunTerminal(const TerminalOptions& options);

}  // namespace orvane::term
