// TidewellHAL hosted by audioserverd, end to end: the devices a published runtime region
// describes appear and leave, and audio played into a device comes out of its input,
// routed, gained and metered.

#include "TWServerSupport.h"

#include <AudioToolsCommon/Continuity.h>
#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>

#include <algorithm>
#include <csignal>

using namespace twserver;

namespace {

TEST_F(HostedPlugIn, DevicesFollowTheRuntimeRegion) {
    // No region: the legacy pass-thru device.
    ASSERT_TRUE(Within(2s, [] { return DeviceByUID(kLegacyUID) != 0; }));
    AudioObjectID legacy = DeviceByUID(kLegacyUID);
    EXPECT_EQ(StringProperty(legacy, kAudioObjectPropertyName), "Tidewell");
    EXPECT_EQ(U32Property(legacy, Address(kAudioDevicePropertyTransportType)), kAudioDeviceTransportTypeVirtual);

    tidewell::RuntimeControlStoreV3::publish(
        {Controls("tw.e2e.two", "Two", 2, {{1, 1}, {2, 2}}), Controls("tw.e2e.eight", "Eight", 8, {{1, 1}})}, false);
    ASSERT_TRUE(Within(1s, [] { return DeviceByUID("tw.e2e.two") != 0 && DeviceByUID("tw.e2e.eight") != 0; }));
    AudioObjectID eight = DeviceByUID("tw.e2e.eight");
    EXPECT_EQ(StringProperty(eight, kAudioObjectPropertyName), "Eight");
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    auto a = Address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
    ASSERT_EQ(AudioObjectGetPropertyData(eight, &a, 0, nullptr, &size, &format), 0);
    EXPECT_EQ(format.mChannelsPerFrame, 8u);
    EXPECT_EQ(format.mSampleRate, 48000.0);
    EXPECT_TRUE(Within(1s, [] { return DeviceByUID(kLegacyUID) == 0; }));
    // Ids the server gives never collide with the plug-in's own.
    EXPECT_GE(eight, 0x40000000u);

    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.two", "Two", 2, {{1, 1}, {2, 2}})}, false);
    EXPECT_TRUE(Within(1s, [] { return DeviceByUID("tw.e2e.eight") == 0; }));
    EXPECT_NE(DeviceByUID("tw.e2e.two"), 0u);

    // A valid region that lists no device retires them all; the legacy device returns.
    tidewell::RuntimeControlStoreV3::publish(std::vector<tidewell::RuntimeDeviceControls>{}, false);
    EXPECT_TRUE(Within(1s, [] { return DeviceByUID("tw.e2e.two") == 0 && DeviceByUID(kLegacyUID) != 0; }));
}

// A virtual device's cycles keep the plug-in's own clock through a stall of the server: the
// periods it passed while the server was held up are lost and counted, and the times a client
// gets keep host time and sample time together, as the plug-in's zero time stamps do.
OSStatus KeepStamps(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp* inputTime,
                    AudioBufferList*, const AudioTimeStamp*, void* data) {
    static_cast<audiotest::CycleStamps*>(data)->keep(inputTime);
    return 0;
}

TEST_F(HostedPlugIn, AServerHeldUpLosesTheVirtualDevicesCyclesOnThePlugInsClock) {
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.stall", "Stall", 2, {{1, 1}, {2, 2}})}, false);
    ASSERT_TRUE(Within(2s, [] { return DeviceByUID("tw.e2e.stall") != 0; }));
    AudioObjectID device = DeviceByUID("tw.e2e.stall");
    audiotest::CycleStamps keeper;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(device, KeepStamps, &keeper, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);
    ASSERT_TRUE(Within(5s, [&] { return keeper.calls.load() > 10; }));
    const auto mark = MarkLosses(*server_);
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    const double stoppedFrames = std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count() * 48000;
    const uint64_t calls = keeper.calls.load();
    ASSERT_TRUE(Within(5s, [&] { return keeper.calls.load() > calls + 10; }));
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    // The stop is one run of cycles the server logged as lost on the device: a stop in the middle
    // of a cycle logs that cycle apart from those lost after it, at the next sample time. When
    // stopped, the engine was at most a cycle before its next one, and on waking it serves the
    // cycle the clock is in while its clients still have their slack of it: so the run is at
    // least the 200 ms less a cycle and less that slack. It is at most the stop, the part of the
    // cycle it stopped in that had gone by (no more than that slack) and a cycle.
    std::vector<tools::ServerLoss> stalls;
    for (const auto& l : LossesSince(*server_, mark))
        if (l.uid == "tw.e2e.stall" && l.kind == tools::ServerLoss::Kind::Stalled) stalls.push_back(l);
    std::sort(stalls.begin(), stalls.end(), [](const auto& a, const auto& b) { return a.sampleTime < b.sampleTime; });
    uint64_t longest = 0;
    std::ostringstream logged;
    for (size_t i = 0, run = 0; i < stalls.size(); ++i) {
        const bool follows = i > 0 && stalls[i - 1].sampleTime + int64_t(stalls[i - 1].frames) == stalls[i].sampleTime;
        run = (follows ? run : 0) + stalls[i].frames;
        longest = std::max<uint64_t>(longest, run);
        logged << "\n  " << tools::describeLoss(stalls[i]);
    }
    const double slackFrames = audioproto::CycleSlackNanos(512 / 48000.0 * 1e9) * 48000e-9;
    EXPECT_GE(double(longest), 48000.0 / 5 - 512 - slackFrames) << logged.str();
    EXPECT_LE(double(longest), stoppedFrames + slackFrames + 512) << logged.str();
    EXPECT_NEAR(keeper.hostSpanned(48000), keeper.samplesSpanned(), 2.0);
}

TEST_F(HostedPlugIn, SixteenPublishedDevicesAllAppearInTheDeviceList) {
    // The usual start: no region yet, the legacy device holds one of the sixteen records.
    ASSERT_TRUE(Within(2s, [] { return DeviceByUID(kLegacyUID) != 0; }));
    std::vector<tidewell::RuntimeDeviceControls> devices;
    for (int i = 0; i < 16; ++i) {
        std::string n = std::to_string(i);
        devices.push_back(Controls("tw.e2e.sixteen." + n, "Sixteen " + n, 2, {{1, 1}, {2, 2}}));
    }
    tidewell::RuntimeControlStoreV3::publish(devices, false);
    // What a user sees: every published device in `audioctl list`, and the legacy device gone.
    std::string listing;
    auto listed = [&](const std::string& uid) { return listing.find("  uid: " + uid + "\n") != std::string::npos; };
    auto allListed = [&] {
        listing.clear();
        if (audiotest::Run({BinDir() + "/audioctl", "list"}, &listing) != 0) return false;
        for (int i = 0; i < 16; ++i) {
            if (!listed("tw.e2e.sixteen." + std::to_string(i))) return false;
        }
        return !listed(kLegacyUID);
    };
    EXPECT_TRUE(Within(5s, allListed)) << listing;
}

TEST_F(HostedPlugIn, PlayedAudioComesBackRoutedGainedAndMetered) {
    // Source channel 1 goes to output channel 2 at device gain 0.5 and channel gain 1.5;
    // output channels 1, 3 and 4 get nothing.
    tidewell::RuntimeControlStoreV3::publish(
        {Controls("tw.e2e.io", "Loop", 4, {{1, 2}}, 0.5, {1.0, 1.5, 1.0, 1.0})}, false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID("tw.e2e.io")) != 0; }));
    Loop loop(4, 1.5);
    AudioDeviceIOProcID proc = nullptr;
    const auto mark = MarkLosses(*server_);
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, LoopProc, &loop, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    ASSERT_TRUE(Within(10s, [&] { return loop.recording.ended(); }));
    // The meters are read while the device runs: the window after a stop may hold its last,
    // partial cycle.
    const double sourceMeter = MeterLevel("tidewell.device.tw.e2e.io.source", 0);
    const double outputMeter = MeterLevel("tidewell.device.tw.e2e.io.output", 1);
    ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, proc), 0);

    ASSERT_FALSE(loop.wrongWidth.load());
    ASSERT_EQ(loop.recording.state(), tools::PlacedRecording::State::Complete);
    // From the second cycle on, every frame: the tone on channel 2 at its gains, nothing else.
    const auto heard = Segment(loop.recording, loop.firstCycle.load(), loop.recording.frames());
    const double expected = 20 * std::log10(0.5 * 0.5 * 1.5);  // dBFS of a sine: its peak level
    EXPECT_TRUE(CarriesTone(heard, 1, DeviceTone(*server_, mark, "tw.e2e.io", 997, expected)));
    for (unsigned ch : {0u, 2u, 3u}) EXPECT_EQ(Peak(heard, ch), 0.0f) << "channel " << ch;
    // Source meter: what was played (RMS of a 0.5 sine); output meter: what was heard.
    EXPECT_NEAR(sourceMeter, 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_NEAR(outputMeter, 0.375 / std::sqrt(2.0), 0.03);
}

