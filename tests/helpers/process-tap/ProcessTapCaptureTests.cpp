// tidewell-process-tap capturing through the audio server's process taps into a virtual device:
// an application's tone on the routed channels at the source gain, live gain changes, mute when
// capturing, system capture without Tidewell's own helpers, the clock fallback and run duration.
// What the tap plays into the device is recorded by this process from before the tap starts and
// judged from where its audio begins: the player's tone in pitch, level and phase in every 10 ms,
// but where the server logged a loss on the path (the player renders by counter, so after a cycle
// it lost the tone goes on at another phase).
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "ProcessTapTestSupport.h"
#include "TidewellCore/TidewellConstants.h"

using namespace taptest;

namespace {

const double kHalf = -12 + 20 * std::log10(0.5);

// The tap's recording of the device, started before the tap: `frames` frames from where the
// audio on `channels` begins, then stopped.
struct Heard {
    std::unique_ptr<InputRecording> recording;
    size_t sound = 0;
    size_t frames = 0;
    tools::RecordingView view() const { return recording->view(); }
};

std::unique_ptr<InputRecording> StartRecording(const std::string& uid = kDevice) {
    auto recording = std::make_unique<InputRecording>(uid, 12.0);
    EXPECT_TRUE(recording->Start()) << recording->error();
    return recording;
}

// Waits for the audio on `channels` and `frames` frames of it; false when it never came.
bool Hear(Heard& heard, const std::vector<unsigned>& channels, size_t frames) {
    const auto sound = heard.recording->WaitForSound(channels);
    if (!sound) return false;
    heard.sound = *sound;
    heard.frames = frames;
    const bool enough = heard.recording->WaitForFrames(*sound + frames);
    heard.recording->Stop();
    EXPECT_FALSE(heard.recording->layoutMismatch());
    return enough;
}

// The tone on each channel of `levels` (channel, level) from where the audio began, and nothing on
// the device's other channels.
void ExpectTone(const Heard& heard, const PathExcuses& excuses, const std::vector<std::pair<unsigned, double>>& levels,
                bool converted = false) {
    const auto view = heard.view();
    for (unsigned ch = 0; ch < view.channels; ++ch) {
        const auto level = std::find_if(levels.begin(), levels.end(), [&](const auto& l) { return l.first == ch; });
        if (level == levels.end()) {
            EXPECT_TRUE(Silent(view, ch));
            continue;
        }
        auto o = ToneThrough(excuses, 997, level->second, true);
        if (converted) ConvertedPath(o);
        o.fromFrame = JudgedFrom(heard.sound, converted);
        o.frames = heard.frames;
        const auto j = tools::judgeTone(view, ch, o);
        EXPECT_TRUE(j.passed) << "channel " << ch + 1 << ": " << j.describe();
    }
}

// The end of the longest span from `o.fromFrame` that the judgement `o` still passes, between
// `from` (where it passes) and `to`: where the tone stops being what `o` asks for.
size_t EndOfTone(const tools::RecordingView& view, unsigned channel, tools::ToneOptions o, size_t from, size_t to) {
    size_t good = from, bad = to + 1;
    while (bad - good > 1) {
        const size_t mid = good + (bad - good) / 2;
        o.frames = mid - o.fromFrame;
        (tools::judgeTone(view, channel, o).passed ? good : bad) = mid;
    }
    return good;
}

// A player's tone at Built-in Output, as the server captured it, from its first frame.
void ExpectPlayedTone(const tools::AudioData& a, uint64_t firstHost, const PathExcuses& excuses, double dbfs) {
    ASSERT_EQ(a.channels, 2u);
    const auto o = ToneThrough(excuses, 997, dbfs, true);
    for (unsigned ch : {0u, 1u}) {
        const auto j = tools::judgeTone(tools::RecordingView::of(a, firstHost), ch, o);
        EXPECT_TRUE(j.passed) << "channel " << ch + 1 << ": " << j.describe();
    }
}

// The losses a capture of Built-in Output may excuse: its own stalls and the players' late cycles.
PathExcuses OutputExcuses(TestServer& server, const LossMark& mark, const std::vector<const Child*>& players) {
    HelperPath path;
    path.devices = {"BuiltInOutputDevice"};
    for (const Child* player : players) path.otherClients.push_back(player->pid());
    return ExcusesOf(server, mark, path);
}

// The player's tone arrives on device channels 3 and 4 at the source gain of its control region,
// silence elsewhere. A new gain published there is heard without a restart: the tone holds the
// first gain until the change and the new one from there on, with nothing between them.
TEST_F(ProcessTapProgram, ApplicationToneArrivesOnTheRoutedChannelsAndFollowsTheGain) {
    const std::string id = SourceID();
    PublishSource(id, 0.5);
    auto player = Player();
    Heard heard{StartRecording()};
    const auto mark = MarkLosses(*server_);
    Child tap({Program(kProgram)},
              {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), "TIDEWELL_TAP_PID=" + std::to_string(player->pid()),
               "TIDEWELL_TAP_MODE=application", "TIDEWELL_TAP_ROUTES=1:3,2:4", "TIDEWELL_TAP_SOURCE_ID=" + id});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    const std::string report = tap.output();
    EXPECT_TRUE(InOrder(report, {Step("checking output device"), Step("finding default system output"),
                                 Step("choosing tap clock device"), Step("creating tap description"),
                                 Step("creating process tap"), Step("created process tap"),
                                 Step("created private aggregate tap device"), Step("creating output bridge"),
                                 Step("creating tap IOProc")}))
        << report;
    EXPECT_TRUE(InOrder(report, {"Routing application capture to tw.tap.capture with 2 route(s).\n",
                                 "Tap format: 48000 Hz, 2 channels, interleaved.\n",
                                 "Tap clock device: BuiltInOutputDevice.\n", "Output backend: ", "Buffer frames: 192.\n",
                                 "Press Ctrl-C to stop.\n"}))
        << report;

