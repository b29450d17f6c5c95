// What the IO tests share: players and recorders that follow the device's sample time, and the
// check that a recording's holes are the cycles the server logged as lost.
#pragma once

#include "TestServer.h"

#include <AudioToolsCommon/Judge.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace audiotest {

inline const std::string kOutput = "BuiltInOutputDevice";
inline const std::string kMicrophone = "BuiltInMicrophoneDevice";
inline const std::string kUsb = "USBAudioInterface";

// A sine as a function of the device's sample time, as the server's own signals are: a cycle the
// server loses is a hole, and the tone goes on in phase after it.
inline float SineAt(double frequency, double amplitude, double rate, double sampleTime) {
    const double turns = std::fmod(frequency / rate * sampleTime, 1.0);
    return static_cast<float>(amplitude * std::sin(2 * M_PI * turns));
}

// A sine (or a constant when frequency is 0) written to every output channel at each frame's
// output sample time.
struct Player {
    double frequency = 997, amplitude = 0.25, rate = 48000;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint32_t> lastFrames{0};
    std::atomic<uint32_t> buffers{0};
    std::atomic<uint64_t> firstOutputHost{0};    // output time of the first cycle played
    std::atomic<double> firstOutputSample{0};
    float at(double sampleTime) const {
        return frequency > 0 ? SineAt(frequency, amplitude, rate, sampleTime) : static_cast<float>(amplitude);
    }
};

inline OSStatus PlayProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
    auto* p = static_cast<Player*>(data);
    if (outputTime == nullptr) return 0;
    if (p->calls.load() == 0) {
        p->firstOutputHost.store(AudioConvertHostTimeToNanos(outputTime->mHostTime));
        p->firstOutputSample.store(outputTime->mSampleTime);
    }
    uint32_t frames = 0;
    for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
        AudioBuffer& buf = out->mBuffers[b];
        frames = buf.mDataByteSize / (4 * buf.mNumberChannels);
        auto* s = static_cast<float*>(buf.mData);
        for (uint32_t i = 0; i < frames; ++i) {
            const float v = p->at(outputTime->mSampleTime + i);
            for (uint32_t c = 0; c < buf.mNumberChannels; ++c) s[i * buf.mNumberChannels + c] = v;
        }
    }
    p->lastFrames.store(frames);
    p->buffers.store(out->mNumberBuffers);
    p->calls.fetch_add(1);
    return 0;
}

// A client's recording of a device's first input buffer (float), each cycle placed at its
// input time, with every cycle's input time kept.
struct Recorder {
    Recorder(uint32_t channels, double rate, double seconds)
        : recording(channels, rate, static_cast<size_t>(rate * seconds)) {}
    tidewell::tools::PlacedRecording recording;
    static constexpr size_t kCycles = 8192;
    std::vector<double> sampleTimes = std::vector<double>(kCycles);
    std::vector<uint64_t> hostNanos = std::vector<uint64_t>(kCycles);
    std::atomic<size_t> cycles{0};
    std::atomic<bool> wrongWidth{false};

    // IO thread.
    void keep(const AudioTimeStamp& inputTime) {
        const size_t n = cycles.load(std::memory_order_relaxed);
        if (n >= kCycles) return;
        sampleTimes[n] = inputTime.mSampleTime;
        hostNanos[n] = AudioConvertHostTimeToNanos(inputTime.mHostTime);
        cycles.store(n + 1, std::memory_order_release);
    }
};

inline OSStatus RecordProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                           AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* r = static_cast<Recorder*>(data);
    if (in->mNumberBuffers < 1 || inputTime == nullptr) return 0;
    const AudioBuffer& b = in->mBuffers[0];
    if (b.mNumberChannels != r->recording.channels()) {
        r->wrongWidth.store(true);
        return 0;
    }
    r->keep(*inputTime);
    r->recording.place(inputTime->mSampleTime, static_cast<const float*>(b.mData), b.mDataByteSize / (4 * b.mNumberChannels),
                       AudioConvertHostTimeToNanos(inputTime->mHostTime));
    return 0;
}

// Every hole of a recording placed at input sample times lies on cycles the server logged as
// lost on that device (stalled, or late for process `pid`): it begins where a loss begins, ends
// where one ends, and no frame of it lies outside them. The input of the cycle whose time is S
// lies at [S - cycleFrames, S).
inline ::testing::AssertionResult HolesAreLoggedLosses(const tidewell::tools::PlacedRecording& r,
                                                       const std::vector<tidewell::tools::ServerLoss>& losses,
                                                       const std::string& uid, int pid, uint32_t cycleFrames) {
    std::vector<std::pair<double, double>> lost;
    for (const auto& l : losses) {
        if (l.uid != uid || (l.kind == tidewell::tools::ServerLoss::Kind::Late && l.pid != pid)) continue;
        const double from = static_cast<double>(l.sampleTime) - cycleFrames - r.firstSampleTime();
        lost.emplace_back(from, from + static_cast<double>(l.frames));
    }
    std::sort(lost.begin(), lost.end());
    for (const auto& h : r.holes()) {
        const double from = static_cast<double>(h.frame), to = static_cast<double>(h.frame + h.frames);
        bool starts = false, ends = false;
        double covered = from;
        for (const auto& [a, b] : lost) {
            starts = starts || a == from;
            ends = ends || b == to;
            if (a <= covered && b > covered) covered = b;
        }
        if (!starts || !ends || covered < to) {
            auto failure = ::testing::AssertionFailure() << "a hole of " << h.frames << " frames at frame " << h.frame
                                                         << " is not the cycles the server logged as lost:";
            for (const auto& [a, b] : lost) failure << " [" << a << ", " << b << ")";
            return failure;
        }
    }
    return ::testing::AssertionSuccess() << r.holes().size() << " holes, each a logged loss";
}

}  // namespace audiotest
