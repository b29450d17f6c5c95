// The HAL output unit against a real audioserverd: slices, rate conversion, channel
// spreading over a device's streams, and teardown from every state.
#include "OwnLateCycles.h"
#include "TestServer.h"

#include <AudioClient/AudioToolbox.h>
#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <unistd.h>

using namespace audiotest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

namespace {

// Channel c carries a sine of frequency[c] at amplitude[c].
struct Tone {
    double rate = 48000;
    uint32_t channels = 2;
    double frequency[4] = {997, 997, 997, 997};
    double amplitude[4] = {0.25, 0.25, 0.25, 0.25};
    uint64_t frame = 0;
    std::atomic<uint32_t> largestSlice{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> fail{false};
    std::atomic<bool> wrongBufferCount{false};
};

OSStatus ToneRender(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                    AudioBufferList* io) {
    auto* t = static_cast<Tone*>(refCon);
    // The expected layout is one interleaved buffer of 4-byte floats: 128 stereo frames make 1024
    // bytes. Any other shape only raises the flag; rendering still goes on.
    if (io->mNumberBuffers != 1 || io->mBuffers[0].mNumberChannels != t->channels ||
        io->mBuffers[0].mDataByteSize != frames * 4 * t->channels)
        t->wrongBufferCount.store(true);
    auto* out = static_cast<float*>(io->mBuffers[0].mData);
    // The frame counter advances once per frame, not once per sample, so every channel of a frame
    // shares the same time.
    for (UInt32 i = 0; i < frames; ++i, ++t->frame)
        for (uint32_t c = 0; c < t->channels; ++c)
            out[i * t->channels + c] =
                static_cast<float>(t->amplitude[c] * std::sin(2 * M_PI * t->frequency[c] * double(t->frame) / t->rate));
    // The render thread writes these counters while the test thread reads them, which is why they
    // are atomics.
    t->largestSlice.store(std::max(t->largestSlice.load(), frames));
    t->calls.fetch_add(1);
    // The samples are already written when a failure is returned. AFailedRenderPlaysSilence
    // depends on the unit discarding them and playing silence instead.
    return t->fail.load() ? -1 : 0;
}

AudioStreamBasicDescription FloatFormat(double rate, uint32_t channels) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // The format is packed and interleaved, so a frame is one 32-bit float per channel: 3 channels
    // make 12 bytes per frame and per packet.
    d.mBytesPerPacket = d.mBytesPerFrame = 4 * channels;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = 32;
    return d;
}

// A failed lookup or instantiation is only recorded with EXPECT, so this still returns, possibly
// with nullptr.
AudioUnit NewUnit() {
    AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Platform, 0, 0};
    AudioComponent comp = AudioComponentFindNext(nullptr, &desc);
    EXPECT_NE(comp, nullptr);
    AudioUnit unit = nullptr;
    EXPECT_EQ(AudioComponentInstanceNew(comp, &unit), 0);
    return unit;
}

// Sets device, format, slice size and callback; returns the first failing status.
OSStatus Configure(AudioUnit unit, AudioObjectID device, const AudioStreamBasicDescription& format, UInt32 slice, Tone* tone) {
    // The steps run in a fixed order: device, then input-scope format, slice limit, then callback.
    // The first nonzero status is returned at once and the later steps are skipped; 0 means all
    // four were set.
    if (OSStatus st = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device,
                                           sizeof device))
        return st;
    if (OSStatus st = AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format))
        return st;
    if (OSStatus st =
            AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &slice, sizeof slice))
        return st;
    // The Tone is handed over as the callback's refCon, so it must outlive the unit's rendering.
    AURenderCallbackStruct cb{ToneRender, tone};
    return AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof cb);
}