    // A second and a half at the first gain; every frame recorded by then was played before the
    // new gain was published. Then two seconds more.
    InputRecording& recording = *heard.recording;
    const auto sound = recording.WaitForSound({2, 3});
    ASSERT_TRUE(sound) << tap.output();
    ASSERT_TRUE(recording.WaitForFrames(*sound + 72000));
    const size_t published = static_cast<size_t>(recording.recording().framesPlaced());
    PublishSource(id, 0.125);
    ASSERT_TRUE(recording.WaitForFrames(published + 2 * 48000));
    recording.Stop();
    const auto excuses = ExcusesOf(*server_, mark, TapPath(*server_, tap, {player.get()}));
    const auto view = recording.view();
    const double quarter = kHalf + 20 * std::log10(0.25);

    for (unsigned ch : {0u, 1u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(Silent(view, ch));
    for (unsigned ch : {2u, 3u}) {
        SCOPED_TRACE("channel " + std::to_string(ch + 1));
        // The first gain holds up to the publication.
        auto first = ToneThrough(excuses, 997, kHalf, true);
        first.fromFrame = *sound;
        first.frames = published - *sound;
        const auto before = tools::judgeTone(view, ch, first);
        ASSERT_TRUE(before.passed) << "at the first gain: " << before.describe();
        // The change: the end of the longest span from the first sound on that is still the tone at
        // the first gain. From there to the end, the tone at the new gain and nothing else.
        const size_t change = EndOfTone(view, ch, first, published, view.frames);
        ASSERT_LT(change + 24000, view.frames) << "the new gain was never heard";
        auto o = ToneThrough(excuses, 997, quarter, true);
        o.fromFrame = change;
        const auto after = tools::judgeTone(view, ch, o);
        EXPECT_TRUE(after.passed) << "at the new gain, from " << tools::describePlace(view, change) << ": "
                                  << after.describe();
        std::printf("channel %u: the new gain heard %.3f s after the last frame recorded before it was published\n",
                    ch + 1, double(change - published) / view.rate);
    }

    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(20s), 0) << tap.output();
    EXPECT_NE(tap.output().find("Stopped process tap. captured="), std::string::npos) << tap.output();
}

// Mute when capturing: the player is silent at Built-in Output while the tap runs, and heard
// there again once the helper has gone; the tap still hears it.
TEST_F(ProcessTapProgram, MuteWhenCapturingSilencesThePlayerAtItsOwnOutput) {
    auto player = Player();
    uint64_t firstHost = 0;
    auto mark = MarkLosses(*server_);
    auto played = CaptureBuiltInOutput(48000, &firstHost);
    ExpectPlayedTone(played, firstHost, OutputExcuses(*server_, mark, {player.get()}), -12);

    Heard heard{StartRecording()};
    mark = MarkLosses(*server_);
    Child tap({Program(kProgram)},
              {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), "TIDEWELL_TAP_PID=" + std::to_string(player->pid()),
               "TIDEWELL_TAP_MUTE_WHEN_CAPTURING=TRUE"});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    const auto muted = CaptureBuiltInOutput(48000, &firstHost);
    ASSERT_EQ(muted.channels, 2u);
    for (unsigned ch : {0u, 1u}) EXPECT_TRUE(Silent(tools::RecordingView::of(muted, firstHost), ch));
    ASSERT_TRUE(Hear(heard, {0, 1}, 48000)) << tap.output();
    ExpectTone(heard, ExcusesOf(*server_, mark, TapPath(*server_, tap, {player.get()})), {{0, -12}, {1, -12}});
    tap.signal(SIGINT);
    EXPECT_EQ(tap.wait(20s), 0) << tap.output();

