// The output bridge against a real audioserverd: every back-end plays into Built-in Output
// at the rendered level, the device buffer size is requested and restored, streams split
// over several buffers get their channels in order, and the fallback order and its texts
// hold when calls are made to fail through the server's fault hook. What the bridge plays is
// captured by the server and judged from where its audio begins: the rendered tone in pitch,
// level and phase in every 10 ms, but where the server logged a loss of the device. The bridge
// under test runs in this process: its late cycles are excused only where the server's own
// stalls explain them.
#include "HelperRecording.h"
#include "TestServer.h"

#include <TidewellStream/TidewellOutputBridge.h>
#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace audiotest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

namespace {

// Channel c carries a sine of frequency[c] at amplitude[c]. Called on one thread at a time.
struct Sine {
    double rate = 48000;
    double frequency[4] = {997, 997, 997, 997};
    double amplitude[4] = {0.25, 0.25, 0.25, 0.25};
    uint64_t frame = 0;
    std::atomic<uint64_t> calls{0};
};

uint32_t RenderSine(void* context, float* destination, uint32_t frames, uint32_t channels) {
    auto* s = static_cast<Sine*>(context);
    for (uint32_t f = 0; f < frames; ++f, ++s->frame)
        for (uint32_t c = 0; c < channels; ++c)
            destination[f * channels + c] = static_cast<float>(
                s->amplitude[c % 4] * std::sin(2 * M_PI * s->frequency[c % 4] * double(s->frame) / s->rate));
    s->calls.fetch_add(1);
    return 0;
}

// Renders silence and keeps the render times it is given; every 100th slice it sleeps through a
// few device cycles, which the server then plays without it (a stalled client).
struct StallingRender {
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> unstamped{false};
    std::atomic<double> firstSample{0}, lastSample{0};
    std::atomic<uint64_t> firstNanos{0}, lastNanos{0};
};

// Renders silence and reads the render's cycle time; a render without both times is noted.
bool SilentStampedRender(float* destination, uint32_t frames, uint32_t channels, std::atomic<bool>& unstamped,
                         TidewellBlockTime* time) {
    std::fill(destination, destination + size_t(frames) * channels, 0.0f);
    if (!TidewellOutputBridgeRenderTime(time) || !time->hasSampleTime || !time->hasHostTime) {
        unstamped.store(true);
        return false;
    }
    return true;
}

uint32_t RenderStalling(void* context, float* destination, uint32_t frames, uint32_t channels) {
    auto* r = static_cast<StallingRender*>(context);
    TidewellBlockTime time{};
    if (!SilentStampedRender(destination, frames, channels, r->unstamped, &time)) return 0;
    const uint64_t n = r->calls.fetch_add(1);
    if (n == 0) {
        r->firstSample.store(time.sampleTime);
        r->firstNanos.store(time.hostNanos);
    }
    r->lastSample.store(time.sampleTime);
    r->lastNanos.store(time.hostNanos);
    if (n % 100 == 50) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return 0;
}

// Keeps the render time and the moment of each of the first slices, in storage made beforehand.
struct TimedRender {
    static constexpr size_t kSlices = 400;
    struct Slice {
        uint64_t hostNanos;
        uint64_t renderNanos;
        double sampleTime;
    };
    Slice slices[kSlices]{};
    std::atomic<size_t> count{0};
    std::atomic<bool> unstamped{false};
};

uint32_t RenderTimed(void* context, float* destination, uint32_t frames, uint32_t channels) {
    auto* r = static_cast<TimedRender*>(context);
    TidewellBlockTime time{};
    if (!SilentStampedRender(destination, frames, channels, r->unstamped, &time)) return 0;
    const size_t n = r->count.load(std::memory_order_relaxed);
    if (n < TimedRender::kSlices) {
        r->slices[n] = {time.hostNanos, TidewellBlockTimeNow().hostNanos, time.sampleTime};
        r->count.store(n + 1, std::memory_order_release);
    }
    return 0;
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() { unsetenv(name_.c_str()); }

private:
    std::string name_;
};

std::string Status(int32_t status) {
    char text[64];
    TidewellOutputBridgeFormatStatus(status, text, sizeof text);
    return text;
}

// Everything written to a log stream.
struct Log {
    FILE* file = std::tmpfile();
    ~Log() { std::fclose(file); }
    std::string text() {
        std::fflush(file);
        std::rewind(file);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) s.append(buf, n);
        return s;
    }
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TIDEWELL_OUTPUT_QUEUE_BUFFERS");
        unsetenv("TIDEWELL_OUTPUT_SET_DEVICE_BUFFER");
        config.deviceUID = "BuiltInOutputDevice";
        config.sampleRate = 48000;
        config.channels = 2;
        config.bufferFrames = 192;
        config.backend = TidewellOutputBackendDefault;
        config.allowFallback = true;
        config.render = RenderSine;
        config.context = &sine;
        config.log = log.file;
    }
    void TearDown() override { TidewellOutputBridgeStop(&bridge); }

    void Fail(const std::string& call, int32_t status, int count = 1) {
        auto r = server.control({{"op", "fail"}, {"call", call}, {"status", status}, {"count", count}});
        ASSERT_TRUE(r && r->value("ok", false)) << call;
    }
    // Whether an injected failure for that call is still waiting (uses it up).
    bool FaultPending(const char* call) { return AudioClientConsumeInjectedFault(call) != 0; }

    // Once the bridge has rendered, what `uid` plays for `frames` frames, judged from where the
    // sound begins (a second at least, or what `frames` leave): channel c the sine's tone of
    // frequency[c] at amplitude[c], or nothing where `silent` lists it. A device at another rate
    // than the bridge renders at: the path converts. `holdMs`: halfway, the device is held for as
    // long, and the cycles it loses must be a hole of their own frames, the tone going on at once.
    void ExpectPlayed(const std::string& uid, size_t frames, unsigned channels, const std::vector<unsigned>& silent = {},
                      uint32_t rate = 48000, uint32_t holdMs = 0) {
        ASSERT_TRUE(WaitUntil([&] { return sine.calls.load() > 0; })) << "the bridge never rendered";
        const auto mark = MarkLosses(server);
        const std::string file = files.path() + "/capture.wav";
        auto r = server.control({{"op", "captureStart"}, {"uid", uid}, {"path", file}});
        ASSERT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
        const uint32_t cycle = std::max(1u, BufferFrames(uid.c_str()));
        const uint64_t start = CyclesOf(server, uid).cycles;
        const auto ran = [&](size_t f) { return CyclesOf(server, uid).cycles >= start + f / cycle + 1; };
        if (holdMs > 0) {
            ASSERT_TRUE(WaitUntil([&] { return ran(frames / 2); }, 30s, 10ms));
            EXPECT_GT(helpertest::Hold(server, uid, holdMs), 0u);
        }
        ASSERT_TRUE(WaitUntil([&] { return ran(frames); }, 30s, 10ms));
        r = server.control({{"op", "captureStop"}, {"uid", uid}});
        ASSERT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
        const uint64_t firstHost = r->value("firstHostNanos", uint64_t(0));
        const auto a = tools::readWav(file);
        ASSERT_EQ(a.channels, channels);
        ASSERT_EQ(a.sampleRate, rate);
        const bool converted = rate != config.sampleRate;
        std::vector<unsigned> sounding;
        for (unsigned c = 0; c < channels; ++c)
            if (std::find(silent.begin(), silent.end(), c) == silent.end()) sounding.push_back(c);
        const size_t sound = helpertest::FirstSound(a, sounding);
        ASSERT_LE(sound + std::min<size_t>(a.sampleRate, frames / 2), a.frames()) << "too little sound at " << uid;
        helpertest::HelperPath path;
        path.devices = {uid};
        path.helpers = {getpid()};
        const auto excuses = helpertest::ExcusesOf(server, mark, path);
        const auto held = helpertest::HeldLosses(server, mark, uid);
        ASSERT_EQ(held.size(), holdMs > 0 ? 1u : 0u);
        const auto view = tools::RecordingView::of(a, firstHost);
        for (unsigned c = 0; c < channels; ++c) {
            if (std::find(silent.begin(), silent.end(), c) != silent.end()) {
                EXPECT_TRUE(helpertest::Silent(view, c));
                continue;
            }
            // The sine is rendered by counter: after a cycle the bridge missed it goes on at
            // another phase.
            auto o = helpertest::ToneThrough(excuses, sine.frequency[c % 4], tools::amplitudeToDbfs(sine.amplitude[c % 4]), true);
            if (converted) helpertest::ConvertedPath(o);
            o.fromFrame = sound;
            const auto j = tools::judgeTone(view, c, o);
            EXPECT_TRUE(j.passed) << uid << " channel " << c + 1 << ": " << j.describe();
            if (!held.empty()) {
                EXPECT_GE(helpertest::FramesExcusedBy(j, o, held[0]) + 2, held[0].frames)
                    << "the held cycles are not a hole of their frames: " << j.describe();
            }
        }
    }

    uint32_t BufferFrames(const char* uid) {
        return U32Property(DeviceByUID(uid), Address(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput));
    }

    TestServer server;
    TempDir files;
    Log log;
    Sine sine;
    TidewellOutputBridgeConfig config{};
    TidewellOutputBridge bridge{};
};

