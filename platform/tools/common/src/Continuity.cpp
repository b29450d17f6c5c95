/*
 * Generates and measures test audio: seeded speech-like noise, an offline resampler, a channel
 * extractor, and a tone-to-residual ratio in dB. The noise generator drives the local Random
 * through three band-pass Biquads whose centres are retuned as it runs, then a cascaded low-pass
 * and a syllable envelope, and peak-normalises the result. The tone measure fits a cos + b sin +
 * offset with Gauss-Newton, solving each pass's normal equations through eliminate. It refines one
 * frequency over the whole signal, then refits every 100 ms window from that frequency and sums
 * fitted-tone energy against what is left.
 */
#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Continuity.h>

#include "Fourier.h"
#include "SincKernel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <complex>
#include <cstdint>
#include <optional>

namespace tidewell::tools {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A small deterministic generator: the same signal on every machine.
struct Random {
    // Must be nonzero: xor-shifts of zero stay zero, so the generator would return 0 forever.
    uint64_t state;
    double uniform() {   // [0, 1)
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits of the state, scaled by 2^-53, fill a double's mantissa exactly, giving
        // values in [0, 1).
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
    double noise() { return 2.0 * uniform() - 1.0; }
};

// A biquad in direct form I, with its coefficients set per sample when it wanders.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    void bandPass(double hz, double q, double rate) {
        const double w = 2 * kPi * hz / rate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
        // Band-pass with unity gain at the centre: b0 and b2 are ±alpha, and every coefficient is
        // normalised by a0.
        b0 = alpha / a0, b1 = 0, b2 = -alpha / a0, a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
    }
    void lowPass(double hz, double q, double rate) {
        const double w = 2 * kPi * hz / rate, alpha = std::sin(w) / (2 * q), a0 = 1 + alpha, c = std::cos(w);
        b0 = (1 - c) / 2 / a0, b1 = (1 - c) / a0, b2 = (1 - c) / 2 / a0, a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
    }
    double step(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
};

// Gauss-Jordan elimination of the first n rows of normal equations [m | rhs] (rhs in column 4);
// afterwards m[r][4] / m[r][r] is unknown r. False when singular.
bool eliminate(double (&m)[4][5], int n) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        // Partial pivoting: the row with the largest magnitude in this column is swapped up before
        // it is used.
        for (int r = col + 1; r < n; ++r)
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
        for (int k = 0; k < 5; ++k) std::swap(m[col][k], m[pivot][k]);
        if (std::fabs(m[col][col]) < 1e-300) return false;
        // Rows both above and below the pivot are cleared, leaving the first n columns diagonal,
        // which is why each unknown is a single division.
        for (int r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = m[r][col] / m[col][col];
            for (int k = col; k < 5; ++k) m[r][k] -= f * m[col][k];
        }
    }
    return true;
}


}  // namespace

