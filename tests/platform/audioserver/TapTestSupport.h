// What the tap tests share: the aggregate a tap helper builds, finding a process's object, and a
// tap wrapped in a private aggregate whose input this process records, each cycle placed at its
// sample time, and what a judgement of that recording may excuse.
#pragma once

#include "TestServer.h"

#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace taptest {

using namespace audiotest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

inline CFStringRef Str(const std::string& s) { return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8); }

// The aggregate description the tap helper builds: one clock sub-device and one tap.
inline CFDictionaryRef AggregateDescription(const std::string& uid, const std::string& clockUID, const std::string& tapUUID,
                                     bool isPrivate = true) {
    auto dict = [](std::vector<std::pair<const char*, CFTypeRef>> entries) {
        CFMutableDictionaryRef d =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (auto& [k, v] : entries) {
            CFStringRef key = Str(k);
            CFDictionarySetValue(d, key, v);
            CFRelease(key);
            CFRelease(v);
        }
        return d;
    };
    auto list = [](CFTypeRef one) {
        const void* v[1] = {one};
        CFArrayRef a = CFArrayCreate(nullptr, v, 1, &kCFTypeArrayCallBacks);
        CFRelease(one);
        return a;
    };
    CFRetain(kCFBooleanTrue);
    CFRetain(kCFBooleanFalse);
    CFRetain(kCFBooleanTrue);
    CFRetain(kCFBooleanTrue);
    CFRetain(isPrivate ? kCFBooleanTrue : kCFBooleanFalse);
    return dict({{kAudioAggregateDeviceNameKey, Str("Test Tap Aggregate")},
                 {kAudioAggregateDeviceUIDKey, Str(uid)},
                 {kAudioAggregateDeviceMainSubDeviceKey, Str(clockUID)},
                 {kAudioAggregateDeviceIsPrivateKey, isPrivate ? kCFBooleanTrue : kCFBooleanFalse},
                 {kAudioAggregateDeviceIsStackedKey, kCFBooleanFalse},
                 {kAudioAggregateDeviceTapAutoStartKey, kCFBooleanTrue},
                 {kAudioAggregateDeviceSubDeviceListKey, list(dict({{kAudioSubDeviceUIDKey, Str(clockUID)}}))},
                 {kAudioAggregateDeviceTapListKey,
                  list(dict({{kAudioSubTapUIDKey, Str(tapUUID)}, {kAudioSubTapDriftCompensationKey, kCFBooleanTrue}}))}});
}

inline AudioObjectID ProcessObjectOf(pid_t pid, std::chrono::milliseconds wait = 20000ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        AudioObjectPropertyAddress a = Address(kAudioHardwarePropertyTranslatePIDToProcessObject);
        AudioObjectID id = 0;
        UInt32 size = 4;
        int32_t p = pid;
        EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 4, &p, &size, &id), 0);
        if (id || std::chrono::steady_clock::now() > until) return id;
        std::this_thread::sleep_for(20ms);
    }
}

// How far behind its producer a tap reads: the aggregate's cycle and the producer's (whose cycle
// in flight may not have delivered yet), a frame to interpolate, and a margin of 256 frames for
// lateness. A loss on the tapped device reaches the recording up to this much later.
inline uint64_t TapLatencyNanos(uint32_t aggregateCycle = 512, uint32_t producerCycle = 512, double rate = 48000) {
    return static_cast<uint64_t>(std::llround((aggregateCycle + producerCycle + 2 + 256) * 1e9 / rate));
}

// Records the aggregate's first input buffer (interleaved float): once armed, each cycle placed at
// its input sample time, with every placed cycle's input time kept.
struct Recorder {
    std::unique_ptr<tools::PlacedRecording> placed;  // set before `armed`, read by the IO thread after it
    std::atomic<bool> armed{false};
    std::atomic<uint64_t> framesSeen{0};             // delivered before or after arming
    std::atomic<bool> wrongWidth{false};
    static constexpr size_t kCycles = 8192;
    std::vector<double> sampleTimes = std::vector<double>(kCycles);
    std::vector<uint64_t> hostNanos = std::vector<uint64_t>(kCycles);
    std::atomic<size_t> cycles{0};                   // placed
    uint32_t channels = 0;                           // fixed before IO starts
};

