// Process taps and private aggregate devices through a private audioserverd.
#include "TapTestSupport.h"
#include "TestServer.h"

#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <unistd.h>

using namespace audiotest;

namespace {

bool IsUpperUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
    }
    return true;
}

}  // namespace

TEST(TapDescription, InitialisersGiveFreshUUIDsAndTheirMode) {
    auto a = AudioTapDescription::StereoMixdownOfProcesses({7});
    auto b = AudioTapDescription::StereoGlobalTapExcludingProcesses({7, 9});
    auto c = AudioTapDescription::StereoMixdownOfProcesses({7});
    EXPECT_TRUE(IsUpperUUID(a.uuid)) << a.uuid;
    EXPECT_TRUE(IsUpperUUID(b.uuid)) << b.uuid;
    EXPECT_EQ((std::set<std::string>{a.uuid, b.uuid, c.uuid}).size(), 3u);
    EXPECT_FALSE(a.exclusive);
    EXPECT_TRUE(b.exclusive);
    EXPECT_EQ(b.processes, (std::vector<AudioObjectID>{7, 9}));
    for (const auto* d : {&a, &b}) {
        EXPECT_FALSE(d->mono);
        EXPECT_TRUE(d->mixdown);
        EXPECT_FALSE(d->isPrivate);
        EXPECT_EQ(d->muteBehavior, kAudioTapMuteBehaviorUnmuted);
    }
    c.uuid = a.uuid;
    EXPECT_EQ(a, c);
}

TEST(TapDescription, CallsRejectMissingArguments) {
    AudioObjectID id = 5;
    EXPECT_EQ(AudioHardwareCreateProcessTap(nullptr, &id), kAudio_ParamError);
    auto d = AudioTapDescription::StereoMixdownOfProcesses({});
    EXPECT_EQ(AudioHardwareCreateProcessTap(&d, nullptr), kAudio_ParamError);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(nullptr, &id), kAudio_ParamError);
}

namespace {

using namespace std::chrono_literals;
using namespace taptest;
namespace tools = tidewell::tools;

class Taps : public ::testing::Test {
protected:
    TestServer server;
    TempDir files;

