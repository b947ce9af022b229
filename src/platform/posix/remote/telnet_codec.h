// The Telnet side of a remote port, as pure functions over bytes: data escaped and unescaped,
// option negotiation answered, and the serial-port subnegotiations built and taken apart. No
// descriptor, no clock: the connection (remote_link.h) feeds it what the socket gave and sends
// what it returns.
//
// Promises: every data byte value passes both ways (0xFF doubled on the wire); a command, an
// option request or a subnegotiation split anywhere across reads is taken whole once its last
// byte arrives; an option request is answered once per change of state, so two ends that
// disagree never loop; an option nobody asked us for is refused. Differs: data is taken as
// binary from the first byte on (the connection asks for binary mode both ways at once and fails
// the open without it), so no carriage-return padding is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::posix::telnet {

constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;

constexpr uint8_t kOptionBinary = 0;
constexpr uint8_t kOptionComPort = 44;

// Serial-port commands (client to server); the server answers with the same command + 100.
enum ComPortCommand : uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values the connection sends.
constexpr uint8_t kControlDtrOn = 8;
constexpr uint8_t kControlDtrOff = 9;
constexpr uint8_t kControlRtsOn = 11;
constexpr uint8_t kControlRtsOff = 12;

// Line-state bits.
constexpr uint8_t kLineOverrun = 0x02;
constexpr uint8_t kLineParity = 0x04;
constexpr uint8_t kLineFraming = 0x08;
constexpr uint8_t kLineBreak = 0x10;
// Modem-state bits: the changes in the low half, the lines in the high half.
constexpr uint8_t kModemDeltaCts = 0x01;
constexpr uint8_t kModemDeltaDsr = 0x02;
constexpr uint8_t kModemRingEnded = 0x04;
constexpr uint8_t kModemDeltaRlsd = 0x08;
constexpr uint8_t kModemCts = 0x10;
constexpr uint8_t kModemDsr = 0x20;
constexpr uint8_t kModemRing = 0x40;
constexpr uint8_t kModemRlsd = 0x80;

// Appends data to wire with every 0xFF doubled.
void AppendEscaped(const uint8_t* data, size_t size, std::vector<uint8_t>& wire);

// IAC SB COM-PORT-OPTION command value... IAC SE, the value escaped.
void AppendComPortRequest(uint8_t command, const uint8_t* value, size_t size,
                          std::vector<uint8_t>& wire);

// A whole subnegotiation that arrived, unescaped, without its framing.
struct Subnegotiation {
    uint8_t option = 0;
    std::vector<uint8_t> payload;
};

// Where each end stands on an option (RFC 1143's states, without the queue bit: we never
// change our mind while a request is out).
enum class OptionState : uint8_t { kNo, kYes, kWantYes };

class Codec {
  public:
    Codec();

    // Asks to enable an option: on our side (WILL) or on the server's (DO). Appends the request.
    void RequestLocal(uint8_t option, std::vector<uint8_t>& wire);
    void RequestRemote(uint8_t option, std::vector<uint8_t>& wire);

    // Options we accept on our side / on the server's side when asked (none but those requested).
    OptionState Local(uint8_t option) const { return local_[option]; }
    OptionState Remote(uint8_t option) const { return remote_[option]; }
    // The server refused an option we asked for (DONT to our WILL, WONT to our DO).
    bool Refused(uint8_t option) const { return refused_[option]; }

    // Takes bytes from the socket: data goes to data, whole subnegotiations to subs, answers to
    // option requests to reply (to be sent). Keeps a split sequence for the next call.
    void Feed(const uint8_t* bytes, size_t size, std::vector<uint8_t>& data,
              std::vector<Subnegotiation>& subs, std::vector<uint8_t>& reply);

    // A subnegotiation longer than this is dropped, not kept growing.
    static constexpr size_t kMaxSubnegotiation = 256;

  private:
    enum class State : uint8_t { kData, kAfterIac, kAfterVerb, kInSub, kSubAfterIac };
    void OnVerb(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply);
    // What we agree to when the server asks: binary and the serial-port option on our side,
    // binary on its side.
    static bool AcceptsLocal(uint8_t option) {
        return option == kOptionBinary || option == kOptionComPort;
    }
    static bool AcceptsRemote(uint8_t option) { return option == kOptionBinary; }

    State state_ = State::kData;
    uint8_t verb_ = 0;
    bool sbOverflow_ = false;
    Subnegotiation sb_;
    OptionState local_[256];
    OptionState remote_[256];
    bool refused_[256];
};

}  // namespace orvane::posix::telnet
