// The cycles a device engine lost, or gave up on one client, each with its place on the
// device's clock: what a test excuses in a recording, exactly where it happened and nothing
// else. The IO thread appends; the control side reads. The newest kCapacity entries are kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace audioserver {

struct EngineLoss {
    enum class Kind : uint32_t {
        Stalled = 0,  // the device's clock passed cycles the server did not serve: no client had them
        Late = 1,     // a client was not done with its cycle in time: its output for it was left out
    };
    Kind kind = Kind::Stalled;
    bool held = false;        // a commanded hold caused it
    int64_t sampleTime = 0;   // of the first lost frame, on the device's clock
    uint64_t frames = 0;
    uint64_t hostTime = 0;    // start of the first lost cycle
    uint32_t clientID = 0;    // Late: the client
    pid_t pid = 0;            // Late: its process
    bool notRun = false;      // Late: the client had not begun the cycle: the machine did not run it
    bool stillBusy = false;   // Late: never handed out, the client still busy with the cycle before
};

class LossLog {
public:
    static constexpr uint64_t kCapacity = 4096;

    LossLog() : slots_(new Slot[kCapacity]) {}

    // IO thread only.
    void record(const EngineLoss& loss) {
        const uint64_t n = count_.load(std::memory_order_relaxed);
        Slot& s = slots_[n % kCapacity];
        // The slot says it holds no entry while it changes; release stores keep that ahead of every
        // field, so a reader that sees a new field also sees the index move.
        s.index.store(UINT64_MAX, std::memory_order_relaxed);
        s.kind.store(static_cast<uint32_t>(loss.kind) | (loss.held ? kHeld : 0u) | (loss.notRun ? kNotRun : 0u) |
                         (loss.stillBusy ? kStillBusy : 0u),
                     std::memory_order_release);
        s.sampleTime.store(loss.sampleTime, std::memory_order_release);
        s.frames.store(loss.frames, std::memory_order_release);
        s.hostTime.store(loss.hostTime, std::memory_order_release);
        s.clientID.store(loss.clientID, std::memory_order_release);
        s.pid.store(loss.pid, std::memory_order_release);
        s.index.store(n, std::memory_order_release);
        count_.store(n + 1, std::memory_order_release);
    }

    // Any thread: the entries from number `from` on that are still kept, in order; returns the
    // number the next entry will have. Entries overwritten meanwhile are left out.
    uint64_t read(uint64_t from, std::vector<EngineLoss>& out) const {
        const uint64_t end = count_.load(std::memory_order_acquire);
        if (end > kCapacity && from < end - kCapacity) from = end - kCapacity;
        for (uint64_t n = from; n < end; ++n) {
            const Slot& s = slots_[n % kCapacity];
            if (s.index.load(std::memory_order_acquire) != n) continue;
            EngineLoss l;
            // Acquire loads keep the second read of the index after every field.
            const uint32_t kind = s.kind.load(std::memory_order_acquire);
            l.kind = static_cast<EngineLoss::Kind>(kind & 0xFF);
            l.held = (kind & kHeld) != 0;
            l.notRun = (kind & kNotRun) != 0;
            l.stillBusy = (kind & kStillBusy) != 0;
            l.sampleTime = s.sampleTime.load(std::memory_order_acquire);
            l.frames = s.frames.load(std::memory_order_acquire);
            l.hostTime = s.hostTime.load(std::memory_order_acquire);
            l.clientID = s.clientID.load(std::memory_order_acquire);
            l.pid = s.pid.load(std::memory_order_acquire);
            if (s.index.load(std::memory_order_relaxed) == n) out.push_back(l);
        }
        return end;
    }

private:
    // The entry's flags, kept in its kind's word above the kind itself.
    static constexpr uint32_t kHeld = 0x100u, kNotRun = 0x200u, kStillBusy = 0x400u;
    struct Slot {
        std::atomic<uint64_t> index{UINT64_MAX};
        std::atomic<uint32_t> kind{0};
        std::atomic<int64_t> sampleTime{0};
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> hostTime{0};
        std::atomic<uint32_t> clientID{0};
        std::atomic<pid_t> pid{0};
    };
    std::unique_ptr<Slot[]> slots_;
    std::atomic<uint64_t> count_{0};
};

}  // namespace audioserver
