// The connection of a remote port; see remote_link.h.
#include "platform/posix/remote/remote_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <set>

#include "platform/posix/clock.h"
#include "platform/posix/errors.h"
#include "platform/posix/syscalls.h"
#include "platform/posix/termios_map.h"
#include "platform/posix/thread.h"
#include "platform/posix/unique_fd.h"

namespace orvane::posix {
namespace {

// TCP options of Linux, from tcp(7): the level is IPPROTO_TCP.
constexpr int kTcpNoDelay = 1;
constexpr int kTcpKeepIdle = 4;
constexpr int kTcpKeepInterval = 5;
constexpr int kTcpKeepCount = 6;
constexpr int kTcpUserTimeout = 18;

constexpr size_t kChunk = 16384;

// The names open in this process, so a second open of one is refused as a held device is.
std::mutex& NamesLock() {
    static std::mutex lock;
    return lock;
}
std::set<std::string>& OpenNames() {
    static std::set<std::string> names;
    return names;
}

int MsUntil(int64_t deadline) {
    const int64_t left = deadline - MonotonicNowNs();
    if (left <= 0)
        return 0;
    return static_cast<int>(std::min<int64_t>((left + kMillisecond - 1) / kMillisecond, 1 << 30));
}

DWORD FromErrno(int error) {
    return Win32ErrorFromErrno(error);
}

DWORD FromResolver(int code) {
    if (code == EAI_MEMORY)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (code == EAI_SYSTEM && errno != 0)
        return FromErrno(errno);
    return ERROR_BAD_NET_NAME;  // no such name, no address, or no answer from the resolver
}

// The server's answer matches a rate when it is within 5%, as a local driver's must.
bool Matches(uint8_t command, uint32_t asked, uint32_t answer) {
    if (command != telnet::kSetBaudRate)
        return asked == answer;
    const uint64_t a = asked;
    const uint64_t b = answer;
    return (a > b ? a - b : b - a) * 20 <= a;
}

}  // namespace

RemoteLink::RemoteLink(const RemoteName& name) : name_(name) {}

RemoteLink::~RemoteLink() {
    Close();
}

DWORD RemoteLink::Open(const RemoteName& name, std::shared_ptr<RemoteLink>& out) {
    std::shared_ptr<RemoteLink> link(new (std::nothrow) RemoteLink(name));
    if (!link)
        return ERROR_NOT_ENOUGH_MEMORY;
    {
        std::lock_guard<std::mutex> hold(NamesLock());
        if (!OpenNames().insert(name.key).second)
            return ERROR_ACCESS_DENIED;  // open already: the same answer as a held device
        link->claimed_ = true;
    }
    const int64_t start = MonotonicNowNs();
    if (DWORD code = link->Connect(start + kConnectMs * kMillisecond))
        return code;
    if (name.telnet) {
        if (DWORD code = link->Negotiate(MonotonicNowNs() + kNegotiateMs * kMillisecond))
            return code;
    }
    if (DWORD code = link->MakeTerminal())
        return code;
    link->wake_ = Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (link->wake_ < 0)
        return FromErrno(errno);
    if (int error = StartThreadWithSignalsBlocked(&link->thread_, nullptr, &RemoteLink::Entry,
                                                  link.get())) {
        return error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : FromErrno(error);
    }
    link->started_ = true;
    out = std::move(link);
    return 0;
}

DWORD RemoteLink::Connect(int64_t deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(name_.port);
    errno = 0;
    if (int code = Sys().getaddrinfo(name_.host.c_str(), service.c_str(), &hints, &list,
                                     MsUntil(deadline))) {
        return FromResolver(code);  // a resolver that did not answer in time: ERROR_TIMEOUT
    }
    DWORD last = ERROR_BAD_NET_NAME;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        UniqueFd fd(Sys().socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            last = FromErrno(errno);
            continue;
        }
        if (Sys().connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = FromErrno(errno);
                continue;
            }
            pollfd p{fd.get(), POLLOUT, 0};
            const int n = Sys().poll(&p, 1, MsUntil(deadline));
            if (n == 0) {
                last = ERROR_TIMEOUT;
                break;  // the time for every address is spent
            }
            if (n < 0) {
                last = FromErrno(errno);
                continue;
            }
            int error = 0;
            unsigned int length = sizeof error;
            if (Sys().getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error != 0) {
                last = FromErrno(error);
                continue;
            }
        }
        socket_ = fd.release();
        break;
    }
    freeaddrinfo(list);
    if (socket_ < 0)
        return last;
    // A silent peer is found by the keep-alive, stuck output by the user time-out; a small
    // write goes at once. A socket that refuses an option still works: none of them fails the
    // open.
    const int on = 1;
    (void)Sys().setsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)Sys().setsockopt(socket_, IPPROTO_TCP, kTcpNoDelay, &on, sizeof on);
    for (auto [option, value] : {std::pair<int, int>{kTcpKeepIdle, kKeepIdleS},
                                 {kTcpKeepInterval, kKeepIntervalS},
                                 {kTcpKeepCount, kKeepCount},
                                 {kTcpUserTimeout, kUserTimeoutMs}}) {
        (void)Sys().setsockopt(socket_, IPPROTO_TCP, option, &value, sizeof value);
    }
    return 0;
}