// Each test gets its own server and temporary directory, so devices added or faults injected in
// one test do not reach the next.
class OutputUnit : public ::testing::Test {
protected:
    // Plays the unit into the device and captures `length` of the device's output, once the
    // unit has rendered a few slices.
    tools::AudioData PlayAndCapture(const std::string& uid, AudioUnit unit, const Tone& tone, std::chrono::milliseconds length) {
        std::string file = files.path() + "/capture.wav";
        EXPECT_EQ(AudioUnitInitialize(unit), 0);
        EXPECT_EQ(AudioOutputUnitStart(unit), 0);
        // Waiting for 20 render calls means the capture begins only once the unit is producing,
        // not during its start-up.
        EXPECT_TRUE(WaitUntil([&] { return tone.calls.load() >= 20; }));
        MachineStallProbe probe;
        // The mark is taken before the capture, so LossesSince returns only the losses logged
        // during this window.
        const auto mark = MarkLosses(server);
        // The requested length is 48 frames per millisecond, the device rate here: 1000 ms asks
        // for 48000 frames.
        auto a = CaptureFrames(server, uid, size_t(48) * size_t(length.count()), file, &firstHost);
        // The unit is stopped before the probe, so the probe covers the unit's whole running time.
        EXPECT_EQ(AudioOutputUnitStop(unit), 0);
        probe.stop();
        // The device's stalls, and the unit's late cycles where the machine stalled: none where
        // it did not.
        const auto losses = LossesSince(server, mark);
        // Each call replaces the previous capture's excuses rather than adding to them.
        excuses = tools::excusesFrom(losses, {{uid}, true, {}});
        // The unit renders inside this test process, so its late cycles are the ones logged under
        // getpid().
        const auto own = LateCyclesAgainstTheMachine(losses, getpid(), uid, probe);
        EXPECT_TRUE(own.unexplained.empty()) << "the unit's IO proc: " << own.describe() << "\n" << probe.describe();
        excuses.insert(excuses.end(), own.excuses.begin(), own.excuses.end());
        return a;
    }

    // The captured channel carries the tone at every frame but where the server logged lost
    // cycles. The unit renders on where it left off: after a cycle it was left out of, the tone
    // goes on at another phase.
    ::testing::AssertionResult CarriesTone(const tools::AudioData& a, unsigned channel, double hz, double dbfs) const {
        tools::ToneOptions o;
        o.hz = hz;
        o.dbfs = dbfs;
        // One phase step is allowed per excused loss, because the tone resumes at another phase
        // after a cycle the unit missed.
        o.phaseStepsPerExcuse = 1;
        o.excuses = excuses;
        // firstHost ties the recording's frames to host time, so each excuse can be placed at its
        // frame.
        const auto j = tools::judgeTone(tools::RecordingView::of(a, firstHost), channel, o);
        return j.passed ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << j.describe();
    }

    TestServer server;
    TempDir files;
    uint64_t firstHost = 0;                  // of the last capture's first frame
    std::vector<tools::Excuse> excuses;      // the losses logged while it ran
};

TEST_F(OutputUnit, FindsOnlyTheHalOutputComponent) {
    // A zeroed description matches any component.
    AudioComponentDescription any{};
    AudioComponent c = AudioComponentFindNext(nullptr, &any);
    ASSERT_NE(c, nullptr);
    // The search that continues past the first match must find nothing, which proves there is
    // exactly one component.
    EXPECT_EQ(AudioComponentFindNext(c, &any), nullptr) << "there is one component";
    AudioComponentDescription other{kAudioUnitType_Output, AUDIO_FOUR_CC('x', 'x', 'x', 'x'), 0, 0, 0};
    EXPECT_EQ(AudioComponentFindNext(nullptr, &other), nullptr);
    // A null description finds nothing.
    EXPECT_EQ(AudioComponentFindNext(nullptr, nullptr), nullptr);
}

