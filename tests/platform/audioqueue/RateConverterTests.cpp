// The input queue's rate converter across a break in its input: what follows the missing frames
// lies on the same output grid as if nothing had been missing. A loss then costs its own frames
// and moves nothing after it, not even by a fraction of a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ToolboxSupport.h"

namespace {

// Smooth and never repeating: a shift by a fraction of a frame changes every frame.
std::vector<float> Signal(size_t frames) {
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i);
        x[i] = static_cast<float>(0.5 * std::sin(t * 0.031) + 0.3 * std::sin(t * 0.0127 + 0.4 * std::sin(t * 0.002)));
    }
    return x;
}

struct Conversion {
    std::vector<float> frames;  // by output sample time; NaN where nothing came
    std::vector<double> spans;  // what each break said it spanned
};

// `input` converted in blocks of `block` frames with input frames [gapStart, gapStart + gap) left
// out (a break over them), each output frame placed at its sample time as an input queue counts
// it: the frames before, then the break's owed frames and span, then the frames after.
Conversion Convert(double inRate, double outRate, const std::vector<float>& input, size_t block, size_t gapStart,
                   size_t gap) {
    audioclient::RateConverter converter;
    converter.Configure(inRate, outRate, 1, static_cast<uint32_t>(block));
    Conversion c;
    c.frames.assign(static_cast<size_t>(static_cast<double>(input.size()) * outRate / inRate) + 64, NAN);
    std::vector<float> out(converter.MaxOutputFor(static_cast<uint32_t>(block)) + 8);
    double sampleTime = 0;
    auto place = [&](uint32_t produced) {
        for (uint32_t i = 0; i < produced; ++i) {
            const auto at = static_cast<size_t>(sampleTime) + i;
            if (at < c.frames.size()) c.frames[at] = out[i];
        }
    };
    for (size_t at = 0; at < input.size();) {
        if (gap > 0 && at == gapStart) {
            double spanned = 0;
            const uint32_t owed = converter.Break(static_cast<double>(gap), out.data(),
                                                  static_cast<uint32_t>(out.size()), &spanned);
            place(owed);
            c.spans.push_back(spanned);
            sampleTime += std::round(spanned);
            at += gap;
            continue;
        }
        const size_t end = gap > 0 && at < gapStart ? std::min(gapStart, at + block) : std::min(input.size(), at + block);
        const uint32_t produced = converter.Process(input.data() + at, static_cast<uint32_t>(end - at), out.data(),
                                                    static_cast<uint32_t>(out.size()));
        place(produced);
        sampleTime += produced;
        at = end;
    }
    return c;
}

TEST(RateConverter, WhatFollowsABreakLiesOnTheGridItWouldHaveWithoutIt) {
    const std::vector<float> input = Signal(40000);
    struct Case {
        double in, out;
        size_t block, gapStart, gap;
    };
    for (const Case& k : {Case{44100, 48000, 192, 9600, 1}, Case{44100, 48000, 192, 9600, 7},
                          Case{44100, 48000, 192, 9600, 192}, Case{44100, 48000, 64, 9600, 2112},
                          Case{48000, 44100, 512, 10240, 333}, Case{96000, 48000, 256, 10240, 1},
                          Case{96000, 48000, 256, 10240, 513}}) {
        const std::string what = std::to_string(static_cast<int>(k.in)) + " to " + std::to_string(static_cast<int>(k.out)) +
                                 " Hz, " + std::to_string(k.gap) + " frames missing";
        const Conversion whole = Convert(k.in, k.out, input, k.block, 0, 0);
        const Conversion broken = Convert(k.in, k.out, input, k.block, k.gapStart, k.gap);
        ASSERT_EQ(broken.spans.size(), 1u) << what;
        EXPECT_EQ(broken.spans[0], std::round(broken.spans[0])) << what << ": a break spans whole output frames";

        // Past the interpolation's reach into the restart (two input frames after the gap), every
        // output frame is the one the unbroken conversion has at the same sample time.
        const double step = k.in / k.out;
        const auto firstAfter = static_cast<size_t>(std::ceil((static_cast<double>(k.gapStart + k.gap) + 2.0) / step)) + 1;
        const size_t last = static_cast<size_t>(static_cast<double>(input.size() - 4) / step);
        size_t compared = 0, off = 0, firstOff = 0;
        double worst = 0;
        for (size_t i = firstAfter; i < last; ++i) {
            if (std::isnan(whole.frames[i]) || std::isnan(broken.frames[i])) continue;
            ++compared;
            const double d = std::fabs(static_cast<double>(whole.frames[i]) - static_cast<double>(broken.frames[i]));
            if (d > 1e-5) {
                if (off++ == 0) firstOff = i;
                worst = std::max(worst, d);
            }
        }
        EXPECT_GT(compared, (last - firstAfter) * 9 / 10) << what;
        EXPECT_EQ(off, 0u) << what << ": " << off << " frames off after the break, from frame " << firstOff
                           << ", by up to " << worst;
    }
}

}  // namespace
