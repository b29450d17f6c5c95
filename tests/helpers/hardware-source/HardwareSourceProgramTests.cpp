// tidewell-hardware-source against a private audio server: its report, what it plays, its exit
// statuses, and the input device's buffer size on every way out.
#include <AudioToolsCommon/Continuity.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>

#include "HelperProgramSupport.h"
#include "HelperRecording.h"
#include "HelperStopReport.h"

using namespace audiotest;
using namespace helpertest;
using namespace std::chrono_literals;

namespace {

const char* kProgram = "tidewell-hardware-source";

TEST(HardwareSourceProgram, RequiresTheInputUID) {
    TestServer server;
    Child child({Program(kProgram)}, {"TIDEWELL_SOURCE_INPUT_UID="});
    EXPECT_EQ(child.wait(20s), 1);
    EXPECT_NE(child.output().find("TIDEWELL_SOURCE_INPUT_UID is required.\n"), std::string::npos) << child.output();
}

TEST(HardwareSourceProgram, UnknownDeviceEndsWithStatusOne) {
    TestServer server;
    Child child({Program(kProgram)}, {"TIDEWELL_SOURCE_INPUT_UID=NoSuchDevice"});
    EXPECT_EQ(child.wait(20s), 1);
    EXPECT_NE(child.output().find("Audio device UID NoSuchDevice is not registered with Core Audio.\n"),
              std::string::npos)
        << child.output();
}

// The USB interface delivers 24-bit integers at 44100 Hz: the automatic choice says so and runs on
// the queue, which hands 48000 Hz floats; routes and channel gains pick and scale the channels.
TEST(HardwareSourceProgram, IntegerInputFallsBackToTheQueueAndPlaysTheRoutedChannels) {
    TestServer server;
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", "USBAudioInterface", "--channel", "1", "sine", "440", "-12"}), 0);
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", "USBAudioInterface", "--channel", "3", "sine", "1000", "-12"}), 0);
    const uint32_t before = BufferFrameSize("USBAudioInterface");
    const auto mark = MarkLosses(server);
    Child child({Program(kProgram), "4"},
                {"TIDEWELL_SOURCE_INPUT_UID=USBAudioInterface", "TIDEWELL_SOURCE_OUTPUT_UID=BuiltInOutputDevice",
                 "TIDEWELL_SOURCE_ROUTES=1:1,3:2", "TIDEWELL_SOURCE_CHANNEL_GAINS=1,1,0.5",
                 "TIDEWELL_SOURCE_BUFFER_FRAMES=256"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    const std::string report = child.output();
    EXPECT_NE(report.find("Hardware input IOProc does not support active device format 44100 Hz, format=1819304813 "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Routing hardware input USBAudioInterface to BuiltInOutputDevice with 2 route(s).\n"
                          "Input backend: audio-queue.\n"
                          "Sample-rate conversion: 48000 Hz -> 48000 Hz (identity).\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Buffer frames: 256.\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Input format:"), std::string::npos) << report;

    // From where the audio begins at Built-in Output: each routed channel's tone at its gain, as a
    // path that converts the interface's 44100 Hz carries it.
    uint64_t firstHost = 0;
    const auto played = CaptureFrames(server, "BuiltInOutputDevice", 2 * 48000, server.dir() + "/played.wav", &firstHost);
    ASSERT_EQ(played.channels, 2u);
    const size_t sound = FirstSound(played, {0, 1});
    ASSERT_LT(sound + 48000, played.frames()) << "less than a second of sound\n" << child.output();
    const auto excuses = ExcusesOf(server, mark, {{"USBAudioInterface", "BuiltInOutputDevice"}, "USBAudioInterface", {}, {child.pid()}});
    const std::pair<double, double> tones[] = {{440, -12}, {1000, -12 + 20 * std::log10(0.5)}};
    for (unsigned ch : {0u, 1u}) {
        auto o = ToneThrough(excuses, tones[ch].first, tones[ch].second, false);
        ConvertedPath(o);
        o.fromFrame = JudgedFrom(sound, true);
        const auto j = tidewell::tools::judgeTone(tidewell::tools::RecordingView::of(played, firstHost), ch, o);
        EXPECT_TRUE(j.passed) << "channel " << ch + 1 << ": " << j.describe();
    }

    EXPECT_EQ(child.wait(30s), 0) << child.output();
    EXPECT_NE(child.output().find("Stopped hardware source. captured="), std::string::npos) << child.output();
    // The device's buffer size is shared by every client: it is back where it was.
    EXPECT_EQ(BufferFrameSize("USBAudioInterface"), before);
}

// Asked for the device IO procedure only, the integer format fails without the fallback line; the
// buffer size this helper changed on the way is put back before it exits.
TEST(HardwareSourceProgram, DeviceIOProcOnlyFailsAndRestoresTheBufferSize) {
    TestServer server;
    const uint32_t before = BufferFrameSize("USBAudioInterface");
    ASSERT_NE(before, 0u);
    ASSERT_NE(before, 128u);
    Child child({Program(kProgram)}, {"TIDEWELL_SOURCE_INPUT_UID=USBAudioInterface",
                                      "TIDEWELL_SOURCE_OUTPUT_UID=BuiltInOutputDevice",
                                      "TIDEWELL_SOURCE_INPUT_BACKEND=hal", "TIDEWELL_SOURCE_BUFFER_FRAMES=128"});
    EXPECT_EQ(child.wait(30s), 1) << child.output();
    EXPECT_NE(child.output().find("Could not start hardware input backend audio-device.\n"), std::string::npos)
        << child.output();
    EXPECT_EQ(child.output().find("Falling back to AudioQueue"), std::string::npos) << child.output();
    EXPECT_EQ(BufferFrameSize("USBAudioInterface"), before);
}

TEST(HardwareSourceProgram, FloatInputRunsOnTheDeviceIOProcAndStopsOnASignal) {
    TestServer server;
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", "BuiltInMicrophoneDevice", "sine", "600", "-20"}), 0);
    const auto mark = MarkLosses(server);
    Child child({Program(kProgram)}, {"TIDEWELL_SOURCE_INPUT_UID=BuiltInMicrophoneDevice",
                                      "TIDEWELL_SOURCE_OUTPUT_UID=BuiltInOutputDevice", "TIDEWELL_SOURCE_GAIN=0.5"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    const std::string report = child.output();
    EXPECT_NE(report.find("Input backend: audio-device.\n"
                          "Sample-rate conversion: 48000 Hz -> 48000 Hz (identity).\n"
                          "Input format: 48000 Hz, 2 channels, flags="),
              std::string::npos)
        << report;
    // From where the audio begins at Built-in Output, the microphone's tone at half its level (the
    // source gain), in pitch, level and phase.
    uint64_t firstHost = 0;
    const auto played = CaptureFrames(server, "BuiltInOutputDevice", 3 * 48000 / 2, server.dir() + "/played.wav", &firstHost);
    ASSERT_EQ(played.channels, 2u);
    const size_t sound = FirstSound(played, {0, 1});
    ASSERT_LT(sound + 48000, played.frames()) << "less than a second of sound\n" << child.output();
    const auto excuses = ExcusesOf(server, mark,
                                   {{"BuiltInMicrophoneDevice", "BuiltInOutputDevice"}, "BuiltInMicrophoneDevice", {}, {child.pid()}});
    auto o = ToneThrough(excuses, 600, -20 + 20 * std::log10(0.5), false);
    o.fromFrame = sound;
    for (unsigned ch : {0u, 1u}) {
        const auto j = tidewell::tools::judgeTone(tidewell::tools::RecordingView::of(played, firstHost), ch, o);
        EXPECT_TRUE(j.passed) << "channel " << ch + 1 << ": " << j.describe();
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << child.output();
    EXPECT_NE(child.output().find("Stopped hardware source."), std::string::npos);
}

// The USB interface's clock runs 300 ppm fast against the output's: over 20 s, 264 of its frames
// more than its nominal rate. The helper follows the input's clock, so Built-in Output carries the
// interface's input as it is, a copy converted from the interface's true rate within 20 ppm, with
// no step: a helper that lost the clock would see its fill climb until it stepped it back (a cut
// a listener hears), or play the input 300 ppm slow. The interface held up for 50 ms ten seconds
// in loses cycles: a hole of their frames in what is played, after which the copy goes on, still
// following the clock. Speech-like noise, so that every step and every hole shows.
TEST(HardwareSourceProgram, FollowsADriftingInputClockInRealTime) {
    TestServer server;
    const std::string input = "USBAudioInterface", output = "BuiltInOutputDevice";
    constexpr double kDriftPpm = 300;
    const auto noise = tidewell::tools::makeSpeechLikeNoise(44100, 1, 60, 17, -12.0);
    const std::string wav = server.dir() + "/noise.wav";
    tidewell::tools::writeWav(wav, noise);
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "drift", input, std::to_string(kDriftPpm)}), 0);
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", input, "wav", wav}), 0);
    const auto mark = MarkLosses(server);
    Child child({Program(kProgram)}, {"TIDEWELL_SOURCE_INPUT_UID=" + input, "TIDEWELL_SOURCE_OUTPUT_UID=" + output,
                                      "TIDEWELL_SOURCE_ADAPTIVE_FILL=0"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    const std::string file = server.dir() + "/played.wav";
    auto started = server.control({{"op", "captureStart"}, {"uid", output}, {"path", file}});
    ASSERT_TRUE(started && started->value("ok", false)) << (started ? started->dump() : "no answer");
    // Ten seconds of output cycles, the hold, ten more.
    const auto cycles = [&] { return CyclesOf(server, output).cycles; };
    const uint64_t cycleFrames = BufferFrameSize(output);
    ASSERT_GT(cycleFrames, 0u);
    uint64_t until = cycles() + 10 * 48000 / cycleFrames;
    ASSERT_TRUE(WaitUntil([&] { return cycles() >= until; }, 60s, 20ms));
    EXPECT_GT(Hold(server, input, 50), 0u);
    until = cycles() + 10 * 48000 / cycleFrames;
    ASSERT_TRUE(WaitUntil([&] { return cycles() >= until; }, 60s, 20ms));
    auto stopped = server.control({{"op", "captureStop"}, {"uid", output}});
    ASSERT_TRUE(stopped && stopped->value("ok", false));
    const uint64_t firstHost = stopped->value("firstHostNanos", uint64_t(0));
    const auto played = tidewell::tools::readWav(file);
    ASSERT_EQ(played.channels, 2u);
    const auto excuses = ExcusesOf(server, mark, {{input, output}, input, {}, {child.pid()}});
    const auto held = HeldLosses(server, mark, input);
    ASSERT_EQ(held.size(), 1u);

    const size_t sound = FirstSound(played, {0, 1});
    ASSERT_LT(sound + 19 * 48000, played.frames()) << "less than 19 s of sound\n" << child.output();
    tidewell::tools::CopyOptions o;
    o.exact = false;
    o.sourceLoops = true;
    o.excuses = excuses.excuses;
    o.pathLatencyNanos = kHelperPathLatencyNanos;
    o.fromFrame = JudgedFrom(sound, true);
    const auto view = tidewell::tools::RecordingView::of(played, firstHost);
    for (unsigned ch : {0u, 1u}) {
        const auto j = tidewell::tools::judgeCopy(view, ch, noise.samples, 44100 * (1 + kDriftPpm * 1e-6), o);
        EXPECT_TRUE(j.passed) << "channel " << ch + 1 << ": " << j.describe();
        // The held cycles, converted to the output's rate, are missing where they were.
        EXPECT_GE(double(FramesExcusedBy(j, o, held[0])), double(held[0].frames) * 48000 / 44100 - 2)
            << "channel " << ch + 1 << ": " << j.describe();
        std::printf("channel %u: rate %.2f ppm against the drifting clock\n", ch + 1, j.rateErrorPpm);
    }
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << child.output();
    EXPECT_TRUE(ParseStopped(child.output()).found) << child.output();
}

TEST(HardwareSourceProgram, ServerRestartEndsTheHelperCleanly) {
    TestServer server;
    Child child({Program(kProgram)}, {"TIDEWELL_SOURCE_INPUT_UID=BuiltInMicrophoneDevice",
                                      "TIDEWELL_SOURCE_OUTPUT_UID=BuiltInOutputDevice"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    server.stop();
    server.start();
    EXPECT_EQ(child.wait(30s), 0) << child.output();
    EXPECT_NE(child.output().find("Core Audio server restarted; exiting to reattach cleanly.\n"), std::string::npos)
        << child.output();
}

}  // namespace