class EachBackend : public Bridge, public ::testing::WithParamInterface<TidewellOutputBackend> {};

// Every back-end plays the rendered tone whole, and goes on at once after the device lost cycles
// (held for 40 ms): a hole of exactly those cycles, nothing else.
TEST_P(EachBackend, PlaysA997HzSineIntoBuiltInOutputAtTheRenderedLevel) {
    config.backend = GetParam();
    config.allowFallback = false;
    sine.amplitude[0] = sine.amplitude[1] = std::pow(10.0, -12.0 / 20.0);
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config)) << TidewellOutputBridgeError(&bridge);
    EXPECT_EQ(bridge.activeBackend, GetParam());
    ExpectPlayed("BuiltInOutputDevice", 2 * 48000, 2, {}, 48000, 40);
    TidewellOutputBridgeStop(&bridge);
    EXPECT_EQ(bridge.activeBackend, TidewellOutputBackendDefault);
    EXPECT_EQ(bridge.scratch, nullptr);
    EXPECT_EQ(Log{}.text(), "");
    const uint64_t calls = sine.calls.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sine.calls.load(), calls) << "no render after stop";
}

INSTANTIATE_TEST_SUITE_P(Backends, EachBackend,
                         ::testing::Values(TidewellOutputBackendAudioDevice, TidewellOutputBackendAudioUnit,
                                           TidewellOutputBackendAudioQueue),
                         [](const auto& info) {
                             std::string n = TidewellOutputBridgeBackendName(info.param);
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

TEST_F(Bridge, BlockSizesFollowTheBufferFrames) {
    config.bufferFrames = 0;
    config.backend = TidewellOutputBackendAudioQueue;
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_EQ(bridge.scratchFrames, 1024u);
    EXPECT_EQ(bridge.deviceBufferFrames, 1024u);
    EXPECT_EQ(bridge.queueBufferCount, 4u);
    EXPECT_EQ(bridge.queueBuffers[0]->mAudioDataBytesCapacity, 1024u * 8);
    TidewellOutputBridgeStop(&bridge);

    config.bufferFrames = 48;
    {
        ScopedEnv e("TIDEWELL_OUTPUT_QUEUE_BUFFERS", "3");
        ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    }
    EXPECT_EQ(bridge.scratchFrames, 1024u);
    EXPECT_EQ(bridge.deviceBufferFrames, 128u);
    EXPECT_EQ(bridge.queueBufferCount, 3u);
    TidewellOutputBridgeStop(&bridge);
    EXPECT_EQ(bridge.queueBufferCount, 0u);
    EXPECT_EQ(bridge.queue, nullptr);

    config.backend = TidewellOutputBackendAudioUnit;
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_EQ(bridge.deviceBufferFrames, 128u) << "the unit's slice";
    TidewellOutputBridgeStop(&bridge);

    config.backend = TidewellOutputBackendAudioDevice;
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_EQ(bridge.deviceBufferFrames, 64u) << "the IO proc asks the device for at least 64";
    EXPECT_EQ(BufferFrames("BuiltInOutputDevice"), 64u);
}

TEST_F(Bridge, TheDeviceBackendRequestsItsBufferSizeAndStopRestoresIt) {
    config.backend = TidewellOutputBackendAudioDevice;
    ASSERT_EQ(BufferFrames("BuiltInOutputDevice"), 512u);
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_EQ(BufferFrames("BuiltInOutputDevice"), 192u);
    EXPECT_EQ(bridge.deviceBufferFrames, 192u);
    EXPECT_TRUE(bridge.bufferSizeChanged);
    EXPECT_EQ(bridge.previousBufferFrames, 512u);
    TidewellOutputBridgeStop(&bridge);
    EXPECT_EQ(BufferFrames("BuiltInOutputDevice"), 512u);
    EXPECT_FALSE(bridge.bufferSizeChanged);

    {
        ScopedEnv e("TIDEWELL_OUTPUT_SET_DEVICE_BUFFER", "off");
        ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    }
    EXPECT_EQ(BufferFrames("BuiltInOutputDevice"), 512u);
    EXPECT_EQ(bridge.deviceBufferFrames, 512u) << "what the device uses";
    TidewellOutputBridgeStop(&bridge);
    {
        ScopedEnv e("TIDEWELL_OUTPUT_SET_DEVICE_BUFFER", "False");
        ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    }
    EXPECT_EQ(BufferFrames("BuiltInOutputDevice"), 192u) << "only the listed spellings turn the request off";
}

TEST_F(Bridge, StreamsSplitOverTwoBuffersGetTheChannelsInOrder) {
    auto r = server.control({{"op", "addDevice"}, {"name", "Split"}, {"uid", "split"}, {"outputs", {2, 2}}});
    ASSERT_TRUE(r && r->value("ok", false));
    config.deviceUID = "split";
    config.backend = TidewellOutputBackendAudioDevice;
    config.channels = 4;
    sine.frequency[0] = 500, sine.frequency[1] = 1000, sine.frequency[2] = 2000, sine.frequency[3] = 4000;
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config)) << TidewellOutputBridgeError(&bridge);
    ExpectPlayed("split", 48000, 4);
    TidewellOutputBridgeStop(&bridge);

    // Two channels: the first stream's, the second stream silent.
    config.channels = 2;
    sine.calls.store(0);
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    ExpectPlayed("split", 48000, 4, {2, 3});
    TidewellOutputBridgeStop(&bridge);
}