    std::unique_ptr<Child> play(double hz, double dbfs, const std::string& uid = "BuiltInOutputDevice") {
        auto c = std::make_unique<Child>(std::vector<std::string>{BinDir() + "/audio-test-client", "play", uid,
                                                                  std::to_string(hz), std::to_string(dbfs), "60"});
        EXPECT_TRUE(c->waitFor("started", 10s)) << c->output();
        return c;
    }
    // The device's output mix, captured with where it lies on the host clock, and the losses
    // logged meanwhile that it may excuse: the device's stalls, and the late cycles of the
    // players named (audio-test-client, not what is tested).
    struct Capture {
        tools::AudioData audio;
        uint64_t firstHost = 0;
        std::vector<tools::Excuse> excuses;
    };
    Capture capture(const std::string& uid, std::chrono::milliseconds length, const std::string& name,
                    const std::vector<int>& players = {}) {
        Capture c;
        const auto mark = MarkLosses(server);
        c.audio = CaptureFrames(server, uid, size_t(48000) * size_t(length.count()) / 1000,
                                files.path() + "/" + name + ".wav", &c.firstHost);
        c.excuses = ExcusesSince(server, mark, {{uid}, true, players});
        return c;
    }
    // Every channel of the capture carries the player's tone at every frame but where the server
    // logged lost cycles. The player renders on where it left off: after a cycle it missed, its
    // tone goes on at another phase.
    void expectTone(const Capture& c, double hz, double dbfs) {
        ASSERT_GE(c.audio.frames(), 24000u);
        tools::ToneOptions o;
        o.hz = hz;
        o.dbfs = dbfs;
        o.phaseStepsPerExcuse = 1;
        o.excuses = c.excuses;
        for (unsigned ch = 0; ch < c.audio.channels; ++ch) {
            const auto j = tools::judgeTone(tools::RecordingView::of(c.audio, c.firstHost), ch, o);
            EXPECT_TRUE(j.passed) << j.describe();
        }
    }
    // Every channel of the tap's recording carries the tone, but where the server logged a loss
    // on the tapped device or the aggregate, or one of the players was late.
    void expectTapTone(TapRun& run, std::chrono::milliseconds length, double hz, double dbfs,
                       const std::vector<std::string>& tapped, const std::vector<int>& players) {
        const auto mark = MarkLosses(server);
        const auto& rec = run.record(length);
        std::vector<int> late = players;
        late.push_back(getpid());
        tools::ToneOptions o;
        o.hz = hz;
        o.dbfs = dbfs;
        o.phaseStepsPerExcuse = 1;
        run.excuse(o, server, mark, tapped, late);
        ASSERT_EQ(rec.frames(), size_t(run.rate * double(length.count()) / 1000));
        for (unsigned ch = 0; ch < rec.channels(); ++ch) {
            const auto j = tools::judgeTone(tools::RecordingView::of(rec), ch, o);
            EXPECT_TRUE(j.passed) << j.describe();
        }
    }
    static float Peak(const tools::AudioData& a, unsigned ch) {
        return static_cast<float>(tools::peakAmplitude(a.samples.data(), a.frames(), a.channels, ch));
    }
    void permission(const std::vector<std::string>& args) {
        std::vector<std::string> argv{BinDir() + "/audioctl", "tap-permission"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        ASSERT_EQ(audiotest::Run(argv, &out), 0) << out;
    }
};

}  // namespace

TEST_F(Taps, ATapOfOneProcessHearsItAloneAndAGlobalTapLeavesOutTheExcluded) {
    auto a = play(440, -12);
    auto b = play(1000, -6);
    AudioObjectID pa = ProcessObjectOf(a->pid());
    AudioObjectID pb = ProcessObjectOf(b->pid());
    ASSERT_NE(pa, 0u);
    ASSERT_NE(pb, 0u);

    {
        TapRun one;
        auto d = AudioTapDescription::StereoMixdownOfProcesses({pa});
        d.isPrivate = true;
        ASSERT_EQ(one.create(d), 0);
        AudioStreamBasicDescription f{};
        UInt32 size = sizeof(f);
        AudioObjectPropertyAddress fa = Address(kAudioTapPropertyFormat);
        ASSERT_EQ(AudioObjectGetPropertyData(one.tap, &fa, 0, nullptr, &size, &f), 0);
        EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
        EXPECT_TRUE(f.mFormatFlags & kAudioFormatFlagIsFloat);
        EXPECT_FALSE(f.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
        EXPECT_EQ(f.mBitsPerChannel, 32u);
        EXPECT_EQ(f.mChannelsPerFrame, 2u);
        EXPECT_EQ(f.mSampleRate, 48000.0);
        EXPECT_EQ(StringProperty(one.tap, kAudioTapPropertyUID), d.uuid);
        one.start();
        // The 440 Hz player alone: the other's 1000 Hz in it would be distortion.
        expectTapTone(one, 1000ms, 440, -12, {"BuiltInOutputDevice"}, {a->pid(), b->pid()});
    }
    {
        TapRun global;
        ASSERT_EQ(global.create(AudioTapDescription::StereoGlobalTapExcludingProcesses({pa})), 0);
        global.start();
        expectTapTone(global, 1000ms, 1000, -6, {"BuiltInOutputDevice"}, {a->pid(), b->pid()});
    }
}

// The tap converts the rate by linear interpolation, whose error for a tone grows with the square
// of its frequency: at 220 Hz it lies more than 90 dB below the tone, beyond what the judge sees.
TEST_F(Taps, AMonoTapOnAnotherClockDeliversOneChannelAtThatClocksRate) {
    auto a = play(220, -12);
    AudioObjectID pa = ProcessObjectOf(a->pid());
    ASSERT_NE(pa, 0u);
    TapRun run;
    auto d = AudioTapDescription::StereoMixdownOfProcesses({pa});
    d.mono = true;
    ASSERT_EQ(run.create(d, "USBAudioInterface"), 0);
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof(f);
    AudioObjectPropertyAddress fa = Address(kAudioTapPropertyFormat);
    ASSERT_EQ(AudioObjectGetPropertyData(run.tap, &fa, 0, nullptr, &size, &f), 0);
    EXPECT_EQ(f.mChannelsPerFrame, 1u);
    EXPECT_EQ(f.mSampleRate, 44100.0);
    EXPECT_EQ(U32Property(run.aggregate, Address(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeAggregate);
    run.start();
    EXPECT_EQ(run.rate, 44100.0);
    // Played at 48000 Hz, delivered at 44100 Hz: still 220 Hz at the aggregate's rate, to the ppm.
    expectTapTone(run, 1000ms, 220, -12, {"BuiltInOutputDevice"}, {a->pid()});
    EXPECT_EQ(run.rec.placed->channels(), 1u);
}

TEST_F(Taps, MutedWhenTappedSilencesTheProcessOnlyWhileTheTapRuns) {
    auto a = play(440, -12);
    AudioObjectID pa = ProcessObjectOf(a->pid());
    ASSERT_NE(pa, 0u);
    expectTone(capture("BuiltInOutputDevice", 500ms, "before", {a->pid()}), 440, -12);

    auto run = std::make_unique<TapRun>();
    auto d = AudioTapDescription::StereoMixdownOfProcesses({pa});
    d.muteBehavior = kAudioTapMuteBehaviorMutedWhenTapped;
    ASSERT_EQ(run->create(d), 0);
    // Created but not running: still heard.
    expectTone(capture("BuiltInOutputDevice", 500ms, "idle", {a->pid()}), 440, -12);

    run->start();
    const auto during = capture("BuiltInOutputDevice", 500ms, "during");
    ASSERT_GT(during.audio.frames(), 0u);
    for (unsigned ch = 0; ch < during.audio.channels; ++ch) EXPECT_EQ(Peak(during.audio, ch), 0.0f) << ch;
    // The tap itself still hears it.
    expectTapTone(*run, 500ms, 440, -12, {"BuiltInOutputDevice"}, {a->pid()});

    run.reset();  // stop, destroy the aggregate and the tap
    expectTone(capture("BuiltInOutputDevice", 500ms, "after", {a->pid()}), 440, -12);
}

TEST_F(Taps, AggregatesNeedAKnownClockAndTheirCallersOwnTaps) {
    auto d = AudioTapDescription::StereoMixdownOfProcesses({});
    AudioObjectID tap = 0;
    ASSERT_EQ(AudioHardwareCreateProcessTap(&d, &tap), 0);
    AudioObjectID agg = 0;
    CFDictionaryRef unknownClock = AggregateDescription("agg-1", "NoSuchDevice", d.uuid);
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(unknownClock, &agg), kAudioHardwareBadDeviceError);
    EXPECT_EQ(agg, 0u);
    CFRelease(unknownClock);
    CFDictionaryRef unknownTap = AggregateDescription("agg-2", "BuiltInOutputDevice", "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(unknownTap, &agg), kAudioHardwareBadObjectError);
    CFRelease(unknownTap);
    // Nothing half-made stays behind: the same UID works once the clock is right.
    CFDictionaryRef good = AggregateDescription("agg-1", "BuiltInOutputDevice", d.uuid);
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(good, &agg), 0);
    // A tap joins one aggregate only, and the UID is taken.
    AudioObjectID again = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(good, &again), kAudioHardwareIllegalOperationError);
    CFRelease(good);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(agg), 0);
    EXPECT_EQ(AudioHardwareDestroyAggregateDevice(agg), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), kAudioHardwareBadObjectError);