    // The helper has gone, and its tap with it.
    mark = MarkLosses(*server_);
    played = CaptureBuiltInOutput(48000, &firstHost);
    ExpectPlayedTone(played, firstHost, OutputExcuses(*server_, mark, {player.get()}), -12);
}

// "yes" is not one of the words that ask for muting.
TEST_F(ProcessTapProgram, OtherWordsLeaveThePlayerAudible) {
    auto player = Player();
    Child tap({Program(kProgram)},
              {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), "TIDEWELL_TAP_PID=" + std::to_string(player->pid()),
               "TIDEWELL_TAP_MUTE_WHEN_CAPTURING=yes"});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    const auto mark = MarkLosses(*server_);
    uint64_t firstHost = 0;
    const auto played = CaptureBuiltInOutput(48000, &firstHost);
    ExpectPlayedTone(played, firstHost, OutputExcuses(*server_, mark, {player.get()}), -12);
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(20s), 0) << tap.output();
}

// System mode with a process id captures that process alone, and still says "system": the other
// player's 440 Hz would be heard beside the tone. A clock the server refuses falls back to the
// system output with its notice. A run duration of 2.5 s ends after 25 ticks with status 0, and
// the buffer sizes this helper asked for are put back.
TEST_F(ProcessTapProgram, ProcessIDBeatsTheModeAndARefusedClockFallsBack) {
    auto player = Player();
    auto other = Player("org.example.other", 440);
    const uint32_t before = BufferFrameSize("BuiltInOutputDevice");
    Heard heard{StartRecording()};
    const auto mark = MarkLosses(*server_);
    const auto started = std::chrono::steady_clock::now();
    Child tap({Program(kProgram), "2.5"},
              {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), "TIDEWELL_TAP_PID=" + std::to_string(player->pid()),
               "TIDEWELL_TAP_MODE=system", "TIDEWELL_TAP_CLOCK_UID=NoSuchClock", "TIDEWELL_TAP_BUFFER_FRAMES=256",
               "TIDEWELL_TAP_SECONDS=60"});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    const std::string report = tap.output();
    EXPECT_NE(report.find("Tap aggregate on clock device NoSuchClock failed ("), std::string::npos) << report;
    EXPECT_NE(report.find("); falling back to the system output device.\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Routing system capture to tw.tap.capture with 2 route(s).\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Tap clock device: BuiltInOutputDevice.\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Buffer frames: 256.\n"), std::string::npos) << report;
    ASSERT_TRUE(Hear(heard, {0, 1}, 48000)) << tap.output();
    ExpectTone(heard, ExcusesOf(*server_, mark, TapPath(*server_, tap, {player.get(), other.get()})), {{0, -12}, {1, -12}});
    EXPECT_EQ(tap.wait(30s), 0) << tap.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_NE(tap.output().find("Stopped process tap."), std::string::npos) << tap.output();
    EXPECT_EQ(BufferFrameSize("BuiltInOutputDevice"), before);
}