DWORD RemoteLink::SendNow(const std::vector<uint8_t>& bytes, int64_t deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = Sys().send(socket_, bytes.data() + done, bytes.size() - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return FromErrno(errno);
        pollfd p{socket_, POLLOUT, 0};
        const int ready = Sys().poll(&p, 1, MsUntil(deadline));
        if (ready == 0)
            return ERROR_TIMEOUT;
        if (ready < 0)
            return FromErrno(errno);
    }
    return 0;
}

DWORD RemoteLink::Negotiate(int64_t deadline) {
    using namespace telnet;
    std::vector<uint8_t> out;
    codec_.RequestLocal(kOptionBinary, out);
    codec_.RequestRemote(kOptionBinary, out);
    codec_.RequestLocal(kOptionComPort, out);
    if (DWORD code = SendNow(out, deadline))
        return code;
    uint8_t buffer[kChunk];
    for (;;) {
        if (codec_.Refused(kOptionComPort) || codec_.Refused(kOptionBinary))
            return ERROR_NOT_SUPPORTED;  // a server without the serial-port option, or not binary
        if (codec_.Local(kOptionBinary) == OptionState::kYes &&
            codec_.Remote(kOptionBinary) == OptionState::kYes &&
            codec_.Local(kOptionComPort) == OptionState::kYes) {
            break;
        }
        pollfd p{socket_, POLLIN, 0};
        const int ready = Sys().poll(&p, 1, MsUntil(deadline));
        if (ready == 0)
            return ERROR_TIMEOUT;  // accepts, never agrees
        if (ready < 0)
            return FromErrno(errno);
        const ssize_t n = Sys().read(socket_, buffer, sizeof buffer);
        if (n == 0)
            return ERROR_NETNAME_DELETED;  // the server closed (busy, or not this protocol)
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return FromErrno(errno);
        }
        std::vector<Subnegotiation> subs;
        std::vector<uint8_t> reply;
        codec_.Feed(buffer, static_cast<size_t>(n), toMaster_, subs, reply);
        for (const Subnegotiation& sub : subs)
            Handle(sub);
        if (!reply.empty()) {
            if (DWORD code = SendNow(reply, deadline))
                return code;
        }
    }
    // Line errors and breaks are told; every modem line change too.
    const uint8_t lineMask = kLineOverrun | kLineParity | kLineFraming | kLineBreak;
    const uint8_t modemMask = 0xFF;
    out.clear();
    AppendComPortRequest(kSetLineStateMask, &lineMask, 1, out);
    AppendComPortRequest(kSetModemStateMask, &modemMask, 1, out);
    return SendNow(out, deadline);
}

DWORD RemoteLink::MakeTerminal() {
    UniqueFd master(Sys().open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0));
    if (master.get() < 0)
        return FromErrno(errno);
    int unlock = 0;
    unsigned int number = 0;
    if (Sys().ioctl(master.get(), TIOCSPTLCK, &unlock) != 0 ||
        Sys().ioctl(master.get(), TIOCGPTN, &number) != 0) {
        return FromErrno(errno);
    }
    path_ = "/dev/pts/" + std::to_string(number);
    UniqueFd slave(Sys().open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0));
    if (slave.get() < 0)
        return FromErrno(errno);
    // Raw before the first byte: a fresh terminal echoes, which would send the server's bytes
    // straight back to it.
    Termios2 t{};
    if (Sys().ioctl(slave.get(), TermiosGetRequest(), &t) != 0)
        return FromErrno(errno);
    MakeRaw(t, false);
    if (Sys().ioctl(slave.get(), TermiosSetRequest(), &t) != 0)
        return FromErrno(errno);
    master_ = master.release();
    slave_ = slave.release();
    return 0;
}