TEST_F(Bridge, AnUnregisteredUidFailsTheDeviceAndTheQueueWithBothTexts) {
    config.deviceUID = "NoSuchDevice";
    config.backend = TidewellOutputBackendAudioDevice;
    EXPECT_FALSE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_EQ(std::string(TidewellOutputBridgeError(&bridge)),
              "AudioDevice failed: Audio device UID NoSuchDevice is not registered with Core Audio.; AudioQueue failed: "
              "AudioQueueSetProperty(kAudioQueueProperty_CurrentDevice) failed: " +
                  Status(kAudioQueueErr_InvalidDevice));
    EXPECT_EQ(bridge.activeBackend, TidewellOutputBackendDefault);
    EXPECT_EQ(bridge.queue, nullptr);
    EXPECT_EQ(bridge.scratch, nullptr);
    EXPECT_EQ(log.text(), "");
    const std::string kept = TidewellOutputBridgeError(&bridge);
    TidewellOutputBridgeStop(&bridge);
    TidewellOutputBridgeStop(&bridge);
    EXPECT_EQ(TidewellOutputBridgeError(&bridge), kept);

    // Without fallback the queue is not tried and the device's text stands alone.
    config.allowFallback = false;
    Fail("AudioQueueNewOutput", -1);
    EXPECT_FALSE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_STREQ(TidewellOutputBridgeError(&bridge), "Audio device UID NoSuchDevice is not registered with Core Audio.");
    EXPECT_TRUE(FaultPending("AudioQueueNewOutput")) << "the queue was not tried";
}