// The device reads its controls every cycle: every cycle that begins after the publish is silent.
TEST_F(HostedPlugIn, MutingSilencesTheDeviceFromItsNextCycle) {
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.mute", "Mute", 2, {{1, 1}})}, false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID("tw.e2e.mute")) != 0; }));
    Loop loop(2, 1.0);
    AudioDeviceIOProcID proc = nullptr;
    const auto mark = MarkLosses(*server_);
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, LoopProc, &loop, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    ASSERT_TRUE(Within(10s, [&] { return loop.recording.framesPlaced() >= 24000; }));
    const size_t mutedAt = loop.recording.framesPlaced();
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.mute", "Mute", 2, {{1, 1}}, 1.0, {}, true)}, false);
    const uint64_t publishedAt = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
    ASSERT_TRUE(Within(10s, [&] { return loop.recording.ended(); }));
    ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
    AudioDeviceDestroyIOProcID(dev, proc);
    ASSERT_EQ(loop.recording.state(), tools::PlacedRecording::State::Complete);
    // Before: the tone at every frame from the second cycle.
    EXPECT_TRUE(CarriesTone(Segment(loop.recording, loop.firstCycle.load(), mutedAt), 0,
                            DeviceTone(*server_, mark, "tw.e2e.mute", 997, 20 * std::log10(0.5))));
    // After: the input of a cycle lies a cycle before its start, so a frame recorded after the
    // publish belongs to a cycle that began after it.
    size_t silentFrom = mutedAt;
    while (silentFrom < loop.recording.frames() && loop.recording.hostNanosOfFrame(silentFrom) < publishedAt) ++silentFrom;
    ASSERT_LT(silentFrom + 4800, loop.recording.frames());
    EXPECT_EQ(Peak(Segment(loop.recording, silentFrom, loop.recording.frames()), 0), 0.0f)
        << "heard after the publish at frame " << silentFrom;
}

