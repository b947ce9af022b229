// The terminal: standard input goes to the port, what the port receives goes to standard output.
// Three threads: the main one waits on standard input and the signal pipe, a writer hands input
// to SerialWrite (so a write held up by the device never keeps Ctrl-] from being seen), and a
// reader sits in SerialRead. Quitting closes the port, which releases the blocked SerialRead and
// a stuck SerialWrite; the terminal's settings are put back on every way out, signals included.
// A SerialRead or SerialWrite that returns 0 means the device has gone: the session ends with
// "disconnected".
#include "data_output.h"
#include "harness.h"
#include "hex_dump.h"
#include "open_failure.h"
#include "orvane_serial.h"
#include "orvane_term.h"
#include "serial_read.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace orvane::term {

namespace {

constexpr unsigned char kQuitKey = 0x1d;  // Ctrl-]
constexpr auto kCloseLimit = std::chrono::seconds(5);

// Saved terminal state, restored by whoever ends the process.
termios g_savedTermios;
std::atomic<bool> g_termiosSaved{false};
int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_signalsSeen = 0;

void RestoreTerminal() {
    if (g_termiosSaved.exchange(false))
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTermios);
}

// First signal: tell the main loop. A second one means the main loop is not getting there:
// restore the terminal (tcsetattr is async-signal-safe) and leave at once.
void OnSignal(int signal) {
    if (g_signalsSeen++ > 0) {
        if (g_termiosSaved.load())
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTermios);
        _exit(128 + signal);
    }
    const unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t n = write(g_signalPipe[1], &byte, 1);
    (void)n;
}

bool InstallSignals() {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(s, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

// Raw input, but output processing kept as it was, so the tool's own "\n" still starts a line.
bool EnterRawMode() {
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0)
        return false;
    g_savedTermios = t;
    g_termiosSaved = true;
    termios raw = t;
    cfmakeraw(&raw);
    raw.c_oflag = t.c_oflag;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        g_termiosSaved = false;
        return false;
    }
    return true;
}

// Received bytes to the real standard output, as they are or as a hex dump.
class Output {
  public:
    explicit Output(bool hex) : hex_(hex) {}

    bool Put(const unsigned char* data, size_t size) {
        if (!hex_)
            return tools::WriteAll(DataOutput(), data, size);
        const std::string text = dump_.Lines(data, size);
        return tools::WriteAll(DataOutput(), text.data(), text.size());
    }

  private:
    bool hex_;
    HexDump dump_;
};

// Input bytes waiting for SerialWrite, in order.
class WriteQueue {
  public:
    void Push(const unsigned char* data, size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chunks_.emplace_back(data, data + size);
        }
        changed_.notify_one();
    }
    // Ends the queue: Pop gives nothing more, WaitDrained no longer waits.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_one();
        drained_.notify_all();
    }
    // The next chunk, which counts as in hand until Done(); false once stopped. It is taken out
    // and marked in hand in one step: a WaitDrained between the two would see an empty, idle
    // queue and let the quit close the port under a chunk not yet written.
    bool Pop(std::vector<unsigned char>& chunk) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || !chunks_.empty(); });
        if (stopped_)
            return false;
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
        busy_ = true;
        return true;
    }
    // Waits until everything queued has been handed to SerialWrite, the queue is stopped, or
    // the time-out.
    bool WaitDrained(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return drained_.wait_for(lock, timeout,
                                 [&] { return stopped_ || (chunks_.empty() && !busy_); });
    }
    // The chunk from Pop has been handed to SerialWrite.
    void Done() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        drained_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable drained_;
    std::deque<std::vector<unsigned char>> chunks_;
    bool stopped_ = false;
    bool busy_ = false;
};

void Notify(unsigned char why) {
    ssize_t n = write(g_signalPipe[1], &why, 1);
    (void)n;
}

// What woke the main loop through the pipe besides signals.
constexpr unsigned char kReaderEnded = 0xf0;  // standard output failed
constexpr unsigned char kDeviceGone = 0xf1;   // SerialRead or SerialWrite returned 0

using Clock = std::chrono::steady_clock;

int64_t Nanoseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