TEST_F(Bridge, AFailedDeviceStartFallsBackToTheQueueAndSaysSo) {
    config.backend = TidewellOutputBackendAudioDevice;
    Fail("AudioComponentFindNext", -1);
    Fail("AudioDeviceStart", -50);
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config)) << TidewellOutputBridgeError(&bridge);
    EXPECT_EQ(bridge.activeBackend, TidewellOutputBackendAudioQueue);
    EXPECT_EQ(bridge.queueBufferCount, 4u);
    EXPECT_EQ(log.text(), "Fell back to AudioQueue output bridge after AudioDevice setup failed: AudioDeviceStart failed: -50 "
                          "('....')\n");
    EXPECT_TRUE(FaultPending("AudioComponentFindNext")) << "the unit is never tried after the device IO proc";
    EXPECT_EQ(BufferFrames("BuiltInOutputDevice"), 512u) << "the failed attempt's stop restored the size";
    ExpectPlayed("BuiltInOutputDevice", 48000, 2);
}

TEST_F(Bridge, TheDefaultTriesTheUnitThenTheQueue) {
    Fail("AudioComponentFindNext", -1);
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config)) << TidewellOutputBridgeError(&bridge);
    EXPECT_EQ(bridge.activeBackend, TidewellOutputBackendAudioQueue);
    EXPECT_EQ(log.text(),
              "Fell back to AudioQueue output bridge after AudioUnit setup failed: Could not find HAL Output AudioUnit "
              "component.\n");
    TidewellOutputBridgeStop(&bridge);

    // With nothing failing the default is the unit.
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_EQ(bridge.activeBackend, TidewellOutputBackendAudioUnit);
}

