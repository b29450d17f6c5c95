/*
 * Measures how long each processor goes without running a high-priority thread. One pinned thread
 * per online CPU sleeps to absolute 1 ms deadlines and records each wake-up later than the
 * threshold as a stall in its own preallocated array. Each thread publishes entries by raising its
 * count, so `stalls()` can read them while the threads still run. `stalls()` merges all arrays
 * sorted by start, and `stalledDuring` and `describe` build on it; `stop` (also run by the
 * destructor) ends and joins the threads.
 */
#include "MachineStalls.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

namespace audiotest {

namespace {

constexpr uint64_t kPeriodNanos = 1'000'000;
// Capacity of each probe's array, allocated before its thread starts; stalls beyond it are
// dropped.
constexpr size_t kMostStalls = 100000;

uint64_t Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

MachineStallProbe::MachineStallProbe(uint64_t thresholdNanos) : threshold_(thresholdNanos) {
    // sysconf can return -1, so at least one probe is always made.
    const long cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    for (long cpu = 0; cpu < cpus; ++cpu) {
        auto probe = std::make_unique<Probe>();
        probe->stalls.resize(kMostStalls);
        Probe* p = probe.get();
        // The thread keeps a raw pointer; the unique_ptr keeps the Probe at one address as
        // `probes_` grows.
        probe->thread = std::thread([this, p, cpu] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(static_cast<int>(cpu), &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            // A client's IO thread runs at this priority (the audio client library's).
            sched_param sp{};
            sp.sched_priority = std::max(1, sched_get_priority_min(SCHED_FIFO) + 5);
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);   // best effort
            uint64_t next = Now() + kPeriodNanos;
            while (!stop_.load(std::memory_order_relaxed)) {
                timespec ts{static_cast<time_t>(next / 1'000'000'000ull), static_cast<long>(next % 1'000'000'000ull)};
                // clock_nanosleep returns the error number itself, so a signal is retried against
                // the same absolute deadline.
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                const uint64_t woke = Now();
                // With a 2 ms threshold: due at 10 ms, woke at 12.5 ms, so the stall [10, 12.5] is
                // kept.
                if (woke > next + threshold_) {
                    const size_t n = p->count.load(std::memory_order_relaxed);
                    if (n < p->stalls.size()) {
                        p->stalls[n] = Stall{static_cast<int>(cpu), next, woke};
                        // Release ordering makes the slot visible before the count that covers it.
                        p->count.store(n + 1, std::memory_order_release);
                    }
                }
                // After a late wake, ticks resume from the wake time: max(11, 12.5) gives 12.5.
                // This avoids back-to-back catch-up ticks that would each count as late.
                next = std::max(next + kPeriodNanos, woke);
            }
        });
        probes_.push_back(std::move(probe));
    }
}

MachineStallProbe::~MachineStallProbe() { stop(); }

void MachineStallProbe::stop() {
    stop_.store(true);
    for (auto& p : probes_)
        if (p->thread.joinable()) p->thread.join();
}

std::vector<MachineStallProbe::Stall> MachineStallProbe::stalls() const {
    std::vector<Stall> all;
    for (const auto& p : probes_) {
        const size_t n = p->count.load(std::memory_order_acquire);
        all.insert(all.end(), p->stalls.begin(), p->stalls.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::sort(all.begin(), all.end(), [](const Stall& a, const Stall& b) { return a.fromNanos < b.fromNanos; });
    return all;
}

bool MachineStallProbe::stalledDuring(uint64_t fromNanos, uint64_t toNanos) const {
    for (const Stall& s : stalls())
        if (s.fromNanos <= toNanos && s.toNanos >= fromNanos) return true;
    return false;
}

std::string MachineStallProbe::describe() const {
    const auto all = stalls();
    uint64_t longest = 0;
    for (const Stall& s : all) longest = std::max(longest, s.toNanos - s.fromNanos);
    std::ostringstream out;
    out << all.size() << " processor stalls over " << threshold_ / 1000 << " us seen by the probe, the longest "
        << longest / 1000 << " us";
    return out.str();
}

}  // namespace audiotest
