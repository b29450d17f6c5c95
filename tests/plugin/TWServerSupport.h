// Support for the tests of the plug-in hosted by audioserverd: runtime controls as the
// service publishes them, a fixture with its own server, an IO proc that plays a sine and
// records each cycle at its sample time, the judgement of what a device's input carried, and
// the meter regions as the application reads them.
#pragma once

#include "IOTestSupport.h"
#include "TestServer.h"

#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <TidewellCore/RuntimeControlStore.h>
#include <TidewellRuntimeSupport/TidewellRegions.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace twserver {

using namespace audiotest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

inline const std::string kLegacyUID = "app.tidewell.passthru.main";

inline tidewell::RuntimeDeviceControls Controls(const std::string& uid, const std::string& name, int64_t channels,
                                         std::vector<tidewell::RuntimeChannelRoute> routes, double deviceGain = 1.0,
                                         std::vector<double> channelGains = {}, bool muted = false) {
    return tidewell::RuntimeDeviceControls(uid, name, "waveform.circle", channels, true, deviceGain, channelGains,
                                           true, muted, 1.0, std::move(routes));
}

// Frames [from, to) of a placed recording as a judge reads them, placed on the host clock by the
// timeline they lie on (a device whose layout changes begins a new one).
inline tools::RecordingView Segment(const tools::PlacedRecording& r, size_t from, size_t to) {
    tools::RecordingView v = tools::RecordingView::of(r);
    to = std::min(to, v.frames);
    from = std::min(from, to);
    v.samples += from * v.channels;
    v.delivered += from;
    v.frames = to - from;
    v.firstHostNanos = r.hostNanosOfFrame(from);
    return v;
}

// What a recording of a plug-in device may excuse: the cycles the server lost on the device, and
// the late cycles of the processes named and of this one (players and recorders, none of them
// what is tested). A source on the device itself goes on after a lost cycle from where the ring
// left it: its audio then lies later by the frames lost, a step of the tone's phase.
inline tools::ToneOptions DeviceTone(TestServer& server, const LossMark& mark, const std::string& uid, double hz,
                                     double dbfs, std::vector<int> pids = {}) {
    pids.push_back(getpid());
    tools::ToneOptions o;
    o.hz = hz;
    o.dbfs = dbfs;
    o.phaseStepsPerExcuse = 1;
    o.excuses = ExcusesSince(server, mark, {{uid}, true, pids});
    return o;
}

// One channel carries the tone at every frame but where the options excuse a fault.
inline ::testing::AssertionResult CarriesTone(const tools::RecordingView& v, unsigned channel, const tools::ToneOptions& o) {
    if (v.frames == 0) return ::testing::AssertionFailure() << "nothing recorded";
    const auto j = tools::judgeTone(v, channel, o);
    if (!j.passed) return ::testing::AssertionFailure() << j.describe();
    return ::testing::AssertionSuccess() << j.describe();
}

// What a tw-record-client recorded: its file, on the host clock, with the holes it told of.
struct ClientRecording {
    tools::AudioData audio;
    uint64_t firstHost = 0;
    uint32_t firstCycle = 0;        // the plug-in gives a new reader silence for its first cycle
    std::vector<uint8_t> delivered;
    tools::RecordingView view(size_t from = 0) const {
        tools::RecordingView v = tools::RecordingView::of(audio, firstHost);
        v.delivered = delivered.data();
        from = std::min(from, v.frames);
        v.samples += from * v.channels;
        v.delivered += from;
        v.frames -= from;
        v.firstHostNanos = v.firstHostNanos + static_cast<uint64_t>(std::llround(double(from) * 1e9 / v.rate));
        return v;
    }
};

// The client's output ("channels", "first host", "cycle", "hole" lines) and its file.
inline std::optional<ClientRecording> ReadClientRecording(const std::string& output, const std::string& file) {
    ClientRecording r;
    try {
        r.audio = tools::readWav(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    r.delivered.assign(r.audio.frames(), 1);
    std::istringstream lines(output);
    bool host = false;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long a = 0, b = 0;
        if (std::sscanf(line.c_str(), "first host %llu", &a) == 1) r.firstHost = a, host = true;
        if (std::sscanf(line.c_str(), "cycle %llu", &a) == 1) r.firstCycle = static_cast<uint32_t>(a);
        if (std::sscanf(line.c_str(), "hole %llu %llu", &a, &b) == 2)
            for (size_t i = a; i < a + b && i < r.delivered.size(); ++i) r.delivered[i] = 0;
    }
    if (!host || r.firstCycle == 0) return std::nullopt;
    return r;
}

// The loudest delivered sample of one channel.
inline float Peak(const tools::RecordingView& v, unsigned channel) {
    float peak = 0;
    for (size_t i = 0; i < v.frames; ++i)
        if (v.isDelivered(i)) peak = std::max(peak, std::fabs(v.at(i, channel)));
    return peak;
}

// Waits up to `limit` for the predicate.
template <typename F>
inline bool Within(std::chrono::milliseconds limit, F predicate) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return predicate();
}

class HostedPlugIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* dir = std::getenv("TIDEWELL_PLUGIN_DIR");
        ASSERT_NE(dir, nullptr);
        setenv("AUDIOSERVER_PLUGIN_PATH", dir, 1);
    }
    void SetUp() override {
        shm_unlink(TidewellRuntimeRegionName);
        server_ = std::make_unique<TestServer>();
    }
    void TearDown() override {
        server_.reset();
        shm_unlink(TidewellRuntimeRegionName);
    }
    std::unique_ptr<TestServer> server_;
};

// Running, not a zombie that a signal ended.
inline bool ServerRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// An IO proc that plays a sine into the first output channel, each frame the sine at the frame's
// output sample time, and records every input channel of a device `channels` wide, each cycle
// at its input sample time. The plug-in gives a new reader silence for its first cycle: the
// tone is there from the second, whose length `firstCycle` holds.
struct Loop {
    explicit Loop(uint32_t channels, double seconds = 8) : recording(channels, 48000, size_t(48000 * seconds)) {}
    double frequency = 997, amplitude = 0.5;
    tools::PlacedRecording recording;
    std::atomic<uint32_t> firstCycle{0};
    std::atomic<bool> wrongWidth{false};
    std::atomic<bool> play{true};
    std::atomic<bool> record{true};
};

inline OSStatus LoopProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                         AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
    auto* l = static_cast<Loop*>(data);
    if (l->play && out->mNumberBuffers > 0 && outputTime != nullptr) {
        AudioBuffer& b = out->mBuffers[0];
        uint32_t frames = b.mDataByteSize / (4 * b.mNumberChannels);
        auto* s = static_cast<float*>(b.mData);
        for (uint32_t i = 0; i < frames; ++i)
            s[i * b.mNumberChannels] = SineAt(l->frequency, l->amplitude, 48000, outputTime->mSampleTime + i);
    }
    if (l->record && in->mNumberBuffers > 0 && inputTime != nullptr) {
        const AudioBuffer& b = in->mBuffers[0];
        if (b.mNumberChannels != l->recording.channels()) {
            l->wrongWidth.store(true);
            return 0;
        }
        const uint32_t frames = b.mDataByteSize / (4 * b.mNumberChannels);
        if (l->firstCycle.load(std::memory_order_relaxed) == 0) l->firstCycle.store(frames);
        l->recording.place(inputTime->mSampleTime, static_cast<const float*>(b.mData), frames,
                           AudioConvertHostTimeToNanos(inputTime->mHostTime));
    }
    return 0;
}

// A hosted plug-in with a Loop that records a 2-channel device, for tests that do something
// to the server while it runs.
class LoopingPlugIn : public HostedPlugIn {
protected:
    // Lets the device run for at least `frames` more recorded frames and returns the frame
    // where that stretch began. Fails when the recording stops advancing: the server died.
    size_t record(size_t frames) {
        const size_t from = loop_.recording.framesPlaced();
        EXPECT_TRUE(Within(10s, [&] {
            return loop_.recording.framesPlaced() >= from + frames || !ServerRunning(server_->pid());
        }) && ServerRunning(server_->pid()))
            << "the recording stopped at frame " << loop_.recording.framesPlaced();
        return from;
    }
    // The loudest delivered sample of channel 0 in frames [from, to).
    float peak(size_t from, size_t to) const { return Peak(Segment(loop_.recording, from, to), 0); }

    Loop loop_{2};
};

// The shared-memory name of an owner's meter region.
inline std::string MeterRegionName(const std::string& owner) {
    char name[TidewellRegionNameCapacity];
    TidewellRegionFormatName(TidewellMeterNamePrefix, TidewellOwnerHash(owner.c_str()), name, sizeof name);
    return name;
}

// One channel's level as the application reads it; -1 without a region. The region must
// hold its first page.
inline float MeterLevel(const std::string& owner, uint32_t channel) {
    int fd = shm_open(MeterRegionName(owner).c_str(), O_RDONLY, 0);
    if (fd < 0) return -1.0f;
    void* m = mmap(nullptr, TidewellMeterSize, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return -1.0f;
    float v = TidewellRegionLoadFloat(m, offsetof(TidewellMeterRegion, levels) + 4 * channel);
    munmap(m, TidewellMeterSize);
    return v;
}

}  // namespace twserver