// System capture: the whole system less Tidewell's own helpers, which would otherwise feed the
// virtual devices back into themselves. A hardware source plays the microphone's 440 Hz to Built-in
// Output, where it is heard; the tap hears the player's tone there and nothing of it.
TEST_F(ProcessTapProgram, SystemCaptureLeavesOutTheHelpers) {
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", "BuiltInMicrophoneDevice", "sine", "440", "-12"}), 0);
    auto mark = MarkLosses(*server_);
    Child source({Program("tidewell-hardware-source")},
                 {"TIDEWELL_SOURCE_INPUT_UID=BuiltInMicrophoneDevice", "TIDEWELL_SOURCE_OUTPUT_UID=BuiltInOutputDevice"});
    ASSERT_TRUE(source.waitFor("Press Ctrl-C to stop.", 30s)) << source.output();
    uint64_t firstHost = 0;
    const auto fed = CaptureBuiltInOutput(2 * 48000, &firstHost);
    ASSERT_EQ(fed.channels, 2u);
    const size_t fedSound = FirstSound(fed, {0, 1});
    ASSERT_LT(fedSound + 48000, fed.frames()) << "the hardware source played less than a second\n" << source.output();
    {
        HelperPath path{{"BuiltInMicrophoneDevice", "BuiltInOutputDevice"}, "BuiltInMicrophoneDevice", {}, {source.pid()}};
        auto o = ToneThrough(ExcusesOf(*server_, mark, path), 440, -12, false);
        o.fromFrame = fedSound;
        for (unsigned ch : {0u, 1u}) {
            const auto j = tools::judgeTone(tools::RecordingView::of(fed, firstHost), ch, o);
            EXPECT_TRUE(j.passed) << "the hardware source at Built-in Output, channel " << ch + 1 << ": " << j.describe();
        }
    }

    auto player = Player();
    Heard heard{StartRecording()};
    mark = MarkLosses(*server_);
    Child tap({Program(kProgram)}, {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice)});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    EXPECT_NE(tap.output().find("Routing system capture to tw.tap.capture with 2 route(s).\n"), std::string::npos);
    ASSERT_TRUE(Hear(heard, {0, 1}, 48000 * 3 / 2)) << tap.output();
    ExpectTone(heard, ExcusesOf(*server_, mark, TapPath(*server_, tap, {player.get()})), {{0, -12}, {1, -12}});
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(20s), 0) << tap.output();
    source.signal(SIGTERM);
    EXPECT_EQ(source.wait(20s), 0) << source.output();
}

