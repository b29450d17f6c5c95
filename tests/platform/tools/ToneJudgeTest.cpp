// The judge of a recorded tone on recordings made here, whose faults are known: each fault a
// recording path can have fails its judgement, and a loss is excused only where and as large
// as the loss the server logged, with the phase steps a source that goes on where it left off
// makes.
#include "JudgeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace judgetest;

float Sine(size_t f, double hz = 997, double dbfs = -12) {
    return float(std::pow(10.0, dbfs / 20) * std::sin(2 * kPi * hz * double(f) / kRate));
}

TEST(ToneJudge, AClearToneWithAnExcusedHolePassesAtItsFrequencyAndLevel) {
    auto r = Record([](size_t f) { return Sine(f); }, 200, {50, 51});
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.excuses = {LossOf(50, 2)};
    auto j = judgeTone(RecordingView::of(*r), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_NEAR(j.ppm, 0.0, 0.01);
    EXPECT_NEAR(j.dbfs, -12.0, 0.001);
    EXPECT_GT(j.worstThdnDb, 120.0);
    EXPECT_EQ(j.frames(FaultKind::Hole), 1024u);
    // The hole with no loss to excuse it fails.
    o.excuses.clear();
    j = judgeTone(RecordingView::of(*r), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_EQ(j.unexcused(), 1u);
}

TEST(ToneJudge, FaultsOfThePathFail) {
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    const size_t frames = 3 * 48000;
    std::vector<float> x(frames);
    // A millisecond dropped every second.
    for (size_t i = 0, f = 0; i < frames; ++i, ++f) {
        if (i > 0 && i % 48000 == 0) f += 48;
        x[i] = Sine(f);
    }
    auto j = judgeTone(Mono(x), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_GT(j.windowsOff, 0u);
    // 10 ppm fast.
    for (size_t f = 0; f < frames; ++f) x[f] = Sine(f, 997 * (1 + 10e-6));
    j = judgeTone(Mono(x), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_TRUE(j.frequencyOff);
    EXPECT_NEAR(j.ppm, 10.0, 0.1);
    // 0.5 dB low.
    for (size_t f = 0; f < frames; ++f) x[f] = Sine(f, 997, -12.5);
    j = judgeTone(Mono(x), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_EQ(j.windowsOff, j.windows);
    // Distorted: a third harmonic 50 dB below the tone.
    for (size_t f = 0; f < frames; ++f) x[f] = Sine(f) + Sine(f, 3 * 997, -62);
    j = judgeTone(Mono(x), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_NEAR(j.thdnDb, 50.0, 0.5);
}

// A capture has no holes: the server writes a lost cycle as silence. That silence is excused
// where the loss was and nowhere else, and does not bend the level judged around it.
TEST(ToneJudge, ACapturedLostCycleIsExcusedOnlyWhereItWas) {
    std::vector<float> x(2 * 48000);
    for (size_t f = 0; f < x.size(); ++f) x[f] = f / kCycle == 40 ? 0.0f : Sine(f);
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.excuses = {LossOf(40, 1)};
    auto j = judgeTone(Mono(x), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_LE(j.frames(FaultKind::Off), 2u * kCycle);
    o.excuses = {LossOf(140, 1)};
    EXPECT_FALSE(judgeTone(Mono(x), 0, o).passed);
}

// A converter spreads a captured hole by its filter's reach. The input a cycle carries lies a
// cycle before the cycle's own time, so its hole begins right at the edge of its loss's place:
// the frames the converter disturbs ahead of it are excused only as far as its reach is allowed.
TEST(ToneJudge, AConvertersReachAroundAHoleIsExcusedOnlyAsFarAsAllowed) {
    auto recordWithSmear = [](size_t smear) {
        std::vector<float> x(2 * 48000);
        for (size_t f = 0; f < x.size(); ++f) x[f] = f / kCycle == 40 ? 0.0f : Sine(f);
        for (size_t f = 40 * kCycle - smear; f < 40 * kCycle; ++f) x[f] *= 0.5f;
        return x;
    };
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.excuses = {LossOf(41, 1)};
    const auto two = recordWithSmear(2);
    EXPECT_FALSE(judgeTone(Mono(two), 0, o).passed) << "no reach allowed";
    o.edgeFrames = 2;
    auto j = judgeTone(Mono(two), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    const auto eight = recordWithSmear(8);
    EXPECT_FALSE(judgeTone(Mono(eight), 0, o).passed) << "reaching further than allowed";
}

// A loss's host time is whole nanoseconds, rounded by the server: the place of an input cycle's
// hole begins exactly at its edge, give or take a nanosecond, and is excused all the same; a hole
// a frame before that edge is not.
TEST(ToneJudge, AHoleAtTheEdgeOfItsPlaceIsExcusedWhateverWayItsHostTimeWasRounded) {
    auto r = Record([](size_t f) { return Sine(f); }, 200, {40});
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    for (int64_t rounding : {-1, 0, 1}) {
        Excuse e = LossOf(41, 1);
        e.hostNanos = static_cast<uint64_t>(static_cast<int64_t>(e.hostNanos) + rounding);
        o.excuses = {e};
        const auto j = judgeTone(RecordingView::of(*r), 0, o);
        EXPECT_TRUE(j.passed) << "rounded by " << rounding << " ns: " << j.describe();
    }
    Excuse late = LossOf(41, 1);
    late.hostNanos += static_cast<uint64_t>(std::llround(1e9 / kRate));
    o.excuses = {late};
    EXPECT_FALSE(judgeTone(RecordingView::of(*r), 0, o).passed) << "a frame outside its place";
}

// A player that goes on where it left off continues at another phase after a lost cycle: one
// phase track fails it; allowed a phase step at the excused place, it passes.
TEST(ToneJudge, APhaseStepPassesOnlyWhereAllowedAndExcused) {
    auto r = Record([](size_t f) { return Sine(f); }, 200, {60}, false);
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.excuses = {LossOf(60, 1)};
    auto j = judgeTone(RecordingView::of(*r), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
    o.phaseStepsPerExcuse = 1;
    j = judgeTone(RecordingView::of(*r), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    o.excuses = {LossOf(150, 1)};
    EXPECT_FALSE(judgeTone(RecordingView::of(*r), 0, o).passed);

    // Where no step was taken there is none, and a fault elsewhere is told as it is: a silent
    // first cycle no loss explains fails on its own 512 frames, not on every frame after it.
    std::vector<float> x(2 * 48000);
    for (size_t f = 0; f < x.size(); ++f) x[f] = f < kCycle ? 0.0f : Sine(f);
    o.excuses = {LossOf(90, 1)};
    j = judgeTone(Mono(x), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_EQ(j.unexcused(), 1u) << j.describe();
    EXPECT_LE(j.frames(FaultKind::Off), size_t(kCycle)) << j.describe();
    for (const auto& f : j.faults) EXPECT_NE(f.kind, FaultKind::PhaseStep) << j.describe();
}

// A recording that begins within a loss's place has no phase before it to step from: the tone
// is the one after it, and what the place holds counts against the loss's frames.
TEST(ToneJudge, ARecordingThatBeginsWithinALossPlaceIsJudgedAgainstThePhaseAfterIt) {
    // A capture: the lost cycles are silence, and the player goes on where it left off.
    auto capture = [](size_t lostCycles) {
        std::vector<float> x(200 * kCycle);
        for (size_t f = lostCycles * kCycle; f < x.size(); ++f) x[f] = Sine(f - lostCycles * kCycle);
        return x;
    };
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.phaseStepsPerExcuse = 1;
    o.excuses = {LossOf(0, 1)};
    const auto one = capture(1);
    auto j = judgeTone(Mono(one), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_NEAR(j.dbfs, -12.0, 0.001);
    const auto three = capture(3);
    j = judgeTone(Mono(three), 0, o);
    EXPECT_FALSE(j.passed) << "three cycles lost where one was\n" << j.describe();
}

// A recording that begins within a loss's place, long before the loss reaches it through the
// path's latency: what it holds before the hole is the phase before the loss, judged as such,
// and only the hole costs frames. Holes beyond what the loss allows still fail.
TEST(ToneJudge, ARecordingThatBeginsWithinALossPlaceKeepsThePhaseBeforeItsFirstHole) {
    constexpr size_t kHoleAt = 1500;
    auto capture = [](size_t holes) {
        std::vector<float> x(200 * kCycle);
        for (size_t f = 0; f < x.size(); ++f) {
            const size_t lost = f < kHoleAt ? 0 : std::min(holes, (f - kHoleAt) / kCycle + 1);
            if (f >= kHoleAt && f < kHoleAt + holes * kCycle) continue;   // silent in a capture
            x[f] = Sine(f - lost * kCycle);   // the player goes on where it left off
        }
        return x;
    };
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.phaseStepsPerExcuse = 1;
    o.pathLatencyNanos = HostOf(4.0 * kCycle) - kHost0;
    o.excuses = {LossOf(0, 1)};
    const auto one = capture(1);
    auto j = judgeTone(Mono(one), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.frames(FaultKind::Off), size_t(kCycle)) << j.describe();
    const auto three = capture(3);
    j = judgeTone(Mono(three), 0, o);
    EXPECT_FALSE(j.passed) << "three cycles lost where one was\n" << j.describe();
}

// A loss near the end of a recording, whose place (with the path's latency) runs past it: the
// phase after it has too few frames to be fitted, so the span is judged up to that place. What
// lies before the place is judged as ever.
TEST(ToneJudge, ARecordingThatEndsWithinALossPlaceIsJudgedUpToThatPlace) {
    auto r = Record([](size_t f) { return Sine(f); }, 200, {197}, false);
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.phaseStepsPerExcuse = 1;
    o.pathLatencyNanos = HostOf(4.0 * kCycle) - kHost0;
    o.excuses = {LossOf(197, 1)};
    auto j = judgeTone(RecordingView::of(*r), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_LT(j.endFrame, 197u * kCycle);
    EXPECT_GT(j.endFrame, 195u * kCycle);
    // A loss logged after the recording ended is no place in it.
    auto whole = Record([](size_t f) { return Sine(f); }, 200);
    o.excuses = {LossOf(400, 1)};
    j = judgeTone(RecordingView::of(*whole), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.endFrame, 200u * kCycle);

    // A silent cycle before that place is still a fault.
    std::vector<float> x(200 * kCycle);
    for (size_t f = 0; f < x.size(); ++f) x[f] = f / kCycle == 150 ? 0.0f : Sine(f);
    j = judgeTone(Mono(x), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_EQ(j.unexcused(), 1u) << j.describe();
}


// A loss whose tone goes on at another phase, and a second loss a few milliseconds after the
// first one's place, whose place runs past the recording's end: the phase after the first is
// fitted on what lies between the two places, however little (here less than the judge's window),
// and the first step is excused at its place. Silence after the first hole, the loss's cost many times over, still fails.
TEST(ToneJudge, APhaseStepShortlyBeforeARecordingEndsWithinAnotherPlaceIsJudgedAtItsOwnPlace) {
    constexpr size_t kFrames = 154 * kCycle;
    auto capture = [](size_t silentAfterHole) {
        std::vector<float> x(kFrames);
        for (size_t f = 0; f < x.size(); ++f) {
            const size_t cycle = f / kCycle;
            if (cycle == 140 || cycle == 141) continue;   // the lost cycles, silent in a capture
            if (cycle >= 142 && f < 142 * kCycle + silentAfterHole) continue;
            x[f] = Sine(cycle < 140 ? f : f - 2 * kCycle);   // the player goes on where it left off
        }
        return x;
    };
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.phaseStepsPerExcuse = 1;
    o.pathLatencyNanos = HostOf(4.0 * kCycle) - kHost0;
    // The first place ends at frame 147 x 512; the second begins 90 frames later, within the
    // judge's window there, and runs past the end.
    const double secondAt = 147.0 * kCycle + 90 + kCycle;
    o.excuses = {LossOf(140, 2), Excuse{HostOf(secondAt), kCycle, kRate, "test loss"}};
    const auto clean = capture(0);
    auto j = judgeTone(Mono(clean), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.unexcused(), 0u) << j.describe();
    const auto silent = capture(4 * kCycle);
    j = judgeTone(Mono(silent), 0, o);
    EXPECT_FALSE(j.passed) << "six cycles silent where two were lost\n" << j.describe();
}

// A player that goes on where it left off, in a capture that lost two cycles close together:
// their places are one, and the tone between the two holes stands at a phase of its own, as the
// tone after the second does. Each is judged at its own phase, and only the holes are off; the
// stretch between them is still judged, and a wrong level there fails.
TEST(ToneJudge, TheToneBetweenTwoHolesOfOnePlaceIsJudgedAtItsOwnPhase) {
    auto capture = [](size_t between, float gainBetween) {
        std::vector<float> x(200 * kCycle);
        size_t played = 0;
        for (size_t cycle = 0; cycle < 200; ++cycle) {
            if (cycle == 60 || cycle == 61 + between) continue;   // the lost cycles, silent in a capture
            const float gain = cycle > 60 && cycle < 61 + between ? gainBetween : 1.0f;
            for (size_t i = 0; i < kCycle; ++i) x[cycle * kCycle + i] = gain * Sine(played + i);
            played += kCycle;
        }
        return x;
    };
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.phaseStepsPerExcuse = 1;
    for (size_t between : {1, 2, 3}) {
        o.excuses = {LossOf(60, 1), LossOf(61 + between, 1)};
        const auto clean = capture(between, 1.0f);
        auto j = judgeTone(Mono(clean), 0, o);
        EXPECT_TRUE(j.passed) << between << " cycles between the holes\n" << j.describe();
        EXPECT_EQ(j.frames(FaultKind::Off), 2u * kCycle) << j.describe();
    }
    // Three cycles 6 dB low between the holes: more than the place's allowance.
    o.excuses = {LossOf(60, 1), LossOf(64, 1)};
    const auto low = capture(3, 0.5f);
    auto j = judgeTone(Mono(low), 0, o);
    EXPECT_FALSE(j.passed) << "6 dB low between the holes\n" << j.describe();
    EXPECT_EQ(j.frames(FaultKind::Off), 5u * kCycle) << j.describe();
    // The second loss logged nowhere near: its hole is a fault, whatever phase follows it.
    o.excuses = {LossOf(60, 1)};
    const auto two = capture(2, 1.0f);
    EXPECT_FALSE(judgeTone(Mono(two), 0, o).passed);
}

// A reader with a read position of its own hears the cycle lost in a hole one cycle late, then
// goes back to the delay it had. Between that hole and the next loss of the place the tone is
// the late cycle, then the old phase: the late cycle costs its frames within the allowance, as a
// hole does, and the old phase is judged as what it is. A late stretch longer than the loss is
// more than the place allows.
TEST(ToneJudge, ACycleHeardLateBetweenTwoHolesCostsItsFramesAndTheToneAfterItIsJudgedAtItsPhase) {
    auto capture = [](size_t lateCycles) {
        std::vector<float> x(200 * kCycle);
        for (size_t cycle = 0; cycle < 200; ++cycle) {
            if (cycle == 60 || cycle == 65) continue;   // the lost cycles, silent in a capture
            // Late after the first hole; after the second the delay has stepped by a cycle.
            const size_t delay = cycle > 60 && cycle <= 60 + lateCycles ? lateCycles * kCycle : cycle > 65 ? kCycle : 0;
            for (size_t i = 0; i < kCycle; ++i) x[cycle * kCycle + i] = Sine(cycle * kCycle + i - delay);
        }
        return x;
    };
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.phaseStepsPerExcuse = 1;
    // The path's latency makes the two losses' places one.
    o.pathLatencyNanos = HostOf(4.0 * kCycle) - kHost0;
    o.excuses = {LossOf(60, 1), LossOf(65, 1)};
    const auto late = capture(1);
    auto j = judgeTone(Mono(late), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.frames(FaultKind::Off), 3u * kCycle) << j.describe();
    EXPECT_EQ(std::count_if(j.faults.begin(), j.faults.end(), [](const Fault& f) { return f.kind == FaultKind::PhaseStep; }), 1)
        << j.describe();
    // Three cycles late: five cycles off where the two losses allow four.
    const auto longer = capture(3);
    j = judgeTone(Mono(longer), 0, o);
    EXPECT_FALSE(j.passed) << j.describe();
}

// A recording whose cycle is shorter than the cycle the lost device lost: the cycle that belonged
// in the hole may be heard late, a whole cycle of that device, not of the recording's.
TEST(ToneJudge, ALossAllowsACycleOfTheDeviceThatLostIt) {
    std::vector<float> x(200 * kCycle);
    for (size_t f = 0; f < x.size(); ++f) {
        const size_t cycle = f / kCycle;
        if (cycle != 60) x[f] = Sine(cycle == 61 ? f - kCycle : f);
    }
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.cycleFrames = 192;
    Excuse loss = LossOf(60, 1);
    o.excuses = {loss};
    auto j = judgeTone(Mono(x), 0, o);
    EXPECT_FALSE(j.passed) << "a device cycle unknown: the recording's 192 frames\n" << j.describe();
    loss.cycleFrames = kCycle;
    o.excuses = {loss};
    j = judgeTone(Mono(x), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.frames(FaultKind::Off), 2u * kCycle) << j.describe();
}

// Two holes closer than a judging window: the tone between them is the tone, not part of the
// fault, and only the holes cost frames.
TEST(ToneJudge, TheToneBetweenTwoCloseHolesCostsNothing) {
    std::vector<float> x(200 * kCycle);
    for (size_t f = 0; f < x.size(); ++f) x[f] = Sine(f);
    std::fill(x.begin() + 60 * kCycle, x.begin() + 61 * kCycle, 0.0f);
    std::fill(x.begin() + 61 * kCycle + 300, x.begin() + 62 * kCycle + 300, 0.0f);
    ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.excuses = {LossOf(60, 1), LossOf(61, 1)};
    const auto j = judgeTone(Mono(x), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.frames(FaultKind::Off), 2u * kCycle) << j.describe();
}

}  // namespace
