// The input stream of a comm device: every arrival of bytes reported to the wait once, whoever
// sees the bytes first; the read-ahead; a hang-up found by a read. Played over a pipe (the stream
// needs only read and FIONREAD), so each step is exact and nothing waits.
#include "platform/posix/comm/input_stream.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/errors.h"

namespace orvane::posix {
namespace {

// Stands in for the device: latches as a comm port does (only what the mask selects).
class FakeOwner final : public InputStream::Owner {
  public:
    DWORD mask = EV_RXCHAR | EV_RXFLAG;
    bool hungUp = false;
    // Play clears this before each step, so it holds the events of one step only.
    DWORD latched = 0;
    DWORD errors = 0;
    DWORD hangUpCode = 0;

    DWORD EventMask() const override { return mask; }
    bool IsHungUp() const override { return hungUp; }
    void Latch(DWORD events) override { latched |= events & mask; }
    // Errors pile up over the whole run, while the events go through Latch and so obey the mask.
    void Note(const DecodeResult& decoded) override {
        errors |= decoded.errors;
        Latch(decoded.events);
    }
    // Only the first hang-up counts: a later call leaves the recorded code as it is.
    void HangUp(DWORD code) override {
        if (hungUp)
            return;
        hungUp = true;
        hangUpCode = code;
    }
};

enum class Op {
    kSend,        // the far end sends bytes
    kStart,       // the open found n bytes queued
    kEdge,        // an edge of round n: an arrival or not
    kLevel,       // a poller's level report: an arrival or not
    kRearm,       // the watch changed in round n
    kRenew,       // a new registration
    kCount,       // the pass after an arrival ends
    kTake,        // a reader asks for n bytes and gets these
    kFill,        // the device reads the queue ahead
    kTell,        // a wait asks for what was read ahead unreported
    kDiscard,     // the input is flushed
    kFarEndGone,  // the far end closes
    kBuffered,    // n bytes are read ahead
    kHolds,       // the queue holds reported bytes (n != 0) or not
};

// One action together with what it must return and latch. The meaning of n depends on op: a byte
// count, a round number, or a yes or no for kHolds.
struct Step {
    Op op = Op::kSend;
    size_t n = 0;
    std::string bytes;     // kSend: sent; kTake: what the reader gets
    bool arrival = false;  // kEdge, kLevel
    DWORD latched = 0;     // the events this step latches
};

// The defaults are expectations too: a step built without latched fails if any event in the mask
// is latched during it.
Step S(Op op, size_t n = 0, std::string bytes = {}, bool arrival = false, DWORD latched = 0) {
    Step step;
    step.op = op;
    step.n = n;
    step.bytes = std::move(bytes);
    step.arrival = arrival;
    step.latched = latched;
    return step;
}

Step Send(std::string bytes) {
    return S(Op::kSend, 0, std::move(bytes));
}
Step Start(size_t queued) {
    return S(Op::kStart, queued);
}
// An expected arrival also expects EV_RXCHAR, because Play latches that event itself when
// OnInputReport returns true.
Step Edge(uint64_t round, bool arrival) {
    return S(Op::kEdge, round, {}, arrival, arrival ? static_cast<DWORD>(EV_RXCHAR) : 0);
}
Step Level(bool arrival) {
    return S(Op::kLevel, 0, {}, arrival, arrival ? static_cast<DWORD>(EV_RXCHAR) : 0);
}
Step Rearm(uint64_t round) {
    return S(Op::kRearm, round);
}
Step Renew() {
    return S(Op::kRenew);
}
Step Count() {
    return S(Op::kCount);
}
// size is what the reader asks for; got is the exact result, so a shorter got means a short read
// and an empty one no bytes.
Step Take(size_t size, std::string got, DWORD latched = 0) {
    return S(Op::kTake, size, std::move(got), false, latched);
}
Step Fill(DWORD latched) {
    return S(Op::kFill, 0, {}, false, latched);
}
Step Tell(DWORD latched) {
    return S(Op::kTell, 0, {}, false, latched);
}
Step Discard() {
    return S(Op::kDiscard);
}
Step FarEndGone() {
    return S(Op::kFarEndGone);
}
Step Buffered(size_t bytes) {
    return S(Op::kBuffered, bytes);
}
Step Holds(bool reported) {
    return S(Op::kHolds, reported ? 1u : 0u);
}

constexpr DWORD R = EV_RXCHAR;

// By default the line is unmarked, which allows read-ahead, and has no event character, as -1
// equals no byte value.
struct StreamCase {
    const char* id;
    std::vector<Step> steps;
    bool marked = false;
    int eventChar = -1;
};

// Plays the steps, checking after each what it latched and what it returned.
void Play(const StreamCase& c, FakeOwner& owner) {
    int fds[2];
    // Non-blocking, so a read on an empty pipe returns at once instead of hanging the test while
    // the far end is still open.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    int farEnd = fds[1];
    InputStream stream(fds[0], owner);
    stream.Options().marked = c.marked;
    stream.Options().eventChar = c.eventChar;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE(std::string(c.id) + ", step " + std::to_string(i + 1));
        owner.latched = 0;
        switch (step.op) {
            case Op::kSend:
                ASSERT_EQ(write(farEnd, step.bytes.data(), step.bytes.size()),
                          static_cast<ssize_t>(step.bytes.size()));
                break;
            case Op::kStart:
                stream.StartWithQueued(step.n);
                break;
            case Op::kEdge:
            case Op::kLevel: {
                // A level report has no round of its own: Level leaves n at 0.
                const bool arrival = stream.OnInputReport(step.op == Op::kLevel, step.n);
                EXPECT_EQ(arrival, step.arrival);
                if (arrival)
                    owner.Latch(EV_RXCHAR);  // what the device does with an arrival
                break;
            }
            case Op::kRearm:
                stream.EdgeRearmed(step.n);
                break;
            case Op::kRenew:
                stream.WatchRenewed();
                break;
            // Ends the pass begun by an arrival. When a Fill has emptied the queue in between,
            // bytes sent since must stay uncounted: xyz, an arrival, Fill, then q leaves
            // HoldsReported false, and the next level report is an arrival.
            case Op::kCount:
                stream.CountReported();
                break;
            case Op::kTake: {
                std::vector<uint8_t> buffer(step.n);
                DWORD code = 0;
                const DWORD got = stream.Take(buffer.data(), static_cast<DWORD>(step.n), code);
                EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got), step.bytes);
                break;
            }
            case Op::kFill:
                stream.Fill();
                break;
            case Op::kTell:
                stream.ReportUnreported();
                break;
            case Op::kDiscard:
                stream.Discard();
                break;
            case Op::kFarEndGone:
                close(farEnd);
                // Marks the end as closed, so that the cleanup below does not close the descriptor
                // twice.
                farEnd = -1;
                break;
            case Op::kBuffered:
                EXPECT_EQ(stream.Buffered(), step.n);
                break;
            case Op::kHolds:
                EXPECT_EQ(stream.HoldsReported(), step.n != 0);
                break;
        }
        // Runs after every step, also those that only look, so an event latched at the wrong
        // moment is pinned to its step.
        EXPECT_EQ(owner.latched, step.latched);
    }
    close(fds[0]);
    if (farEnd >= 0)
        close(farEnd);
}