TEST_F(HostedPlugIn, TwoRecordersEachHearTheWholeSignal) {
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.two-rec", "Recorded", 2, {{1, 1}, {2, 2}})}, false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID("tw.e2e.two-rec")) != 0; }));
    Loop player(2);
    player.record = false;
    AudioDeviceIOProcID proc = nullptr;
    const auto mark = MarkLosses(*server_);
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, LoopProc, &player, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    const std::string files[2] = {server_->dir() + "/first.wav", server_->dir() + "/second.wav"};
    Child first({BinDir() + "/tw-record-client", "tw.e2e.two-rec", "2", files[0]});
    Child second({BinDir() + "/tw-record-client", "tw.e2e.two-rec", "2", files[1]});
    ASSERT_TRUE(first.waitFor("done", 30s)) << first.output();
    ASSERT_TRUE(second.waitFor("done", 30s)) << second.output();
    ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
    AudioDeviceDestroyIOProcID(dev, proc);
    // Each recording, from its second cycle, is the whole tone on channel 1 and nothing on
    // channel 2, but where the server logged lost cycles.
    int i = 0;
    for (Child* c : {&first, &second}) {
        const auto r = ReadClientRecording(c->output(), files[i++]);
        ASSERT_TRUE(r) << c->output();
        ASSERT_EQ(r->audio.channels, 2u);
        ASSERT_GE(r->audio.frames(), 96000u);
        const auto heard = r->view(r->firstCycle);
        EXPECT_TRUE(CarriesTone(heard, 0, DeviceTone(*server_, mark, "tw.e2e.two-rec", 997, 20 * std::log10(0.5), {c->pid()})))
            << c->output();
        EXPECT_EQ(Peak(heard, 1), 0.0f);
    }
}

// A client that follows the device's width: it plays a 997 Hz sine (amplitude 0.5) on
// output channel 1 and, when there is one, a 1500 Hz sine (amplitude 0.25) on channel 3, each
// at its frames' output sample times, and records its input per width, each cycle at its input
// sample time. A change of width begins a new timeline on the device, and the plug-in a new
// ring with a new reader: where each width's latest stretch begins is kept. It notes every
// cycle whose buffer lists disagree with themselves, and every change of width it sees.
struct Follower {
    tools::PlacedRecording narrow{2, 48000, 48000 * 10, 0, tools::PlacedRecording::OnJumpBack::NewTimeline};
    tools::PlacedRecording wide{8, 48000, 48000 * 10, 0, tools::PlacedRecording::OnJumpBack::NewTimeline};
    std::atomic<uint64_t> narrowFrom{0}, wideFrom{0};   // the latest stretch's first frame
    std::atomic<uint32_t> channels{0};
    std::atomic<uint32_t> widthChanges{0};
    std::atomic<uint32_t> inconsistentCycles{0};
    std::atomic<uint64_t> cycles{0};
};

