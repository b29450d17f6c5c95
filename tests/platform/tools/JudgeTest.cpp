// The judge of recorded audio on recordings made here, whose faults are known: each fault a
// recording path can have fails its judgement, and a loss is excused only where and as large
// as the loss the server logged. (Tones: ToneJudgeTest.cpp.)
#include "JudgeTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace judgetest;

TEST(PlacedRecording, PlacesEachCycleAtItsSampleTimeAndMarksTheHoles) {
    PlacedRecording r(2, kRate, 4096);
    EXPECT_EQ(r.state(), PlacedRecording::State::Empty);
    std::vector<float> cycle(2 * 512, 0.5f);
    r.place(1000, cycle.data(), 512, 77);
    r.place(1000 + 1024, cycle.data(), 512, 99);   // one cycle lost before it
    EXPECT_EQ(r.framesPlaced(), 1536u);
    EXPECT_EQ(r.holeFrames(), 512u);
    EXPECT_EQ(r.holes(), (std::vector<PlacedRecording::Hole>{{512, 512}}));
    EXPECT_TRUE(r.delivered(511));
    EXPECT_FALSE(r.delivered(512));
    EXPECT_EQ(r.data()[2 * 600], 0.0f);
    EXPECT_EQ(r.data()[2 * 1024], 0.5f);
    EXPECT_EQ(r.firstSampleTime(), 1000);
    EXPECT_EQ(r.hostNanosOfFrame(48000), 77u + 1000000000u);
    // Past the capacity: the part that fits is kept, and the recording is complete.
    r.place(1000 + 3584, cycle.data(), 512, 0);
    EXPECT_EQ(r.state(), PlacedRecording::State::Complete);
    EXPECT_EQ(r.framesPlaced(), 4096u);
    r.place(1000 + 4096, cycle.data(), 512, 0);
    EXPECT_EQ(r.framesPlaced(), 4096u);

    PlacedRecording back(1, kRate, 4096);
    back.place(100, cycle.data(), 512, 1);
    back.place(100 + 256, cycle.data(), 512, 1);   // overlaps: another timeline
    EXPECT_EQ(back.state(), PlacedRecording::State::JumpedBack);
    EXPECT_EQ(back.framesPlaced(), 512u);

    // Recorded on across a new timeline: its cycles go on where the recording stands.
    PlacedRecording on(1, kRate, 4096, 0, PlacedRecording::OnJumpBack::NewTimeline);
    on.place(100, cycle.data(), 512, 1000);
    on.place(0, cycle.data(), 512, 5000);
    on.place(1024, cycle.data(), 512, 5000 + 1024 * 1e9 / kRate);   // a cycle lost after it
    EXPECT_EQ(on.state(), PlacedRecording::State::Recording);
    EXPECT_EQ(on.timelineStarts(), std::vector<uint64_t>{512});
    EXPECT_EQ(on.holes(), (std::vector<PlacedRecording::Hole>{{1024, 512}}));
    EXPECT_EQ(on.firstSampleTime(), 100);
    EXPECT_EQ(on.hostNanosOfFrame(511), 1000u + 10645833u);
    EXPECT_EQ(on.hostNanosOfFrame(512), 5000u);
}

TEST(PlacedRecording, AStreamingReaderReleasesWhatItReadAndAWriterPastItOverruns) {
    PlacedRecording r(1, kRate, 1024, 8192);
    std::vector<float> cycle(512);
    for (size_t k = 0; k < 2; ++k) {
        for (size_t i = 0; i < 512; ++i) cycle[i] = float(k * 512 + i);
        r.place(double(k * 512), cycle.data(), 512, 1);
    }
    std::vector<float> got(512);
    std::vector<uint8_t> delivered(512);
    r.read(0, 512, got.data(), delivered.data());
    EXPECT_EQ(got[511], 511.0f);
    r.release(512);
    for (size_t i = 0; i < 512; ++i) cycle[i] = float(2048 + i);
    r.place(2048, cycle.data(), 512, 1);   // a hole of a cycle first: more than was released
    EXPECT_EQ(r.state(), PlacedRecording::State::Overrun);
    r.read(1024, 512, got.data(), delivered.data());
    EXPECT_EQ(delivered[0], 0);
    EXPECT_EQ(r.framesPlaced(), 1536u);
}