TEST_F(OutputUnit, PlaysASineAtItsLevelInSlicesNoLargerThanTheMaximum) {
    AudioObjectID out = DeviceByUID("BuiltInOutputDevice");
    AudioUnit unit = NewUnit();
    Tone tone;
    // -12 dBFS gives an amplitude of 10^(-12/20), about 0.251.
    tone.amplitude[0] = tone.amplitude[1] = std::pow(10.0, -12.0 / 20.0);
    ASSERT_EQ(Configure(unit, out, FloatFormat(48000, 2), 128, &tone), 0);
    tools::AudioData a = PlayAndCapture("BuiltInOutputDevice", unit, tone, 1000ms);
    AudioComponentInstanceDispose(unit);
    // 48000 frames is one second at the device's 48 kHz.
    ASSERT_GE(a.frames(), 48000u);
    EXPECT_EQ(a.channels, 2u);
    for (unsigned c = 0; c < 2; ++c) {
        EXPECT_TRUE(CarriesTone(a, c, 997.0, -12.0));
    }
    EXPECT_LE(tone.largestSlice.load(), 128u);
    EXPECT_GT(tone.calls.load(), 0u);
    EXPECT_FALSE(tone.wrongBufferCount.load());
}

TEST_F(OutputUnit, ConvertsTheRenderedRateToTheDevicesRate) {
    AudioObjectID out = DeviceByUID("BuiltInOutputDevice");
    AudioUnit unit = NewUnit();
    Tone tone;
    // The rate must match the format passed to Configure, or the rendered frequency would be off.
    // The unit renders at 44.1 kHz while the device plays at 48 kHz.
    tone.rate = 44100;
    tone.amplitude[0] = tone.amplitude[1] = 0.5;
    ASSERT_EQ(Configure(unit, out, FloatFormat(44100, 2), 256, &tone), 0);
    tools::AudioData a = PlayAndCapture("BuiltInOutputDevice", unit, tone, 1000ms);
    AudioComponentInstanceDispose(unit);
    ASSERT_GE(a.frames(), 40000u);
    // An amplitude of 0.5 is about -6.02 dBFS.
    for (unsigned c = 0; c < 2; ++c) EXPECT_TRUE(CarriesTone(a, c, 997.0, 20 * std::log10(0.5)));
    EXPECT_LE(tone.largestSlice.load(), 256u);
}

TEST_F(OutputUnit, SpreadsItsChannelsOverTheDevicesStreamsInOrder) {
    // Adds a device with two output streams of two channels each, four channels in all.
    auto r = server.control({{"op", "addDevice"}, {"name", "Split"}, {"uid", "split"}, {"outputs", {2, 2}}});
    ASSERT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "");
    AudioObjectID dev = DeviceByUID("split");
    ASSERT_NE(dev, 0u);

    // Three rendered channels onto four device channels: the fourth stays silent.
    AudioUnit unit = NewUnit();
    Tone tone;
    tone.channels = 3;
    // Distinct frequencies let each device channel be traced back to the rendered channel it came
    // from.
    tone.frequency[0] = 500, tone.frequency[1] = 1000, tone.frequency[2] = 2000;
    tone.amplitude[0] = 0.5, tone.amplitude[1] = 0.25, tone.amplitude[2] = 0.125;
    ASSERT_EQ(Configure(unit, dev, FloatFormat(48000, 3), 512, &tone), 0);
    tools::AudioData a = PlayAndCapture("split", unit, tone, 600ms);
    AudioComponentInstanceDispose(unit);
    ASSERT_EQ(a.channels, 4u);
    ASSERT_GE(a.frames(), 20000u);
    for (unsigned c = 0; c < 3; ++c) {
        // The expected levels are about -6.02, -12.04 and -18.06 dBFS for amplitudes 0.5, 0.25 and
        // 0.125.
        EXPECT_TRUE(CarriesTone(a, c, tone.frequency[c], 20 * std::log10(tone.amplitude[c])));
    }
    // Looks at channel index 3 of the four-channel capture, the one no rendered channel feeds.
    EXPECT_EQ(tools::peakAmplitude(a.samples.data(), a.frames(), 4, 3), 0.0);
}

