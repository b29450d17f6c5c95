// What the judge tests share: a 48 kHz recording with 512-frame cycles, placed at known host
// times, and the losses the server would log for it.
#pragma once

#include <AudioToolsCommon/Continuity.h>
#include <AudioToolsCommon/Judge.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace judgetest {

using namespace tidewell::tools;

constexpr double kRate = 48000;
constexpr uint32_t kCycle = 512;
constexpr uint64_t kHost0 = 1000000000000ull;   // host time of the first recorded frame
constexpr double kPi = 3.14159265358979323846;

inline uint64_t HostOf(double frame) { return kHost0 + static_cast<uint64_t>(std::llround(frame * 1e9 / kRate)); }

// The loss of `cycles` cycles from cycle `first` on, as the server logs it.
inline Excuse LossOf(size_t first, size_t cycles) { return {HostOf(double(first * kCycle)), cycles * kCycle, kRate, "test loss"}; }

// `cycles` cycles recorded through a placed recording, the `lost` ones never delivered. The
// signal is a function of the frame it plays; `followsClock`: of the device's frame (a lost
// cycle is a hole, the signal going on in phase), else of the frames played so far (a player
// that goes on where it left off).
inline std::unique_ptr<PlacedRecording> Record(const std::function<float(size_t)>& signal, size_t cycles,
                                        const std::set<size_t>& lost = {}, bool followsClock = true) {
    auto r = std::make_unique<PlacedRecording>(1, kRate, cycles * kCycle);
    std::vector<float> cycle(kCycle);
    size_t played = 0;
    for (size_t k = 0; k < cycles; ++k) {
        if (lost.count(k)) continue;
        for (size_t i = 0; i < kCycle; ++i) cycle[i] = signal((followsClock ? k * kCycle : played) + i);
        played += kCycle;
        r->place(double(7 * kCycle + k * kCycle), cycle.data(), kCycle, HostOf(double(k * kCycle)));
    }
    return r;
}

inline RecordingView Mono(const std::vector<float>& samples) {
    RecordingView v;
    v.samples = samples.data();
    v.frames = samples.size();
    v.channels = 1;
    v.rate = kRate;
    v.firstHostNanos = kHost0;
    return v;
}

inline const std::vector<float>& Speech() {
    static const auto s = channelOf(makeSpeechLikeNoise(48000, 1, 5.0, 11), 0);
    return s;
}

constexpr size_t kSourceOffset = 4321;   // the recording's frame 0 carries this source frame

}  // namespace judgetest