// ---- copies -------------------------------------------------------------------------------

TEST(CopyJudge, AClearDelayedCopyPassesAtItsOneDelay) {
    auto r = Record([](size_t f) { return Speech()[f + kSourceOffset]; }, 250);
    const auto j = judgeCopy(RecordingView::of(*r), 0, Speech(), kRate);
    EXPECT_TRUE(j.passed) << j.describe();
    ASSERT_EQ(j.delays.size(), 1u) << j.describe();
    EXPECT_EQ(j.delays[0].delay, -double(kSourceOffset));
    EXPECT_EQ(j.matchedBlocks, j.blocks);
    EXPECT_EQ(j.blocks, 500u);
}

TEST(CopyJudge, FaultsOfThePathFail) {
    const auto& src = Speech();
    const size_t frames = 3 * 48000;
    // A millisecond dropped every second.
    std::vector<float> dropped(frames);
    for (size_t i = 0, f = kSourceOffset; i < frames; ++i, ++f) {
        if (i > 0 && i % 48000 == 0) f += 48;
        dropped[i] = src[f];
    }
    auto j = judgeCopy(Mono(dropped), 0, src, kRate);
    EXPECT_FALSE(j.passed) << j.describe();
    ASSERT_EQ(j.faults.size(), 2u) << j.describe();
    for (const auto& f : j.faults) {
        EXPECT_EQ(f.kind, FaultKind::DelayStep);
        EXPECT_EQ(f.step, -48.0);
        EXPECT_EQ(f.frame % 48000, 0u);
    }

    // The source played 10 ppm fast.
    const std::vector<float> fast = resampleOffline(std::vector<float>(src.begin() + kSourceOffset, src.end()), kRate * (1 + 10e-6), kRate);
    const std::vector<float> fastSpan(fast.begin(), fast.begin() + frames);
    j = judgeCopy(Mono(fastSpan), 0, src, kRate);
    EXPECT_FALSE(j.passed) << "exact: " << j.describe();
    CopyOptions resampled;
    resampled.exact = false;
    resampled.maxRatePpm = 5;
    j = judgeCopy(Mono(fastSpan), 0, src, kRate, resampled);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_NEAR(j.rateErrorPpm, 10.0, 0.5) << j.describe();
    resampled.maxRatePpm = 20;
    j = judgeCopy(Mono(fastSpan), 0, src, kRate, resampled);
    EXPECT_TRUE(j.passed) << "a rate within what the path allows: " << j.describe();

    // A gain 0.5 dB off; a gain exactly as declared passes.
    std::vector<float> quieter(frames), half(frames);
    for (size_t f = 0; f < frames; ++f) {
        quieter[f] = float(src[f + kSourceOffset] * std::pow(10.0, -0.5 / 20));
        half[f] = src[f + kSourceOffset] * 0.5f;
    }
    j = judgeCopy(Mono(quieter), 0, src, kRate);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_EQ(j.matchedBlocks, 0u);
    CopyOptions halfGain;
    halfGain.gains = {0.5};
    EXPECT_TRUE(judgeCopy(Mono(half), 0, src, kRate, halfGain).passed);
    EXPECT_FALSE(judgeCopy(Mono(quieter), 0, src, kRate, halfGain).passed);
    // A control moved from full to half gain and back: no fault, the three runs in order.
    std::vector<float> moved(frames);
    for (size_t f = 0; f < frames; ++f) moved[f] = f >= frames / 3 && f < 2 * frames / 3 ? half[f] : src[f + kSourceOffset];
    CopyOptions both;
    both.gains = {1.0, 0.5};
    j = judgeCopy(Mono(moved), 0, src, kRate, both);
    EXPECT_TRUE(j.passed) << j.describe();
    ASSERT_EQ(j.delays.size(), 3u) << j.describe();
    EXPECT_EQ(j.delays[1].gain, 0.5);
    EXPECT_EQ(j.delays[2].gain, 1.0);
    EXPECT_FALSE(judgeCopy(Mono(moved), 0, src, kRate).passed) << "a gain that was not declared";

    // Distortion at a THD+N of 50 dB: a cubic term.
    std::vector<float> bent(frames);
    double signal = 0, error = 0;
    for (size_t f = 0; f < frames; ++f) {
        const double x = src[f + kSourceOffset];
        const double e = 0.8 * x * x * x / 0.0625;
        signal += x * x, error += e * e;
        bent[f] = float(x + e);
    }
    const double thdn = 10 * std::log10(signal / error);
    for (size_t f = 0; f < frames; ++f) bent[f] = float(src[f + kSourceOffset] + (bent[f] - src[f + kSourceOffset]) * std::pow(10.0, (thdn - 50) / 20));
    j = judgeCopy(Mono(bent), 0, src, kRate);
    EXPECT_FALSE(j.passed) << j.describe();
}