TEST_F(OutputUnit, AFailedRenderPlaysSilence) {
    AudioObjectID out = DeviceByUID("BuiltInOutputDevice");
    AudioUnit unit = NewUnit();
    Tone tone;
    // The failure is set before the unit starts, so every render call returns -1.
    tone.fail.store(true);
    ASSERT_EQ(Configure(unit, out, FloatFormat(48000, 2), 512, &tone), 0);
    tools::AudioData a = PlayAndCapture("BuiltInOutputDevice", unit, tone, 400ms);
    AudioComponentInstanceDispose(unit);
    ASSERT_GT(a.frames(), 0u);
    EXPECT_GT(tone.calls.load(), 0u);
    EXPECT_EQ(tools::peakAmplitude(a.samples.data(), a.frames(), 2, 0), 0.0);
}

TEST_F(OutputUnit, RefusesWhatItCannotDo) {
    AudioUnit unit = NewUnit();
    UInt32 on = 1, off = 0;
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &on, sizeof on), 0);
    // Turning input off is accepted, while turning it on below is refused.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &off, sizeof off), 0);
    EXPECT_NE(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &on, sizeof on), 0)
        << "the unit only plays";
    // This number names no device on the server.
    AudioObjectID bogus = 999999;
    EXPECT_NE(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &bogus, sizeof bogus), 0);
    AudioObjectID mic = DeviceByUID("BuiltInMicrophoneDevice");
    EXPECT_NE(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &mic, sizeof mic), 0)
        << "a device without outputs";
    AudioStreamBasicDescription ints = FloatFormat(48000, 2);
    // The layout is unchanged; only the sample type becomes integer, and that alone brings
    // FormatNotSupported.
    ints.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &ints, sizeof ints),
              kAudioUnitErr_FormatNotSupported);
    // Both a very large slice and an empty one are refused.
    UInt32 tooMany = 100000, none = 0;
    EXPECT_NE(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &tooMany,
                                   sizeof tooMany),
              0);
    EXPECT_NE(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &none, sizeof none), 0);
    // An unknown property ID gets InvalidProperty, not a generic error.
    EXPECT_EQ(AudioUnitSetProperty(unit, 424242, kAudioUnitScope_Global, 0, &on, sizeof on), kAudioUnitErr_InvalidProperty);
    // Without a render callback the unit initialises (on the default output) but cannot start.
    EXPECT_EQ(AudioOutputUnitStart(unit), kAudioUnitErr_Uninitialized);
    EXPECT_EQ(AudioUnitInitialize(unit), 0);
    // Once initialised, the slice limit can no longer be changed.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &on, sizeof on),
              kAudioUnitErr_Initialized);
    // An initialised unit with no render callback reports NoConnection on start.
    EXPECT_EQ(AudioOutputUnitStart(unit), kAudioUnitErr_NoConnection);
    EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
}

