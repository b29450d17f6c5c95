// A stall costs only its own cycles, on every path: each helper path carries speech-like noise
// while the server is held, on command, 50 ms and 500 ms on each device of the path in turn and on
// all of them at once. Each hold is a hole of at most its own frames and one cycle at the far
// end, at its place (the judge allows no fault elsewhere and none larger); after it the far end
// carries the source again, sample for sample at 48 kHz with at most one step of the delay per
// hold (where the source's own device lost the time), and at 44.1 kHz at correlation 0.9999.
// The same holds for the helper itself stopped for a while, and for the monitor to an output
// whose clock runs 300 ppm fast, where the monitor converts the rate as it reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "RigJudgement.h"

namespace {

using namespace continuity;

constexpr double kFirstHoldSeconds = 4.0;   // after the path has settled
constexpr double kHoldSpacingSeconds = 1.5;

struct StallCase {
    const char* name;
    Path path;
    uint32_t rate;
    bool exact;
    std::vector<std::string> devices;   // the rig's roles of the path's devices, each held in turn
    bool integerSource = false;         // the hardware source reads through an input queue
    double driftPpm = 0;                // the rig's drifting device runs this much fast
    double expectedPpm = 0;             // the rate the far end carries the source at, against its own
};

class HelperStall : public ::testing::TestWithParam<StallCase> {};

// A run of the case's path with each of `holds` (role, milliseconds) in turn, spaced out from the
// first one's time, and a second's recording after the last.
RigRun RunWithHolds(const StallCase& c, const std::vector<std::pair<std::string, uint32_t>>& holds) {
    RigRun run;
    run.path = c.path;
    run.rate = c.rate;
    run.integerSource = c.integerSource;
    run.driftPpm = c.driftPpm;
    double at = kFirstHoldSeconds;
    for (const auto& [role, ms] : holds) {
        run.holds.push_back({at, role, ms});
        at += kHoldSpacingSeconds;
    }
    run.seconds = at + 1.0;
    return run;
}

// The recording judged: the helper late only where allowed, the copy exact (or resampled) but at
// the logged losses; its first line printed for the log.
RigJudged ExpectCarried(const StallCase& c, const RigResult& result) {
    RigJudgeOptions options;
    options.exact = c.exact;
    options.expectedPpm = c.expectedPpm;
    RigJudged judged = JudgeRun(result, options);
    EXPECT_EQ(judged.helperLateUnexplained, 0u) << judged.text;
    EXPECT_TRUE(judged.copy.passed) << judged.text;
    std::printf("%s: %s\n", c.name, judged.copy.describe().substr(0, judged.copy.describe().find('\n')).c_str());
    return judged;
}

TEST_P(HelperStall, EachHoldCostsItsOwnFramesAtItsPlaceAndNothingElse) {
    const StallCase& c = GetParam();
    RigServer rig;
    ASSERT_TRUE(rig.error.empty()) << rig.error;
    std::vector<std::pair<std::string, uint32_t>> holds;
    for (const uint32_t ms : {50u, 500u}) {
        for (const auto& role : c.devices) holds.emplace_back(role, ms);
        holds.emplace_back("all", ms);
    }
    const RigRun run = RunWithHolds(c, holds);
    const RigResult result = RunPath(*rig.server, run);
    ASSERT_TRUE(result.error.empty()) << result.error;

    // Every hold landed and cost cycles where it was asked for.
    size_t heldDevices = 0;
    for (const auto& [uid, cycles] : result.holdCosts) {
        EXPECT_GT(cycles, 0u) << uid;
        ++heldDevices;
    }
    EXPECT_GE(heldDevices, run.holds.size());
    size_t heldLosses = 0;
    for (const auto& l : result.losses) heldLosses += l.held ? 1 : 0;
    EXPECT_EQ(heldLosses, heldDevices) << "each hold is one loss of its device, logged";

    const RigJudged judged = ExpectCarried(c, result);
    // The holds' holes are in the recording, each excused at its place.
    EXPECT_GE(judged.copy.places.size(), run.holds.size()) << judged.text;
}

// A helper the machine does not run for a while (stopped here, as a host that takes its
// processor away does) loses the cycles the server logs as not run for it, at their place, and
// nothing else: the path carries the source again right after.
TEST_P(HelperStall, AHelperNotRunForAWhileCostsTheCyclesItMissedAndNothingElse) {
    const StallCase& c = GetParam();
    if (c.path == Path::PassThru) GTEST_SKIP() << "a pass-thru device has no helper";
    RigServer rig;
    ASSERT_TRUE(rig.error.empty()) << rig.error;
    const RigRun run = RunWithHolds(c, {{"helper", 3}, {"helper", 10}, {"helper", 30}, {"helper", 100}});
    const RigResult result = RunPath(*rig.server, run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    size_t notRun = 0;
    for (const auto& l : result.losses) notRun += l.notRun && l.pid == result.helperPid ? 1 : 0;
    EXPECT_GT(notRun, 0u) << "the stops cost the helper cycles";
    ExpectCarried(c, result);
}

// A storm, as this machine's host makes them: stalls of 4 to 64 ms on every device and on one, and
// a helper not run, all within a third of a second. Each costs its own cycles at its place, and
// the path carries the source again right after the last of them.
TEST_P(HelperStall, AStormOfStallsCostsTheirOwnCyclesAndNothingElse) {
    const StallCase& c = GetParam();
    RigServer rig;
    ASSERT_TRUE(rig.error.empty()) << rig.error;
    RigRun run = RunWithHolds(c, {});
    const std::string& one = c.devices.front();
    const bool helper = c.path != Path::PassThru;
    run.holds = {{kFirstHoldSeconds, "all", 64},          {kFirstHoldSeconds + 0.10, "all", 40},
                 {kFirstHoldSeconds + 0.20, one, 4},      {kFirstHoldSeconds + 0.23, helper ? "helper" : one, 12},
                 {kFirstHoldSeconds + 0.31, one, 4},      {kFirstHoldSeconds + 0.32, one, 4}};
    run.seconds = kFirstHoldSeconds + 2.0;
    const RigResult result = RunPath(*rig.server, run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    ExpectCarried(c, result);
}

// Two devices of the path losing cycles one right after the other (a host that takes the
// processors away in bursts does that): the second hold begins as the first one ends, each way
// round, short and long. Each costs its own cycles at its place.
TEST_P(HelperStall, TwoDevicesLosingCyclesOneRightAfterTheOtherCostTheirOwnCycles) {
    const StallCase& c = GetParam();
    if (c.devices.size() < 2) GTEST_SKIP() << "the path has one device";
    RigServer rig;
    ASSERT_TRUE(rig.error.empty()) << rig.error;
    RigRun run = RunWithHolds(c, {});
    double at = kFirstHoldSeconds;
    for (const auto& [first, second] : {std::pair{12u, 12u}, std::pair{40u, 5u}, std::pair{5u, 40u}}) {
        for (size_t a = 0; a < c.devices.size(); ++a) {
            for (size_t b = 0; b < c.devices.size(); ++b) {
                if (a == b) continue;
                // The holder asks for the second as soon as the first is answered, once it ended.
                run.holds.push_back({at, c.devices[a], first});
                run.holds.push_back({at, c.devices[b], second});
                at += kHoldSpacingSeconds;
            }
        }
    }
    run.seconds = at + 1.0;
    const RigResult result = RunPath(*rig.server, run);
    ASSERT_TRUE(result.error.empty()) << result.error;
    ExpectCarried(c, result);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HelperStall,
    ::testing::Values(StallCase{"ProcessTapAt48000Hz", Path::ProcessTap, 48000, true, {"source", "aggregate", "virtual"}},
                      StallCase{"ProcessTapAt44100Hz", Path::ProcessTap, 44100, false, {"source", "aggregate", "virtual"}},
                      StallCase{"HardwareSourceAt44100Hz", Path::HardwareSource, 44100, false, {"source", "virtual"}},
                      StallCase{"HardwareSourceQueueAt44100Hz", Path::HardwareSource, 44100, false, {"source", "virtual"}, true},
                      StallCase{"Monitor", Path::Monitor, 48000, true, {"virtual", "source"}},
                      StallCase{"MonitorTo300PpmFastOutput", Path::Monitor, 48000, false, {"virtual", "source"}, false, 300, -300},
                      StallCase{"NestedVirtualDevice", Path::Nested, 48000, true, {"source", "virtual"}},
                      StallCase{"PassThru", Path::PassThru, 48000, true, {"virtual"}}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
