// Simulated device cycles run far faster than real time. Stamped from an hour past the host
// clock's time when the test program began, every one of them lies ahead of the real clock, so
// the ring (which asks the real clock whether a writer's block came after its cycle was over)
// takes each as on time unless a test says otherwise.
#pragma once

#include "TidewellStream/TidewellStreamClock.h"

#include <cstdint>

inline uint64_t SimulatedHostOrigin() {
    static const uint64_t origin = TidewellBlockTimeNow().hostNanos + 3'600'000'000'000ull;
    return origin;
}

