// The machine's own stalls, counted independently of the audio server: one real-time thread per
// processor, pinned to it at the priority of a client's IO thread, waking every millisecond. A
// wake-up later than the threshold is a moment when that processor was taken from every thread of
// that priority: a client's IO thread held up then, past its deadline, was the machine's doing,
// not its own. (A machine that steals processors does so whatever runs on them.)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace audiotest {

class MachineStallProbe {
public:
    struct Stall {
        int cpu = 0;
        uint64_t fromNanos = 0;   // when the thread should have woken (host clock)
        uint64_t toNanos = 0;     // when it did
    };

    explicit MachineStallProbe(uint64_t thresholdNanos = 1'000'000);
    ~MachineStallProbe();
    MachineStallProbe(const MachineStallProbe&) = delete;
    MachineStallProbe& operator=(const MachineStallProbe&) = delete;

    // Ends every probe thread; stalls() is complete after it.
    void stop();
    std::vector<Stall> stalls() const;
    // Whether a processor stalled over any part of [fromNanos, toNanos].
    bool stalledDuring(uint64_t fromNanos, uint64_t toNanos) const;
    std::string describe() const;

private:
    struct Probe {
        std::thread thread;
        std::vector<Stall> stalls;   // reserved up front; the probe thread only appends within it
        std::atomic<size_t> count{0};
    };
    uint64_t threshold_;
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<Probe>> probes_;
};

}  // namespace audiotest
