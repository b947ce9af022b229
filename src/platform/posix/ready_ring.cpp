// The ready ring (see ready_ring.h): the io_uring structures it uses, declared from the kernel's
// documented interface (io_uring_setup(2), io_uring_enter(2), io_uring_register(2)), and the
// once-per-process finding of whether the kernel offers futex waits in a ring.
#include "platform/posix/ready_ring.h"

#include <sys/mman.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/posix/syscalls.h"
#include "platform/posix/unique_fd.h"

namespace orvane::posix {

namespace {

// io_uring_params and its two offset records, as io_uring_setup(2) documents them.
struct SqRingOffsets {
    std::uint32_t head, tail, ringMask, ringEntries, flags, dropped, array, reserved1;
    std::uint64_t userAddress;
};
struct CqRingOffsets {
    std::uint32_t head, tail, ringMask, ringEntries, overflow, cqes, flags, reserved1;
    std::uint64_t userAddress;
};
struct RingParameters {
    std::uint32_t sqEntries, cqEntries, flags, sqThreadCpu, sqThreadIdle, features, wqFd;
    std::uint32_t reserved[3];
    SqRingOffsets sqOff;
    CqRingOffsets cqOff;
};
static_assert(sizeof(RingParameters) == 120, "io_uring_params is 120 bytes");

// One submission queue entry (64 bytes) with the fields the operations here use.
struct SubmissionEntry {
    std::uint8_t opcode;
    std::uint8_t flags;
    std::uint16_t ioPriority;
    std::int32_t fd;        // the descriptor; FUTEX_WAIT: the futex2 flags
    std::uint64_t offset;   // FUTEX_WAIT: the expected value
    std::uint64_t address;  // FUTEX_WAIT: the word; ASYNC_CANCEL: the tag to cancel
    std::uint32_t length;
    std::uint32_t opFlags;  // POLL_ADD: the poll events; FUTEX_WAIT: 0
    std::uint64_t userData;
    std::uint16_t bufferIndex;
    std::uint16_t personality;
    std::int32_t fileIndex;
    std::uint64_t address3;  // FUTEX_WAIT: the bit mask
    std::uint64_t pad;
};
static_assert(sizeof(SubmissionEntry) == 64, "an io_uring_sqe is 64 bytes");
static_assert(offsetof(SubmissionEntry, userData) == 32, "user_data sits at byte 32");
static_assert(offsetof(SubmissionEntry, address3) == 48, "addr3 sits at byte 48");

struct CompletionEntry {
    std::uint64_t userData;
    std::int32_t result;
    std::uint32_t flags;
};
static_assert(sizeof(CompletionEntry) == 16, "an io_uring_cqe is 16 bytes");

// io_uring_register(2)'s probe: which operations the kernel knows.
struct ProbeOperation {
    std::uint8_t op;
    std::uint8_t reserved;
    std::uint16_t flags;
    std::uint32_t reserved2;
};
struct Probe {
    std::uint8_t lastOp;
    std::uint8_t opsLength;
    std::uint16_t reserved;
    std::uint32_t reserved2[3];
    ProbeOperation ops[256];
};

constexpr std::uint8_t kOpPollAdd = 6;
constexpr std::uint8_t kOpAsyncCancel = 14;
constexpr std::uint8_t kOpEpollCtl = 29;
constexpr std::uint8_t kOpFutexWait = 51;
constexpr std::uint8_t kEntrySkipSuccess = 1 << 6;  // IOSQE_CQE_SKIP_SUCCESS
constexpr std::uint32_t kFeatureSkipSuccess = 1u << 11;
constexpr std::uint16_t kOpSupported = 1;
constexpr unsigned kRegisterProbe = 8;
constexpr unsigned kEnterGetEvents = 1;
constexpr std::uint32_t kFeatureSingleMmap = 1;
constexpr off_t kOffsetSqRing = 0;
constexpr off_t kOffsetCqRing = 0x8000000;
constexpr off_t kOffsetSqes = 0x10000000;
constexpr std::int32_t kFutex2SizeU32 = 0x02;
constexpr std::uint64_t kFutexMatchAny = 0xffffffffu;
constexpr unsigned kEntries = 8;

// What the kernel was found to offer: not asked yet, yes, or no for good.
enum : int { kUnknown, kOffered, kRefused };
std::atomic<int> g_offered{kUnknown};
// Whether the kernel offers epoll changes in a ring (found with the probe above).
std::atomic<bool> g_epollOffered{false};
#ifdef ORVANE_TEST_HOOKS
std::atomic<bool> g_epollWithheld{false};     // a test makes the kernel refuse them
std::atomic<bool> g_epollOnWorker{false};     // a test has the kernel make them on a worker
constexpr std::uint8_t kEntryAsync = 1 << 4;  // IOSQE_ASYNC
#endif

// Errors of io_uring_setup that say the kernel will not give this process a ring at all, as
// opposed to not now (memory, descriptors).
bool RefusedForGood(int error) {
    return error == ENOSYS || error == EPERM || error == EACCES || error == EINVAL;
}

}  // namespace

struct ReadyRing::Rings {
    UniqueFd fd;
    void* sqRing = MAP_FAILED;
    size_t sqRingSize = 0;
    void* cqRing = MAP_FAILED;  // the same mapping as sqRing with a single mmap
    size_t cqRingSize = 0;
    SubmissionEntry* sqes = static_cast<SubmissionEntry*>(MAP_FAILED);
    size_t sqesSize = 0;
    std::uint32_t* sqHead = nullptr;
    std::uint32_t* sqTail = nullptr;
    std::uint32_t sqMask = 0;
    std::uint32_t* sqArray = nullptr;
    std::uint32_t* cqHead = nullptr;
    std::uint32_t* cqTail = nullptr;
    std::uint32_t cqMask = 0;
    CompletionEntry* cqes = nullptr;
    bool skipsSuccess = false;  // a cancel's own completion can be left out when it worked
    bool epollChanges = false;

