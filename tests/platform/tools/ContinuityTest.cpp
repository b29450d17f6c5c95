// The signals recordings are judged against, and the THD+N of tones with and without a wavering
// pitch.
#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Continuity.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace tidewell::tools;

// The fourth argument differs between b and c, and only that changes the samples. 4 s at 48000 Hz
// gives 192000 frames. The peak on channel 0 lands on the -12 dB asked for.
TEST(Continuity, SpeechLikeNoiseIsRepeatableNeverSilentAndAtItsLevel) {
    const auto a = makeSpeechLikeNoise(48000, 2, 4.0, 7, -12.0);
    const auto b = makeSpeechLikeNoise(48000, 2, 4.0, 7, -12.0);
    const auto c = makeSpeechLikeNoise(48000, 2, 4.0, 8, -12.0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.samples, c.samples);
    ASSERT_EQ(a.frames(), 192000u);
    EXPECT_NEAR(amplitudeToDbfs(peakAmplitude(a.samples.data(), a.frames(), 2, 0)), -12.0, 0.01);
    const auto mono = channelOf(a, 1);
    // Only whole 256-frame blocks are checked; the at + 256 <= size bound skips a trailing partial
    // block.
    for (size_t at = 0; at + 256 <= mono.size(); at += 256) {
        EXPECT_GT(rmsDbfs(mono.data() + at, 256, 1, 0), -60.0) << "block at " << at;
    }
}

TEST(Continuity, ThdPlusNoiseOfACleanAndOfAWaveringTone) {
    std::vector<float> clean(480000), wavering(480000);
    double phase = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
        const double t = static_cast<double>(i) / 48000;
        // At 997.3 Hz this tone is slightly off the 997 Hz given to the analyser, yet must still
        // score above 110 dB.
        clean[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * 997.3 * t + 0.4));
        // The phase is accumulated so that the frequency itself wavers: 997 Hz swings by ±0.997 Hz
        // at 0.5 Hz.
        phase += 2 * M_PI * 997 * (1 + 0.001 * std::sin(2 * M_PI * 0.5 * t)) / 48000;   // +-1000 ppm
        wavering[i] = static_cast<float>(0.25 * std::sin(phase));
    }
    EXPECT_GT(thdPlusNoiseDb(clean.data(), clean.size(), 1, 0, 48000, 997), 110.0);
    EXPECT_LT(thdPlusNoiseDb(wavering.data(), wavering.size(), 1, 0, 48000, 997), 40.0);
}

}  // namespace