OSStatus FollowerProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                      AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
    auto* f = static_cast<Follower*>(data);
    f->cycles.fetch_add(1);
    if (in->mNumberBuffers != 1 || out->mNumberBuffers != 1 || inputTime == nullptr || outputTime == nullptr) {
        f->inconsistentCycles.fetch_add(1);
        return 0;
    }
    const AudioBuffer& ib = in->mBuffers[0];
    AudioBuffer& ob = out->mBuffers[0];
    const uint32_t ch = ib.mNumberChannels;
    const uint32_t frames = ch ? ib.mDataByteSize / (4 * ch) : 0;
    if (ch == 0 || ob.mNumberChannels != ch || ib.mDataByteSize != frames * 4 * ch || ob.mDataByteSize != ib.mDataByteSize ||
        (ch != 2 && ch != 8)) {
        f->inconsistentCycles.fetch_add(1);
        return 0;
    }
    auto* o = static_cast<float*>(ob.mData);
    for (uint32_t i = 0; i < frames; ++i) {
        o[i * ch] = SineAt(997, 0.5, 48000, outputTime->mSampleTime + i);
        if (ch >= 3) o[i * ch + 2] = SineAt(1500, 0.25, 48000, outputTime->mSampleTime + i);
    }
    auto& rec = ch == 2 ? f->narrow : f->wide;
    rec.place(inputTime->mSampleTime, static_cast<const float*>(ib.mData), frames, AudioConvertHostTimeToNanos(inputTime->mHostTime));
    if (f->channels.exchange(ch) != ch) {
        f->widthChanges.fetch_add(1);
        (ch == 2 ? f->narrowFrom : f->wideFrom).store(rec.framesPlaced() - std::min<uint64_t>(frames, rec.framesPlaced()));
    }
    return 0;
}

// What the stream-configuration and stream-format listeners saw: how often they ran, and
// the input width the device reported while they ran.
struct ConfigurationListener {
    AudioObjectID device = 0;
    std::atomic<uint32_t> configurationCalls{0}, formatCalls{0};
    std::atomic<uint32_t> reportedChannels{0};
};

uint32_t InputConfigurationChannels(AudioObjectID dev) {
    alignas(AudioBufferList) uint8_t bytes[AUDIO_BUFFER_LIST_SIZE(4)] = {};
    UInt32 size = sizeof bytes;
    auto a = Address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    if (AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, bytes) != 0) return 0;
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes);
    return list->mNumberBuffers == 1 ? list->mBuffers[0].mNumberChannels : 0;
}

OSStatus ConfigurationChanged(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* l = static_cast<ConfigurationListener*>(data);
    for (UInt32 i = 0; i < count; ++i) {
        if (addresses[i].mSelector == kAudioDevicePropertyStreamConfiguration) l->configurationCalls.fetch_add(1);
        if (addresses[i].mSelector == kAudioDevicePropertyStreamFormat) l->formatCalls.fetch_add(1);
    }
    l->reportedChannels.store(InputConfigurationChannels(l->device));
    return 0;
}

uint32_t FormatChannels(AudioObjectID obj, AudioObjectPropertySelector sel, AudioObjectPropertyScope scope) {
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof f;
    auto a = Address(sel, scope);
    return AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &f) == 0 ? f.mChannelsPerFrame : 0u;
}