// A player that goes on where it left off: the lost cycles are a hole, and the source after
// it lies later by as much, one delay step.
TEST(CopyJudge, AHoleAndAStepAreExcusedWhereTheLossIsAndNoLargerThanIt) {
    const auto played = [](size_t f) { return Speech()[f + kSourceOffset]; };
    auto r = Record(played, 250, {100, 101, 102}, false);
    CopyOptions o;
    o.excuses = {LossOf(100, 3)};
    auto j = judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o);
    EXPECT_TRUE(j.passed) << j.describe();
    ASSERT_EQ(j.faults.size(), 2u) << j.describe();
    EXPECT_EQ(j.faults[0].kind, FaultKind::Hole);
    EXPECT_EQ(j.faults[0].frame, 100u * kCycle);
    EXPECT_EQ(j.faults[0].frames, 3u * kCycle);
    EXPECT_EQ(j.faults[1].kind, FaultKind::DelayStep);
    EXPECT_EQ(j.faults[1].step, 3.0 * kCycle);
    EXPECT_TRUE(j.faults[1].excused());

    // One cycle more than the loss: still within its frames and the one cycle allowed beside.
    r = Record(played, 250, {100, 101, 102, 103}, false);
    EXPECT_TRUE(judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o).passed);
    // Two more: beyond it, however long the path after the loss.
    r = Record(played, 250, {100, 101, 102, 103, 104}, false);
    j = judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o);
    EXPECT_FALSE(j.passed) << j.describe();
    o.pathLatencyNanos = 100000000;
    j = judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o);
    EXPECT_FALSE(j.passed) << j.describe();
    ASSERT_EQ(j.faults.size(), 2u) << j.describe();
    EXPECT_FALSE(j.faults[0].excused()) << "the hole is larger than the loss: " << j.describe();
    EXPECT_FALSE(j.faults[1].excused()) << "and so is the step: " << j.describe();
    // Two steps where the loss allows one.
    o.pathLatencyNanos = 20000000;
    o.excuses = {LossOf(100, 2)};
    r = Record(played, 250, {100, 103}, false);
    j = judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_EQ(j.steps(), 2u) << j.describe();
    o.stepsPerExcuse = 2;
    EXPECT_TRUE(judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o).passed);
    o.stepsPerExcuse = 1;
    o.pathLatencyNanos = 0;
    // The loss logged elsewhere excuses nothing here.
    r = Record(played, 250, {100, 101, 102}, false);
    o.excuses = {LossOf(190, 3)};
    j = judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o);
    EXPECT_FALSE(j.passed) << j.describe();
    EXPECT_EQ(j.unexcused(), 2u) << j.describe();
    // Without a host time no loss can be placed.
    o.excuses = {LossOf(100, 3)};
    auto view = RecordingView::of(*r);
    view.firstHostNanos = 0;
    EXPECT_FALSE(judgeCopy(view, 0, Speech(), kRate, o).passed);
}