TEST_F(Bridge, TheUnitAndTheQueueFailingGiveBothTexts) {
    config.backend = TidewellOutputBackendAudioUnit;
    Fail("AudioUnitSetProperty(kAudioUnitProperty_StreamFormat)", AUDIO_FOUR_CC('f', 'm', 't', '!'));
    Fail("AudioQueueStart", -50);
    EXPECT_FALSE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_EQ(std::string(TidewellOutputBridgeError(&bridge)),
              "AudioUnit failed: AudioUnitSetProperty(kAudioUnitProperty_StreamFormat) failed: " +
                  Status(AUDIO_FOUR_CC('f', 'm', 't', '!')) +
                  "; AudioQueue failed: AudioQueueStart(output) failed: -50 ('....')");
    EXPECT_EQ(bridge.audioUnit, nullptr);
    EXPECT_EQ(bridge.queue, nullptr);

    // Without fallback: the unit's text alone, and the queue untouched.
    config.allowFallback = false;
    Fail("AudioOutputUnitStart", -4);
    Fail("AudioQueueNewOutput", -1);
    EXPECT_FALSE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_STREQ(TidewellOutputBridgeError(&bridge), "AudioOutputUnitStart failed: -4 ('....')");
    EXPECT_TRUE(FaultPending("AudioQueueNewOutput"));
    EXPECT_EQ(log.text(), "");
}

TEST_F(Bridge, TheQueueBackendTriesOnlyTheQueue) {
    config.backend = TidewellOutputBackendAudioQueue;
    config.allowFallback = false;
    Fail("AudioComponentFindNext", -1);
    Fail("AudioQueueAllocateBuffer", AUDIO_FOUR_CC('m', 'e', 'm', '!'));
    EXPECT_FALSE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_EQ(std::string(TidewellOutputBridgeError(&bridge)),
              "AudioQueueAllocateBuffer(output) failed: " + Status(AUDIO_FOUR_CC('m', 'e', 'm', '!')));
    EXPECT_TRUE(FaultPending("AudioComponentFindNext"));
    EXPECT_EQ(bridge.queue, nullptr);
    EXPECT_EQ(bridge.queueBufferCount, 0u);
}

TEST_F(Bridge, AUnitThatCannotTurnItsInputOffStillPlays) {
    config.backend = TidewellOutputBackendAudioUnit;
    config.allowFallback = false;
    Fail("AudioUnitSetProperty(kAudioOutputUnitProperty_EnableIO input)", -7);
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config)) << TidewellOutputBridgeError(&bridge);
    EXPECT_EQ(bridge.activeBackend, TidewellOutputBackendAudioUnit);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (sine.calls.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_GT(sine.calls.load(), 0u);
}

