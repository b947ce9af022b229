// The Telnet codec; see telnet_codec.h.
#include "platform/posix/remote/telnet_codec.h"

namespace orvane::posix::telnet {

// Builds outgoing Telnet bytes and takes incoming ones apart. RequestLocal and RequestRemote mark
// an option as wanted and append the request; Feed runs a byte-by-byte state machine over what
// arrives and hands each option verb to OnVerb, which settles that mark or answers the other end.
// Output is only appended to the caller's vectors, so sending it is the caller's part. One Codec
// must see one connection's bytes in order, because its state carries over between calls.
void AppendEscaped(const uint8_t* data, size_t size, std::vector<uint8_t>& wire) {
    for (size_t i = 0; i < size; ++i) {
        wire.push_back(data[i]);
        if (data[i] == kIac)
            wire.push_back(kIac);
    }
}

// Only the value is escaped; the command goes out as it is. Command 1 with value 00 00 00 FF
// becomes FF FA 2C 01 00 00 00 FF FF FF F0: without the doubling, the value's FF would pair with
// the closing IAC and the end would be missed.
void AppendComPortRequest(uint8_t command, const uint8_t* value, size_t size,
                          std::vector<uint8_t>& wire) {
    const uint8_t head[] = {kIac, kSb, kOptionComPort, command};
    wire.insert(wire.end(), head, head + sizeof head);
    AppendEscaped(value, size, wire);
    wire.push_back(kIac);
    wire.push_back(kSe);
}

Codec::Codec() {
    for (int i = 0; i < 256; ++i) {
        local_[i] = OptionState::kNo;
        remote_[i] = OptionState::kNo;
        refused_[i] = false;
    }
}

void Codec::RequestLocal(uint8_t option, std::vector<uint8_t>& wire) {
    // An option already on, or still waiting for its answer, is not asked for again.
    if (local_[option] != OptionState::kNo)
        return;
    local_[option] = OptionState::kWantYes;
    wire.insert(wire.end(), {kIac, kWill, option});
}

void Codec::RequestRemote(uint8_t option, std::vector<uint8_t>& wire) {
    if (remote_[option] != OptionState::kNo)
        return;
    remote_[option] = OptionState::kWantYes;
    wire.insert(wire.end(), {kIac, kDo, option});
}

// Answers only what changes a state: a request for what already holds, or the confirmation of
// our own request, gets no reply, which is what keeps two ends from echoing each other forever.
void Codec::OnVerb(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply) {
    switch (verb) {
        case kDo:
            if (local_[option] == OptionState::kWantYes) {
                local_[option] = OptionState::kYes;
            } else if (local_[option] == OptionState::kNo) {
                // A refusal leaves the state at kNo, so a repeated DO for the same option is
                // refused again.
                if (AcceptsLocal(option)) {
                    local_[option] = OptionState::kYes;
                    reply.insert(reply.end(), {kIac, kWill, option});
                } else {
                    reply.insert(reply.end(), {kIac, kWont, option});
                }
            }
            break;
        case kDont:
            if (local_[option] == OptionState::kWantYes) {
                // Set only while our request is out; a DONT for an option we never asked for is no
                // refusal of ours.
                refused_[option] = true;
            } else if (local_[option] == OptionState::kYes) {
                // Turning off an option that was on must be acknowledged. In the other two states
                // the DONT is itself the answer or changes nothing, so no reply goes out.
                reply.insert(reply.end(), {kIac, kWont, option});
            }
            local_[option] = OptionState::kNo;
            break;
        // WILL and WONT mirror DO and DONT for the server's side, so they move remote_ and are
        // answered with DO or DONT.
        case kWill:
            if (remote_[option] == OptionState::kWantYes) {
                remote_[option] = OptionState::kYes;
            } else if (remote_[option] == OptionState::kNo) {
                if (AcceptsRemote(option)) {
                    remote_[option] = OptionState::kYes;
                    reply.insert(reply.end(), {kIac, kDo, option});
                } else {
                    reply.insert(reply.end(), {kIac, kDont, option});
                }
            }
            break;
        case kWont:
            if (remote_[option] == OptionState::kWantYes) {
                refused_[option] = true;
            } else if (remote_[option] == OptionState::kYes) {
                reply.insert(reply.end(), {kIac, kDont, option});
            }
            remote_[option] = OptionState::kNo;
            break;
        default:
            break;
    }
}

// The output vectors are not cleared first. If one call ends on FF and the next begins with FF,
// the second call yields a single data byte FF.
void Codec::Feed(const uint8_t* bytes, size_t size, std::vector<uint8_t>& data,
                 std::vector<Subnegotiation>& subs, std::vector<uint8_t>& reply) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = bytes[i];
        switch (state_) {
            case State::kData:
                if (b == kIac) {
                    state_ = State::kAfterIac;
                } else {
                    data.push_back(b);
                }
                break;
            case State::kAfterIac:
                if (b == kIac) {
                    data.push_back(kIac);
                    state_ = State::kData;
                } else if (b >= kWill) {  // WILL, WONT, DO, DONT: an option byte follows
                    verb_ = b;
                    state_ = State::kAfterVerb;
                } else if (b == kSb) {
                    sb_ = Subnegotiation{};
                    sbOverflow_ = false;
                    state_ = State::kInSub;
                    verb_ = 0;  // the option byte is the first one of the subnegotiation
                } else {
                    state_ = State::kData;  // NOP, GA, AYT, ...: nothing a serial line needs
                }
                break;
            case State::kAfterVerb:
                OnVerb(verb_, b, reply);
                state_ = State::kData;
                break;
            case State::kInSub:
                if (b == kIac) {
                    state_ = State::kSubAfterIac;
                    break;
                }
                // Inside a subnegotiation verb_ serves as a flag: 0 until the option byte is
                // stored, 1 afterwards.
                if (verb_ == 0) {
                    sb_.option = b;
                    verb_ = 1;
                } else if (sb_.payload.size() < kMaxSubnegotiation) {
                    sb_.payload.push_back(b);
                } else {
                    // Bytes beyond the limit are still consumed up to IAC SE, so they cannot leak
                    // into data.
                    sbOverflow_ = true;
                }
                break;
            case State::kSubAfterIac:
                if (b == kSe) {
                    // An empty IAC SB IAC SE names no option and is dropped, as is one that
                    // overflowed.
                    if (verb_ != 0 && !sbOverflow_)
                        subs.push_back(std::move(sb_));
                    sb_ = Subnegotiation{};
                    state_ = State::kData;
                } else if (b == kIac) {
                    // A doubled IAC stands for one byte FF, which fills the option or the payload
                    // under the same limit as other bytes.
                    if (verb_ == 0) {
                        sb_.option = kIac;
                        verb_ = 1;
                    } else if (sb_.payload.size() < kMaxSubnegotiation) {
                        sb_.payload.push_back(kIac);
                    } else {
                        sbOverflow_ = true;
                    }
                    state_ = State::kInSub;
                } else {
                    // IAC followed by anything else inside a subnegotiation: a broken one. It
                    // ends there; the byte is read as the command it would be outside.
                    sb_ = Subnegotiation{};
                    state_ = State::kAfterIac;
                    // Steps back so the loop reads this byte again in the new state. If it is the
                    // first of the call, i wraps around and the loop's increment brings it back to
                    // 0.
                    --i;
                }
                break;
        }
    }
}

}  // namespace orvane::posix::telnet