TEST(InputStream, ReportsEveryArrivalOnce) {
    // With ab reported and cdef sent later, Take(1) moves all six bytes out of the queue; only two
    // were reported, so the next Tell latches EV_RXCHAR for the rest. After Rearm(5), an edge of
    // round 6 is an arrival only if the queue has grown: the two reported bytes give false, a
    // third gives true. Round 7 is past that window and counts without new bytes.
    const StreamCase cases[] = {
        {"edge-then-read", {Send("abc"), Edge(1, true), Count(), Take(3, "abc"), Tell(0)}},
        {"read-before-any-report-tells-the-next-wait",
         {Send("abcdef"), Take(2, "ab"), Buffered(4), Tell(R), Tell(0), Take(4, "cdef")}},
        {"read-ahead-of-reported-bytes-tells-nothing",
         {Send("abcd"), Edge(1, true), Count(), Take(2, "ab"), Tell(0), Take(2, "cd")}},
        {"bytes-beyond-the-reported-ones-are-told",
         {Send("ab"), Edge(1, true), Count(), Send("cdef"), Take(1, "a"), Tell(R),
          Take(5, "bcdef")}},
        {"a-reader-taking-all-unreported-bytes-leaves-nothing-to-tell",
         {Send("abcdef"), Take(2, "ab"), Take(4, "cdef"), Send("g"), Edge(1, true), Fill(0),
          Tell(0)}},
        {"a-fill-reports-bytes-no-report-saw", {Send("xyz"), Fill(R), Buffered(3)}},
        {"a-fill-after-an-arrival-reports-nothing",
         {Send("xyz"), Edge(1, true), Fill(0), Count(), Holds(false), Send("q"), Level(true)}},
        {"a-fill-of-exactly-the-reported-bytes-reports-nothing",
         {Send("abc"), Edge(1, true), Count(), Fill(0), Buffered(3)}},
        {"bytes-after-a-fill-emptied-the-queue-are-not-counted-reported",
         {Send("xyz"), Edge(1, true), Fill(0), Send("q"), Count(), Holds(false), Level(true)}},
        {"an-arrival-with-no-read-counts-the-queue",
         {Send("a"), Take(1, "a"), Send("bc"), Edge(1, true), Count(), Holds(true), Level(false)}},
        {"a-partial-read-leaves-the-rest-reported",
         {Send("abcd"), Edge(1, true), Count(), Take(2, "ab"), Holds(true), Level(false), Send("e"),
          Level(true)},
         true},
        {"a-level-report-counts-only-growth",
         {Send("ab"), Edge(1, true), Count(), Holds(true), Level(false), Send("c"), Level(true)}},
        {"a-re-armed-edge-counts-only-growth-until-the-next-round",
         {Send("ab"), Edge(1, true), Count(), Rearm(5), Edge(6, false), Send("c"), Edge(6, true),
          Count(), Edge(7, true)}},
        {"a-new-registration-ends-the-re-armed-window",
         {Send("ab"), Edge(1, true), Count(), Rearm(5), Renew(), Edge(6, true)}},
        {"bytes-queued-at-the-open-count-as-reported",
         {Send("abc"), Start(3), Holds(true), Level(false), Take(3, "abc"), Tell(0), Holds(false)}},
        {"a-flush-forgets-the-reported-count",
         {Send("ab"), Edge(1, true), Count(), Discard(), Holds(false), Level(true)}},
        {"a-flush-forgets-a-half-seen-mark",
         {Send("a\xff"), Take(2, "a"), Discard(), Send(std::string("\0b", 2)),
          Take(2, std::string("\0b", 2))},
         true},
        {"a-flush-forgets-the-read-ahead",
         {Send("abcdef"), Take(1, "a"), Discard(), Buffered(0), Tell(0)}},
    };
    for (const StreamCase& c : cases) {
        // Each case gets a fresh owner, and Play a fresh pipe and stream, so no reported count
        // carries over.
        FakeOwner owner;
        Play(c, owner);
        // The write end stays open in these cases, so no read may be taken for a hang-up.
        EXPECT_FALSE(owner.hungUp) << c.id;
    }
}