TEST_F(HostedPlugIn, RunningClientsFollowAChannelChangeOnTheirNextCycle) {
    // Two channels, source 1 to output 2; then eight, source 1 to output 7 and source 3 to
    // output 4; then two again, source 1 to output 1.
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.grow", "Grow", 2, {{1, 2}})}, false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID("tw.e2e.grow")) != 0; }));
    const AudioObjectID inputStream = U32Property(dev, Address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput));
    ASSERT_NE(inputStream, 0u);
    const uint32_t cycle = U32Property(dev, Address(kAudioDevicePropertyBufferFrameSize));
    ASSERT_GT(cycle, 0u);

    ConfigurationListener listener;
    listener.device = dev;
    const AudioObjectPropertyAddress watched[] = {
        Address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput),
        Address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput)};
    for (const auto& a : watched) ASSERT_EQ(AudioObjectAddPropertyListener(dev, &a, ConfigurationChanged, &listener), 0);

    const auto mark = MarkLosses(*server_);
    auto follower = std::make_unique<Follower>();
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, FollowerProc, follower.get(), &proc), 0);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    // A second client, in its own process, records across the change.
    const std::string recorded = server_->dir() + "/grow.wav";
    Child recorder({BinDir() + "/tw-record-client", "tw.e2e.grow", "3", recorded});
    ASSERT_TRUE(recorder.waitFor("started", 10s)) << recorder.output();
    ASSERT_TRUE(Within(2s, [&] { return follower->narrow.framesPlaced() >= 48000u / 2; }));
    EXPECT_EQ(follower->channels.load(), 2u);

    // The new routes apply as soon as they are published, while the device may still be two
    // wide for a moment; audio is judged before a publish and after the change.
    const size_t narrowAtGrow = follower->narrow.framesPlaced();
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.grow", "Grow", 8, {{1, 7}, {3, 4}})}, false);
    ASSERT_TRUE(Within(3s, [&] { return follower->channels.load() == 8u; }));
    EXPECT_TRUE(Within(2s, [&] {
        return listener.configurationCalls.load() > 0 && listener.formatCalls.load() > 0 &&
               listener.reportedChannels.load() == 8u;
    }));
    EXPECT_EQ(DeviceByUID("tw.e2e.grow"), dev);
    EXPECT_EQ(InputConfigurationChannels(dev), 8u);
    EXPECT_EQ(FormatChannels(dev, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput), 8u);
    EXPECT_EQ(FormatChannels(inputStream, kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal), 8u);
    ASSERT_TRUE(Within(3s, [&] { return follower->wide.framesPlaced() >= follower->wideFrom.load() + 48000u; }));

    // The other process's client is eight wide too, and from its second cycle at that width
    // hears the routed tones and nothing else.
    ASSERT_TRUE(recorder.waitFor("done", 30s)) << recorder.output();
    {
        const auto r = ReadClientRecording(recorder.output(), recorded);
        ASSERT_TRUE(r) << recorder.output();
        ASSERT_EQ(r->audio.channels, 8u) << recorder.output();
        ASSERT_GT(r->audio.frames(), size_t(r->firstCycle) + 4800) << recorder.output();
        const auto heard = r->view(r->firstCycle);
        EXPECT_TRUE(CarriesTone(heard, 6, DeviceTone(*server_, mark, "tw.e2e.grow", 997, 20 * std::log10(0.5), {recorder.pid()})))
            << recorder.output();
        EXPECT_TRUE(CarriesTone(heard, 3, DeviceTone(*server_, mark, "tw.e2e.grow", 1500, 20 * std::log10(0.25), {recorder.pid()})))
            << recorder.output();
        for (unsigned ch : {0u, 1u, 2u, 4u, 5u, 7u}) EXPECT_EQ(Peak(heard, ch), 0.0f) << "channel " << ch;
    }

    // Back to two channels while the client runs.
    const size_t wideAtShrink = follower->wide.framesPlaced();
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.grow", "Grow", 2, {{1, 1}})}, false);
    ASSERT_TRUE(Within(3s, [&] { return follower->channels.load() == 2u; }));
    ASSERT_TRUE(Within(3s, [&] { return follower->narrow.framesPlaced() >= follower->narrowFrom.load() + 48000u; }));
    ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, proc), 0);
    for (const auto& a : watched) AudioObjectRemovePropertyListener(dev, &a, ConfigurationChanged, &listener);

    EXPECT_EQ(follower->inconsistentCycles.load(), 0u);
    EXPECT_EQ(follower->widthChanges.load(), 3u);  // none, 2, 8, 2

    // Each width from its second cycle on (the plug-in's new reader is silent for its first):
    // two wide before the change, the tone on channel 2; eight wide, 997 Hz on channel 7 and
    // 1500 Hz on channel 4; two wide again, the tone on channel 1; silence elsewhere.
    const auto tone = [&](double hz, double amplitude) {
        return DeviceTone(*server_, mark, "tw.e2e.grow", hz, 20 * std::log10(amplitude));
    };
    {
        const auto heard = Segment(follower->narrow, cycle, narrowAtGrow);
        EXPECT_TRUE(CarriesTone(heard, 1, tone(997, 0.5)));
        EXPECT_EQ(Peak(heard, 0), 0.0f);
    }
    {
        const auto heard = Segment(follower->wide, follower->wideFrom.load() + cycle, wideAtShrink);
        EXPECT_TRUE(CarriesTone(heard, 6, tone(997, 0.5)));
        EXPECT_TRUE(CarriesTone(heard, 3, tone(1500, 0.25)));
        for (unsigned ch : {0u, 1u, 2u, 4u, 5u, 7u}) EXPECT_EQ(Peak(heard, ch), 0.0f) << "channel " << ch;
    }
    {
        const auto heard = Segment(follower->narrow, follower->narrowFrom.load() + cycle, follower->narrow.frames());
        EXPECT_TRUE(CarriesTone(heard, 0, tone(997, 0.5)));
        EXPECT_EQ(Peak(heard, 1), 0.0f);
    }
}

// One of two procs of this process on one device (the second one's output goes through the
// client library's scratch and is summed in). Each plays a 997 Hz sine of amplitude 0.25 on
// output channel 1, at its frames' output sample times, so the two are in phase, and checks
// that its buffer lists agree with themselves and with one of the widths the test publishes;
// the first also records its input at the last width, each cycle at its input sample time.
struct WidthChecker {
    std::vector<uint32_t> allowed;
    bool record = false;
    static constexpr uint32_t kRecorded = 16;
    tools::PlacedRecording recording{kRecorded, 48000, 48000 * 4};
    std::atomic<uint32_t> channels{0};
    std::atomic<uint32_t> widthsSeen{0};  // bit per index into allowed
    std::atomic<uint32_t> inconsistentCycles{0};
};

