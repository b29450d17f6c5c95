// The helpers follow their devices when they go and come back under new object ids. A virtual
// device goes when the runtime region stops listing it (another process of the user publishes it
// without) and comes back when the region lists it again; a hardware device is unplugged and
// plugged in again. A process tap and a hardware source play into a virtual device, and a monitor
// plays it to an output device; all three run through the absence. Once back, each path carries
// its source again, and no helper's counters claim more frames dropped than it captured. The other sides (a hardware source recording a
// nested virtual device, a monitor's hardware output) are gone for less than one pass of the
// service, which would not notice the absence, and must carry audio again once back. Each path
// is judged, from the moment every helper on it says it runs on the device again, as a copy of
// its source at 48000 Hz: sample for sample at one delay, from where its audio begins in a
// recording started then, but where the server logged a loss on the path.
#include <gtest/gtest.h>

#include "ContinuityRig.h"
#include "HelperRecording.h"

namespace {

using namespace continuity;
using namespace helpertest;

// How much of each path after the return is judged.
constexpr double kJudgedSeconds = 5.0;
constexpr size_t kJudgedFrames = static_cast<size_t>(kJudgedSeconds * 48000);

// A nested source's device: a second virtual device that a hardware source records.
constexpr const char* kNestedDevice = "tw.nested";
// Shorter than the service's pass of 1 s.
constexpr auto kShortAbsence = 300ms;

// The region with exactly these 2-channel devices: the plug-in retires every device it does not
// list.
void PublishDevices(const std::vector<std::string>& uids) {
    std::vector<tidewell::RuntimeChannelRoute> routes{{1, 1}, {2, 2}};
    std::vector<tidewell::RuntimeDeviceControls> devices;
    for (const std::string& uid : uids) {
        devices.emplace_back(uid, uid, "waveform.circle", 2, true, 1.0, std::vector<double>{}, true, false, 1.0, routes);
    }
    tidewell::RuntimeControlStoreV3::publish(devices, false);
}

void PublishWithoutTheVirtualDevice() { PublishDevices({"tw.elsewhere"}); }

tools::AudioData Noise(uint32_t seed) {
    return tools::makeSpeechLikeNoise(48000, 1, 90, seed, -12.0);
}

// One channel of a recording against the source it should carry, from `from` on for
// kJudgedFrames: a copy of it, sample for sample at one delay.
void ExpectCopy(const std::string& what, const tools::RecordingView& view, unsigned channel, const tools::AudioData& source,
                size_t from, const PathExcuses& excuses, bool counterSource) {
    auto o = CopyThrough(excuses, counterSource);
    o.sourceLoops = true;
    o.fromFrame = from;
    o.frames = kJudgedFrames;
    ASSERT_LE(from + kJudgedFrames, view.frames) << what << ": too little recorded";
    const auto j = tools::judgeCopy(view, channel, source.samples, 48000, o);
    EXPECT_TRUE(j.passed) << what << ": " << j.describe();
}

// What an output device plays from now on, captured by the server: as much as is judged and a
// second more for its audio to begin.
struct OutputCapture {
    tools::AudioData audio;
    uint64_t firstHost = 0;
    tools::RecordingView view() const { return tools::RecordingView::of(audio, firstHost); }
};
OutputCapture CaptureOutput(audiotest::TestServer& server, const std::string& uid) {
    OutputCapture c;
    c.audio = audiotest::CaptureFrames(server, uid, kJudgedFrames + 48000, server.dir() + "/" + uid + ".wav", &c.firstHost);
    return c;
}

// A helper's counters stay true through it all, and it stops cleanly.
void ExpectStopsCleanly(audiotest::Child& helper) {
    helper.signal(SIGTERM);
    EXPECT_EQ(helper.wait(20s).value_or(-1), 0) << helper.output();
    const HelperCounters counters = ParseStopped(helper.output());
    ASSERT_TRUE(counters.found) << helper.output();
    EXPECT_LE(counters.dropped, counters.captured) << helper.output();
}

class HelperDeviceReturn : public ::testing::Test {
protected:
    void SetUp() override {
        rig_ = std::make_unique<RigServer>();
        ASSERT_TRUE(rig_->error.empty()) << rig_->error;
    }
    void TearDown() override {
        for (auto* child : {monitor_.get(), source_.get(), feeder_.get(), tap_.get(), player_.get()}) {
            if (child != nullptr) {
                child->signal(SIGTERM);
                child->wait(20s);
            }
        }
        rig_.reset();
    }