TEST(InputStream, ReadsAheadOnlyForSmallReadsOfAnUnmarkedLine) {
    const std::string half(InputStream::kAheadCapacity / 2, 'h');
    // The limit is half the buffer, inclusive. A request of exactly kAheadCapacity / 2 still reads
    // ahead and leaves the four bytes of tail buffered; one byte more goes straight to the
    // reader's buffer and leaves nothing behind. A marked line skips read-ahead even for two
    // bytes, so the rest stays in the queue for the next Take.
    const StreamCase cases[] = {
        {"small-read", {Send("abcdef"), Take(2, "ab"), Buffered(4), Take(4, "cdef")}},
        {"half-the-buffer",
         {Send(half + "tail"), Take(InputStream::kAheadCapacity / 2, half), Buffered(4),
          Take(4, "tail")}},
        {"large-read-bypasses",
         {Send("abcdef"), Take(InputStream::kAheadCapacity / 2 + 1, "abcdef"), Buffered(0),
          Tell(0)}},
        {"marked-line-never", {Send("abcdef"), Take(2, "ab"), Buffered(0), Take(4, "cdef")}, true},
        {"empty-queue", {Take(4, ""), Buffered(0), Tell(0)}},
    };
    for (const StreamCase& c : cases) {
        FakeOwner owner;
        Play(c, owner);
    }
}

TEST(InputStream, FillDecodesUpToItsCapacity) {
    const std::string full(InputStream::kAheadCapacity + 100, 'x');
    // The capacity case sends 100 bytes more than fit, and Buffered must stop at kAheadCapacity.
    // In the last case Take(2) leaves cdef, and the second Fill adds gh behind it for six bytes in
    // order; it latches EV_RXCHAR again because no report had seen gh.
    const StreamCase cases[] = {
        {"event-char-inside", {Send("a!b"), Fill(R | EV_RXFLAG), Take(3, "a!b")}, false, '!'},
        {"capacity", {Send(full), Fill(R), Buffered(InputStream::kAheadCapacity)}},
        {"moves-the-rest-to-the-front",
         {Send("abcdef"), Fill(R), Take(2, "ab"), Send("gh"), Fill(R), Buffered(6),
          Take(6, "cdefgh")}},
    };
    for (const StreamCase& c : cases) {
        FakeOwner owner;
        Play(c, owner);
    }
}

TEST(InputStream, AReadThatFindsTheFarEndGoneHangsUpAndKeepsWhatCame) {
    FakeOwner owner;
    // A pipe still delivers what was queued before its write end closed, so the first Take gets
    // ab, two of the four bytes asked for, and the next gets none. None of these steps may latch
    // an event, as the hang-up reaches the owner through HangUp alone.
    Play({"far-end-gone", {Send("ab"), FarEndGone(), Take(4, "ab"), Take(4, ""), Buffered(0)}},
         owner);
    EXPECT_TRUE(owner.hungUp);
    // End of file on a pipe is a read of 0 that sets no errno, so the stream itself must supply
    // the code that stands for EIO.
    EXPECT_EQ(owner.hangUpCode, Win32ErrorFromErrno(EIO));
}

}  // namespace
}  // namespace orvane::posix