// A path whose ring had a cycle buffered when the cycles were lost: after the hole, that cycle
// (audio that belonged in the lost time) is heard, then the source goes on at its old delay. It
// costs its frames within the loss's allowance; anywhere else, or longer than the allowance left,
// it is a fault.
TEST(CopyJudge, ACycleHeardLateAfterALossCostsItsFramesNotTwoSteps) {
    const auto recordWithLateCycle = [](size_t lostFrom, size_t lost) {
        std::vector<float> recorded;
        for (size_t k = 0; k < 250; ++k) {
            const size_t f = k * kCycle;
            for (size_t i = 0; i < kCycle; ++i) {
                float v = Speech()[kSourceOffset + f + i];
                if (k >= lostFrom && k < lostFrom + lost) v = 0.0f;
                if (k == lostFrom + lost) v = Speech()[kSourceOffset + lostFrom * kCycle + i];   // heard late
                recorded.push_back(v);
            }
        }
        return recorded;
    };
    const auto recorded = recordWithLateCycle(100, 4);
    CopyOptions o;
    o.excuses = {LossOf(100, 4)};
    auto j = judgeCopy(Mono(recorded), 0, Speech(), kRate, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.steps(), 0u) << j.describe();
    EXPECT_EQ(j.frames(FaultKind::Unmatched), 5u * kCycle) << j.describe();
    // Unexcused, or excused somewhere else, it is a fault.
    o.excuses = {LossOf(180, 4)};
    EXPECT_FALSE(judgeCopy(Mono(recorded), 0, Speech(), kRate, o).passed);
    // The loss logged is shorter than the hole: its allowance does not cover the late cycle.
    o.excuses = {LossOf(100, 3)};
    j = judgeCopy(Mono(recordWithLateCycle(100, 4)), 0, Speech(), kRate, o);
    EXPECT_FALSE(j.passed) << j.describe();

    // A second loss a few cycles later, close enough that the two places are one, after which the
    // source lies a cycle later (a player that goes on where it left off): the stretch between
    // the late cycle and the second hole is the source at its old delay, not a displaced one.
    auto twoLosses = recordWithLateCycle(100, 1);
    std::copy(Speech().begin() + kSourceOffset + 104 * kCycle, Speech().begin() + kSourceOffset + 249 * kCycle,
              twoLosses.begin() + 105 * kCycle);
    std::fill_n(twoLosses.begin() + 104 * kCycle, kCycle, 0.0f);
    o.excuses = {LossOf(100, 1), LossOf(104, 1)};
    o.pathLatencyNanos = 30000000;
    j = judgeCopy(Mono(twoLosses), 0, Speech(), kRate, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.frames(FaultKind::Unmatched), 3u * kCycle) << j.describe();
    EXPECT_EQ(j.steps(), 1u) << j.describe();
    // With only the first loss logged, the second hole and its step are faults.
    o.excuses = {LossOf(100, 1)};
    EXPECT_FALSE(judgeCopy(Mono(twoLosses), 0, Speech(), kRate, o).passed);
}

// A file that keeps a lost cycle's silence (a capture, a recorder's WAV): two long losses, the
// source going on after each where it left off, neither on a block's edge. The block that
// straddles the first hole's end is found nowhere; the short stretch after it, between the holes,
// is the source at a delay of its own and must still be found as such: each hole costs its own
// frames, not the stretch between them.
TEST(CopyJudge, AShortStretchBetweenTwoSilentHolesIsFoundAtItsOwnDelay) {
    constexpr size_t kHole1At = 100 * kCycle + 200, kHole1 = 3 * kCycle, kStretch = 4 * kCycle;
    constexpr size_t kHole2 = 40 * kCycle;
    std::vector<float> recorded(Speech().begin() + kSourceOffset, Speech().begin() + kSourceOffset + kHole1At);
    size_t played = kSourceOffset + kHole1At;
    recorded.resize(recorded.size() + kHole1, 0.0f);
    recorded.insert(recorded.end(), Speech().begin() + played, Speech().begin() + played + kStretch);
    played += kStretch;
    recorded.resize(recorded.size() + kHole2, 0.0f);
    recorded.insert(recorded.end(), Speech().begin() + played, Speech().begin() + played + 100 * kCycle);
    // Unexcused, so that the blocks on the holes' edges are judged whole, as where a loss
    // outlasts what the server logged.
    const auto j = judgeCopy(Mono(recorded), 0, Speech(), kRate);
    EXPECT_FALSE(j.passed);
    EXPECT_EQ(j.frames(FaultKind::Unmatched), kHole1 + kHole2) << j.describe();
    EXPECT_EQ(j.steps(), 2u) << j.describe();
}

