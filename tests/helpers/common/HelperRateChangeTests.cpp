// A hardware input changes its rate under a running hardware source: another program switches the
// interface from 44100 Hz to 48000 Hz. The helper starts its input again at the new rate, and from
// the moment it says so the virtual device carries the input as it is again, from where the audio
// begins in a recording started then: a 997 Hz tone (a function of the interface's sample time) in
// pitch, level and phase on one channel, and speech-like noise sample for sample at one delay on
// the other, but where the server logged a loss on the path. Through an IO procedure (a float
// input) and through an input queue (a 24-bit input, which the queue converts).
#include <gtest/gtest.h>

#include "ContinuityRig.h"
#include "HelperRecording.h"

namespace {

using namespace continuity;
using namespace helpertest;

constexpr double kJudgedSeconds = 4.0;
constexpr double kToneHz = 997.0;

class HelperRateChange : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        rig_ = std::make_unique<RigServer>();
        ASSERT_TRUE(rig_->error.empty()) << rig_->error;
    }
    void TearDown() override {
        if (source_) {
            source_->signal(SIGTERM);
            source_->wait(20s);
        }
        rig_.reset();
    }

    std::unique_ptr<RigServer> rig_;
    std::unique_ptr<audiotest::Child> source_;
};

TEST_P(HelperRateChange, TheHardwareSourceCarriesItsInputAtTheNewRate) {
    const bool integerInput = GetParam();
    audiotest::TestServer& server = *rig_->server;
    const std::string device(kVirtualDevice);
    const std::string input = RigDevice("interface", 44100, integerInput);
    // The noise is played a frame per device frame: at 48000 Hz once the interface runs there.
    const tools::AudioData noise = tools::makeSpeechLikeNoise(48000, 1, 60, 7, -12.0);
    const std::string noiseWav = server.dir() + "/noise.wav";
    tools::writeWav(noiseWav, noise);
    ASSERT_EQ(Ctl({"signal", input, "--channel", "1", "sine", "997", "-12"}), 0);
    ASSERT_EQ(Ctl({"signal", input, "--channel", "2", "wav", noiseWav}), 0);

    source_ = std::make_unique<audiotest::Child>(
        std::vector<std::string>{Bin("tidewell-hardware-source")},
        std::vector<std::string>{"TIDEWELL_SOURCE_INPUT_UID=" + input, "TIDEWELL_SOURCE_OUTPUT_UID=" + device});
    ASSERT_TRUE(source_->waitFor("Press Ctrl-C to stop.", 30s)) << source_->output();
    // The IO procedure takes the device's 44100 Hz; the queue converts to 48000 Hz itself.
    EXPECT_NE(source_->output().find(integerInput ? "Sample-rate conversion: 48000 Hz -> 48000 Hz (identity).\n"
                                                  : "Sample-rate conversion: 44100 Hz -> 48000 Hz.\n"),
              std::string::npos)
        << source_->output();

    ASSERT_EQ(Ctl({"alter-device", input, "--rate", "48000"}), 0);
    ASSERT_TRUE(source_->waitFor("Audio device UID " + input + " changed its sample rate to 48000 Hz; running on it again.",
                                 20s))
        << source_->output();
    const auto mark = audiotest::MarkLosses(server);
    InputRecording recording(device, kJudgedSeconds + 10);
    ASSERT_TRUE(recording.Start()) << recording.error();
    const auto sound = recording.WaitForSound({0, 1});
    ASSERT_TRUE(sound) << source_->output();
    const size_t judged = static_cast<size_t>(kJudgedSeconds * 48000);
    ASSERT_TRUE(recording.WaitForFrames(*sound + judged));
    recording.Stop();
    const auto excuses = ExcusesOf(server, mark, {{input, device}, input, {getpid()}, {source_->pid()}});
    const auto view = recording.view();

    auto tone = ToneThrough(excuses, kToneHz, -12, false);
    tone.fromFrame = *sound;
    tone.frames = judged;
    const auto toneJudgement = tools::judgeTone(view, 0, tone);
    EXPECT_TRUE(toneJudgement.passed) << "tone: " << toneJudgement.describe() << "\n" << source_->output();
    auto copy = CopyThrough(excuses, false);
    copy.sourceLoops = true;
    copy.fromFrame = *sound;
    copy.frames = judged;
    const auto noiseJudgement = tools::judgeCopy(view, 1, noise.samples, 48000, copy);
    EXPECT_TRUE(noiseJudgement.passed) << "noise: " << noiseJudgement.describe() << "\n" << source_->output();

    source_->signal(SIGTERM);
    EXPECT_EQ(source_->wait(20s).value_or(-1), 0) << source_->output();
    const HelperCounters counters = ParseStopped(source_->output());
    ASSERT_TRUE(counters.found) << source_->output();
    EXPECT_LE(counters.dropped, counters.captured) << source_->output();
}

INSTANTIATE_TEST_SUITE_P(Inputs, HelperRateChange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughAnInputQueue" : "ThroughAnIOProcedure";
                         });

}  // namespace