void RemoteLink::Handle(const telnet::Subnegotiation& sub) {
    using namespace telnet;
    if (sub.option != kOptionComPort || sub.payload.empty())
        return;
    const uint8_t command = static_cast<uint8_t>(sub.payload[0] - kServerOffset);
    const uint8_t* value = sub.payload.data() + 1;
    const size_t size = sub.payload.size() - 1;
    switch (command) {
        case kSetBaudRate:
        case kSetDataSize:
        case kSetParity:
        case kSetStopSize: {
            const size_t wanted = command == kSetBaudRate ? 4 : 1;
            if (size < wanted)
                return;
            uint32_t answer = 0;
            for (size_t i = 0; i < wanted; ++i)
                answer = (answer << 8) | value[i];
            std::lock_guard<std::mutex> hold(mu_);
            gotAnswer_[command] = true;
            answers_[command] = answer;
            answered_.notify_all();
            return;
        }
        case kNotifyLineState: {
            if (size < 1)
                return;
            DWORD events = 0;
            DWORD errors = 0;
            if (value[0] & kLineBreak) {
                events |= EV_BREAK;
                errors |= CE_BREAK;
            }
            if (value[0] & kLineOverrun)
                errors |= CE_OVERRUN;
            if (value[0] & kLineParity)
                errors |= CE_RXPARITY;
            if (value[0] & kLineFraming)
                errors |= CE_FRAME;
            if (errors & ~static_cast<DWORD>(CE_BREAK))
                events |= EV_ERR;
            if (events != 0 || errors != 0)
                Deliver(events, errors);
            return;
        }
        case kNotifyModemState: {
            if (size < 1)
                return;
            uint8_t before = 0;
            {
                std::lock_guard<std::mutex> hold(mu_);
                before = modem_;
                modem_ = value[0] & 0xF0;
            }
            // A server may say what changed, or only where the lines are now: both count.
            const uint8_t changed = static_cast<uint8_t>((before ^ value[0]) & 0xF0);
            DWORD events = 0;
            if ((value[0] & kModemDeltaCts) || (changed & kModemCts))
                events |= EV_CTS;
            if ((value[0] & kModemDeltaDsr) || (changed & kModemDsr))
                events |= EV_DSR;
            if ((value[0] & kModemDeltaRlsd) || (changed & kModemRlsd))
                events |= EV_RLSD;
            if ((value[0] & kModemRingEnded) || (changed & value[0] & kModemRing))
                events |= EV_RING;
            if (events != 0)
                Deliver(events, 0);
            return;
        }
        default:
            return;
    }
}

void RemoteLink::Deliver(DWORD events, DWORD errors) {
    std::lock_guard<std::mutex> hold(sinkMu_);
    if (sink_)
        sink_->OnRemoteEvents(events, errors);
}

DWORD RemoteLink::ModemStatus() const {
    std::lock_guard<std::mutex> hold(mu_);
    return modem_;  // the lines' bits are where MS_CTS_ON .. MS_RLSD_ON are
}

void RemoteLink::Attach(RemoteSink* sink) {
    std::lock_guard<std::mutex> hold(sinkMu_);
    sink_ = sink;
}

void RemoteLink::Wake() {
    const uint64_t one = 1;
    (void)Sys().write(wake_, &one, sizeof one);
}

