// orvane-term: with no arguments a loopback demo over a pseudo-terminal pair, --list the serial
// devices present, otherwise a small serial terminal on PORT. This file holds the command line;
// bad arguments never open a port.
#include "orvane_term.h"

#include "data_output.h"
#include "port_list.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace orvane::term {

namespace {

// Only --help prints this text, on standard output; a bad command line gets the one-line message
// of Usage() instead. The defaults and exit statuses are repeated here by hand, so a change to the
// kExit constants, LineSettings or TerminalOptions has to be made here too.
const char kUsage[] =
    "Usage: orvane-term [--hex] [--idle MS] PORT [BAUD] [FORMAT]\n"
    "       orvane-term --list          the serial devices present\n"
    "       orvane-term                 loopback demo over a pseudo-terminal pair\n"
    "       orvane-term --help | --version\n"
    "\n"
    "A small serial terminal over the Orvane Serial library: what you type goes to PORT,\n"
    "what PORT receives goes to standard output, and nothing else does (the library's load\n"
    "banner and the tool's own messages go to standard error).\n"
    "\n"
    "  PORT       device name as the library takes it: /dev/ttyUSB0 (a path), ttyUSB0 (a name\n"
    "             under /dev), COM1 (= /dev/ttyS0); --list shows the devices present; on\n"
    "             Linux also a remote port: rfc2217://HOST:PORT (a serial device server)\n"
    "             or socket://HOST:PORT (raw TCP, no settings carried)\n"
    "  BAUD       bits per second, default 115200\n"
    "  FORMAT     data bits 5-8, parity N/O/E/M/S (none, odd, even, mark, space), stop bits\n"
    "             1, 1.5 or 2; default 8N1 (other examples: 7E1, 8N2, 5O1.5)\n"
    "  --hex      show received bytes as hexdump -C does: offset, 16 bytes, ASCII column; a\n"
    "             line is shown as soon as its bytes come, and the next bytes of a line that\n"
    "             is not full follow on a new line in their own columns\n"
    "  --idle MS  piped input: once it has ended, quit when the port has received nothing for\n"
    "             MS milliseconds (default 500)\n"
    "  --list     list the serial devices present: device, the names PORT may be, driver\n"
    "  --version  show the version\n"
    "  --help     show this text\n"
    "\n"
    "Quit with Ctrl-] (the byte 0x1d). When standard input is a terminal it is switched to raw\n"
    "mode, so every other key, Ctrl-C included, goes to the port; the terminal is restored on\n"
    "exit. When standard input is not a terminal its bytes are sent unchanged; once it has\n"
    "ended and everything is sent, orvane-term waits until the port has been quiet for --idle\n"
    "milliseconds, for late replies, and quits. When the device goes away (unplugged, hung\n"
    "up) it says \"disconnected\" and quits. SIGINT, SIGTERM and SIGHUP quit as well.\n"
    "\n"
    "With no arguments orvane-term opens one end of a new pseudo-terminal pair through the\n"
    "library at 115200 8N1, echoes on the other end, sends a few lines and a 4 MiB bulk\n"
    "transfer each way, checks every byte and prints the throughput.\n"
    "\n"
    "Exit status:\n"
    "  0  quit normally (quit key, end of piped input); for the demo: every byte came back\n"
    "  1  the session or the demo failed after the port was opened (e.g. standard output\n"
    "     could not be written); for --list: /sys/class/tty could not be read\n"
    "  2  bad arguments\n"
    "  3  the port could not be opened (the message says why and what to do)\n"
    "  4  the device went away during the session (\"disconnected\")\n"
    "  128+N  ended by signal N\n";

// Returns the status instead of exiting, so main() can report and leave in one return statement.
// The text is used only during the call, which lets callers pass c_str() of a temporary string.
int Usage(const char* problem) {
    std::fprintf(stderr, "orvane-term: %s\nTry 'orvane-term --help'.\n", problem);
    return kExitUsage;
}

}  // namespace

// baud is written only after the last check, so a refused text leaves the caller's value as it
// was.
bool ParseBaud(const std::string& text, int& baud) {
    // INT_MAX, 2147483647, has ten digits; the limit also keeps strtoull below far from
    // overflowing.
    if (text.empty() || text.size() > 10)
        return false;
    // strtoull alone would skip leading blanks, accept a sign and stop quietly at the first other
    // character, so "96x" would read as 96.
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    // Ten digits can still be too many for an int: 9999999999 gets this far and is refused here.
    if (v == 0 || v > static_cast<unsigned long long>(INT_MAX))
        return false;
    baud = static_cast<int>(v);
    return true;
}