TEST_F(OutputUnit, TearsDownFromEveryState) {
    AudioObjectID out = DeviceByUID("BuiltInOutputDevice");
    // The same Tone serves units c, d and e, so its call count keeps adding up across them.
    Tone tone;
    // Just made.
    AudioUnit a = NewUnit();
    // Stopping and uninitialising a fresh unit both succeed.
    EXPECT_EQ(AudioOutputUnitStop(a), 0);
    EXPECT_EQ(AudioUnitUninitialize(a), 0);
    EXPECT_EQ(AudioComponentInstanceDispose(a), 0);
    // Half configured.
    AudioUnit b = NewUnit();
    ASSERT_EQ(AudioUnitSetProperty(b, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &out, sizeof out), 0);
    EXPECT_EQ(AudioComponentInstanceDispose(b), 0);
    // Initialised, never started.
    AudioUnit c = NewUnit();
    ASSERT_EQ(Configure(c, out, FloatFormat(48000, 2), 256, &tone), 0);
    ASSERT_EQ(AudioUnitInitialize(c), 0);
    EXPECT_EQ(AudioComponentInstanceDispose(c), 0);
    // Running: dispose stops it first, and the callback is not called afterwards.
    AudioUnit d = NewUnit();
    ASSERT_EQ(Configure(d, out, FloatFormat(48000, 2), 256, &tone), 0);
    ASSERT_EQ(AudioUnitInitialize(d), 0);
    ASSERT_EQ(AudioOutputUnitStart(d), 0);
    // Polls every 5 ms, for up to 20 s, until the first render call arrives.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (tone.calls.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_GT(tone.calls.load(), 0u);
    EXPECT_EQ(AudioComponentInstanceDispose(d), 0);
    // This count is taken after dispose, so any later rise would mean a call to a disposed unit.
    uint64_t calls = tone.calls.load();
    // Watched for a while: a disposed unit is never called, whatever the machine's load.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tone.calls.load(), calls);
    // Started twice, stopped twice, restarted.
    AudioUnit e = NewUnit();
    ASSERT_EQ(Configure(e, out, FloatFormat(48000, 2), 256, &tone), 0);
    ASSERT_EQ(AudioUnitInitialize(e), 0);
    EXPECT_EQ(AudioOutputUnitStart(e), 0);
    // A second start, and below a second stop and a second uninitialise, each return 0.
    EXPECT_EQ(AudioOutputUnitStart(e), 0);
    EXPECT_EQ(AudioOutputUnitStop(e), 0);
    EXPECT_EQ(AudioOutputUnitStop(e), 0);
    EXPECT_EQ(AudioOutputUnitStart(e), 0);
    // Uninitialising a running unit succeeds.
    EXPECT_EQ(AudioUnitUninitialize(e), 0);
    EXPECT_EQ(AudioUnitUninitialize(e), 0);
    EXPECT_EQ(AudioComponentInstanceDispose(e), 0);
    // Disposing of a null unit is refused.
    EXPECT_NE(AudioComponentInstanceDispose(nullptr), 0);
}

TEST_F(OutputUnit, InjectedFaultsFailTheNamedCall) {
    auto fail = [&](const std::string& call, int status) {
        // The server's fail operation with count 1 makes only the next call of that name return
        // the given status.
        auto r = server.control({{"op", "fail"}, {"call", call}, {"status", status}, {"count", 1}});
        ASSERT_TRUE(r && r->value("ok", false)) << call;
    };
    AudioComponentDescription desc{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, 0, 0, 0};
    fail("AudioComponentFindNext", -1);
    EXPECT_EQ(AudioComponentFindNext(nullptr, &desc), nullptr);
    AudioComponent comp = AudioComponentFindNext(nullptr, &desc);
    // The second lookup succeeds, which shows the fault was used up by the first.
    ASSERT_NE(comp, nullptr) << "one failure only";
    AudioUnit unit = nullptr;
    fail("AudioComponentInstanceNew", -50);
    EXPECT_EQ(AudioComponentInstanceNew(comp, &unit), -50);
    // A failed instantiation leaves the output pointer untouched at nullptr.
    EXPECT_EQ(unit, nullptr);
    ASSERT_EQ(AudioComponentInstanceNew(comp, &unit), 0);
    UInt32 off = 0;
    fail("AudioUnitSetProperty(kAudioOutputUnitProperty_EnableIO input)", AUDIO_FOUR_CC('f', 'a', 'i', 'l'));
    UInt32 on = 1;
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &on, sizeof on), 0)
        << "a fault named for the input scope leaves the output alone";
    // The fault named for the input scope hits only the input-scope call.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &off, sizeof off),
              AUDIO_FOUR_CC('f', 'a', 'i', 'l'));
    fail("AudioUnitInitialize", -3);
    EXPECT_EQ(AudioUnitInitialize(unit), -3);
    fail("AudioOutputUnitStart", -4);
    EXPECT_EQ(AudioOutputUnitStart(unit), -4);
    // Dispose still succeeds after a failed initialise and a failed start.
    EXPECT_EQ(AudioComponentInstanceDispose(unit), 0);
}

}  // namespace