inline OSStatus RecordProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                           AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* r = static_cast<Recorder*>(data);
    if (!in || in->mNumberBuffers < 1 || inputTime == nullptr) return 0;
    const AudioBuffer& b = in->mBuffers[0];
    if (b.mNumberChannels != r->channels) {
        r->wrongWidth.store(true);
        return 0;
    }
    const uint32_t frames = b.mDataByteSize / (4 * b.mNumberChannels);
    r->framesSeen.fetch_add(frames);
    if (!r->armed.load(std::memory_order_acquire)) return 0;
    const uint64_t host = AudioConvertHostTimeToNanos(inputTime->mHostTime);
    const size_t n = r->cycles.load(std::memory_order_relaxed);
    if (n < Recorder::kCycles && !r->placed->ended()) {
        r->sampleTimes[n] = inputTime->mSampleTime;
        r->hostNanos[n] = host;
        r->cycles.store(n + 1, std::memory_order_release);
    }
    r->placed->place(inputTime->mSampleTime, static_cast<const float*>(b.mData), frames, host);
    return 0;
}

// A tap wrapped in a private aggregate and recorded by this process.
struct TapRun {
    AudioObjectID tap = 0, aggregate = 0;
    std::string aggregateUID;
    AudioDeviceIOProcID proc = nullptr;
    Recorder rec;
    double rate = 0;          // the aggregate's nominal rate
    uint32_t cycleFrames = 0; // and its cycle

    OSStatus create(AudioTapDescription d, const std::string& clockUID = "BuiltInOutputDevice") {
        if (OSStatus st = AudioHardwareCreateProcessTap(&d, &tap)) return st;
        aggregateUID = "tap-aggregate-" + d.uuid;
        CFDictionaryRef desc = AggregateDescription(aggregateUID, clockUID, d.uuid);
        OSStatus st = AudioHardwareCreateAggregateDevice(desc, &aggregate);
        CFRelease(desc);
        return st;
    }
    void start() {
        AudioStreamBasicDescription f{};
        UInt32 size = sizeof f;
        AudioObjectPropertyAddress fa = Address(kAudioTapPropertyFormat);
        ASSERT_EQ(AudioObjectGetPropertyData(tap, &fa, 0, nullptr, &size, &f), 0);
        rec.channels = f.mChannelsPerFrame;
        size = sizeof rate;
        AudioObjectPropertyAddress ra = Address(kAudioDevicePropertyNominalSampleRate);
        ASSERT_EQ(AudioObjectGetPropertyData(aggregate, &ra, 0, nullptr, &size, &rate), 0);
        cycleFrames = U32Property(aggregate, Address(kAudioDevicePropertyBufferFrameSize));
        ASSERT_GT(cycleFrames, 0u);
        ASSERT_EQ(AudioDeviceCreateIOProcID(aggregate, RecordProc, &rec, &proc), 0);
        ASSERT_EQ(AudioDeviceStart(aggregate, proc), 0);
    }
    // Records `length` of the aggregate's input, each cycle at its sample time, once the tap is
    // past its priming: the first reads of a tap reach back to before its producers fed it, and
    // are silence. Waits on the frames, not the clock.
    const tools::PlacedRecording& record(std::chrono::milliseconds length) {
        EXPECT_TRUE(WaitUntil([&] { return rec.framesSeen.load() >= uint64_t(rate * 0.3); }))
            << "the aggregate delivered nothing";
        const auto frames = static_cast<size_t>(rate * double(length.count()) / 1000);
        rec.placed = std::make_unique<tools::PlacedRecording>(rec.channels, rate, frames);
        rec.armed.store(true, std::memory_order_release);
        EXPECT_TRUE(WaitUntil([&] { return rec.placed->ended(); }, 30s)) << "the tap delivered too little";
        EXPECT_EQ(rec.placed->state(), tools::PlacedRecording::State::Complete);
        EXPECT_FALSE(rec.wrongWidth.load());
        return *rec.placed;
    }
    // What a recording of the tap may excuse: the server's stalls on the tapped devices and on the
    // aggregate, reaching the recording up to the tap's latency later, and the late cycles of the
    // processes named (the tapped players, and this process's recorder: none of them is what is
    // tested).
    void excuse(tools::ExcuseOptions& o, TestServer& server, const LossMark& mark, std::vector<std::string> tapped,
                const std::vector<int>& latePids) const {
        tapped.push_back(aggregateUID);
        o.excuses = ExcusesSince(server, mark, {tapped, true, latePids});
        o.cycleFrames = cycleFrames;
        o.pathLatencyNanos = TapLatencyNanos(cycleFrames, 512, rate);
    }
    void stop() {
        if (proc) {
            AudioDeviceStop(aggregate, proc);
            AudioDeviceDestroyIOProcID(aggregate, proc);
            proc = nullptr;
        }
    }
    ~TapRun() {
        stop();
        if (aggregate) AudioHardwareDestroyAggregateDevice(aggregate);
        if (tap) AudioHardwareDestroyProcessTap(tap);
    }
};

}  // namespace taptest