DWORD RemoteLink::ApplyLine(const DCB& dcb) {
    using namespace telnet;
    if (!name_.telnet)
        return 0;
    uint32_t wanted[5] = {};
    wanted[kSetBaudRate] = dcb.BaudRate;
    wanted[kSetDataSize] = dcb.ByteSize;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.BaudRate == 0)
        return ERROR_INVALID_PARAMETER;
    static constexpr uint8_t kParity[] = {1, 2, 3, 4, 5};  // none, odd, even, mark, space
    static constexpr uint8_t kStop[] = {1, 3, 2};          // one, one and a half, two
    if (dcb.Parity > 4 || dcb.StopBits > 2)
        return ERROR_INVALID_PARAMETER;
    wanted[kSetParity] = kParity[dcb.Parity];
    wanted[kSetStopSize] = kStop[dcb.StopBits];
    const int dtr = dcb.fDtrControl == DTR_CONTROL_DISABLE ? 0 : 1;
    const int rts = dcb.fRtsControl == RTS_CONTROL_DISABLE ? 0 : 1;

    std::unique_lock<std::mutex> lock(mu_);
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (gone_)
        return goneCode_;
    bool asked[5] = {};
    bool any = false;
    for (uint8_t command = kSetBaudRate; command <= kSetStopSize; ++command) {
        if (known_[command] && values_[command] == wanted[command])
            continue;  // the server holds it already: no round trip
        uint8_t bytes[4];
        size_t size = 1;
        if (command == kSetBaudRate) {
            for (int i = 0; i < 4; ++i)
                bytes[i] = static_cast<uint8_t>(wanted[command] >> (24 - 8 * i));
            size = 4;
        } else {
            bytes[0] = static_cast<uint8_t>(wanted[command]);
        }
        gotAnswer_[command] = false;
        asked[command] = true;
        any = true;
        AppendComPortRequest(command, bytes, size, pending_);
    }
    if (dtr != dtr_) {
        const uint8_t value = dtr ? kControlDtrOn : kControlDtrOff;
        AppendComPortRequest(kSetControl, &value, 1, pending_);
        dtr_ = dtr;
    }
    if (rts != rts_) {
        const uint8_t value = rts ? kControlRtsOn : kControlRtsOff;
        AppendComPortRequest(kSetControl, &value, 1, pending_);
        rts_ = rts;
    }
    Wake();
    if (!any)
        return 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    const bool done = answered_.wait_until(lock, until, [&] {
        if (gone_ || closed_)
            return true;
        for (uint8_t command = kSetBaudRate; command <= kSetStopSize; ++command) {
            if (asked[command] && !gotAnswer_[command])
                return false;
        }
        return true;
    });
    if (closed_)
        return ERROR_INVALID_HANDLE;
    if (gone_)
        return goneCode_;
    if (!done)
        return ERROR_TIMEOUT;  // the server took the request and never answered
    DWORD result = 0;
    for (uint8_t command = kSetBaudRate; command <= kSetStopSize; ++command) {
        if (!asked[command])
            continue;
        values_[command] = answers_[command];
        known_[command] = true;
        if (!Matches(command, wanted[command], answers_[command]))
            result = ERROR_INVALID_PARAMETER;  // the server set another value than asked
    }
    return result;
}

void* RemoteLink::Entry(void* self) {
    static_cast<RemoteLink*>(self)->Run();
    return nullptr;
}