// The environment's gains and routes at their edges: a gain that reads as not-a-number counts
// as 1.0 (it would otherwise turn every sample into NaN), a single channel gain leaves the second
// at 1.0, several routes may share a source channel, and "yes" mutes the source.
TEST_F(ProcessTapProgram, EnvironmentGainsAndRoutesAtTheirEdges) {
    auto player = Player();
    const std::string pid = "TIDEWELL_TAP_PID=" + std::to_string(player->pid());
    {
        Heard heard{StartRecording()};
        const auto mark = MarkLosses(*server_);
        Child tap({Program(kProgram)}, {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), pid, "TIDEWELL_TAP_GAIN=nan",
                                        "TIDEWELL_TAP_CHANNEL_GAINS=0.5", "TIDEWELL_TAP_ROUTES=1:1,2:2,1:5"});
        ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
        EXPECT_NE(tap.output().find("with 3 route(s).\n"), std::string::npos) << tap.output();
        ASSERT_TRUE(Hear(heard, {0, 1, 4}, 48000)) << tap.output();
        const auto excuses = ExcusesOf(*server_, mark, TapPath(*server_, tap, {player.get()}));
        ExpectTone(heard, excuses, {{0, kHalf}, {1, -12}, {4, kHalf}});
        tap.signal(SIGTERM);
        EXPECT_EQ(tap.wait(20s), 0) << tap.output();
    }
    {
        // Muted: nothing on any channel, for as long as the tap has played a second.
        auto recording = StartRecording();
        Child tap({Program(kProgram)}, {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), pid,
                                        "TIDEWELL_TAP_MUTED=yes", "TIDEWELL_TAP_GAIN=2"});
        ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
        const uint64_t from = recording->recording().framesPlaced();
        ASSERT_TRUE(recording->WaitForFrames(from + 48000));
        recording->Stop();
        for (unsigned ch = 0; ch < 8; ++ch) EXPECT_TRUE(Silent(recording->view(), ch));
        tap.signal(SIGTERM);
        EXPECT_EQ(tap.wait(20s), 0) << tap.output();
    }
    {
        // Set but empty: no routes at all.
        Child tap({Program(kProgram)}, {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), pid, "TIDEWELL_TAP_ROUTES="});
        ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
        EXPECT_NE(tap.output().find("with 0 route(s).\n"), std::string::npos) << tap.output();
        tap.signal(SIGTERM);
        EXPECT_EQ(tap.wait(20s), 0) << tap.output();
    }
}

// A helper that starts after the system capture is left out too: the tap is replaced by one that
// excludes it (its aggregate device gives way to another), and the player goes on being captured,
// without the helper's 440 Hz.
TEST_F(ProcessTapProgram, SystemCaptureLeavesOutAHelperThatStartsLater) {
    auto player = Player();
    Child tap({Program(kProgram)}, {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice)});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    const auto first = TapAggregates(*server_);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "signal", "BuiltInMicrophoneDevice", "sine", "440", "-12"}), 0);
    Child source({Program("tidewell-hardware-source")},
                 {"TIDEWELL_SOURCE_INPUT_UID=BuiltInMicrophoneDevice", "TIDEWELL_SOURCE_OUTPUT_UID=BuiltInOutputDevice"});
    ASSERT_TRUE(source.waitFor("Press Ctrl-C to stop.", 30s)) << source.output();
    ASSERT_TRUE(WaitUntil([&] {
        const auto now = TapAggregates(*server_);
        return now.size() == 1 && now != first;
    })) << "the tap was not replaced\n" << tap.output();
    Heard heard{StartRecording()};
    const auto mark = MarkLosses(*server_);
    ASSERT_TRUE(Hear(heard, {0, 1}, 48000 * 3 / 2)) << tap.output();
    ExpectTone(heard, ExcusesOf(*server_, mark, TapPath(*server_, tap, {player.get()})), {{0, -12}, {1, -12}});
    source.signal(SIGTERM);
    EXPECT_EQ(source.wait(20s), 0) << source.output();
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(20s), 0) << tap.output();
}