// Works as ParseBaud does, except that 0 is a valid value; ms likewise stays unchanged on failure.
bool ParseMilliseconds(const std::string& text, int& ms) {
    if (text.empty() || text.size() > 10)
        return false;
    // A minus sign is not a digit, so "-5" is refused here and never reaches strtoull, which would
    // wrap it to a huge number.
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > static_cast<unsigned long long>(INT_MAX))
        return false;
    ms = static_cast<int>(v);
    return true;
}

// Checks the three parts before it writes one, so line is changed completely or not at all;
// baudRate is left alone. "5O1.5" gives dataBits 5, parity 1, stopBits 1.
bool ParseFormat(const std::string& text, LineSettings& line) {
    // Three characters is the shortest form, and makes the reads of text[0] and text[1] and the
    // substr(2) below valid.
    if (text.size() < 3)
        return false;
    if (text[0] < '5' || text[0] > '8')
        return false;
    static const char kParities[] = "NOEMS";
    // Clearing bit 0x20 turns a lower-case ASCII letter into its capital: 'e' (0x65) becomes 'E'
    // (0x45).
    const char* p = std::strchr(kParities, text[1] & ~0x20);
    // strchr also finds the terminating NUL. A space (0x20) is masked to 0 and would match there,
    // so a hit on the end of the list has to be refused too.
    if (text[1] == 0 || p == nullptr || *p == 0)
        return false;
    // The whole rest is compared, so trailing characters as in "8N1x" are an error.
    const std::string stop = text.substr(2);
    int stopCode;
    if (stop == "1") {
        stopCode = 0;
    } else if (stop == "1.5") {
        stopCode = 1;
    } else if (stop == "2") {
        stopCode = 2;
    } else {
        return false;
    }
    line.dataBits = text[0] - '0';
    // The letter's position is the parity code, E being 2, so the order of kParities must agree
    // with the codes in LineSettings and with the string in FormatText.
    line.parity = static_cast<int>(p - kParities);
    line.stopBits = stopCode;
    return true;
}

// The reverse of ParseFormat: 7, 2, 0 gives "7E1". The codes index the tables unchecked, so parity
// must be 0 to 4 and stopBits 0 to 2.
std::string FormatText(const LineSettings& line) {
    static const char* const kStops[] = {"1", "1.5", "2"};
    std::string out = std::to_string(line.dataBits);
    out += "NOEMS"[line.parity];
    out += kStops[line.stopBits];
    return out;
}

}  // namespace orvane::term

// Arguments are taken from left to right. --help, --version and --list act as soon as they are
// met, so whatever follows them is not looked at, while a bad option before them is reported
// first. PORT, BAUD and FORMAT are checked only after the loop.
int main(int argc, char** argv) {
    using namespace orvane::term;
    if (argc == 1) {
        RestoreStandardOutput();
        return RunLoopback();
    }

    TerminalOptions options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // After the first "--" every argument is positional, even one that starts with a dash or
        // is another "--".
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            RestoreStandardOutput();
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (!optionsEnded && arg == "--version") {
            RestoreStandardOutput();
            std::printf("orvane-term %s\n", ORVANE_TERM_VERSION);
            return kExitOk;
        } else if (!optionsEnded && arg == "--list") {
            RestoreStandardOutput();
            return RunList();
        } else if (!optionsEnded && arg == "--hex") {
            options.hex = true;
        } else if (!optionsEnded && arg == "--idle") {
            // The next argument is taken as the value whatever it looks like: "--idle --hex" is
            // reported as a bad number.
            if (i + 1 == argc)
                return Usage("--idle needs a number of milliseconds");
            const std::string value = argv[++i];
            if (!ParseMilliseconds(value, options.idleMs))
                return Usage(
                    ("bad --idle '" + value + "': a whole number of milliseconds").c_str());
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" and an empty argument do not come here but count as positional. A
            // negative BAUD such as "-1" does, and is called an unknown option.
            return Usage(("unknown option " + arg).c_str());
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty())
        return Usage("PORT is missing");
    if (positional.size() > 3)
        return Usage("too many arguments");
    options.port = positional[0];
    if (options.port.empty())
        return Usage("PORT is empty");
    // The parsers write straight into options.line, so an argument that is not given keeps its
    // default, 115200 or 8N1.
    if (positional.size() > 1 && !ParseBaud(positional[1], options.line.baudRate)) {
        return Usage(("bad BAUD '" + positional[1] + "': a whole number from 1 up").c_str());
    }
    if (positional.size() > 2 && !ParseFormat(positional[2], options.line)) {
        return Usage(("bad FORMAT '" + positional[2] +
                      "': data bits 5-8, parity N/O/E/M/S, stop bits 1, 1.5 or 2, e.g. 8N1")
                         .c_str());
    }
    return RunTerminal(options);
}