OSStatus WidthCheckerProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                          AudioBufferList* out, const AudioTimeStamp* outputTime, void* data) {
    auto* w = static_cast<WidthChecker*>(data);
    if (in->mNumberBuffers != 1 || out->mNumberBuffers != 1 || inputTime == nullptr || outputTime == nullptr) {
        w->inconsistentCycles.fetch_add(1);
        return 0;
    }
    const uint32_t ch = in->mBuffers[0].mNumberChannels;
    const auto index = std::find(w->allowed.begin(), w->allowed.end(), ch) - w->allowed.begin();
    const uint32_t frames = ch ? in->mBuffers[0].mDataByteSize / (4 * ch) : 0;
    if (size_t(index) == w->allowed.size() || out->mBuffers[0].mNumberChannels != ch || frames == 0 ||
        in->mBuffers[0].mDataByteSize != frames * 4 * ch || out->mBuffers[0].mDataByteSize != frames * 4 * ch) {
        w->inconsistentCycles.fetch_add(1);
        return 0;
    }
    w->widthsSeen.fetch_or(1u << index);
    auto* o = static_cast<float*>(out->mBuffers[0].mData);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t k = 0; k < ch; ++k) o[i * ch + k] = k == 0 ? SineAt(997, 0.25, 48000, outputTime->mSampleTime + i) : 0.0f;
    w->channels.store(ch);
    if (w->record && ch == WidthChecker::kRecorded)
        w->recording.place(inputTime->mSampleTime, static_cast<const float*>(in->mBuffers[0].mData), frames,
                           AudioConvertHostTimeToNanos(inputTime->mHostTime));
    return 0;
}

TEST_F(HostedPlugIn, BackToBackChannelChangesKeepEveryBufferWholeForEveryProc) {
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.widths", "Widths", 2, {{1, 1}})}, false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID("tw.e2e.widths")) != 0; }));
    auto first = std::make_unique<WidthChecker>();
    auto second = std::make_unique<WidthChecker>();
    first->allowed = second->allowed = {2, 64, 16};
    first->record = true;
    const auto mark = MarkLosses(*server_);
    AudioDeviceIOProcID procs[2] = {nullptr, nullptr};
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, WidthCheckerProc, first.get(), &procs[0]), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, WidthCheckerProc, second.get(), &procs[1]), 0);
    ASSERT_EQ(AudioDeviceStart(dev, procs[0]), 0);
    ASSERT_EQ(AudioDeviceStart(dev, procs[1]), 0);
    ASSERT_TRUE(Within(2s, [&] { return first->channels.load() == 2u; }));
    // Each change is published as soon as the procs see the one before.
    for (uint32_t width : {64u, 16u}) {
        tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.widths", "Widths", width, {{1, width}})}, false);
        ASSERT_TRUE(Within(3s, [&] { return first->channels.load() == width; })) << width;
    }
    ASSERT_TRUE(Within(10s, [&] { return first->recording.framesPlaced() >= 48000u; }));
    ASSERT_EQ(AudioDeviceStop(dev, procs[1]), 0);
    ASSERT_EQ(AudioDeviceStop(dev, procs[0]), 0);
    for (auto* p : procs) AudioDeviceDestroyIOProcID(dev, p);

    for (auto* w : {first.get(), second.get()}) {
        EXPECT_EQ(w->inconsistentCycles.load(), 0u);
        EXPECT_EQ(w->widthsSeen.load(), 0b111u);
    }
    // Both procs' sines, summed, on channel 16 alone, from the second cycle at that width (the
    // plug-in's new reader's first is silent).
    const uint32_t cycle = U32Property(dev, Address(kAudioDevicePropertyBufferFrameSize));
    const auto heard = Segment(first->recording, cycle, first->recording.frames());
    EXPECT_TRUE(CarriesTone(heard, 15, DeviceTone(*server_, mark, "tw.e2e.widths", 997, 20 * std::log10(0.5))));
    for (unsigned ch = 0; ch < 15; ++ch) EXPECT_EQ(Peak(heard, ch), 0.0f) << "channel " << ch;
}

