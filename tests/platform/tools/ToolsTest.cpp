// audio-play and audio-record against a real audioserverd on a private socket.
#include "TestServer.h"

#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Signals.h>
#include <AudioToolsCommon/Wav.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <regex>
#include <thread>

using namespace audiotest;
using namespace tidewell::tools;
using namespace std::chrono_literals;

namespace {

std::string tool(const char* name) { return BinDir() + "/" + name; }

// Per-channel "frequency" and "rms" values from audio-record's report.
struct Reported {
    double rms;
    double hz;
};
std::vector<Reported> parseReport(const std::string& output) {
    std::vector<Reported> out;
    std::regex line(R"(channel (\d+): rms (\S+) dBFS, peak \S+ dBFS, frequency (\S+) Hz)");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        out.push_back({std::stod((*it)[2]), std::stod((*it)[3])});
    return out;
}


// A player's tone on both channels of Built-in Output's capture, in pitch and level, at every
// frame but where the server logged a cycle lost on the device or the player late: the player
// goes on where it left off, so after such a cycle the tone goes on at another phase.
void ExpectPlayersTone(TestServer& server, const LossMark& mark, const Child& player, const AudioData& cap,
                       uint64_t firstHost, double hz, double dbfs, double minThdnDb = 80) {
    ToneOptions o;
    o.hz = hz;
    o.dbfs = dbfs;
    o.minThdnDb = minThdnDb;
    o.excuses = ExcusesSince(server, mark, {{"BuiltInOutputDevice"}, true, {player.pid()}});
    o.phaseStepsPerExcuse = 1;
    o.fromFrame = 512;   // a capture's first cycle may be partial
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = judgeTone(RecordingView::of(cap, firstHost), ch, o);
        EXPECT_TRUE(j.passed) << j.describe();
    }
}

TEST(AudioToolsTest, PlayedSineArrivesAtItsFrequencyAndLevelWithoutGaps) {
    TestServer server;
    Child player({tool("audio-play"), "--device", "BuiltInOutputDevice", "--sine", "997", "--level", "-12"});
    ASSERT_TRUE(player.waitFor("audio-play: playing", 20s)) << player.output();
    const auto mark = MarkLosses(server);
    uint64_t firstHost = 0;
    AudioData cap = CaptureFrames(server, "BuiltInOutputDevice", 72000, server.dir() + "/cap.wav", &firstHost);
    player.signal(SIGTERM);
    EXPECT_EQ(player.wait(20s), 0) << player.output();

    ASSERT_EQ(cap.channels, 2u);
    ASSERT_GE(cap.frames(), 72000u);
    ASSERT_GT(firstHost, 0u);
    ExpectPlayersTone(server, mark, player, cap, firstHost, 997, -12);
}

TEST(AudioToolsTest, RecordsTheMicrophoneTone) {
    TestServer server;
    ASSERT_EQ(audiotest::Run({tool("audioctl"), "signal", "BuiltInMicrophoneDevice", "sine", "440", "-20"}), 0);
    std::string out;
    std::string file = server.dir() + "/mic.wav";
    ASSERT_EQ(audiotest::Run({tool("audio-record"), "--device", "BuiltInMicrophoneDevice", "--duration", "1", "--output", file}, &out), 0)
        << out;
    auto reports = parseReport(out);
    ASSERT_EQ(reports.size(), 2u) << out;
    for (const auto& r : reports) {
        EXPECT_NEAR(r.hz, 440, 0.5) << out;
        EXPECT_NEAR(r.rms, -20, 0.1) << out;
    }
    AudioData a = readWav(file);
    EXPECT_EQ(a.sampleRate, 48000u);
    EXPECT_EQ(a.frames(), 48000u);
    EXPECT_EQ(a.format, SampleFormat::Float32);
    // Judged frame by frame: nothing is lost but what the server logged as lost.
    std::smatch m;
    if (!std::regex_search(out, std::regex("audio-record: exact: every frame carries its channel's tone\n"))) {
        EXPECT_TRUE(std::regex_search(out, m, std::regex("audio-record: not exact: \\d+ frames lost in cycles the server "
                                                         "lost, 0 frames lost elsewhere\n")))
            << out;
    }
}