    // Descriptions the server refuses.
    auto bad = AudioTapDescription::StereoMixdownOfProcesses({});
    bad.uuid = "not-a-uuid";
    EXPECT_EQ(AudioHardwareCreateProcessTap(&bad, &tap), kAudio_ParamError);
    bad = AudioTapDescription::StereoMixdownOfProcesses({kAudioObjectSystemObject});
    EXPECT_EQ(AudioHardwareCreateProcessTap(&bad, &tap), kAudioHardwareBadObjectError);
    auto first = AudioTapDescription::StereoMixdownOfProcesses({});
    ASSERT_EQ(AudioHardwareCreateProcessTap(&first, &tap), 0);
    AudioObjectID second = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(&first, &second), kAudioHardwareIllegalOperationError);
}

TEST_F(Taps, APrivateAggregateIsOnlyItsCreatorsAndBothGoWhenTheCreatorLeaves) {
    auto a = play(440, -12);
    // Another process taps the player, muting it while tapped, into a private aggregate.
    Child priv({BinDir() + "/audio-test-client", "tap", std::to_string(a->pid()), "private", "mute", "60"});
    auto line = priv.waitFor("tap ", 10s);
    ASSERT_TRUE(line) << priv.output();
    unsigned tapID = 0, aggID = 0;
    char uid[128] = {};
    ASSERT_EQ(std::sscanf(line->c_str(), "tap %u %u %127s", &tapID, &aggID, uid), 3);
    EXPECT_EQ(DeviceByUID(uid), 0u);
    auto ids = DeviceIDs();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), aggID), ids.end());
    OSStatus st = 0;
    U32Property(aggID, Address(kAudioDevicePropertyTransportType), &st);
    EXPECT_EQ(st, kAudioHardwareBadObjectError);
    std::string listed;
    ASSERT_EQ(audiotest::Run({BinDir() + "/audioctl", "list"}, &listed), 0);
    EXPECT_EQ(listed.find(uid), std::string::npos) << listed;
    // Its muting applies to everyone's output.
    const auto during = capture("BuiltInOutputDevice", 500ms, "during");
    ASSERT_GT(during.audio.frames(), 0u);
    for (unsigned ch = 0; ch < during.audio.channels; ++ch) EXPECT_EQ(Peak(during.audio, ch), 0.0f) << ch;
    priv.signal(SIGKILL);
    priv.wait(5s);
    // Its tap goes when the server has seen its creator leave.
    EXPECT_TRUE(WaitUntil([&] {
        OSStatus gone = 0;
        U32Property(tapID, Address(kAudioObjectPropertyClass), &gone);
        return gone == kAudioHardwareBadObjectError;
    }));
    expectTone(capture("BuiltInOutputDevice", 500ms, "after", {a->pid()}), 440, -12);

    // A public one is seen by others, and leaves with its creator along with its tap.
    Child pub({BinDir() + "/audio-test-client", "tap", std::to_string(a->pid()), "public", "unmuted", "60"});
    line = pub.waitFor("tap ", 10s);
    ASSERT_TRUE(line) << pub.output();
    ASSERT_EQ(std::sscanf(line->c_str(), "tap %u %u %127s", &tapID, &aggID, uid), 3);
    EXPECT_EQ(DeviceByUID(uid), aggID);
    EXPECT_EQ(StringProperty(tapID, kAudioObjectPropertyName), "");
    auto taps = [] {
        AudioObjectPropertyAddress t = Address(kAudioHardwarePropertyTapList);
        UInt32 size = 0;
        AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &t, 0, nullptr, &size);
        std::vector<AudioObjectID> v(size / 4);
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &t, 0, nullptr, &size, v.data());
        v.resize(size / 4);
        return v;
    };
    EXPECT_EQ(taps(), std::vector<AudioObjectID>{tapID});
    pub.signal(SIGTERM);
    pub.wait(5s);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (DeviceByUID(uid) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(DeviceByUID(uid), 0u);
    EXPECT_TRUE(taps().empty());
    st = 0;
    U32Property(tapID, Address(kAudioObjectPropertyClass), &st);
    EXPECT_EQ(st, kAudioHardwareBadObjectError);
}