    ~Rings() {
        if (sqes != MAP_FAILED)
            Sys().munmap(sqes, sqesSize);
        if (cqRing != MAP_FAILED && cqRing != sqRing)
            Sys().munmap(cqRing, cqRingSize);
        if (sqRing != MAP_FAILED)
            Sys().munmap(sqRing, sqRingSize);
    }
};

std::unique_ptr<ReadyRing> ReadyRing::Create() {
    if (g_offered.load(std::memory_order_relaxed) == kRefused)
        return nullptr;
    std::unique_ptr<Rings> rings(new (std::nothrow) Rings);
    if (!rings)
        return nullptr;
    RingParameters parameters{};
    rings->fd = UniqueFd(Sys().io_uring_setup(kEntries, &parameters));
    if (rings->fd.get() < 0) {
        if (RefusedForGood(errno))
            g_offered.store(kRefused, std::memory_order_relaxed);
        return nullptr;
    }
    const int ring = rings->fd.get();
    if (g_offered.load(std::memory_order_relaxed) != kOffered) {
        Probe probe{};
        const int probed = Sys().io_uring_register(ring, kRegisterProbe, &probe, 256);
        const bool futex = probed == 0 && probe.opsLength > kOpFutexWait &&
                           (probe.ops[kOpFutexWait].flags & kOpSupported) != 0 &&
                           (probe.ops[kOpPollAdd].flags & kOpSupported) != 0 &&
                           (probe.ops[kOpAsyncCancel].flags & kOpSupported) != 0;
        if (!futex) {
            if (probed == 0 || RefusedForGood(errno))
                g_offered.store(kRefused, std::memory_order_relaxed);
            return nullptr;
        }
        g_epollOffered.store((probe.ops[kOpEpollCtl].flags & kOpSupported) != 0,
                             std::memory_order_relaxed);
        g_offered.store(kOffered, std::memory_order_relaxed);
    }
    rings->skipsSuccess = (parameters.features & kFeatureSkipSuccess) != 0;
    rings->epollChanges = g_epollOffered.load(std::memory_order_relaxed);
    rings->sqRingSize = parameters.sqOff.array + parameters.sqEntries * sizeof(std::uint32_t);
    rings->cqRingSize = parameters.cqOff.cqes + parameters.cqEntries * sizeof(CompletionEntry);
    const bool single = (parameters.features & kFeatureSingleMmap) != 0;
    if (single) {
        if (rings->cqRingSize > rings->sqRingSize)
            rings->sqRingSize = rings->cqRingSize;
        rings->cqRingSize = rings->sqRingSize;
    }
    rings->sqRing = Sys().mmap(nullptr, rings->sqRingSize, PROT_READ | PROT_WRITE,
                               MAP_SHARED | MAP_POPULATE, ring, kOffsetSqRing);
    if (rings->sqRing == MAP_FAILED)
        return nullptr;
    if (single) {
        rings->cqRing = rings->sqRing;
    } else {
        rings->cqRing = Sys().mmap(nullptr, rings->cqRingSize, PROT_READ | PROT_WRITE,
                                   MAP_SHARED | MAP_POPULATE, ring, kOffsetCqRing);
        if (rings->cqRing == MAP_FAILED)
            return nullptr;
    }
    rings->sqesSize = parameters.sqEntries * sizeof(SubmissionEntry);
    void* sqes = Sys().mmap(nullptr, rings->sqesSize, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_POPULATE, ring, kOffsetSqes);
    if (sqes == MAP_FAILED)
        return nullptr;
    rings->sqes = static_cast<SubmissionEntry*>(sqes);
    auto* sq = static_cast<std::uint8_t*>(rings->sqRing);
    auto* cq = static_cast<std::uint8_t*>(rings->cqRing);
    rings->sqHead = reinterpret_cast<std::uint32_t*>(sq + parameters.sqOff.head);
    rings->sqTail = reinterpret_cast<std::uint32_t*>(sq + parameters.sqOff.tail);
    rings->sqMask = *reinterpret_cast<std::uint32_t*>(sq + parameters.sqOff.ringMask);
    rings->sqArray = reinterpret_cast<std::uint32_t*>(sq + parameters.sqOff.array);
    rings->cqHead = reinterpret_cast<std::uint32_t*>(cq + parameters.cqOff.head);
    rings->cqTail = reinterpret_cast<std::uint32_t*>(cq + parameters.cqOff.tail);
    rings->cqMask = *reinterpret_cast<std::uint32_t*>(cq + parameters.cqOff.ringMask);
    rings->cqes = reinterpret_cast<CompletionEntry*>(cq + parameters.cqOff.cqes);
    std::unique_ptr<ReadyRing> result(new (std::nothrow) ReadyRing(std::move(rings)));
    return result;
}

ReadyRing::ReadyRing(std::unique_ptr<Rings> rings) : rings_(std::move(rings)) {}

// Closing the ring's descriptor ends whatever is still armed in it.
ReadyRing::~ReadyRing() = default;

// The queue is never fuller than the few requests of one wait: the owner reaps before it arms.
void* ReadyRing::NextEntry() {
    Rings& r = *rings_;
    const std::uint32_t tail = *r.sqTail + queued_;
    const std::uint32_t index = tail & r.sqMask;
    r.sqArray[index] = index;
    ++queued_;
    SubmissionEntry* entry = &r.sqes[index];
    std::memset(entry, 0, sizeof *entry);
    return entry;
}

void ReadyRing::ArmFutex(std::uint64_t tag, std::atomic<std::uint32_t>* word,
                         std::uint32_t expected) {
    auto* entry = static_cast<SubmissionEntry*>(NextEntry());
    entry->opcode = kOpFutexWait;
    entry->fd = kFutex2SizeU32;
    entry->address = reinterpret_cast<std::uintptr_t>(word);
    entry->offset = expected;
    entry->address3 = kFutexMatchAny;
    entry->userData = tag;
}

void ReadyRing::ArmPoll(std::uint64_t tag, int fd, unsigned events) {
    auto* entry = static_cast<SubmissionEntry*>(NextEntry());
    entry->opcode = kOpPollAdd;
    entry->fd = fd;
    entry->opFlags = events;
    entry->userData = tag;
}

unsigned ReadyRing::Cancel(std::uint64_t tag) {
    auto* entry = static_cast<SubmissionEntry*>(NextEntry());
    entry->opcode = kOpAsyncCancel;
    entry->fd = -1;
    entry->address = tag;
    entry->userData = 0;  // the cancel's own completion: tag 0, reaped and dropped
    if (rings_->skipsSuccess) {
        entry->flags = kEntrySkipSuccess;
        return 0;
    }
    return 1;
}

bool ReadyRing::ChangesEpoll() const {
#ifdef ORVANE_TEST_HOOKS
    if (g_epollWithheld.load(std::memory_order_relaxed))
        return true;  // offered, so that the kernel's refusal is what the caller meets
#endif
    return rings_->epollChanges;
}

void ReadyRing::ChangeEpoll(std::uint64_t tag, int epollFd, int operation, int fd,
                            const void* interest) {
    auto* entry = static_cast<SubmissionEntry*>(NextEntry());
    entry->opcode = kOpEpollCtl;
    entry->fd = epollFd;
    entry->address = reinterpret_cast<std::uintptr_t>(interest);  // copied in the submit
    entry->length = static_cast<std::uint32_t>(operation);
    entry->offset = static_cast<std::uint64_t>(fd);
    entry->userData = tag;
#ifdef ORVANE_TEST_HOOKS
    if (g_epollWithheld.load(std::memory_order_relaxed))
        entry->length = 0x7f;  // an epoll operation no kernel knows: completes with -EINVAL
    if (g_epollOnWorker.load(std::memory_order_relaxed))
        entry->flags = kEntryAsync;  // as when the epoll is busy: lands after the submit returns
#endif
}

int ReadyRing::Enter(unsigned waitFor) {
    Rings& r = *rings_;
    const unsigned submit = queued_;
    if (submit != 0) {
        __atomic_store_n(r.sqTail, *r.sqTail + submit, __ATOMIC_RELEASE);
        queued_ = 0;
    }
    if (submit == 0 && waitFor == 0)
        return 0;
    const int submitted =
        Sys().io_uring_enter(r.fd.get(), submit, waitFor, waitFor != 0 ? kEnterGetEvents : 0);
    if (submitted < 0)
        return -1;
    if (static_cast<unsigned>(submitted) < submit) {
        // The kernel stopped at an entry it could not start: the rest would go out of step
        // with what the next submit counts.
        errno = EINVAL;
        return -1;
    }
    return 0;
}

bool ReadyRing::Reap(std::uint64_t& tag, int& result) {
    Rings& r = *rings_;
    const std::uint32_t head = *r.cqHead;
    if (head == __atomic_load_n(r.cqTail, __ATOMIC_ACQUIRE))
        return false;
    const CompletionEntry& entry = r.cqes[head & r.cqMask];
    tag = entry.userData;
    result = entry.result;
    __atomic_store_n(r.cqHead, head + 1, __ATOMIC_RELEASE);
    return true;
}

#ifdef ORVANE_TEST_HOOKS
void ForgetReadyRingProbe() {
    g_offered.store(kUnknown, std::memory_order_relaxed);
}

void WithholdRingEpollChanges(bool withheld) {
    g_epollWithheld.store(withheld, std::memory_order_relaxed);
}

void MakeRingEpollChangesOnAWorker(bool onWorker) {
    g_epollOnWorker.store(onWorker, std::memory_order_relaxed);
}
#endif

}  // namespace orvane::posix
