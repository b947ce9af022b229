// The input of a comm device: the kernel's queue, the decoded bytes read ahead of it, and the
// count that makes every arrival of bytes reported once to the comm-event wait.
//
// The rule: each byte that comes in is reported once (EV_RXCHAR latched, while the mask selects
// it), by whichever sees it first:
// - an input report that is an arrival reports every byte queued at that moment: they become the
//   reported bytes, and each raw read takes what it reads off the front of that count;
// - a raw read that takes more than the reported bytes took bytes no report saw (epoll tells of a
//   descriptor's state when its report is collected, so their report may never come): a fill
//   reports them at once; a read ahead for a reader marks the bytes it keeps unreported, and the
//   next wait hears of them;
// - an input report about bytes already reported is no arrival: in a level report while
//   reported bytes are still queued, and in the edge a watch change re-armed, only growth of the
//   queue is.
//
// Words: an input report is the descriptor polling readable, from the I/O service (an edge, in
// its numbered round) or from a thread polling the device itself (a level report: bytes are
// queued now). An arrival is an input report of bytes not reported yet. The reported bytes are
// those at the head of the kernel's queue whose arrival the wait has heard of. The read-ahead
// holds decoded input taken from the kernel's queue before a reader asked for it.
//
// Runs under its device's lock. It tells its owner what it finds when it finds it (events and
// errors in the input, a hang-up seen by a read), so the owner's state is current at every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/posix/input_decoder.h"
#include "platform/win32.h"

namespace orvane::posix {

class InputStream {
  public:
    // What the stream needs of its device; called under the device's lock.
    class Owner {
      public:
        virtual ~Owner() = default;
        virtual DWORD EventMask() const = 0;  // the events a wait selects
        virtual bool IsHungUp() const = 0;    // reads give nothing more
        virtual void Latch(DWORD events) = 0;
        virtual void Note(const DecodeResult& decoded) = 0;  // errors and events of decoded input
        virtual void HangUp(DWORD code) = 0;                 // a read found the line gone
    };

    static constexpr size_t kAheadCapacity = 8192;

    // fd is the device's descriptor, used only while the device is open.
    InputStream(int fd, Owner& owner) : fd_(fd), owner_(owner) {}

    DecodeOptions& Options() { return options_; }
    const DecodeOptions& Options() const { return options_; }

    // At the open: the queued bytes count as reported (the open latches EV_RXCHAR for them).
    void StartWithQueued(size_t queued) { reported_ = queued; }

    // Decoded bytes read ahead and not yet taken.
    size_t Buffered() const { return aheadEnd_ - aheadBegin_; }

    // The kernel's queue holds reported bytes (a level poll would not sleep on them).
    bool HoldsReported() const { return reported_ != 0; }

    // Moves decoded input into buffer: what was read ahead first, then the kernel's queue. A small
    // read of an unmarked line reads ahead in one system call. Returns the bytes moved; a read
    // failure sets code.
    DWORD Take(uint8_t* buffer, DWORD size, DWORD& code);

    // Reads and decodes the kernel's queue ahead, so that events inside it become visible.
    // forReader: a reader that claimed the input reads for itself and drains what it reads, so
    // the bytes are no arrival for the wait (events inside them still are).
    void Fill(bool forReader = false);

    // A wait hears of read-ahead bytes no report told of.
    void ReportUnreported();

    // An input report: true for an arrival, whose every queued byte then counts as reported (the
    // caller latches EV_RXCHAR). level: a poll's level report, else an edge of the given round.
    bool OnInputReport(bool level, uint64_t round);

    // After an arrival's pass over the device: the bytes still queued are the reported ones.
    void CountReported();

    // The watch changed in the given round, which re-arms the edge: reports up to the next round
    // may be of bytes already reported.
    void EdgeRearmed(uint64_t round) {
        rearmed_ = true;
        rearmedUntil_ = round + 1;
    }
    // A new registration: its first report is an arrival.
    void WatchRenewed() { rearmed_ = false; }

    // The input was flushed: forgets the read-ahead, the reported count and a half-seen mark.
    void Discard();

  private:
    // >0 bytes read, 0 when nothing is queued, -1 on failure (code set; a hang-up is told).
    long RawRead(uint8_t* buffer, size_t size, DWORD& code);
    void ReadAheadFor(DWORD size, DWORD& code);
    bool QueueGrew() const;
    void EnsureBuffer();

    const int fd_;
    Owner& owner_;
    InputDecoder decoder_;
    DecodeOptions options_;
    std::unique_ptr<uint8_t[]> ahead_;  // the read-ahead
    size_t aheadBegin_ = 0;
    size_t aheadEnd_ = 0;
    bool aheadUnreported_ = false;  // read ahead for a reader: holds bytes no report saw
    size_t reported_ = 0;           // reported bytes at the head of the kernel's queue
    bool tookUnreported_ = false;   // the latest raw reads took bytes beyond the reported ones
    bool queueEmptied_ = false;     // the latest raw read found the kernel's queue empty
    bool rearmed_ = false;          // the watch changed: edges up to rearmedUntil_ may be of
    uint64_t rearmedUntil_ = 0;     // bytes already reported
};

}  // namespace orvane::posix