// One stall on a path, as a capture keeps it: the helper's lost cycle (its audio gone), a short
// piece of the path's audio at its place, the next device's lost cycle, then the player's
// (silence, and the source going on where it left off). The piece, shorter than a block, is the
// source at the path's delay and no fault; the same piece from elsewhere in the source is one.
TEST(CopyJudge, APieceOfThePathsAudioBetweenTwoSilentHolesIsNoFault) {
    constexpr size_t kAt = 100 * kCycle + 200, kLost1 = kCycle, kPiece = 200, kLost2 = 768, kInserted = 768;
    const auto recordWithPieceFrom = [&](size_t pieceSource) {
        std::vector<float> recorded(Speech().begin() + kSourceOffset, Speech().begin() + kSourceOffset + kAt);
        recorded.resize(recorded.size() + kLost1, 0.0f);
        recorded.insert(recorded.end(), Speech().begin() + pieceSource, Speech().begin() + pieceSource + kPiece);
        recorded.resize(recorded.size() + kLost2 + kInserted, 0.0f);
        const size_t resumed = kSourceOffset + kAt + kLost1 + kPiece + kLost2;
        recorded.insert(recorded.end(), Speech().begin() + resumed, Speech().begin() + resumed + 100 * kCycle);
        return recorded;
    };
    auto j = judgeCopy(Mono(recordWithPieceFrom(kSourceOffset + kAt + kLost1)), 0, Speech(), kRate);
    EXPECT_EQ(j.frames(FaultKind::Unmatched), kLost1 + kLost2 + kInserted) << j.describe();
    EXPECT_EQ(j.steps(), 1u) << j.describe();
    j = judgeCopy(Mono(recordWithPieceFrom(kSourceOffset + 40 * kCycle)), 0, Speech(), kRate);
    EXPECT_EQ(j.frames(FaultKind::Unmatched), kLost1 + kPiece + kLost2 + kInserted) << j.describe();
}

// Through a rate converter the faults are placed to the frame as well: a hole of a loss's frames,
// where the source then goes on at another delay, costs those frames and no more, not the
// blocks it touches.
TEST(CopyJudge, AResampledCopysHoleCostsItsFramesNotTheBlocksItTouches) {
    const auto source = channelOf(makeSpeechLikeNoise(44100, 1, 5.0, 12), 0);
    const auto converted = resampleOffline(source, 44100, kRate);
    constexpr size_t kAt = 100000, kHole = 2229;   // neither on a block's edge
    std::vector<float> recorded(converted.begin() + 3000, converted.begin() + 3000 + kAt);
    recorded.resize(kAt + kHole, 0.0f);
    // The source goes on where it left off: after the hole, a delay that much longer.
    recorded.insert(recorded.end(), converted.begin() + 3000 + kAt, converted.begin() + 3000 + kAt + 60000);
    CopyOptions o;
    o.exact = false;
    o.cycleFrames = 64;
    o.excuses = {{HostOf(double(kAt)), kHole, kRate, "test loss"}};
    const auto j = judgeCopy(Mono(recorded), 0, source, 44100, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_LE(j.frames(FaultKind::Unmatched), kHole + 64) << j.describe();
    EXPECT_EQ(j.steps(), 1u) << j.describe();
}

// A device the path passes twice: a player on Built-in Output, tapped into a virtual device whose
// monitor plays on Built-in Output again, recorded there. One stall of that device is a hole
// where the monitor plays, and, a path's latency later, the player's hole and its step (it goes
// on where it left off). Each passing costs the stall once; a device passed once allows it once.
TEST(CopyJudge, AStallOfADeviceThePathPassesTwiceIsExcusedAtEachPassing) {
    constexpr size_t kStall = 100, kHeardAgain = 106;   // cycles
    const auto played = [](size_t f) {
        if (f < kHeardAgain * kCycle) return Speech()[kSourceOffset + f];
        if (f < (kHeardAgain + 2) * kCycle) return 0.0f;
        return Speech()[kSourceOffset + f - 2 * kCycle];
    };
    const auto r = Record(played, 250, {kStall, kStall + 1});
    ServerLoss stall;
    stall.uid = "Out";
    stall.rate = kRate;
    stall.cycleFrames = kCycle;
    stall.frames = 2 * kCycle;
    stall.hostNanos = HostOf(double(kStall * kCycle));
    ServerLoss notRun = stall;
    notRun.kind = ServerLoss::Kind::Late;
    notRun.notRun = true;
    notRun.pid = 77;
    notRun.hostNanos = HostOf(double(200 * kCycle));
    CopyOptions o;
    o.pathLatencyNanos = 100000000;
    o.excuses = excusesFrom({stall, notRun}, LossFilter{{"Out", "Mix", "Out"}, true, {}});
    // The stall twice, the one client's cycle once.
    ASSERT_EQ(o.excuses.size(), 3u);
    auto j = judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o);
    EXPECT_TRUE(j.passed) << j.describe();
    EXPECT_EQ(j.frames(FaultKind::Hole) + j.frames(FaultKind::Unmatched), 4u * kCycle) << j.describe();
    EXPECT_EQ(j.steps(), 1u) << j.describe();

    o.excuses = excusesFrom({stall, notRun}, LossFilter{{"Out", "Mix"}, true, {}});
    ASSERT_EQ(o.excuses.size(), 2u);
    j = judgeCopy(RecordingView::of(*r), 0, Speech(), kRate, o);
    EXPECT_FALSE(j.passed) << j.describe();
}

