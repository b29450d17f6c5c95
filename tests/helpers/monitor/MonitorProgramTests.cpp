// tidewell-monitor against a private audio server: it records an input device and plays it to an
// output, with its gains, and stops when the output's rate changes or the server restarts. What
// it plays is captured by the server at the output and judged from where its audio begins: the
// microphone's tones (functions of its sample time) in pitch, level and phase in every 10 ms, but
// where the server logged a loss on the path.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>

#include "HelperProgramSupport.h"
#include "HelperRecording.h"

using namespace audiotest;
using namespace helpertest;
using namespace std::chrono_literals;

namespace {

const char* kProgram = "tidewell-monitor";
const char* kMicrophone = "BuiltInMicrophoneDevice";
namespace tools = tidewell::tools;

// One tone expected on an output channel: its frequency and level; none: the channel is silent.
struct Tone {
    double hz = 0;
    double dbfs = 0;
};

// What a monitor of the microphone plays at `output` (running at `rate`), captured by the server
// for a second and a half and judged from where its audio begins (at least a second of it): each
// channel its tone, or nothing. The losses the server logged since `mark` on the microphone or the
// output are the only excuses, the monitor's own late cycles only where the server's stalls
// explain them. At another rate than the microphone's, the path converts.
void ExpectPlayed(TestServer& server, const LossMark& mark, const Child& monitor, const std::string& output,
                  const std::vector<Tone>& tones, uint32_t rate = 48000) {
    uint64_t firstHost = 0;
    const auto played = CaptureFrames(server, output, rate * 3 / 2, server.dir() + "/played.wav", &firstHost);
    ASSERT_EQ(played.channels, tones.size());
    ASSERT_EQ(played.sampleRate, rate);
    const bool converted = rate != 48000;
    const size_t judged = rate;
    const auto view = tools::RecordingView::of(played, firstHost);
    std::vector<unsigned> sounding;
    for (unsigned ch = 0; ch < tones.size(); ++ch)
        if (tones[ch].hz > 0) sounding.push_back(ch);
    const size_t sound = FirstSound(played, sounding);
    ASSERT_LE(sound + judged, played.frames()) << "too little sound at " << output << "\n" << monitor.output();
    const auto excuses = ExcusesOf(server, mark, {{kMicrophone, output}, kMicrophone, {}, {monitor.pid()}});
    for (unsigned ch = 0; ch < tones.size(); ++ch) {
        if (tones[ch].hz == 0) {
            EXPECT_TRUE(Silent(view, ch));
            continue;
        }
        auto o = ToneThrough(excuses, tones[ch].hz, tones[ch].dbfs, false);
        if (converted) ConvertedPath(o);
        o.fromFrame = JudgedFrom(sound, converted);
        const auto j = tools::judgeTone(view, ch, o);
        EXPECT_TRUE(j.passed) << output << " channel " << ch + 1 << ": " << j.describe();
    }
}

// A device that plays nothing: every frame of a capture of it silent.
void ExpectSilent(TestServer& server, const std::string& output) {
    uint64_t firstHost = 0;
    const auto played = CaptureFrames(server, output, 48000, server.dir() + "/silent.wav", &firstHost);
    for (unsigned ch = 0; ch < played.channels; ++ch)
        EXPECT_TRUE(Silent(tools::RecordingView::of(played, firstHost), ch)) << output;
}

TEST(MonitorProgram, PlaysTheRecordedDeviceWithItsGains) {
    TestServer server;
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", "BuiltInMicrophoneDevice", "sine", "500", "-14"}), 0);
    const auto mark = MarkLosses(server);
    Child child({Program(kProgram)}, {"TIDEWELL_MONITOR_INPUT_UID=BuiltInMicrophoneDevice",
                                      "TIDEWELL_MONITOR_OUTPUT_UID=BuiltInOutputDevice", "TIDEWELL_MONITOR_GAIN=0.5",
                                      "TIDEWELL_MONITOR_CHANNEL_GAINS=1,0", "TIDEWELL_MONITOR_ROUTES=1:1,2:2"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    const std::string report = child.output();
    EXPECT_NE(report.find("Monitoring BuiltInMicrophoneDevice (2 ch) to BuiltInOutputDevice (2 ch) with 2 route(s).\n"
                          "Sample-rate conversion: 48000 Hz -> 48000 Hz (identity).\n"
                          "Buffer frames: 192.\n"
                          "Input backend: audio-device.\n"
                          "Input format: 48000 Hz, 2 channels, flags="),
              std::string::npos)
        << report;
    // The gain halves the tone; the second channel's gain is 0.
    ExpectPlayed(server, mark, child, "BuiltInOutputDevice", {{500, -14 + 20 * std::log10(0.5)}, {}});
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(20s), 0) << child.output();
    EXPECT_NE(child.output().find("Stopped monitor. captured="), std::string::npos);
}

TEST(MonitorProgram, DefaultOutputAndARunDuration) {
    TestServer server;
    const auto started = std::chrono::steady_clock::now();
    Child child({Program(kProgram), "1.5"}, {"TIDEWELL_MONITOR_INPUT_UID=BuiltInMicrophoneDevice",
                                             "TIDEWELL_MONITOR_SECONDS=60"});
    EXPECT_EQ(child.wait(30s), 0) << child.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_NE(child.output().find("to default output (2 ch)"), std::string::npos) << child.output();
}

// The microphone's two tones (the monitored source) at an output, at their levels.
const std::vector<Tone> kSource{{613, -14}, {887, -20}};

// A monitor without an output UID plays to the default output (a monitor whose output device is
// left blank, as the service starts it), and follows it as the other sides follow their devices:
// the default changed to another output, the monitored audio comes out of that one and no longer
// out of the old; the default's device removed, it waits, and once the device is back and the
// default again, it plays there again. Judged by what the devices play.
TEST(MonitorProgram, WithoutAnOutputUIDItFollowsTheDefaultOutput) {
    TestServer server;
    const std::string audioctl = Program("audioctl");
    const std::string second = "tw.monitor.second";
    ASSERT_EQ(audiotest::Run({audioctl, "signal", "BuiltInMicrophoneDevice", "--channel", "1", "sine", "613", "-14"}), 0);
    ASSERT_EQ(audiotest::Run({audioctl, "signal", "BuiltInMicrophoneDevice", "--channel", "2", "sine", "887", "-20"}), 0);
    ASSERT_EQ(audiotest::Run({audioctl, "add-device", "Second Output", second, "--outputs", "2", "--rate", "48000"}), 0);
    auto mark = MarkLosses(server);
    Child child({Program(kProgram)}, {"TIDEWELL_MONITOR_INPUT_UID=BuiltInMicrophoneDevice",
                                      "TIDEWELL_MONITOR_OUTPUT_CHANNELS=2"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    ASSERT_NE(child.output().find("to default output (2 ch)"), std::string::npos) << child.output();
    {
        SCOPED_TRACE("on the default output it started on");
        ExpectPlayed(server, mark, child, "BuiltInOutputDevice", kSource);
    }

    // The default output changes: the monitor moves to the new one.
    mark = MarkLosses(server);
    ASSERT_EQ(audiotest::Run({audioctl, "set-default", "output", second}), 0);
    // What it says is for the timing; what the devices play is the judgement.
    EXPECT_TRUE(child.waitFor("Default output device is " + second + "; running on it.", 20s)) << child.output();
    EXPECT_NE(child.output().find("Default output device changed from BuiltInOutputDevice to " + second + "."),
              std::string::npos)
        << child.output();
    {
        SCOPED_TRACE("on the new default output");
        ExpectPlayed(server, mark, child, second, kSource);
    }
    {
        SCOPED_TRACE("on the default output it left");
        ExpectSilent(server, "BuiltInOutputDevice");
    }

    // The default output's device goes away: no default, the monitor waits. It comes back (under
    // a new object id) and is made the default again: the monitor plays on it again.
    ASSERT_EQ(audiotest::Run({audioctl, "remove-device", second}), 0);
    EXPECT_TRUE(child.waitFor("Default output device " + second + " went away; waiting for a default output device.",
                              20s))
        << child.output();
    ASSERT_EQ(audiotest::Run({audioctl, "add-device", "Second Output", second, "--outputs", "2", "--rate", "48000"}), 0);
    mark = MarkLosses(server);
    ASSERT_EQ(audiotest::Run({audioctl, "set-default", "output", second}), 0);
    EXPECT_TRUE(child.waitFor("Default output device is " + second + "; running on it.", 20s)) << child.output();
    {
        SCOPED_TRACE("on the default output that came back");
        ExpectPlayed(server, mark, child, second, kSource);
    }

    // And back to the built-in output.
    mark = MarkLosses(server);
    ASSERT_EQ(audiotest::Run({audioctl, "set-default", "output", "BuiltInOutputDevice"}), 0);
    EXPECT_TRUE(child.waitFor("Default output device is BuiltInOutputDevice; running on it.", 20s)) << child.output();
    {
        SCOPED_TRACE("on the built-in output, the default again");
        ExpectPlayed(server, mark, child, "BuiltInOutputDevice", kSource);
    }
    {
        SCOPED_TRACE("on the output that is no longer the default");
        ExpectSilent(server, second);
    }

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << child.output();
    EXPECT_NE(child.output().find("Stopped monitor. captured="), std::string::npos) << child.output();
}

TEST(MonitorProgram, OutputRateChangeEndsItWithStatusZero) {
    TestServer server;
    Child child({Program(kProgram)}, {"TIDEWELL_MONITOR_INPUT_UID=BuiltInMicrophoneDevice",
                                      "TIDEWELL_MONITOR_OUTPUT_UID=BuiltInOutputDevice"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "alter-device", "BuiltInOutputDevice", "--rate", "44100"}), 0);
    EXPECT_EQ(child.wait(30s), 0) << child.output();
    const std::string out = child.output();
    const auto changed = out.find("Monitor output device sample rate changed; restarting to renegotiate.\n");
    EXPECT_NE(changed, std::string::npos) << out;
    EXPECT_NE(out.find("Stopped monitor.", changed == std::string::npos ? 0 : changed), std::string::npos) << out;
}

// An output unplugged and plugged in again at another rate is a rate change too: the monitor says
// so and ends with status 0, for the service to start it afresh at the new rate.
TEST(MonitorProgram, AnOutputBackAtAnotherRateEndsItWithStatusZero) {
    TestServer server;
    Child child({Program(kProgram)}, {"TIDEWELL_MONITOR_INPUT_UID=BuiltInMicrophoneDevice",
                                      "TIDEWELL_MONITOR_OUTPUT_UID=BuiltInOutputDevice"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "remove-device", "BuiltInOutputDevice"}), 0);
    ASSERT_TRUE(child.waitFor("Audio device UID BuiltInOutputDevice went away; waiting for it to come back.", 20s))
        << child.output();
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "add-device", "Built-in Output", "BuiltInOutputDevice", "--outputs",
                              "2", "--rate", "44100"}),
              0);
    EXPECT_EQ(child.wait(30s), 0) << child.output();
    const std::string out = child.output();
    const auto changed = out.find("Monitor output device sample rate changed; restarting to renegotiate.\n");
    EXPECT_NE(changed, std::string::npos) << out;
    EXPECT_NE(out.find("Stopped monitor.", changed == std::string::npos ? 0 : changed), std::string::npos) << out;
}

TEST(MonitorProgram, OutputAtAnotherRateIsConverted) {
    TestServer server;
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "alter-device", "BuiltInOutputDevice", "--rate", "44100"}), 0);
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", "BuiltInMicrophoneDevice", "sine", "700", "-10"}), 0);
    const auto mark = MarkLosses(server);
    Child child({Program(kProgram)}, {"TIDEWELL_MONITOR_INPUT_UID=BuiltInMicrophoneDevice",
                                      "TIDEWELL_MONITOR_OUTPUT_UID=BuiltInOutputDevice"});
    ASSERT_TRUE(child.waitFor("Press Ctrl-C to stop.", 30s)) << child.output();
    EXPECT_NE(child.output().find("Sample-rate conversion: 48000 Hz -> 44100 Hz.\n"), std::string::npos)
        << child.output();
    ExpectPlayed(server, mark, child, "BuiltInOutputDevice", {{700, -10}, {700, -10}}, 44100);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(20s), 0) << child.output();
}

}  // namespace