    std::unique_ptr<RigServer> rig_;
    std::unique_ptr<audiotest::Child> player_, tap_, feeder_, source_, monitor_;
};

TEST_F(HelperDeviceReturn, EveryHelperPlaysItsSourceAgainOnceTheVirtualDeviceIsBack) {
    audiotest::TestServer& server = *rig_->server;
    const std::string device(kVirtualDevice);
    const std::string played = RigDevice("source", 48000);
    const std::string input = RigDevice("input", 48000);
    const std::string output = RigDevice("output", 48000);

    // The tapped application's source on the device's left, the hardware input's on its right.
    const tools::AudioData tapSource = Noise(11);
    const tools::AudioData inputSource = Noise(23);
    const std::string tapWav = server.dir() + "/tap-source.wav";
    const std::string inputWav = server.dir() + "/input-source.wav";
    tools::writeWav(tapWav, tapSource);
    tools::writeWav(inputWav, inputSource);
    ASSERT_EQ(Ctl({"signal", input, "wav", inputWav}), 0);

    player_ = std::make_unique<audiotest::Child>(std::vector<std::string>{
        Bin("audio-play"), "--device", played, "--wav", tapWav, "--bundle-id", "org.example.return"});
    ASSERT_TRUE(player_->waitFor("audio-play: playing", 20s)) << player_->output();
    tap_ = std::make_unique<audiotest::Child>(
        std::vector<std::string>{Bin("tidewell-process-tap")},
        std::vector<std::string>{"TIDEWELL_TAP_OUTPUT_UID=" + device, "TIDEWELL_TAP_PID=" + std::to_string(player_->pid()),
                                 "TIDEWELL_TAP_CLOCK_UID=" + played, "TIDEWELL_TAP_ROUTES=1:1"});
    source_ = std::make_unique<audiotest::Child>(
        std::vector<std::string>{Bin("tidewell-hardware-source")},
        std::vector<std::string>{"TIDEWELL_SOURCE_INPUT_UID=" + input, "TIDEWELL_SOURCE_OUTPUT_UID=" + device,
                                 "TIDEWELL_SOURCE_ROUTES=1:2"});
    monitor_ = std::make_unique<audiotest::Child>(
        std::vector<std::string>{Bin("tidewell-monitor")},
        std::vector<std::string>{"TIDEWELL_MONITOR_INPUT_UID=" + device, "TIDEWELL_MONITOR_OUTPUT_UID=" + output});
    for (auto* helper : {tap_.get(), source_.get(), monitor_.get()}) {
        ASSERT_TRUE(helper->waitFor("Press Ctrl-C to stop.", 30s)) << helper->output();
    }

    // The device goes; each helper notices and runs on without it.
    const std::string gone = "Audio device UID " + device + " went away; waiting for it to come back.";
    PublishWithoutTheVirtualDevice();
    ASSERT_TRUE(audiotest::WaitUntil([&] { return audiotest::DeviceByUID(device) == 0; }));
    for (auto* helper : {tap_.get(), source_.get(), monitor_.get()}) {
        EXPECT_TRUE(helper->waitFor(gone, 20s)) << helper->output();
    }
    std::this_thread::sleep_for(1500ms);   // a while without it: the capture helpers' rings fill

    // It comes back under a new id. Once every helper runs on it again, what it carries and what
    // the monitor plays are recorded.
    ASSERT_TRUE(PublishVirtualDevice());
    const std::string back = "Audio device UID " + device + " is back; running on it again.";
    for (auto* helper : {tap_.get(), source_.get(), monitor_.get()}) {
        ASSERT_TRUE(helper->waitFor(back, 20s)) << helper->output();
    }
    const auto mark = audiotest::MarkLosses(server);
    InputRecording recording(device, kJudgedSeconds + 10);
    ASSERT_TRUE(recording.Start()) << recording.error();
    const auto monitored = CaptureOutput(server, output);
    // Each helper starts to be heard once it has aligned anew, each at its own moment: each
    // channel is judged from its own first sound.
    const auto tapSound = recording.WaitForSound({0});
    const auto sourceSound = recording.WaitForSound({1});
    ASSERT_TRUE(tapSound && sourceSound) << "the device carries nothing on a channel";
    ASSERT_TRUE(recording.WaitForFrames(std::max(*tapSound, *sourceSound) + kJudgedFrames));
    recording.Stop();
    ASSERT_EQ(monitored.audio.channels, 2u);

    const auto aggregates = TapAggregates(server);
    const int tap = tap_->pid(), source = source_->pid(), monitor = monitor_->pid(), player = player_->pid();
    std::vector<std::string> tapDevices = aggregates;
    tapDevices.insert(tapDevices.end(), {played, device});
    ExpectCopy("process tap into the device", recording.view(), 0, tapSource, *tapSound,
               ExcusesOf(server, mark, {tapDevices, played, {player, getpid()}, {tap}}), true);
    ExpectCopy("hardware source into the device", recording.view(), 1, inputSource, *sourceSound,
               ExcusesOf(server, mark, {{input, device}, input, {getpid()}, {source}}), false);
    tapDevices.push_back(output);
    ExpectCopy("monitor of the tap's channel", monitored.view(), 0, tapSource, FirstSound(monitored.audio, {0}),
               ExcusesOf(server, mark, {tapDevices, played, {player}, {tap, monitor}}), true);
    ExpectCopy("monitor of the hardware source's channel", monitored.view(), 1, inputSource, FirstSound(monitored.audio, {1}),
               ExcusesOf(server, mark, {{input, device, output}, input, {}, {source, monitor}}), false);
    for (auto* helper : {tap_.get(), source_.get(), monitor_.get()}) {
        ExpectStopsCleanly(*helper);
    }
}

// A nested source: one hardware source plays a hardware input into a nested virtual device, and
// a second one records that device into the target device. The nested device is retired and
// created again within one service pass; both helpers follow it, one on its output side and the
// other on its input side, and the target carries the hardware input again once both run on it.
TEST_F(HelperDeviceReturn, AHardwareSourceFollowsTheNestedDeviceItRecords) {
    audiotest::TestServer& server = *rig_->server;
    const std::string target(kVirtualDevice);
    const std::string nested(kNestedDevice);
    PublishDevices({target, nested});
    ASSERT_TRUE(audiotest::WaitUntil([&] { return audiotest::DeviceByUID(nested) != 0; }));
    const std::string input = RigDevice("input", 48000);
    const tools::AudioData inputSource = Noise(31);
    const std::string inputWav = server.dir() + "/input-source.wav";
    tools::writeWav(inputWav, inputSource);
    ASSERT_EQ(Ctl({"signal", input, "wav", inputWav}), 0);

    feeder_ = std::make_unique<audiotest::Child>(   // the hardware input into the nested device
        std::vector<std::string>{Bin("tidewell-hardware-source")},
        std::vector<std::string>{"TIDEWELL_SOURCE_INPUT_UID=" + input, "TIDEWELL_SOURCE_OUTPUT_UID=" + nested});
    source_ = std::make_unique<audiotest::Child>(   // the nested device into the target
        std::vector<std::string>{Bin("tidewell-hardware-source")},
        std::vector<std::string>{"TIDEWELL_SOURCE_INPUT_UID=" + nested, "TIDEWELL_SOURCE_OUTPUT_UID=" + target});
    for (auto* helper : {feeder_.get(), source_.get()}) {
        ASSERT_TRUE(helper->waitFor("Press Ctrl-C to stop.", 30s)) << helper->output();
    }

    std::this_thread::sleep_for(1s);
    PublishDevices({target});
    ASSERT_TRUE(audiotest::WaitUntil([&] { return audiotest::DeviceByUID(nested) == 0; }));
    std::this_thread::sleep_for(kShortAbsence);
    PublishDevices({target, nested});
    ASSERT_TRUE(audiotest::WaitUntil([&] { return audiotest::DeviceByUID(nested) != 0; }));
    const std::string gone = "Audio device UID " + nested + " went away; waiting for it to come back.";
    const std::string back = "Audio device UID " + nested + " is back; running on it again.";
    for (auto* helper : {feeder_.get(), source_.get()}) {
        EXPECT_TRUE(helper->waitFor(gone, 20s)) << helper->output();
        ASSERT_TRUE(helper->waitFor(back, 20s)) << helper->output();
    }

    // From here on the target carries the hardware input again.
    const auto mark = audiotest::MarkLosses(server);
    InputRecording recording(target, kJudgedSeconds + 10);
    ASSERT_TRUE(recording.Start()) << recording.error();
    const auto sound = recording.WaitForSound({0});
    ASSERT_TRUE(sound) << "the target carries nothing";
    ASSERT_TRUE(recording.WaitForFrames(*sound + kJudgedFrames));
    recording.Stop();
    ExpectCopy("hardware input through the nested device", recording.view(), 0, inputSource, *sound,
               ExcusesOf(server, mark, {{input, nested, target}, input, {getpid()}, {feeder_->pid(), source_->pid()}}),
               false);
    for (auto* helper : {feeder_.get(), source_.get()}) {
        ExpectStopsCleanly(*helper);
    }
}

// The monitor's hardware output is unplugged and plugged in again within one service pass; the
// monitor follows it, and the output plays the virtual device again once the monitor runs on it.
TEST_F(HelperDeviceReturn, AMonitorFollowsItsHardwareOutput) {
    audiotest::TestServer& server = *rig_->server;
    const std::string device(kVirtualDevice);
    const std::string output = RigDevice("output", 48000);
    const tools::AudioData played = Noise(41);
    const std::string playedWav = server.dir() + "/played.wav";
    tools::writeWav(playedWav, played);
    player_ = std::make_unique<audiotest::Child>(
        std::vector<std::string>{Bin("audio-play"), "--device", device, "--wav", playedWav});
    ASSERT_TRUE(player_->waitFor("audio-play: playing", 20s)) << player_->output();
    monitor_ = std::make_unique<audiotest::Child>(
        std::vector<std::string>{Bin("tidewell-monitor")},
        std::vector<std::string>{"TIDEWELL_MONITOR_INPUT_UID=" + device, "TIDEWELL_MONITOR_OUTPUT_UID=" + output});
    ASSERT_TRUE(monitor_->waitFor("Press Ctrl-C to stop.", 30s)) << monitor_->output();
    std::this_thread::sleep_for(1s);

    ASSERT_EQ(Ctl({"remove-device", output}), 0);
    ASSERT_TRUE(audiotest::WaitUntil([&] { return audiotest::DeviceByUID(output) == 0; }));
    std::this_thread::sleep_for(kShortAbsence);
    ASSERT_EQ(RigDevice("output", 48000), output);
    ASSERT_NE(audiotest::DeviceByUID(output), 0u);
    EXPECT_TRUE(monitor_->waitFor("Audio device UID " + output + " went away; waiting for it to come back.", 20s))
        << monitor_->output();
    ASSERT_TRUE(monitor_->waitFor("Audio device UID " + output + " is back; running on it again.", 20s))
        << monitor_->output();
    const auto mark = audiotest::MarkLosses(server);
    const auto monitored = CaptureOutput(server, output);
    ASSERT_EQ(monitored.audio.channels, 2u);
    ExpectCopy("monitor through the output's absence", monitored.view(), 0, played, FirstSound(monitored.audio, {0}),
               ExcusesOf(server, mark, {{device, output}, device, {player_->pid()}, {monitor_->pid()}}), true);
    ExpectStopsCleanly(*monitor_);
}

}  // namespace