TEST_F(Taps, PermissionPolicyDeniesDelaysAndHoldsRequests) {
    auto d = AudioTapDescription::StereoMixdownOfProcesses({});
    AudioObjectID tap = 0;
    auto timed = [&](AudioTapDescription desc, OSStatus& st) {
        auto t0 = std::chrono::steady_clock::now();
        desc.uuid = AudioTapDescription::StereoMixdownOfProcesses({}).uuid;
        st = AudioHardwareCreateProcessTap(&desc, &tap);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    OSStatus st = 0;
    const double atOnce = std::chrono::duration<double>(kAtOnce).count();
    EXPECT_LT(timed(d, st), atOnce);  // allowed by default
    EXPECT_EQ(st, 0);

    permission({"deny"});
    EXPECT_LT(timed(d, st), atOnce);
    EXPECT_EQ(st, kAudioHardwareTapPermissionError);

    permission({"prompt", "1", "allow"});
    double took = timed(d, st);
    EXPECT_EQ(st, 0);
    // The prompt holds the request for its second (the server's own wait, never shorter),
    // then answers: a request that was never answered would end at the 10 s timeout.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.0 + atOnce);

    permission({"prompt", "1", "deny"});
    took = timed(d, st);
    EXPECT_EQ(st, kAudioHardwareTapPermissionError);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.0 + atOnce);

    // A request that is never answered holds its caller only: others are served meanwhile,
    // and the request ends with its client.
    permission({"prompt", "0", "never"});
    Child held({BinDir() + "/audio-test-client", "tap", std::to_string(getpid()), "public", "unmuted", "60"});
    ASSERT_TRUE(held.waitFor("creating", 10s));
    EXPECT_FALSE(held.waitFor("tap ", 1500ms));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(DeviceByUID("BuiltInOutputDevice"), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kAtOnce);
    held.signal(SIGKILL);
    EXPECT_TRUE(held.wait(20s));
    permission({"allow"});
    EXPECT_LT(timed(d, st), atOnce);
    EXPECT_EQ(st, 0);

    std::string out;
    EXPECT_NE(audiotest::Run({BinDir() + "/audioctl", "tap-permission", "prompt", "x", "allow"}, &out), 0);
    EXPECT_NE(audiotest::Run({BinDir() + "/audioctl", "tap-permission", "maybe"}, &out), 0);
}