// A replacement of the system tap whose new tap does not start, and whose old one does not start
// again either, would leave the helper running and capturing nothing: it says so and ends with
// status 1 instead, for the service to start it again. A permission prompt holds the
// replacement's tap request while the next two device starts (the new tap's and the old one's)
// are made to fail.
TEST_F(ProcessTapProgram, ATapSwapThatLosesTheOldTapTooEndsWithStatusOne) {
    auto player = Player();
    Child tap({Program(kProgram)}, {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice)});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "tap-permission", "prompt", "3", "allow"}), 0);
    Child source({Program("tidewell-hardware-source")},
                 {"TIDEWELL_SOURCE_INPUT_UID=BuiltInMicrophoneDevice", "TIDEWELL_SOURCE_OUTPUT_UID=BuiltInOutputDevice"});
    ASSERT_TRUE(source.waitFor("Press Ctrl-C to stop.", 30s)) << source.output();
    // The new helper's own starts are done; no other client starts a device from here on.
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "fail", "AudioDeviceStart", "!run", "2"}), 0);
    EXPECT_EQ(tap.wait(30s), 1) << tap.output();
    EXPECT_TRUE(InOrder(tap.output(), {"AudioDeviceStart(replacement tap aggregate) failed: ",
                                       "AudioDeviceStart(tap aggregate) failed: ",
                                       "Tidewell process tap: neither the replacement tap nor the old one runs; "
                                       "ending so that the service starts capture afresh.\n",
                                       "Stopped process tap."}))
        << tap.output();
    source.signal(SIGTERM);
    EXPECT_EQ(source.wait(20s), 0) << source.output();
}

// A tap labelled 48000 Hz that delivers 44100 Hz: after the estimator's window and 20 mismatched
// ticks the helper says so once and resamples from 44100 Hz, so the tone comes out at its pitch
// and level, from the first frame recorded after the switch.
TEST_F(ProcessTapProgram, AMislabelledTapIsResampledFromItsMeasuredRate) {
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "tap-rates", "48000", "44100"}), 0);
    auto player = Player();
    Child tap({Program(kProgram)},
              {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), "TIDEWELL_TAP_PID=" + std::to_string(player->pid())});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    EXPECT_NE(tap.output().find("Tap format: 48000 Hz, 2 channels, interleaved.\n"), std::string::npos) << tap.output();
    const auto started = std::chrono::steady_clock::now();
    const auto line = tap.waitFor("Tidewell process tap: tap delivering ~", 30s);
    ASSERT_TRUE(line) << tap.output();
    const auto switched = std::chrono::steady_clock::now() - started;
    EXPECT_GT(switched, 3s);
    EXPECT_NE(line->find(" Hz but labeled 48000 Hz; resampling from the measured rate (44100 Hz)."), std::string::npos)
        << *line;
    Heard heard{StartRecording()};
    const auto mark = MarkLosses(*server_);
    ASSERT_TRUE(Hear(heard, {0, 1}, 48000 * 3 / 2)) << tap.output();
    ExpectTone(heard, ExcusesOf(*server_, mark, TapPath(*server_, tap, {player.get()})), {{0, -12}, {1, -12}}, true);
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(20s), 0) << tap.output();
    const std::string out = tap.output();
    const auto first = out.find("tap delivering ~");
    EXPECT_EQ(out.find("tap delivering ~", first + 1), std::string::npos) << out;   // once only
}

// Without an output UID the helper plays into the plug-in's pass-thru device.
TEST_F(ProcessTapProgram, WithoutAnOutputUIDItPlaysIntoThePassThruDevice) {
    tidewell::RuntimeControlStoreV3::publish(std::vector<tidewell::RuntimeDeviceControls>{}, false);
    const std::string passThru(tidewell::TidewellCore::passThruDeviceUID);
    ASSERT_TRUE(DeviceAppears(passThru));
    auto player = Player();
    Heard heard{StartRecording(passThru)};
    const auto mark = MarkLosses(*server_);
    Child tap({Program(kProgram)}, {"TIDEWELL_TAP_PID=" + std::to_string(player->pid())});
    ASSERT_TRUE(tap.waitFor("Press Ctrl-C to stop.", 30s)) << tap.output();
    EXPECT_NE(tap.output().find("capture to " + passThru + " with 2 route(s).\n"), std::string::npos) << tap.output();
    ASSERT_TRUE(Hear(heard, {0, 1}, 48000)) << tap.output();
    ExpectTone(heard, ExcusesOf(*server_, mark, TapPath(*server_, tap, {player.get()}, passThru)), {{0, -12}, {1, -12}});
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(20s), 0) << tap.output();
}