// A hold of the device's IO thread for 50 ms while it records: the recording has those cycles'
// frames as a hole where they were (silent in the file, the tone going on in phase after it), and
// says that they, and nothing else, were lost, in cycles the server lost.
TEST(AudioToolsTest, ARecordingPlacesTheCyclesTheServerLostAndSaysSo) {
    TestServer server;
    ASSERT_EQ(audiotest::Run({tool("audioctl"), "signal", "BuiltInMicrophoneDevice", "sine", "440", "-20"}), 0);
    const std::string file = server.dir() + "/held.wav";
    Child recorder({tool("audio-record"), "--device", "BuiltInMicrophoneDevice", "--duration", "2", "--output", file});
    ASSERT_TRUE(recorder.waitFor("audio-record: recording", 20s)) << recorder.output();
    std::this_thread::sleep_for(500ms);   // into the recording
    std::string held;
    ASSERT_EQ(audiotest::Run({tool("audioctl"), "hold", "BuiltInMicrophoneDevice", "50"}, &held), 0) << held;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(held, m, std::regex("held 50 ms, lost (\\d+) cycles"))) << held;
    const unsigned long long heldFrames = std::stoull(m[1]) * 512;
    ASSERT_EQ(recorder.wait(20s), 0) << recorder.output();
    const std::string out = recorder.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("audio-record: (\\d+) frames lost in cycles the device lost\n"))) << out;
    const unsigned long long holes = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(out, m, std::regex("audio-record: not exact: (\\d+) frames lost in cycles the server "
                                                     "lost, 0 frames lost elsewhere\n")))
        << out;
    EXPECT_EQ(std::stoull(m[1]), holes) << out;
    EXPECT_GE(holes, heldFrames) << out;
    // The level and frequency are the tone's, over the frames delivered.
    auto reports = parseReport(out);
    ASSERT_EQ(reports.size(), 2u) << out;
    for (const auto& r : reports) {
        EXPECT_NEAR(r.hz, 440, 0.001) << out;
        EXPECT_NEAR(r.rms, -20, 0.01) << out;
    }
    // The file is as long as asked, its hole silent.
    AudioData a = readWav(file);
    EXPECT_EQ(a.frames(), 96000u);
    size_t silent = 0;
    for (size_t i = 0; i < a.frames(); ++i) silent += a.samples[i * 2] == 0.0f && a.samples[i * 2 + 1] == 0.0f;
    EXPECT_GE(silent, heldFrames);
}

TEST(AudioToolsTest, RecordsTwoTwentyFourBitStreamsChannelByChannel) {
    TestServer server;
    const double hz[] = {300, 500, 700, 900};
    for (int c = 0; c < 4; ++c)
        ASSERT_EQ(audiotest::Run({tool("audioctl"), "signal", "USBAudioInterface", "--channel", std::to_string(c + 1), "sine",
                       std::to_string(hz[c]), std::to_string(-6 - 3 * c)}),
                  0);
    std::string out;
    std::string file = server.dir() + "/usb.wav";
    ASSERT_EQ(audiotest::Run({tool("audio-record"), "--device", "USBAudioInterface", "--duration", "0.5", "--format", "int24",
                   "--output", file},
                  &out),
              0)
        << out;
    auto reports = parseReport(out);
    ASSERT_EQ(reports.size(), 4u) << out;
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(reports[c].hz, hz[c], 1.0) << "channel " << c + 1 << "\n" << out;
        EXPECT_NEAR(reports[c].rms, -6 - 3 * c, 0.1) << "channel " << c + 1 << "\n" << out;
    }
    AudioData a = readWav(file);
    EXPECT_EQ(a.sampleRate, 44100u);
    EXPECT_EQ(a.channels, 4u);
    EXPECT_EQ(a.format, SampleFormat::Int24);
}

TEST(AudioToolsTest, PlaysAWavFileUnderItsBundleIdAndEnds) {
    TestServer server;
    // A mono file at another rate: played on both channels, converted to 48000 Hz.
    AudioData wav;
    wav.sampleRate = 44100;
    wav.channels = 1;
    wav.format = SampleFormat::Int16;
    wav.samples.resize(44100 * 3);
    SineGenerator g = SineGenerator::make(660, -10, 44100);
    g.fill(wav.samples.data(), wav.samples.size(), 1);
    std::string file = server.dir() + "/tone.wav";
    writeWav(file, wav);

    Child player({tool("audio-play"), "--wav", file, "--bundle-id", "com.tidewell.test.player"});
    ASSERT_TRUE(player.waitFor("audio-play: playing", 20s)) << player.output();

    // The server knows the player by its bundle id.
    auto a = Address(kAudioHardwarePropertyProcessObjectList);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size), 0);
    std::vector<AudioObjectID> processes(size / sizeof(AudioObjectID));
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, processes.data()), 0);
    bool found = false;
    for (AudioObjectID p : processes)
        if (StringProperty(p, kAudioProcessPropertyBundleID) == "com.tidewell.test.player") found = true;
    EXPECT_TRUE(found);

    const auto mark = MarkLosses(server);
    uint64_t firstHost = 0;
    AudioData cap = CaptureFrames(server, "BuiltInOutputDevice", 48000, server.dir() + "/cap.wav", &firstHost);
    ASSERT_GT(firstHost, 0u);
    // The player converts the file's 44.1 kHz to the device's 48 kHz by a short interpolation,
    // whose residue lies some 70 dB under this tone: at least 60 dB in every window.
    ExpectPlayersTone(server, mark, player, cap, firstHost, 660, -10, 60);
    EXPECT_EQ(player.wait(30s), 0) << player.output();  // ends with the file
    EXPECT_NE(player.output().find("played 3.000 s"), std::string::npos) << player.output();
}