AudioData makeSpeechLikeNoise(uint32_t sampleRate, uint32_t channels, double seconds, uint32_t seed,
                              double levelDbfs) {
    AudioData out;
    out.sampleRate = sampleRate;
    out.channels = channels;
    out.format = SampleFormat::Float32;
    const auto frames = static_cast<size_t>(seconds * sampleRate);
    const double rate = sampleRate;
    // The seed is mixed into the state, so equal seeds give equal noise on any machine.
    Random random{0x9E3779B97F4A7C15ull ^ (uint64_t{seed} * 0x100000001B3ull) ^ 1};
    std::array<Biquad, 3> formants;
    const std::array<double, 3> centres{550.0, 1500.0, 2600.0};
    std::array<double, 3> wander{};
    std::array<double, 3> wanderRate{};
    for (size_t f = 0; f < 3; ++f) {
        wander[f] = random.uniform();
        // Each formant drifts at 0.3 to 1.0 Hz from a random starting phase.
        wanderRate[f] = 0.3 + 0.7 * random.uniform();
    }
    // Everything above ~8 kHz falls steeply, so no resampler's band edge decides a match.
    Biquad lowA, lowB;
    lowA.lowPass(7000, 0.707, rate);
    lowB.lowPass(7000, 0.707, rate);
    double tilt = 0;
    double syllable = 0, syllableRate = 4;
    std::vector<double> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        // Formants are retuned once per 32 frames, not per sample. For the 550 Hz centre the swing
        // of ±25% spans 412.5 to 687.5 Hz.
        if ((i & 31) == 0) {
            for (size_t f = 0; f < 3; ++f) {
                const double t = static_cast<double>(i) / rate;
                const double hz = centres[f] * (1 + 0.25 * std::sin(2 * kPi * (wanderRate[f] * t + wander[f])));
                formants[f].bandPass(hz, 4.0, rate);
            }
        }
        const double white = random.noise();
        // One-pole low-pass of the white noise, adding a broadband floor beneath the formants.
        tilt += 0.3 * (white - tilt);
        double voiced = 0;
        for (auto& f : formants) voiced += f.step(white);
        const double shaped = lowB.step(lowA.step(voiced + 0.35 * tilt + 0.08 * white));
        // The syllable phase wraps at 1; each new syllable picks a rate of 3 to 6 Hz, starting
        // from 4.
        syllable += syllableRate / rate;
        if (syllable >= 1) {
            syllable -= 1;
            syllableRate = 3 + 3 * random.uniform();
        }
        // Raised-cosine envelope between 0.1 and 1.0, so the gaps between syllables never fall to
        // silence.
        const double envelope = 0.1 + 0.9 * (0.5 - 0.5 * std::cos(2 * kPi * syllable));
        mono[i] = shaped * envelope;
    }
    double peak = 0;
    for (double v : mono) peak = std::max(peak, std::fabs(v));
    // All-zero noise gives a scale of 0, so the output is silent rather than divided by zero.
    const double scale = peak > 0 ? dbfsToAmplitude(levelDbfs) / peak : 0;
    out.samples.resize(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) out.samples[i * channels + c] = static_cast<float>(mono[i] * scale);
    }
    return out;
}

std::vector<float> resampleOffline(const std::vector<float>& mono, double fromRate, double toRate) {
    // Equal rates return the input unchanged.
    if (fromRate == toRate) return mono;
    const double step = fromRate / toRate;
    const double cutoff = 0.9 * std::min(1.0, toRate / fromRate);
    // The kernel reaches further as the cutoff narrows. For 48000 to 44100: step 1.0884, cutoff
    // 0.9 × 0.91875 = 0.8269, and reach = ceil(48 / 0.8269) = 59 frames each side.
    const int reach = static_cast<int>(std::ceil(48 / cutoff));
    const SincKernel kernel(reach, cutoff, 10.0);
    const auto frames = static_cast<size_t>(std::floor(static_cast<double>(mono.size()) / step));
    std::vector<float> out(frames);
    const auto n = static_cast<int64_t>(mono.size());
    for (size_t i = 0; i < frames; ++i) {
        const double x = static_cast<double>(i) * step;
        const auto k0 = static_cast<int64_t>(std::floor(x));
        double s = 0;
        // 2·reach input frames around the position x are weighted; frames outside the input are
        // skipped, which counts them as zero.
        for (int64_t k = k0 - reach + 1; k <= k0 + reach; ++k) {
            if (k < 0 || k >= n) continue;
            s += mono[static_cast<size_t>(k)] * kernel(x - static_cast<double>(k));
        }
        out[i] = static_cast<float>(s);
    }
    return out;
}

std::vector<float> channelOf(const AudioData& audio, unsigned channel) {
    std::vector<float> out(audio.frames());
    // An out-of-range channel yields zeros, one per frame.
    if (channel >= audio.channels) return out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = audio.samples[i * audio.channels + channel];
    return out;
}

