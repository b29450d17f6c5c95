// Each helper path carries a source as a delayed copy: speech-like noise through the path,
// recorded at the far end and judged block by block against the source by the one judge. Where
// the path runs at one rate on one clock (a stand-in device and a virtual device, both paced by
// the host clock, at 48000 Hz) the recording is the source itself after settling, sample for
// sample; elsewhere it is the source converted, at correlation 0.9999 and within 20 ppm of the
// rate it should come out at, 300 ppm of drift included, followed without a step.
//
// A loaded machine makes the server lose cycles. Each such loss is logged with its place, and it
// excuses only its own frames (and one cycle) and one step of the delay, at that place: every
// other hole, mismatch or step is a fault of the path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "RigJudgement.h"

namespace {

using namespace continuity;

constexpr double kSeconds = 21.0;

class HelperRealTimeContinuity : public ::testing::Test {
protected:
    void SetUp() override {
        rig_ = std::make_unique<RigServer>();
        ASSERT_TRUE(rig_->error.empty()) << rig_->error;
    }
    void TearDown() override { rig_.reset(); }

    // One run, judged as it went: a run is never tried again for the cycles the server lost.
    void ExpectCopy(Path path, uint32_t rate, double drift, double expectedPpm, bool exact, bool integerSource = false) {
        RigRun run;
        run.path = path;
        run.rate = rate;
        run.driftPpm = drift;
        run.seconds = kSeconds;
        run.integerSource = integerSource;
        const RigResult result = RunPath(*rig_->server, run);
        ASSERT_TRUE(result.error.empty()) << result.error;
        RigJudgeOptions options;
        options.exact = exact;
        options.expectedPpm = expectedPpm;
        const RigJudged judged = JudgeRun(result, options);
        EXPECT_EQ(judged.helperLateUnexplained, 0u) << judged.text;
        EXPECT_TRUE(judged.copy.passed) << judged.text;
        EXPECT_GE(judged.copy.matchedBlocks, judged.copy.blocks * 9 / 10) << judged.text;
        std::printf("%s at %u Hz, %g ppm: %s\n", PathName(path), rate, drift,
                    judged.copy.describe().substr(0, judged.copy.describe().find('\n')).c_str());
    }

    std::unique_ptr<RigServer> rig_;
};

TEST_F(HelperRealTimeContinuity, ProcessTapAtEqualRatesCarriesTheSourceSampleForSample) {
    ExpectCopy(Path::ProcessTap, 48000, 0, 0, true);
}

TEST_F(HelperRealTimeContinuity, HardwareSourceFrom44100HzDeliversADelayedCopy) {
    ExpectCopy(Path::HardwareSource, 44100, 0, 0, false);
}

// A 24-bit input reaches the helper through an input queue, which hands each device cycle over in
// several buffers at once, a cycle late: the ring must hold enough for that delay from the start.
TEST_F(HelperRealTimeContinuity, HardwareSourceFromA24BitInputQueueAt44100HzDeliversADelayedCopy) {
    ExpectCopy(Path::HardwareSource, 44100, 0, 0, false, true);
}

TEST_F(HelperRealTimeContinuity, MonitorAtEqualRatesCarriesTheSourceSampleForSample) {
    ExpectCopy(Path::Monitor, 48000, 0, 0, true);
}

// A virtual device recorded by the hardware source into another: both at 48000 Hz on the host
// clock, the copy is exact.
TEST_F(HelperRealTimeContinuity, ANestedVirtualDeviceCarriesTheSourceSampleForSample) {
    ExpectCopy(Path::Nested, 48000, 0, 0, true);
}

// What a player plays into a virtual device, recorded from it: the plug-in's ring alone.
TEST_F(HelperRealTimeContinuity, PassThruCarriesTheSourceSampleForSample) {
    ExpectCopy(Path::PassThru, 48000, 0, 0, true);
}

// The source device runs 300 ppm fast: its audio reaches the far end 300 ppm fast, in one piece.
TEST_F(HelperRealTimeContinuity, ProcessTapFollows300PpmWithoutAStep) {
    ExpectCopy(Path::ProcessTap, 48000, 300, 300, false);
}

TEST_F(HelperRealTimeContinuity, HardwareSourceFollows300PpmWithoutAStep) {
    ExpectCopy(Path::HardwareSource, 48000, 300, 300, false);
}

// The monitor's output device runs 300 ppm fast: its frames carry the source 300 ppm slow.
TEST_F(HelperRealTimeContinuity, MonitorFollows300PpmWithoutAStep) {
    ExpectCopy(Path::Monitor, 48000, 300, -300, false);
}

}  // namespace