// The searches are spaced out where nothing matches. What they pass over is judged back from
// where the source is found again, and a stretch at the end from its last block: a copy right
// there is not lost to the spacing. Nor is the copy before a step, when the recording begins with
// something else and the source is first found after the step.
TEST(CopyJudge, WhatTheSpacedOutSearchesPassOverIsJudgedAsWell) {
    const auto& src = Speech();
    auto garbage = [](size_t n) {
        std::vector<float> g(n);
        for (size_t i = 0; i < n; ++i) g[i] = 0.3f * static_cast<float>(std::sin(2 * kPi * 700.0 * double(i) / kRate));
        return g;
    };
    auto append = [](std::vector<float>& to, const std::vector<float>& from) { to.insert(to.end(), from.begin(), from.end()); };
    auto sourceAt = [&](size_t at, size_t n) { return std::vector<float>(src.begin() + long(at), src.begin() + long(at + n)); };

    // Begins with 500 frames of something else, then the source; a hole, and the source goes on
    // where it left off.
    constexpr size_t kGarbage = 500, kBefore = 20 * 256, kHole = 3 * kCycle;
    std::vector<float> first = garbage(kGarbage);
    append(first, sourceAt(kSourceOffset, kBefore));
    first.resize(first.size() + kHole, 0.0f);
    append(first, sourceAt(kSourceOffset + kBefore, 100 * 256));

    // The source, then 1280 frames of something else, then the source 700 frames on, for less
    // than the searches' spacing, to the end.
    constexpr size_t kLater = 150 * 256, kNoise = 5 * 256, kEnd = 12 * 256;
    std::vector<float> last = sourceAt(kSourceOffset, kLater);
    append(last, garbage(kNoise));
    append(last, sourceAt(kSourceOffset + kLater + kNoise + 700, kEnd));

    for (const bool exact : {true, false}) {
        CopyOptions o;
        o.exact = exact;
        auto j = judgeCopy(Mono(first), 0, src, kRate, o);
        EXPECT_EQ(j.frames(FaultKind::Unmatched), kGarbage + kHole) << j.describe();
        EXPECT_EQ(j.steps(), 1u) << j.describe();
        j = judgeCopy(Mono(last), 0, src, kRate, o);
        EXPECT_EQ(j.frames(FaultKind::Unmatched), kNoise) << j.describe();
        EXPECT_EQ(j.steps(), 1u) << j.describe();
    }
}

}  // namespace