// The aggregate then runs at the rate delivered: its cycles' sample times follow their host times
// at 44100 Hz, and the 220 Hz player comes out at 220 Hz at that rate (converted by linear
// interpolation, see above).
TEST_F(Taps, ATapCanBeMadeToDeliverAnotherRateThanItsFormatSays) {
    auto a = play(220, -12);
    AudioObjectID pa = ProcessObjectOf(a->pid());
    ASSERT_NE(pa, 0u);
    std::string out;
    ASSERT_EQ(audiotest::Run({BinDir() + "/audioctl", "tap-rates", "48000", "44100"}, &out), 0) << out;
    EXPECT_NE(audiotest::Run({BinDir() + "/audioctl", "tap-rates", "100", "0"}, &out), 0);
    TapRun run;
    ASSERT_EQ(run.create(AudioTapDescription::StereoMixdownOfProcesses({pa})), 0);
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof(f);
    AudioObjectPropertyAddress fa = Address(kAudioTapPropertyFormat);
    ASSERT_EQ(AudioObjectGetPropertyData(run.tap, &fa, 0, nullptr, &size, &f), 0);
    EXPECT_EQ(f.mSampleRate, 48000.0);
    run.start();
    EXPECT_EQ(run.rate, 44100.0);
    expectTapTone(run, 2000ms, 220, -12, {"BuiltInOutputDevice"}, {a->pid()});
    // The rate it came at, by the cycles' own host times: across two seconds, within a frame.
    const size_t n = run.rec.cycles.load();
    ASSERT_GE(n, 2u);
    const double hostFrames = double(run.rec.hostNanos[n - 1] - run.rec.hostNanos[0]) * 44100e-9;
    EXPECT_NEAR(hostFrames, run.rec.sampleTimes[n - 1] - run.rec.sampleTimes[0], 1.0);
}

// A clock 2000 ppm fast: the aggregate's frames come 0.2 % faster than the tapped device's. Read
// by the clocks' real rates, the tap carries the tone at its own frequency in real time: placed
// at the aggregate's real rate, 220 Hz to the ppm (uncorrected, it would come out 2000 ppm high
// and the ring would run dry every few seconds).
TEST_F(Taps, DriftCompensationReadsATapByTheClocksRealRates) {
    auto r = server.control({{"op", "addDevice"}, {"name", "Drifting Output"}, {"uid", "DriftingOutput"},
                             {"outputs", {2}}, {"driftPpm", 2000.0}});
    ASSERT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "");
    auto a = play(220, -12);
    AudioObjectID pa = ProcessObjectOf(a->pid());
    ASSERT_NE(pa, 0u);
    TapRun run;
    ASSERT_EQ(run.create(AudioTapDescription::StereoMixdownOfProcesses({pa}), "DriftingOutput"), 0);
    run.start();
    EXPECT_EQ(run.rate, 48000.0);
    run.rate = 48000 * 1.002;   // its clock's real rate, at which its cycles' host times advance
    expectTapTone(run, 2000ms, 220, -12, {"BuiltInOutputDevice"}, {a->pid()});
}