// The unit's own sample time runs on only while it renders; the render must still see where the
// device is, cycles it never rendered included, or the rate control reads each lost cycle as a
// slower clock.
TEST_F(Bridge, TheUnitsRenderTimesFollowTheDeviceThroughCyclesItMissed) {
    StallingRender stalling;
    config.backend = TidewellOutputBackendAudioUnit;
    config.allowFallback = false;
    config.render = RenderStalling;
    config.context = &stalling;
    const auto mark = MarkLosses(server);
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config)) << TidewellOutputBridgeError(&bridge);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (stalling.calls.load() < 1000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    TidewellOutputBridgeStop(&bridge);
    ASSERT_GE(stalling.calls.load(), 1000u);
    EXPECT_FALSE(stalling.unstamped.load());
    // The render's own stalls: the server saw it begin each cycle it overran.
    size_t late = 0;
    for (const auto& l : LossesSince(server, mark))
        late += l.uid == "BuiltInOutputDevice" && l.kind == tools::ServerLoss::Kind::Late && l.pid == getpid() && !l.notRun;
    ASSERT_GT(late, 5u) << "the stalls cost the device cycles";
    const double elapsed = double(stalling.lastNanos.load() - stalling.firstNanos.load()) * 1e-9 * 48000.0;
    const double advanced = stalling.lastSample.load() - stalling.firstSample.load();
    // Within three device cycles (512 frames each): the render's own lateness, not the lost cycles.
    EXPECT_NEAR(advanced, elapsed, 3 * 512.0);
}

// The rate control measures the device's clock from the render times: they must be the device's
// own cycle times, not the moment the render thread happened to wake, whose jitter (and, under
// load, lateness) would read as a wavering rate.
TEST_F(Bridge, TheUnitsRenderTimesAreTheDeviceCycleStarts) {
    TimedRender timed;
    config.backend = TidewellOutputBackendAudioUnit;
    config.allowFallback = false;
    config.render = RenderTimed;
    config.context = &timed;
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config)) << TidewellOutputBridgeError(&bridge);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (timed.count.load() < TimedRender::kSlices && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    TidewellOutputBridgeStop(&bridge);
    ASSERT_EQ(timed.count.load(), TimedRender::kSlices);
    EXPECT_FALSE(timed.unstamped.load());
    const auto& first = timed.slices[0];
    double worst = 0;
    uint64_t cycle = 0;
    for (const auto& slice : timed.slices) {
        // On the device's timeline: from one cycle's first slice to the next (the slices of a cycle
        // share its time), host time and sample time advance together, to a hundredth of a frame
        // (Built-in Output runs at exactly 48000 Hz).
        if (slice.hostNanos != cycle) {
            cycle = slice.hostNanos;
            const double byHost = double(int64_t(slice.hostNanos - first.hostNanos)) * 1e-9 * 48000.0;
            worst = std::max(worst, std::fabs(byHost - (slice.sampleTime - first.sampleTime)));
        }
        // The cycle began before its render ran, and not more than a few cycles before.
        EXPECT_LE(slice.hostNanos, slice.renderNanos);
        EXPECT_LT(slice.renderNanos - slice.hostNanos, 200'000'000u);
    }
    EXPECT_LT(worst, 0.01);
}

TEST_F(Bridge, WithoutADefaultOutputTheDeviceLookupSaysSo) {
    auto r = server.control({{"op", "removeDevice"}, {"uid", "BuiltInOutputDevice"}});
    ASSERT_TRUE(r && r->value("ok", false));
    config.deviceUID = nullptr;
    config.backend = TidewellOutputBackendAudioDevice;
    config.allowFallback = false;
    EXPECT_FALSE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_STREQ(TidewellOutputBridgeError(&bridge), "No default output device is registered with Core Audio.");
    Fail("AudioObjectGetPropertyData", -9);
    EXPECT_FALSE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_STREQ(TidewellOutputBridgeError(&bridge),
                 "AudioObjectGetPropertyData(kAudioHardwarePropertyDefaultOutputDevice) failed: -9 ('....')");
    config.deviceUID = "USBAudioInterface";
    Fail("AudioObjectGetPropertyDataSize", -10);
    EXPECT_FALSE(TidewellOutputBridgeStart(&bridge, &config));
    EXPECT_STREQ(TidewellOutputBridgeError(&bridge),
                 "AudioObjectGetPropertyDataSize(kAudioHardwarePropertyDevices) failed: -10 ('....')");
    // The USB interface plays through the unit at the bridge's rate, converted to its own.
    config.backend = TidewellOutputBackendAudioUnit;
    ASSERT_TRUE(TidewellOutputBridgeStart(&bridge, &config)) << TidewellOutputBridgeError(&bridge);
    // Converted to the interface's 44100 Hz, on the first two of its four channels.
    ExpectPlayed("USBAudioInterface", 44100, 4, {2, 3}, 44100);
}

}  // namespace