double thdPlusNoiseDb(const float* x, size_t frames, unsigned channels, unsigned channel, double sampleRate,
                      double nominalHz) {
    // Fewer than 1024 frames, a bad channel or a singular fit all return 0.
    if (frames < 1024 || channel >= channels) return 0;
    double hz = dominantFrequency(x, std::min<size_t>(frames, static_cast<size_t>(sampleRate)), channels, channel,
                                  sampleRate);
    // The negated test also catches NaN. A nominal 1000 Hz with an estimate of 1060 Hz falls
    // outside 5%, so 1000 Hz is used.
    if (!(hz > 0) || std::fabs(hz - nominalHz) > 0.05 * nominalHz) hz = nominalHz;
    // Time is counted from the middle frame, so t spans ±(frames−1)/2.
    const double middle = 0.5 * static_cast<double>(frames - 1);
    double w = 2 * kPi * hz / sampleRate;
    double a = 0, bb = 0, c = 0;
    // Gauss-Newton on a cos(w t) + b sin(w t) + c: the frequency must be right to a few micro-
    // hertz over ten seconds, which no spectrum peak gives.
    for (int iteration = 0; iteration < 12; ++iteration) {
        double m[4][5] = {};
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) - middle;
            const double co = std::cos(w * t), si = std::sin(w * t);
            // The fourth column is the derivative of a cos + b sin with respect to w. It is zero
            // while a and b are zero, hence only three unknowns on the first pass.
            const double col[4] = {co, si, 1.0, t * (-a * si + bb * co)};
            const double y = x[i * channels + channel];
            for (int r = 0; r < 4; ++r) {
                for (int k = 0; k < 4; ++k) m[r][k] += col[r] * col[k];
                // The first pass fits the raw signal; later passes fit the residual and add
                // corrections.
                m[r][4] += col[r] * (y - (iteration == 0 ? 0.0 : a * co + bb * si + c));
            }
        }
        // On the first pass there is no amplitude yet: fit a, b, c alone.
        const int n = iteration == 0 ? 3 : 4;
        if (!eliminate(m, n)) return 0;
        if (iteration == 0) {
            a = m[0][4] / m[0][0], bb = m[1][4] / m[1][1], c = m[2][4] / m[2][2];
        } else {
            a += m[0][4] / m[0][0], bb += m[1][4] / m[1][1], c += m[2][4] / m[2][2];
            // Frequency moves at most 1e-4 rad per frame per pass, about 0.76 Hz at 48 kHz.
            w += std::clamp(m[3][4] / m[3][3], -1e-4, 1e-4);
        }
    }
    // The tone is fitted again every 100 ms (amplitude, phase, offset and frequency), as an
    // analyser's notch tracks it: a single phase step then spoils its own window, not every window
    // after it, and a pitch that settles over seconds is not counted; a pitch that wavers within
    // a window, and everything that is not the tone, is.
    double tone = 0, rest = 0;
    // 4800 frames at 48 kHz. Only whole windows are fitted, and the trailing partial window is
    // dropped.
    const auto window = static_cast<size_t>(sampleRate / 10);
    for (size_t from = 0; from + window <= frames; from += window) {
        const double centre = static_cast<double>(from) + 0.5 * static_cast<double>(window - 1);
        // Each window restarts from the global frequency with zero amplitude and offset.
        double ww = w, wa = 0, wb = 0, wc = 0;
        for (int iteration = 0; iteration < 4; ++iteration) {
            const int n = iteration == 0 ? 3 : 4;
            double m[4][5] = {};
            for (size_t i = from; i < from + window; ++i) {
                const double t = static_cast<double>(i) - centre;
                const double co = std::cos(ww * t), si = std::sin(ww * t);
                const double col[4] = {co, si, 1.0, t * (-wa * si + wb * co)};
                // Here the residual is formed before accumulating, and the first pass again fits
                // three unknowns.
                const double y = x[i * channels + channel] - (iteration == 0 ? 0.0 : wa * co + wb * si + wc);
                for (int r = 0; r < n; ++r) {
                    for (int k = 0; k < n; ++k) m[r][k] += col[r] * col[k];
                    m[r][4] += col[r] * y;
                }
            }
            if (!eliminate(m, n)) return 0;
            wa += m[0][4] / m[0][0], wb += m[1][4] / m[1][1], wc += m[2][4] / m[2][2];
            if (n == 4) ww += std::clamp(m[3][4] / m[3][3], -1e-4, 1e-4);
        }
        for (size_t i = from; i < from + window; ++i) {
            const double t = static_cast<double>(i) - centre;
            const double fit = wa * std::cos(ww * t) + wb * std::sin(ww * t);
            // The window's own offset is removed, so DC is counted as neither tone nor rest.
            const double y = x[i * channels + channel] - wc;
            tone += fit * fit;
            rest += (y - fit) * (y - fit);
        }
    }
    // A zero residual, or no whole window at all, so that both sums stay zero, gives 200.
    if (rest <= 0) return 200;
    // Larger is cleaner: a tone energy 10^6 times the rest gives 60 dB.
    return 10 * std::log10(tone / rest);
}

}  // namespace tidewell::tools