// A file that loops plays on past its end, from its start again, until the duration.
TEST(AudioToolsTest, ALoopedWavFilePlaysPastItsEndUntilTheDuration) {
    TestServer server;
    AudioData wav;
    wav.sampleRate = 48000;
    wav.channels = 1;
    wav.samples.resize(4800);  // a tenth of a second of a rising ramp
    for (size_t i = 0; i < wav.samples.size(); ++i) wav.samples[i] = float(i) / 9600.0f;
    std::string file = server.dir() + "/ramp.wav";
    writeWav(file, wav);
    Child player({tool("audio-play"), "--wav", file, "--loop", "yes", "--duration", "1.5"});
    ASSERT_TRUE(player.waitFor("audio-play: playing", 20s)) << player.output();
    AudioData cap = CaptureFrames(server, "BuiltInOutputDevice", 48000 / 2, server.dir() + "/cap.wav");
    EXPECT_EQ(player.wait(30s), 0) << player.output();
    EXPECT_NE(player.output().find("played 1.500 s"), std::string::npos) << player.output();
    // The ramp starts again every 4800 frames: the captured signal falls back to its start
    // where the file ends, and rises by one step between every other pair of frames.
    size_t restarts = 0;
    for (size_t i = 1; i < cap.frames(); ++i) {
        const float a = cap.samples[(i - 1) * cap.channels], b = cap.samples[i * cap.channels];
        if (a > 0.4f && b < 0.01f) ++restarts;
    }
    EXPECT_GE(restarts, 3u);

    std::string out;
    EXPECT_EQ(audiotest::Run({tool("audio-play"), "--sine", "440", "--loop", "yes"}, &out), 1);
    EXPECT_NE(out.find("--loop repeats a --wav file"), std::string::npos) << out;
    EXPECT_EQ(audiotest::Run({tool("audio-play"), "--wav", file, "--loop", "always"}, &out), 2);
}

TEST(AudioToolsTest, BadInputGivesClearErrors) {
    TestServer server;
    std::string out;
    EXPECT_EQ(audiotest::Run({tool("audio-play"), "--device", "NoSuchDevice", "--duration", "0.1"}, &out), 1);
    EXPECT_NE(out.find("no audio device has the UID \"NoSuchDevice\""), std::string::npos) << out;
    EXPECT_EQ(audiotest::Run({tool("audio-play"), "--sine", "loud"}, &out), 2);
    EXPECT_EQ(audiotest::Run({tool("audio-play"), "--level", "3"}, &out), 1);
    EXPECT_EQ(audiotest::Run({tool("audio-play"), "--wav", server.dir() + "/missing.wav"}, &out), 1);
    EXPECT_NE(out.find("cannot be opened"), std::string::npos) << out;
    EXPECT_EQ(audiotest::Run({tool("audio-record"), "--duration", "1"}, &out), 2);  // no output file
    EXPECT_EQ(audiotest::Run({tool("audio-record"), "--output", server.dir() + "/no/such/dir.wav"}, &out), 1);
    EXPECT_NE(out.find("cannot be opened"), std::string::npos) << out;
    // An output-only device has nothing to record.
    EXPECT_EQ(audiotest::Run({tool("audio-record"), "--device", "BuiltInOutputDevice", "--output", server.dir() + "/x.wav"}, &out), 1);
    EXPECT_NE(out.find("has no input channels"), std::string::npos) << out;

    // With no server the tools fail at once instead of waiting.
    server.stop();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(audiotest::Run({tool("audio-record"), "--output", server.dir() + "/y.wav"}, &out), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    EXPECT_NE(out.find("audio-record: "), std::string::npos) << out;
}


// With no server, each tool says so in words: the socket it tried and how to start one.
// A server that answers but fails a call with the same status is not called missing.
TEST(AudioToolsTest, WithNoServerEveryToolSaysSoAndHowToStartOne) {
    TestServer server;
    std::string out;
    ASSERT_EQ(audiotest::Run({tool("audioctl"), "fail", "AudioDeviceStart", "stop"}), 0);
    EXPECT_EQ(audiotest::Run({tool("audio-play"), "--duration", "0.1"}, &out), 1);
    EXPECT_NE(out.find("AudioDeviceStart failed ('stop')"), std::string::npos) << out;
    EXPECT_EQ(out.find("no audio server"), std::string::npos) << out;

    server.stop();
    const std::string said = "no audio server answers on " + server.socket() + "; start one with `audioctl start`";
    const std::vector<std::vector<std::string>> commands = {
        {tool("audio-play"), "--duration", "0.1"},
        {tool("audio-play"), "--device", "BuiltInOutputDevice", "--duration", "0.1"},
        {tool("audio-record"), "--output", server.dir() + "/y.wav"},
        {tool("audio-record"), "--device", "BuiltInMicrophoneDevice", "--output", server.dir() + "/y.wav"},
        {tool("audioctl"), "list"},
        {tool("audioctl"), "counters"},
        {tool("audioctl"), "status"},
        {tool("audioctl"), "capture", "BuiltInOutputDevice", server.dir() + "/c.wav"},
        {tool("audioctl"), "signal", "BuiltInMicrophoneDevice", "silence"},
    };
    for (const auto& command : commands) {
        EXPECT_EQ(audiotest::Run(command, &out), 1) << command[0] << " " << command[1];
        EXPECT_NE(out.find(said), std::string::npos) << command[0] << " " << command[1] << ":\n" << out;
    }
}

}  // namespace