// The bridge: one poll over the wake-up, the socket and the terminal's master side, each
// direction read only while the other side has room for it.
void RemoteLink::Run() {
    std::vector<uint8_t> toSocket;
    std::vector<uint8_t> toMaster;
    toMaster.swap(toMaster_);
    std::vector<uint8_t> data;
    std::vector<telnet::Subnegotiation> subs;
    uint8_t buffer[kChunk];
    bool gone = false;   // the connection ended: only the device's remaining input is left
    int quietPolls = 0;  // polls that found the terminal's input queue empty since gone
    auto lose = [&](DWORD code) {
        gone = true;
        toSocket.clear();
        std::lock_guard<std::mutex> hold(mu_);
        gone_ = true;
        goneCode_ = code;
        answered_.notify_all();
    };
    // At the close, what the device wrote still goes to the server (a local line's driver sends
    // its queue after the close too): until nothing is left, or no byte moved for
    // kCloseStallMs, or kCloseDrainMs in all.
    bool draining = false;
    bool masterQuiet = false;  // the latest poll found nothing to read on the master
    int64_t drainEnd = 0;
    int64_t lastProgress = 0;
    int socketQueued = 0;  // bytes the server had not taken yet, at the latest look
    for (;;) {
        bool closing = false;
        {
            std::lock_guard<std::mutex> hold(mu_);
            closing = stop_;
            if (!gone)
                toSocket.insert(toSocket.end(), pending_.begin(), pending_.end());
            pending_.clear();
        }
        if (closing) {
            const int64_t now = MonotonicNowNs();
            if (gone || master_ < 0)
                return;
            toMaster.clear();  // the device is closed: what the server sends now is read, dropped
            if (!draining) {
                draining = true;
                drainEnd = now + kCloseDrainMs * kMillisecond;
                lastProgress = now;
            } else {
                // Sent means taken by the server too: a close with bytes still in the socket's
                // queue loses them whenever the server's own news arrive unread (the kernel then
                // resets the connection).
                int unsent = 0;
                if (Sys().ioctl(socket_, TIOCOUTQ, &unsent) != 0)
                    unsent = 0;
                if (unsent < socketQueued) {
                    lastProgress = now;
                }
                socketQueued = unsent;
                if ((toSocket.empty() && masterQuiet && unsent == 0) || now >= drainEnd ||
                    now - lastProgress >= kCloseStallMs * kMillisecond) {
                    return;
                }
            }
        }
        pollfd fds[3] = {{wake_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (!gone) {
            fds[1].fd = socket_;
            fds[1].events = static_cast<short>((toMaster.size() < kHighWater ? POLLIN : 0) |
                                               (!toSocket.empty() ? POLLOUT : 0));
        }
        if (master_ >= 0) {
            fds[2].fd = master_;
            // Once gone, what the device still writes is read and dropped, so no writer waits.
            fds[2].events = static_cast<short>((gone || toSocket.size() < kHighWater ? POLLIN : 0) |
                                               (!toMaster.empty() ? POLLOUT : 0));
        }
        // Once gone, the device's input is looked at until it is empty: that is when the
        // terminal may hang up without losing what came before (its hang-up drops its queue).
        int timeout = gone && master_ >= 0 && toMaster.empty() ? 50 : -1;
        if (draining)
            timeout = 20;
        const int n = Sys().poll(fds, 3, timeout);
        masterQuiet = n >= 0 && !(fds[2].revents & POLLIN);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (!gone)
                lose(FromErrno(errno));
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            (void)Sys().read(wake_, &count, sizeof count);
        }
        if (!gone && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t got = Sys().read(socket_, buffer, sizeof buffer);
            if (got > 0) {
                if (name_.telnet) {
                    subs.clear();
                    std::vector<uint8_t> reply;
                    codec_.Feed(buffer, static_cast<size_t>(got), toMaster, subs, reply);
                    toSocket.insert(toSocket.end(), reply.begin(), reply.end());
                    for (const telnet::Subnegotiation& sub : subs)
                        Handle(sub);
                } else {
                    toMaster.insert(toMaster.end(), buffer, buffer + got);
                }
            } else if (got == 0) {
                lose(ERROR_NETNAME_DELETED);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                lose(FromErrno(errno));
            }
        }
        if (master_ >= 0 && (fds[2].revents & POLLIN)) {
            const ssize_t got = Sys().read(master_, buffer, sizeof buffer);
            if (got > 0 && !gone) {
                if (name_.telnet) {
                    telnet::AppendEscaped(buffer, static_cast<size_t>(got), toSocket);
                } else {
                    toSocket.insert(toSocket.end(), buffer, buffer + got);
                }
            }
        }
        // Written as soon as there is something to write, not a poll later: a round trip
        // pays for no extra wake-up. A full side says EAGAIN and waits for its POLLOUT.
        if (!gone && !toSocket.empty()) {
            const ssize_t sent = Sys().send(socket_, toSocket.data(), toSocket.size(), 0);
            if (sent > 0) {
                toSocket.erase(toSocket.begin(), toSocket.begin() + sent);
                lastProgress = MonotonicNowNs();
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                lose(FromErrno(errno));
            }
        }
        if (master_ >= 0 && !toMaster.empty()) {
            const ssize_t put = Sys().write(master_, toMaster.data(), toMaster.size());
            if (put > 0)
                toMaster.erase(toMaster.begin(), toMaster.begin() + put);
        }
        if (gone && master_ >= 0 && toMaster.empty()) {
            int queued = 0;
            if (Sys().ioctl(slave_, FIONREAD, &queued) != 0)
                queued = 0;
            // Twice empty a poll apart: bytes written to the master reach the queue a moment
            // later, so one empty look may come before them.
            quietPolls = queued == 0 ? quietPolls + 1 : 0;
            if (quietPolls >= 2) {
                Sys().close(master_);  // the device sees its line hang up
                master_ = -1;
            }
        }
    }
}

void RemoteLink::Close() {
    {
        std::lock_guard<std::mutex> hold(sinkMu_);
        sink_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(mu_);
        if (closed_)
            return;
        closed_ = true;
        stop_ = true;
        answered_.notify_all();
    }
    if (started_) {
        Wake();
        pthread_join(thread_, nullptr);
        started_ = false;
    }
    for (int* fd : {&socket_, &master_, &slave_, &wake_}) {
        if (*fd >= 0)
            Sys().close(*fd);
        *fd = -1;
    }
    if (claimed_) {
        std::lock_guard<std::mutex> hold(NamesLock());
        OpenNames().erase(name_.key);
        claimed_ = false;
    }
}

}  // namespace orvane::posix
