// The helpers with a virtual device of the plug-in: a hardware input captured into a device comes
// out of its input on the routed channels, and a monitor plays a device to the built-in output.
#include <gtest/gtest.h>

#include <TidewellCore/RuntimeControlStore.h>
#include <TidewellRuntimeSupport/TidewellRegions.h>

#include <sys/mman.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "HelperProgramSupport.h"
#include "HelperRecording.h"

using namespace audiotest;
using namespace helpertest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

namespace {

tidewell::RuntimeDeviceControls Device(const std::string& uid, int64_t channels,
                                       std::vector<tidewell::RuntimeChannelRoute> routes) {
    return tidewell::RuntimeDeviceControls(uid, uid, "waveform.circle", channels, true, 1.0, {}, true, false, 1.0,
                                           std::move(routes));
}

bool DeviceAppears(const std::string& uid) {
    for (int i = 0; i < 100; ++i) {
        for (AudioObjectID id : DeviceIDs()) {
            if (StringProperty(id, kAudioDevicePropertyDeviceUID) == uid) {
                return true;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class HelperVirtualDevice : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("TIDEWELL_PLUGIN_DIR");
        ASSERT_NE(dir, nullptr);
        setenv("AUDIOSERVER_PLUGIN_PATH", dir, 1);
        shm_unlink(TidewellRuntimeRegionName);
        server_ = std::make_unique<TestServer>();
    }
    void TearDown() override {
        server_.reset();
        shm_unlink(TidewellRuntimeRegionName);
    }
    std::unique_ptr<TestServer> server_;
};

// A hardware input captured into a virtual device comes out of the device's input on the routed
// channels at the source gain, the other channels silent: the microphone's tone, a function of its
// sample time, in pitch, level and phase in every 10 ms from where the path's audio begins. The
// microphone held up for 50 ms a second in loses cycles: in the device they are a hole of exactly
// their frames, after which the tone goes on where the microphone's clock put it.
TEST_F(HelperVirtualDevice, HardwareInputArrivesOnTheRoutedDeviceChannels) {
    const std::string device = "tw.helpers.capture";
    const std::string microphone = "BuiltInMicrophoneDevice";
    tidewell::RuntimeControlStoreV3::publish({Device(device, 4, {{1, 1}, {2, 2}, {3, 3}, {4, 4}})}, false);
    ASSERT_TRUE(DeviceAppears(device));
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", microphone, "sine", "997", "-12"}), 0);
    InputRecording recording(device, 8.0);
    ASSERT_TRUE(recording.Start()) << recording.error();
    const auto mark = MarkLosses(*server_);
    Child source({Program("tidewell-hardware-source")},
                 {"TIDEWELL_SOURCE_INPUT_UID=" + microphone, "TIDEWELL_SOURCE_OUTPUT_UID=" + device,
                  "TIDEWELL_SOURCE_ROUTES=1:3,2:4", "TIDEWELL_SOURCE_GAIN=0.5"});
    ASSERT_TRUE(source.waitFor("Press Ctrl-C to stop.", 30s)) << source.output();
    EXPECT_NE(source.output().find("with 2 route(s)"), std::string::npos) << source.output();
    const auto sound = recording.WaitForSound({2, 3});
    ASSERT_TRUE(sound) << "the device never carried the input\n" << source.output();
    const size_t judged = 3 * 48000;
    ASSERT_TRUE(recording.WaitForFrames(*sound + 48000));
    EXPECT_GT(Hold(*server_, microphone, 50), 0u);
    ASSERT_TRUE(recording.WaitForFrames(*sound + judged)) << "the recording ended early";
    recording.Stop();
    EXPECT_FALSE(recording.layoutMismatch());

    const auto excuses = ExcusesOf(*server_, mark, {{microphone, device}, microphone, {getpid()}, {source.pid()}});
    const auto held = HeldLosses(*server_, mark, microphone);
    ASSERT_EQ(held.size(), 1u);
    const auto view = recording.view();
    auto o = ToneThrough(excuses, 997, -12 + 20 * std::log10(0.5), false);
    o.fromFrame = *sound;
    o.frames = judged;
    for (unsigned ch : {2u, 3u}) {
        const auto j = tools::judgeTone(view, ch, o);
        EXPECT_TRUE(j.passed) << "channel " << ch + 1 << ": " << j.describe();
        // The held cycles are a hole of their own frames in what the device carries (up to two
        // frames fewer: where the tone itself passes through zero, silence matches it).
        EXPECT_GE(FramesExcusedBy(j, o, held[0]) + 2, held[0].frames) << "channel " << ch + 1 << ": " << j.describe();
    }
    for (unsigned ch : {0u, 1u}) EXPECT_TRUE(Silent(view, ch));
    source.signal(SIGTERM);
    EXPECT_EQ(source.wait(20s), 0) << source.output();
}

// A monitor plays what was played into a virtual device to the built-in output: the player's tone
// in pitch and level in every 10 ms from where it begins, on both channels.
TEST_F(HelperVirtualDevice, MonitorPlaysWhatWasPlayedIntoTheDevice) {
    const std::string device = "tw.helpers.monitored";
    const std::string output = "BuiltInOutputDevice";
    tidewell::RuntimeControlStoreV3::publish({Device(device, 2, {{1, 1}, {2, 2}})}, false);
    ASSERT_TRUE(DeviceAppears(device));
    Child player({Program("audio-play"), "--device", device, "--sine", "997", "--level", "-12"});
    ASSERT_TRUE(player.waitFor("audio-play: playing", 20s)) << player.output();
    Child monitor({Program("tidewell-monitor")},
                  {"TIDEWELL_MONITOR_INPUT_UID=" + device, "TIDEWELL_MONITOR_OUTPUT_UID=" + output});
    ASSERT_TRUE(monitor.waitFor("Press Ctrl-C to stop.", 30s)) << monitor.output();
    EXPECT_NE(monitor.output().find("Input backend: audio-device."), std::string::npos) << monitor.output();
    const auto mark = MarkLosses(*server_);
    uint64_t firstHost = 0;
    const auto played = CaptureFrames(*server_, output, 3 * 48000, server_->dir() + "/played.wav", &firstHost);
    ASSERT_EQ(played.channels, 2u);
    const size_t sound = FirstSound(played, {0, 1});
    ASSERT_LT(sound + 2 * 48000, played.frames()) << "less than 2 s of sound";
    const auto excuses = ExcusesOf(*server_, mark, {{device, output}, device, {player.pid()}, {monitor.pid()}});
    auto o = ToneThrough(excuses, 997, -12, true);
    o.fromFrame = sound;
    for (unsigned ch : {0u, 1u}) {
        const auto j = tools::judgeTone(tools::RecordingView::of(played, firstHost), ch, o);
        EXPECT_TRUE(j.passed) << "channel " << ch + 1 << ": " << j.describe();
    }
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.wait(20s), 0) << monitor.output();
    player.signal(SIGTERM);
    player.wait(10s);
}

}  // namespace
