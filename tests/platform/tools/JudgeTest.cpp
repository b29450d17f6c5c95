// The judge of recorded audio on recordings made here, whose faults are known: each fault a
// recording path can have fails its judgement, and a loss is excused only where and as large
// as the loss the server logged.
#include <AudioToolsCommon/Continuity.h>
#include <AudioToolsCommon/Judge.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>

namespace {

using namespace tidewell::tools;

constexpr double kRate = 48000;
constexpr uint32_t kCycle = 512;
constexpr uint64_t kHost0 = 1000000000000ull;   // host time of the first recorded frame
constexpr double kPi = 3.14159265358979323846;

uint64_t HostOf(double frame) { return kHost0 + static_cast<uint64_t>(std::llround(frame * 1e9 / kRate)); }

// The loss of `cycles` cycles from cycle `first` on, as the server logs it.
Excuse LossOf(size_t first, size_t cycles) { return {HostOf(double(first * kCycle)), cycles * kCycle, kRate, "test loss"}; }

// `cycles` cycles recorded through a placed recording, the `lost` ones never delivered. The
// signal is a function of the frame it plays; `followsClock`: of the device's frame (a lost
// cycle is a hole, the signal going on in phase), else of the frames played so far (a player
// that goes on where it left off).
std::unique_ptr<PlacedRecording> Record(const std::function<float(size_t)>& signal, size_t cycles,
                                        const std::set<size_t>& lost = {}, bool followsClock = true) {
    auto r = std::make_unique<PlacedRecording>(1, kRate, cycles * kCycle);
    std::vector<float> cycle(kCycle);
    size_t played = 0;
    for (size_t k = 0; k < cycles; ++k) {
        if (lost.count(k)) continue;
        for (size_t i = 0; i < kCycle; ++i) cycle[i] = signal((followsClock ? k * kCycle : played) + i);
        played += kCycle;
        r->place(double(7 * kCycle + k * kCycle), cycle.data(), kCycle, HostOf(double(k * kCycle)));
    }
    return r;
}

RecordingView Mono(const std::vector<float>& samples) {
    RecordingView v;
    v.samples = samples.data();
    v.frames = samples.size();
    v.channels = 1;
    v.rate = kRate;
    v.firstHostNanos = kHost0;
    return v;
}

const std::vector<float>& Speech() {
    static const auto s = channelOf(makeSpeechLikeNoise(48000, 1, 5.0, 11), 0);
    return s;
}

constexpr size_t kSourceOffset = 4321;   // the recording's frame 0 carries this source frame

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

// ---- tones --------------------------------------------------------------------------------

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