// A refused tap prints the permission hint and ends with status 1.
TEST_F(ProcessTapProgram, DeniedPermissionPrintsTheHint) {
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "tap-permission", "deny"}), 0);
    auto player = Player();
    Child tap({Program(kProgram)},
              {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), "TIDEWELL_TAP_PID=" + std::to_string(player->pid())});
    EXPECT_EQ(tap.wait(30s), 1);
    EXPECT_TRUE(InOrder(tap.output(),
                        {Step("creating process tap"), "AudioHardwareCreateProcessTap failed: ",
                         "System audio capture may need approval in System Settings > Privacy & Security > Screen & "
                         "System Audio Recording.\n"}))
        << tap.output();
}

// A permission prompt nobody answers: the start-up watchdog ends the helper with 124 at the
// configured timeout.
TEST_F(ProcessTapProgram, APromptThatNeverAnswersEndsWith124) {
    ASSERT_EQ(audiotest::Run({Program("audioctl"), "tap-permission", "prompt", "5", "never"}), 0);
    Child tap({Program(kProgram)}, {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), "TIDEWELL_TAP_STARTUP_TIMEOUT=2"});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(tap.wait(30s), 124) << tap.output();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GT(elapsed, 1500ms);
    EXPECT_LT(elapsed, 10s);
    EXPECT_NE(tap.output().find("Tidewell process tap startup timed out after 2 seconds. Check Screen & System Audio "
                                "Recording permission.\n"),
              std::string::npos)
        << tap.output();
}

// A restarted audio server ends every helper with its restart line and status 0.
TEST_F(ProcessTapProgram, AServerRestartEndsEveryHelperCleanly) {
    auto player = Player();
    Child tap({Program(kProgram)},
              {"TIDEWELL_TAP_OUTPUT_UID=" + std::string(kDevice), "TIDEWELL_TAP_PID=" + std::to_string(player->pid())});
    Child source({Program("tidewell-hardware-source")},
                 {"TIDEWELL_SOURCE_INPUT_UID=BuiltInMicrophoneDevice", "TIDEWELL_SOURCE_OUTPUT_UID=" + std::string(kDevice)});
    Child monitor({Program("tidewell-monitor")},
                  {"TIDEWELL_MONITOR_INPUT_UID=" + std::string(kDevice), "TIDEWELL_MONITOR_OUTPUT_UID=BuiltInOutputDevice"});
    for (Child* helper : {&tap, &source, &monitor}) {
        ASSERT_TRUE(helper->waitFor("Press Ctrl-C to stop.", 30s)) << helper->output();
    }
    // audioctl waits for the old server to be gone; being this test's child, it is gone only
    // once reaped.
    std::thread reaper([pid = server_->pid()] { waitpid(pid, nullptr, 0); });
    std::string output;
    const int restarted = audiotest::Run({Program("audioctl"), "restart"}, &output);
    reaper.join();
    ASSERT_EQ(restarted, 0) << output;
    for (Child* helper : {&tap, &source, &monitor}) {
        EXPECT_EQ(helper->wait(30s), 0) << helper->output();
        EXPECT_NE(helper->output().find("Core Audio server restarted; exiting to reattach cleanly.\n"),
                  std::string::npos)
            << helper->output();
    }
    EXPECT_NE(tap.output().find("Stopped process tap."), std::string::npos) << tap.output();
    // The server audioctl started is this test's to stop.
    audiotest::Run({Program("audioctl"), "stop"});
}

}  // namespace