int RunTerminal(const TerminalOptions& options) {
    if (!InstallSignals()) {
        std::fprintf(stderr, "orvane-term: cannot set up signal handling: %s\n",
                     std::strerror(errno));
        return kExitFailure;
    }
    const LineSettings& line = options.line;
    const int index =
        SerialOpen(options.port.c_str(), line.baudRate, line.dataBits, line.stopBits, line.parity);
    if (index < 0) {
        const int error = errno;
        const std::string settings = std::to_string(line.baudRate) + " " + FormatText(line);
        std::fprintf(stderr, "%s\n", OpenFailureMessage(options.port, error, settings).c_str());
        return kExitOpen;
    }

    const bool interactive = isatty(STDIN_FILENO) == 1;
    if (interactive && !EnterRawMode()) {
        std::fprintf(stderr, "orvane-term: cannot switch the terminal to raw mode: %s\n",
                     std::strerror(errno));
        SerialClose(index);
        return kExitFailure;
    }
    const char* eol = interactive ? "\r\n" : "\n";
    std::fprintf(stderr, "orvane-term: %s at %d %s, port %d.%s%s", options.port.c_str(),
                 line.baudRate, FormatText(line).c_str(), index,
                 interactive ? " Quit with Ctrl-]." : "", eol);

    std::atomic<bool> quitting{false};
    std::atomic<bool> outputFailed{false};
    // When the port last received bytes, for the quiet time after the end of piped input.
    std::atomic<int64_t> lastReceived{Nanoseconds(Clock::now())};
    Output output(options.hex);
    std::thread reader([&] {
        unsigned char* block = nullptr;
        int size = 0;
        while (tools::ReadBlock(index, &block, &size, &quitting)) {
            lastReceived = Nanoseconds(Clock::now());
            if (!quitting && size > 0 && !output.Put(block, static_cast<size_t>(size))) {
                outputFailed = true;
            }
            OrvaneSerialFree(block);
            if (quitting || outputFailed)
                break;
        }
        if (!quitting)
            Notify(outputFailed ? kReaderEnded : kDeviceGone);
    });

    WriteQueue queue;
    std::thread writer([&] {
        std::vector<unsigned char> chunk;
        while (queue.Pop(chunk)) {
            const int written = SerialWrite(index, chunk.data(), static_cast<int>(chunk.size()));
            queue.Done();
            if (written == 0 && !quitting) {
                Notify(kDeviceGone);
                queue.Stop();  // nothing more can be sent
                break;
            }
        }
    });

    // Main loop: standard input and the pipe. Ends on the quit key, the end of piped input and
    // a quiet line after it, a signal, the device going away, or standard output failing.
    int status = kExitOk;
    bool inputOpen = true;
    bool done = false;
    bool gone = false;
    int64_t inputEnded = 0;  // when the end of input was seen and its bytes were handed over
    unsigned char buf[4096];
    while (!done) {
        int timeoutMs = -1;
        if (!inputOpen) {
            // Quiet for idleMs since the later of the end of input and the last bytes received.
            const int64_t since = std::max(inputEnded, lastReceived.load());
            const int64_t leftNs =
                since + int64_t{options.idleMs} * 1000000 - Nanoseconds(Clock::now());
            if (leftNs <= 0)
                break;
            timeoutMs = static_cast<int>((leftNs + 999999) / 1000000);
        }
        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int r = poll(fds, inputOpen ? 2 : 1, timeoutMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            status = kExitFailure;
            break;
        }
        if (r == 0)
            continue;  // the quiet time is checked again at the top
        if (fds[0].revents & POLLIN) {
            unsigned char why = 0;
            while (read(g_signalPipe[0], &why, 1) == 1) {
                if (why == kDeviceGone) {
                    gone = true;
                    status = kExitGone;
                } else if (!gone) {
                    status = why == kReaderEnded ? kExitFailure : 128 + why;
                }
                done = true;
            }
            continue;
        }
        if (inputOpen && fds[1].revents) {
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                // End of input: send what is queued, then wait for the line to go quiet.
                inputOpen = false;
                queue.WaitDrained(std::chrono::seconds(5));
                inputEnded = Nanoseconds(Clock::now());
                continue;
            }
            size_t count = static_cast<size_t>(n);
            if (interactive) {
                const unsigned char* quit = std::find(buf, buf + count, kQuitKey);
                if (quit != buf + count) {
                    count = static_cast<size_t>(quit - buf);
                    done = true;
                }
            }
            if (count > 0)
                queue.Push(buf, count);
        }
    }
    if (gone) {
        std::fprintf(stderr, "%sorvane-term: %s disconnected%s", interactive ? "\r\n" : "",
                     options.port.c_str(), eol);
    }

    // Quit: the port's close releases the reader and any write held up by the device. A close
    // that does not come back still ends the process, with the terminal restored.
    quitting = true;
    tools::Watchdog watchdog("orvane-term", kExitFailure, RestoreTerminal);
    watchdog.Arm("closing the port", kCloseLimit);
    // Typed or piped bytes before the way out still go; a write the device holds up is cut
    // short by the close.
    queue.WaitDrained(std::chrono::seconds(1));
    queue.Stop();
    SerialClose(index);
    writer.join();
    reader.join();
    watchdog.Disarm();
    RestoreTerminal();
    if (outputFailed)
        status = kExitFailure;
    if (interactive && !gone)
        std::fprintf(stderr, "orvane-term: closed %s.\n", options.port.c_str());
    return status;
}

}  // namespace orvane::term
