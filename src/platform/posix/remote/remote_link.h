// The connection of a remote port: a TCP connection to a serial-port server (Telnet with the
// serial-port option, or raw TCP), bridged to a pseudo-terminal that the comm device opens as it
// opens any local device. Everything above the bridge (requests, time-outs, events, the hang-up)
// is the comm device's own; the link carries the bytes both ways, the line settings to the
// server, and the server's line and modem state back as comm events.
//
// Keeps:
// - The open is bounded: names resolved and the connection made within kConnectMs, the options
//   agreed within kNegotiateMs, each change of line settings acknowledged within kAnswerMs; each
//   failure has its own code (ERROR_BAD_NET_NAME, ERROR_CONNECTION_REFUSED, ERROR_TIMEOUT,
//   ERROR_NOT_SUPPORTED for a server without the serial-port option, ERROR_NETNAME_DELETED for
//   one that closed). A name is open once per process: a second open is ERROR_ACCESS_DENIED.
// - Every byte value passes both ways, in order; the link never holds more than kHighWater bytes
//   per direction (it stops reading the other side until there is room).
// - Settings (rate, data size, parity, stop size) count as taken only when the server answered
//   with them; DTR and RTS are sent without waiting, since a server that cannot carry them out
//   may never answer.
// - When the server or the network goes (closed, reset, silent past the keep-alive), the bytes
//   the server sent before are handed to the device first; then the pseudo-terminal hangs up, and
//   the device ends as a local device whose line went.
// - The close sends on what the device wrote before it (as a local line's driver sends its queue
//   after the close): until it is all sent, no byte moved for kCloseStallMs, or kCloseDrainMs.
// - TCP keep-alive probes a silent connection after kKeepIdleS seconds, every kKeepIntervalS
//   seconds, kKeepCount times; unacknowledged output gives up after kUserTimeoutMs.
// Differs: flow-control settings, break, purges and the output queue are the bridge's, not the
// server's (they are not carried); socket:// carries no settings at all.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/remote/remote_name.h"
#include "platform/posix/remote/telnet_codec.h"
#include "platform/win32.h"

namespace orvane::posix {

// Where the server's line and modem news go: the device the link serves.
class RemoteSink {
  public:
    virtual ~RemoteSink() = default;
    // From the link's thread; the sink may take its own lock.
    virtual void OnRemoteEvents(DWORD events, DWORD errors) = 0;
};

class RemoteLink {
  public:
    static constexpr int kConnectMs = 5000;
    static constexpr int kNegotiateMs = 5000;
    static constexpr int kAnswerMs = 3000;
    static constexpr int kKeepIdleS = 10;
    static constexpr int kKeepIntervalS = 5;
    static constexpr int kKeepCount = 3;
    static constexpr int kUserTimeoutMs = 30000;
    static constexpr size_t kHighWater = 65536;
    static constexpr int kCloseDrainMs = 10000;
    static constexpr int kCloseStallMs = 2000;

    // Connects, agrees the options and starts the bridge; 0 and the link, or a Win32 code.
    static DWORD Open(const RemoteName& name, std::shared_ptr<RemoteLink>& link);

    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    // The pseudo-terminal the device opens.
    const std::string& DevicePath() const { return path_; }

    // Carries the DCB's line settings to the server and waits for its answers; 0, or
    // ERROR_INVALID_PARAMETER (a value the server did not take), ERROR_TIMEOUT, or the code of a
    // connection that went. A raw socket carries nothing and returns 0.
    DWORD ApplyLine(const DCB& dcb);

    // The modem lines the server last told of, as MS_*_ON bits.
    DWORD ModemStatus() const;

    void Attach(RemoteSink* sink);
    // Ends the bridge and the connection; afterwards the sink hears nothing. Idempotent.
    void Close();

  private:
    explicit RemoteLink(const RemoteName& name);
    DWORD Connect(int64_t deadline);
    DWORD Negotiate(int64_t deadline);
    DWORD MakeTerminal();
    DWORD SendNow(const std::vector<uint8_t>& bytes, int64_t deadline);
    void Handle(const telnet::Subnegotiation& sub);
    void Deliver(DWORD events, DWORD errors);
    void Wake();
    void Run();
    static void* Entry(void* self);

    const RemoteName name_;
    bool claimed_ = false;
    int socket_ = -1;
    int master_ = -1;
    int slave_ = -1;  // held so the terminal lives until the device opens it, and to see its queue
    int wake_ = -1;
    std::string path_;
    telnet::Codec codec_;
    std::vector<uint8_t> toMaster_;  // from the server, for the device
    pthread_t thread_{};
    bool started_ = false;

    mutable std::mutex mu_;  // guards what follows
    std::condition_variable answered_;
    std::vector<uint8_t> pending_;  // requests for the server, in order
    bool stop_ = false;
    bool closed_ = false;
    bool gone_ = false;
    DWORD goneCode_ = 0;
    bool gotAnswer_[5] = {};    // by command 1..4: answered since it was last sent
    uint32_t answers_[5] = {};  // the value the server answered
    bool known_[5] = {};        // the server holds values_[command]
    uint32_t values_[5] = {};   // what the server last took
    int dtr_ = -1;              // the DTR and RTS last sent (-1: none yet)
    int rts_ = -1;
    uint8_t modem_ = 0;

    std::mutex sinkMu_;  // held while the sink is told something: Close waits for it
    RemoteSink* sink_ = nullptr;
};

}  // namespace orvane::posix