// audio-play plays into the device as another process, rendering on where it left off, and
// audio-record records its input placed at its sample times.
TEST_F(HostedPlugIn, AudioPlayIntoTheDeviceIsRecordedFromItsInputAtThePredictedLevels) {
    // Every output channel carries the sine; source 1 goes to output 1 and source 2 to
    // output 3. Device gain 0.5 (-6.02 dB), channel 3 gain 2.0 (+6.02 dB).
    tidewell::RuntimeControlStoreV3::publish(
        {Controls("tw.e2e.tools", "Tools", 4, {{1, 1}, {2, 3}}, 0.5, {1.0, 1.0, 2.0, 1.0})}, false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID("tw.e2e.tools")) != 0; }));
    const uint32_t cycle = U32Property(dev, Address(kAudioDevicePropertyBufferFrameSize));
    const auto mark = MarkLosses(*server_);
    Child player({BinDir() + "/audio-play", "--device", "tw.e2e.tools", "--sine", "997", "--level", "-12",
                  "--duration", "10"});
    ASSERT_TRUE(player.waitFor("audio-play: playing", 10s)) << player.output();
    const std::string file = server_->dir() + "/recorded.wav";
    Child recorder({BinDir() + "/audio-record", "--device", "tw.e2e.tools", "--duration", "2", "--output", file});
    ASSERT_EQ(recorder.wait(30s), 0) << recorder.output();
    player.signal(SIGTERM);
    player.wait(5s);
    const std::string said = recorder.output();
    // The tool's own verdict leaves the first cycle, which a new reader gets as silence, unjudged.
    EXPECT_NE(said.find("audio-record: judged from frame " + std::to_string(cycle) + ": "), std::string::npos) << said;
    const auto at = said.find("first frame captured at host time ");
    ASSERT_NE(at, std::string::npos) << said;
    const uint64_t firstHost = std::strtoull(said.c_str() + at + 34, nullptr, 10);
    auto a = tools::readWav(file);
    ASSERT_EQ(a.channels, 4u);
    ASSERT_EQ(a.frames(), 96000u);
    // From the second cycle, every frame: the tone on channels 1 and 3 at their gains, nothing
    // on 2 and 4, but where the server logged lost cycles (the file has silence there).
    auto heard = tools::RecordingView::of(a, firstHost);
    heard.samples += size_t(cycle) * 4;
    heard.frames -= cycle;
    heard.firstHostNanos += static_cast<uint64_t>(std::llround(cycle * 1e9 / 48000));
    const double gainDb = 20 * std::log10(0.5);
    const std::vector<int> clients{player.pid(), recorder.pid()};
    EXPECT_TRUE(CarriesTone(heard, 0, DeviceTone(*server_, mark, "tw.e2e.tools", 997, -12.0 + gainDb, clients))) << said;
    EXPECT_TRUE(CarriesTone(heard, 2, DeviceTone(*server_, mark, "tw.e2e.tools", 997, -12.0 + gainDb + 20 * std::log10(2.0), clients)))
        << said;
    for (unsigned ch : {1u, 3u}) EXPECT_EQ(Peak(heard, ch), 0.0f) << "channel " << ch;
}

// A hold of the virtual device loses the cycles it lasts for every client at once: the player
// writes nothing into the ring, the recorder reads nothing from it. The ring keeps its place,
// so the hold costs exactly the held cycles: a hole of their frames where they were, and after
// it the player's audio goes on exactly where it left off, nothing of it lost or heard twice.
TEST_F(HostedPlugIn, AHoldOfTheVirtualDeviceCostsItsRingExactlyTheHeldCycles) {
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.hold", "Hold", 2, {{1, 1}, {2, 2}})}, false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID("tw.e2e.hold")) != 0; }));
    const uint32_t cycle = U32Property(dev, Address(kAudioDevicePropertyBufferFrameSize));
    ASSERT_GT(cycle, 0u);
    // Speech-like noise, played from a file as another process would.
    const auto speech = tools::makeSpeechLikeNoise(48000, 2, 10.0, 31);
    const std::string wav = server_->dir() + "/speech.wav";
    tools::writeWav(wav, speech);
    Child player({BinDir() + "/audio-play", "--device", "tw.e2e.hold", "--wav", wav, "--loop", "yes"});
    ASSERT_TRUE(player.waitFor("audio-play: playing", 10s)) << player.output();

    const auto mark = MarkLosses(*server_);
    Recorder rec(2, 48000, 3.0);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, RecordProc, &rec, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    ASSERT_TRUE(Within(10s, [&] { return rec.recording.framesPlaced() >= 48000; }));
    const auto held = server_->control({{"op", "hold"}, {"uid", "tw.e2e.hold"}, {"ms", 50}});
    ASSERT_TRUE(held && held->value("ok", false)) << (held ? held->dump() : "no answer");
    const uint64_t heldCycles = (*held)["devices"][0].value("lostCycles", uint64_t(0));
    ASSERT_TRUE(Within(10s, [&] { return rec.recording.ended(); }));
    AudioDeviceStop(dev, proc);
    AudioDeviceDestroyIOProcID(dev, proc);
    player.signal(SIGTERM);
    player.wait(5s);
    ASSERT_EQ(rec.recording.state(), tools::PlacedRecording::State::Complete);
    EXPECT_FALSE(rec.wrongWidth.load());
    // 50 ms from where it lands, up to a cycle after it is asked for: three or four cycles.
    EXPECT_GE(heldCycles, 3u);
    EXPECT_LE(heldCycles, 4u);

    const auto losses = LossesSince(*server_, mark);
    std::vector<tools::ServerLoss> holds;
    for (const auto& l : losses)
        if (l.uid == "tw.e2e.hold" && l.held) holds.push_back(l);
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].frames, heldCycles * cycle);
    EXPECT_TRUE(HolesAreLoggedLosses(rec.recording, losses, "tw.e2e.hold", getpid(), cycle));
    // The input of the cycle whose time is S lies at [S - cycle, S).
    const auto holeAt = static_cast<size_t>(double(holds[0].sampleTime) - cycle - rec.recording.firstSampleTime());
    tools::CopyOptions o;
    o.sourceLoops = true;
    o.cycleFrames = cycle;
    o.fromFrame = cycle;   // the new reader's first cycle is silent
    o.excuses = tools::excusesFrom(losses, {{"tw.e2e.hold"}, true, {getpid(), player.pid()}});
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = tools::judgeCopy(tools::RecordingView::of(rec.recording), ch, tools::channelOf(speech, ch), 48000, o);
        EXPECT_TRUE(j.passed) << j.describe();
        // At the hold: a hole of exactly its frames, and the player's audio going on after it
        // from where it was, later by exactly as much.
        size_t hole = 0, other = 0;
        double step = 0;
        for (const auto& f : j.faults) {
            if (f.kind == tools::FaultKind::Hole && f.frame == holeAt) hole = f.frames;
            else if (f.kind == tools::FaultKind::DelayStep && f.frame >= holeAt && f.frame <= holeAt + holds[0].frames) step = f.step;
            else if (f.frame + 2 * cycle >= holeAt && f.frame <= holeAt + holds[0].frames + 2 * cycle) ++other;
        }
        EXPECT_EQ(hole, holds[0].frames) << "at frame " << holeAt << "\n" << j.describe();
        EXPECT_EQ(step, double(holds[0].frames)) << j.describe();
        EXPECT_EQ(other, 0u) << "nothing else at the hold\n" << j.describe();
    }
}

