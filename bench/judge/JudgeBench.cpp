// The judge's cost: a cycle placed (on an IO thread, so it must stay far below a cycle's 10 ms),
// and ten seconds of recording judged as an exact copy, a resampled copy and a tone.
#include <AudioToolsCommon/Continuity.h>
#include <AudioToolsCommon/Judge.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using namespace tidewell::tools;

// Ten seconds at kRate, so 480000 frames; every judging benchmark below works on a recording of
// this length.
constexpr double kRate = 48000;
constexpr size_t kFrames = 10 * 48000;

void BM_PlaceACycle(benchmark::State& state) {
    const uint32_t channels = 2, frames = 512;
    std::vector<float> cycle(size_t(frames) * channels, 0.25f);
    PlacedRecording r(channels, kRate, 1u << 20, UINT64_MAX);
    double sampleTime = 0;
    uint64_t released = 0;
    // Each iteration places one 512-frame stereo cycle at a sample time that advances by exactly
    // 512, so consecutive cycles abut with no gap or overlap.
    for (auto _ : state) {
        r.place(sampleTime, cycle.data(), frames, 1);
        sampleTime += frames;
        // A streaming reader keeps up, as audio-record's does.
        released += frames;
        r.release(released);
    }
    // One item per iteration, so the reported item rate is cycles placed per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PlaceACycle);

// Wraps the vector as a one-channel view at kRate without taking ownership, so the vector must
// outlive every use of the view.
RecordingView Mono(const std::vector<float>& x) {
    RecordingView v;
    v.samples = x.data();
    v.frames = x.size();
    v.channels = 1;
    v.rate = kRate;
    v.firstHostNanos = 1;
    return v;
}

const std::vector<float>& Source() {
    static const auto s = channelOf(makeSpeechLikeNoise(48000, 1, 12.0, 3), 0);
    return s;
}

void BM_JudgeTenSecondsOfAnExactCopy(benchmark::State& state) {
    // An exact copy that starts 1000 frames into the source, so the judge has to find that offset
    // before it can match the samples.
    const std::vector<float> recording(Source().begin() + 1000, Source().begin() + 1000 + kFrames);
    for (auto _ : state) benchmark::DoNotOptimize(judgeCopy(Mono(recording), 0, Source(), kRate).passed);
}
BENCHMARK(BM_JudgeTenSecondsOfAnExactCopy)->Unit(benchmark::kMillisecond);

void BM_JudgeTenSecondsOfAResampledCopy(benchmark::State& state) {
    // The two rates differ by 10 ppm. Setting exact to false below lets the judge accept the
    // resulting rate error instead of failing the copy.
    std::vector<float> recording = resampleOffline(Source(), kRate * (1 + 10e-6), kRate);
    recording.resize(kFrames);
    CopyOptions o;
    o.exact = false;
    for (auto _ : state) benchmark::DoNotOptimize(judgeCopy(Mono(recording), 0, Source(), kRate, o).passed);
}
BENCHMARK(BM_JudgeTenSecondsOfAResampledCopy)->Unit(benchmark::kMillisecond);

void BM_JudgeTenSecondsOfATone(benchmark::State& state) {
    std::vector<float> recording(kFrames);
    for (size_t f = 0; f < kFrames; ++f) recording[f] = float(0.25 * std::sin(2 * M_PI * 997 * double(f) / kRate));
    ToneOptions o;
    o.hz = 997;
    // Amplitude 0.25 gives 20·log10(0.25) ≈ −12.04 dBFS, which matches the level of the generated
    // 997 Hz sine.
    o.dbfs = 20 * std::log10(0.25);
    for (auto _ : state) benchmark::DoNotOptimize(judgeTone(Mono(recording), 0, o).passed);
}
BENCHMARK(BM_JudgeTenSecondsOfATone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