TEST_F(HostedPlugIn, PlugInObjectsAreReachedUnderServerIdsBothWays) {
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.ids", "Ids", 2, {{1, 1}}, 1.0, {}, true)}, false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID("tw.e2e.ids")) != 0; }));

    // The plug-in object, found by its bundle identifier and listed by the system.
    CFStringRef bundle = CFStringCreateWithCString(nullptr, "app.tidewell.vhal", kCFStringEncodingUTF8);
    AudioObjectID plugIn = 0;
    UInt32 size = sizeof plugIn;
    auto a = Address(kAudioHardwarePropertyTranslateBundleIDToPlugIn);
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof bundle, &bundle, &size, &plugIn), 0);
    CFRelease(bundle);
    ASSERT_NE(plugIn, 0u);
    EXPECT_NE(plugIn, kAudioObjectSystemObject);
    EXPECT_EQ(U32Property(plugIn, Address(kAudioObjectPropertyClass)), kAudioPlugInClassID);
    EXPECT_EQ(StringProperty(plugIn, kAudioObjectPropertyName), "Tidewell HAL");
    AudioObjectID listed[4] = {};
    size = sizeof listed;
    a = Address(kAudioHardwarePropertyPlugInList);
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, listed), 0);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(listed[0], plugIn);

    // Ids in values come back as server ids: the plug-in's device list, the device's owner,
    // streams and controls.
    size = sizeof listed;
    a = Address(kAudioPlugInPropertyDeviceList);
    ASSERT_EQ(AudioObjectGetPropertyData(plugIn, &a, 0, nullptr, &size, listed), 0);
    ASSERT_EQ(size, 4u);
    EXPECT_EQ(listed[0], dev);
    EXPECT_EQ(U32Property(dev, Address(kAudioObjectPropertyOwner)), plugIn);
    EXPECT_EQ(U32Property(dev, Address(kAudioDevicePropertyRelatedDevices)), dev);
    AudioObjectID input = U32Property(dev, Address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput));
    EXPECT_EQ(U32Property(input, Address(kAudioStreamPropertyDirection)), 1u);
    EXPECT_EQ(U32Property(input, Address(kAudioObjectPropertyOwner)), dev);
    AudioObjectID controls[2] = {};
    size = sizeof controls;
    a = Address(kAudioObjectPropertyControlList);
    ASSERT_EQ(AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, controls), 0);
    EXPECT_EQ(U32Property(controls[0], Address(kAudioObjectPropertyClass)), kAudioVolumeControlClassID);
    EXPECT_EQ(U32Property(controls[1], Address(kAudioObjectPropertyClass)), kAudioMuteControlClassID);
    EXPECT_EQ(U32Property(controls[1], Address(kAudioBooleanControlPropertyValue)), 1u);
    Float32 scalar = 0;
    size = sizeof scalar;
    a = Address(kAudioLevelControlPropertyScalarValue);
    ASSERT_EQ(AudioObjectGetPropertyData(controls[0], &a, 0, nullptr, &size, &scalar), 0);
    EXPECT_EQ(scalar, 0.5f);

    // Setting goes to the plug-in, which decides.
    UInt32 frames = 256;
    a = Address(kAudioDevicePropertyBufferFrameSize);
    EXPECT_EQ(AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof frames, &frames), 0);
    EXPECT_EQ(U32Property(dev, Address(kAudioDevicePropertyZeroTimeStampPeriod)), 256u);
    Float64 rate = 44100.0;
    a = Address(kAudioDevicePropertyNominalSampleRate);
    EXPECT_EQ(AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof rate, &rate), kAudioHardwareUnsupportedOperationError);
}

}  // namespace
