/*
 * Converts interleaved float audio from one sample rate to another with a polyphase windowed-sinc
 * filter behind a C-style create, process and destroy interface. Create checks the arguments,
 * builds a coefficient table for the fixed rate ratio and allocates a work buffer of history plus
 * one block. Each Process call appends the block after the retained history, filters from a
 * fractional read position that moves by ratio times the rate scalar per output frame, then slides
 * the newest history to the front and moves the position back by the consumed frames. The rate
 * scalar is an atomic that SetRateScalar may change between blocks. Equal rates with a scalar of
 * exactly 1 bypass the filter with a plain copy.
 */
#include "TidewellStream/TidewellResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// The scalar is stored by SetRateScalar and loaded by Process, Step and IsIdentity with relaxed
// atomics, so those accesses must not fall back to a lock.
static_assert(std::atomic<double>::is_always_lock_free, "the rate scalar must be lock-free");

namespace {

// One row more than the phase count, so that the highest phase row can still interpolate toward
// the row after it; that extra row is built for a fraction of exactly 1.
constexpr uint32_t kRows = kTidewellResamplerPhases + 1;
constexpr double kKaiserBeta = 8.0;
constexpr double kHalfWidth = 16.0;
constexpr double kPassFraction = 0.92;
constexpr int kTapsBeforeCentre = 15;   // taps reach from frame i - 15 to frame i + 16

// Modified Bessel function of the first kind, order 0, by its power series.
double BesselI0(double z) {
    // Sums (z/2)^(2k)/(k!)^2, each term made from the previous one, and stops after 31 terms or
    // once a term adds less than 1e-12 of the running sum.
    double sum = 1.0;
    double term = 1.0;
    const double half = z / 2.0;
    for (int k = 1; k <= 31; ++k) {
        const double factor = half / k;
        term *= factor * factor;
        sum += term;
        if (term < 1e-12 * sum) {
            break;
        }
    }
    return sum;
}

double KaiserWindow(double d, double i0Beta) {
    const double x = d / kHalfWidth;
    // The window covers ±16 frames, which is the reach of the 32 taps, and is zero beyond it.
    if (x < -1.0 || x > 1.0) {
        return 0.0;
    }
    // Dividing by I0(beta) makes the window exactly 1 at d = 0.
    return BesselI0(kKaiserBeta * std::sqrt(1.0 - x * x)) / i0Beta;
}

double TapValue(double cutoff, double d, double i0Beta) {
    // At d = 0 the sinc is replaced by its limit, the cutoff, to avoid dividing by zero.
    const double sinc = (d == 0.0) ? cutoff : std::sin(M_PI * cutoff * d) / (M_PI * d);
    return sinc * KaiserWindow(d, i0Beta);
}

void BuildFilterTable(float* table, double ratio) {
    const double widened = ratio * kTidewellResamplerMaximumScalar;
    // The ratio is scaled by the largest allowed scalar to get the largest possible step. If that
    // step exceeds 1 (downsampling), the cutoff moves down with it to avoid aliasing: a widened
    // step of 2 gives a cutoff of 0.46 instead of 0.92.
    const double cutoff = widened > 1.0 ? kPassFraction / widened : kPassFraction;
    const double i0Beta = BesselI0(kKaiserBeta);
    double sum = 0.0;
    // The first pass only sums every tap over all rows, because the normalising divisor must be
    // known before any value is stored.
    for (uint32_t p = 0; p < kRows; ++p) {
        const double fraction = static_cast<double>(p) / kTidewellResamplerPhases;
        for (uint32_t k = 0; k < kTidewellResamplerTaps; ++k) {
            sum += TapValue(cutoff, (static_cast<double>(k) - kTapsBeforeCentre) - fraction, i0Beta);
        }
    }
    // Dividing by the mean row sum gives every row a DC gain near 1.
    const double meanRowSum = sum / kRows;
    for (uint32_t p = 0; p < kRows; ++p) {
        const double fraction = static_cast<double>(p) / kTidewellResamplerPhases;
        for (uint32_t k = 0; k < kTidewellResamplerTaps; ++k) {
            double value = TapValue(cutoff, (static_cast<double>(k) - kTapsBeforeCentre) - fraction, i0Beta);
            // The guard keeps a zero sum from producing infinities; in that case the raw values
            // are stored unscaled.
            if (meanRowSum != 0.0) {
                value /= meanRowSum;
            }
            table[p * kTidewellResamplerTaps + k] = static_cast<float>(value);
        }
    }
}

bool RateAcceptable(double rate) {
    return std::isfinite(rate) && rate >= kTidewellResamplerMinimumRate && rate <= kTidewellResamplerMaximumRate;
}

// One output frame per position, for positions up to `limit`. Coefficients are interpolated
// between two table rows once per frame (the same value for every channel), then each channel
// accumulates its 32 taps in order with fused multiply-add, so vectorising across channels leaves
// every result bit for bit what a per-channel loop gives.
template <uint32_t kFixedChannels>
__attribute__((always_inline)) inline uint32_t FilterLoop(const float* table, const float* work,
                                                          uint32_t runtimeChannels, double& position, double step,
                                                          double limit, float* output, uint32_t capacity) {
    // A nonzero template argument makes the channel count a compile-time constant, which lets the
    // compiler fully unroll the inner loops.
    const uint32_t channels = kFixedChannels != 0 ? kFixedChannels : runtimeChannels;
    uint32_t count = 0;
    float coefficients[kTidewellResamplerTaps];
    float acc[kTidewellResamplerMaximumChannels];
    while (position <= limit && count < capacity) {
        const double whole = std::floor(position);
        const uint32_t i = static_cast<uint32_t>(whole);
        // The fractional part is scaled to a phase index. For example, position 20.3 gives frame
        // 20, taps starting at frame 5, a row of floor(0.3 × phases) and t equal to the rest of
        // that product.
        const double q = (position - whole) * kTidewellResamplerPhases;
        const uint32_t row = static_cast<uint32_t>(q);
        const float t = static_cast<float>(q - row);
        const float* a = table + row * kTidewellResamplerTaps;
        const float* b = a + kTidewellResamplerTaps;
        for (uint32_t k = 0; k < kTidewellResamplerTaps; ++k) {
            // Blends row a and row b linearly by t, so the effective phase resolution is finer
            // than the table's rows.
            coefficients[k] = __builtin_fmaf(b[k] - a[k], t, a[k]);
        }
        // The unsigned subtraction relies on position staying at or above 15, which Process keeps
        // true.
        const float* frame = work + static_cast<size_t>(i - kTapsBeforeCentre) * channels;
        uint32_t first = 0;
        if constexpr (kFixedChannels == 0) {
            // Eight channels at a time, so the compiler keeps them in one vector register.
            for (; first + 8 <= channels; first += 8) {
                float lane[8] = {};
                for (uint32_t k = 0; k < kTidewellResamplerTaps; ++k) {
                    const float coefficient = coefficients[k];
                    const float* samples = frame + static_cast<size_t>(k) * channels + first;
                    for (uint32_t j = 0; j < 8; ++j) {
                        lane[j] = __builtin_fmaf(samples[j], coefficient, lane[j]);
                    }
                }
                for (uint32_t j = 0; j < 8; ++j) {
                    acc[first + j] = lane[j];
                }
            }
        }
        // This tail loop handles every channel when there is no vector block, and otherwise only
        // the channels left over after the groups of eight.
        for (uint32_t c = first; c < channels; ++c) {
            acc[c] = 0.0f;
        }
        for (uint32_t k = 0; k < kTidewellResamplerTaps; ++k) {
            const float coefficient = coefficients[k];
            const float* samples = frame + static_cast<size_t>(k) * channels;
            for (uint32_t c = first; c < channels; ++c) {
                acc[c] = __builtin_fmaf(samples[c], coefficient, acc[c]);
            }
        }
        float* out = output + static_cast<size_t>(count) * channels;
        for (uint32_t c = 0; c < channels; ++c) {
            out[c] = acc[c];
        }
        ++count;
        position += step;
    }
    return count;
}

// For one or two channels a frame's 32 dependent multiply-adds leave the processor waiting on
// each result; two frames side by side keep it busy. Each chain keeps its own order, so the bits
// are those of the loop above.
template <uint32_t kChannels>
__attribute__((always_inline)) inline uint32_t FilterLoopPaired(const float* table, const float* work,
                                                                double& position, double step, double limit,
                                                                float* output, uint32_t capacity) {
    uint32_t count = 0;
    while (position <= limit && count < capacity) {
        const double next = position + step;
        // A pair needs both positions within the limit and room for two frames. If either is
        // missing, the single-frame loop finishes the rest and advances position itself.
        if (!(next <= limit && count + 1 < capacity)) {
            return count + FilterLoop<kChannels>(table, work, kChannels, position, step, limit,
                                                 output + static_cast<size_t>(count) * kChannels, capacity - count);
        }
        float coefficients[2][kTidewellResamplerTaps];
        const float* frames[2];
        const double positions[2] = {position, next};
        for (int n = 0; n < 2; ++n) {
            const double whole = std::floor(positions[n]);
            const double q = (positions[n] - whole) * kTidewellResamplerPhases;
            const uint32_t row = static_cast<uint32_t>(q);
            const float t = static_cast<float>(q - row);
            const float* a = table + row * kTidewellResamplerTaps;
            const float* b = a + kTidewellResamplerTaps;
            for (uint32_t k = 0; k < kTidewellResamplerTaps; ++k) {
                coefficients[n][k] = __builtin_fmaf(b[k] - a[k], t, a[k]);
            }
            frames[n] = work + static_cast<size_t>(static_cast<uint32_t>(whole) - kTapsBeforeCentre) * kChannels;
        }
        float first[kChannels] = {};
        float second[kChannels] = {};
        for (uint32_t k = 0; k < kTidewellResamplerTaps; ++k) {
            for (uint32_t c = 0; c < kChannels; ++c) {
                first[c] = __builtin_fmaf(frames[0][k * kChannels + c], coefficients[0][k], first[c]);
                second[c] = __builtin_fmaf(frames[1][k * kChannels + c], coefficients[1][k], second[c]);
            }
        }
        float* out = output + static_cast<size_t>(count) * kChannels;
        for (uint32_t c = 0; c < kChannels; ++c) {
            out[c] = first[c];
            out[kChannels + c] = second[c];
        }
        count += 2;
        // Both frames are written, so the position moves past the second one, two steps on from
        // where it started.
        position = next + step;
    }
    return count;
}

// Handles mono and stereo with the paired fixed-width loop, and any other channel count with the
// runtime-width loop.
#define TIDEWELL_FILTER_BODY                                                                   \
    switch (channels) {                                                                        \
    case 1:                                                                                    \
        return FilterLoopPaired<1>(table, work, position, step, limit, output, capacity);     \
    case 2:                                                                                    \
        return FilterLoopPaired<2>(table, work, position, step, limit, output, capacity);     \
    default:                                                                                   \
        return FilterLoop<0>(table, work, channels, position, step, limit, output, capacity); \
    }

// Built twice: with fused multiply-add instructions for processors that have them, and portable
// (where fused multiply-add is a library call). Both give the same bits. The choice is made per
// call rather than through an ifunc, whose resolver runs before sanitizer runtimes are ready.
__attribute__((target("fma"))) uint32_t FilterWithFma(const float* table, const float* work, uint32_t channels,
                                                      double& position, double step, double limit, float* output,
                                                      uint32_t capacity) {
    TIDEWELL_FILTER_BODY
}

uint32_t FilterPortable(const float* table, const float* work, uint32_t channels, double& position, double step,
                        double limit, float* output, uint32_t capacity) {
    TIDEWELL_FILTER_BODY
}

#undef TIDEWELL_FILTER_BODY

uint32_t Filter(const float* table, const float* work, uint32_t channels, double& position, double step,
                double limit, float* output, uint32_t capacity) {
    // The CPU is queried on every call, so both builds must stay identical in results.
    if (__builtin_cpu_supports("fma")) {
        return FilterWithFma(table, work, channels, position, step, limit, output, capacity);
    }
    return FilterPortable(table, work, channels, position, step, limit, output, capacity);
}

}  // namespace

TidewellResampler* TidewellResamplerCreate(uint32_t channels, uint32_t maxInputFrames, double inputRate,
                                           double outputRate) {
    // Rejects non-finite or out-of-range rates, zero channels, too many channels for the fixed
    // accumulator array, and a zero block size.
    if (!RateAcceptable(inputRate) || !RateAcceptable(outputRate) || channels == 0 ||
        channels > kTidewellResamplerMaximumChannels || maxInputFrames == 0) {
        return nullptr;
    }
    auto* resampler = new (std::nothrow) TidewellResampler{};
    if (resampler == nullptr) {
        return nullptr;
    }
    const size_t tableValues = static_cast<size_t>(kRows) * kTidewellResamplerTaps;
    const size_t workValues =
        (static_cast<size_t>(kTidewellResamplerHistoryFrames) + maxInputFrames) * static_cast<size_t>(channels);
    // Both buffers are zero-initialised by the trailing parentheses.
    resampler->filterTable = new (std::nothrow) float[tableValues]();
    resampler->workBuffer = new (std::nothrow) float[workValues]();
    if (resampler->filterTable == nullptr || resampler->workBuffer == nullptr) {
        // Destroy can take a partly built object: the struct was value-initialised, so a failed
        // allocation leaves a null pointer, and delete[] on null does nothing.
        TidewellResamplerDestroy(resampler);
        return nullptr;
    }
    resampler->inputRate = inputRate;
    resampler->outputRate = outputRate;
    resampler->ratio = inputRate / outputRate;
    resampler->rateScalar.store(1.0);
    resampler->channels = channels;
    resampler->maxInputFrames = maxInputFrames;
    // This uses an exact floating comparison. Only identical rates take the copy path, and then
    // only while the scalar is exactly 1.
    resampler->identity = inputRate == outputRate;
    resampler->historyLength = kTidewellResamplerHistoryFrames;
    resampler->position = 0.0;
    resampler->primed = false;
    BuildFilterTable(resampler->filterTable, resampler->ratio);
    return resampler;
}

void TidewellResamplerDestroy(TidewellResampler* resampler) {
    if (resampler == nullptr) {
        return;
    }
    delete[] resampler->filterTable;
    delete[] resampler->workBuffer;
    delete resampler;
}

void TidewellResamplerSetRateScalar(TidewellResampler* resampler, double scalar) {
    if (resampler == nullptr) {
        return;
    }
    double value = kTidewellResamplerMinimumScalar;
    // NaN would pass through clamp unchanged, so it becomes the minimum scalar instead. Infinities
    // clamp to the nearest bound.
    if (!std::isnan(scalar)) {
        value = std::clamp(scalar, kTidewellResamplerMinimumScalar, kTidewellResamplerMaximumScalar);
    }
    resampler->rateScalar.store(value, std::memory_order_relaxed);
}

bool TidewellResamplerIsIdentity(const TidewellResampler* resampler) {
    if (resampler == nullptr) {
        return false;
    }
    // Both conditions must hold, because any scalar other than 1 makes even equal rates resample.
    return resampler->identity && resampler->rateScalar.load(std::memory_order_relaxed) == 1.0;
}

uint32_t TidewellResamplerMaxOutputFrames(const TidewellResampler* resampler, uint32_t inputFrames) {
    if (resampler == nullptr) {
        return 0;
    }
    // Assumes the smallest scalar, which gives the most output, plus 8 frames of slack. For
    // example, if ratio × minimum scalar is 0.5, then 100 input frames give 208.
    const double frames = std::floor(inputFrames / (resampler->ratio * kTidewellResamplerMinimumScalar)) + 8.0;
    return frames >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(frames);
}

double TidewellResamplerStep(const TidewellResampler* resampler) {
    if (resampler == nullptr) {
        return 1.0;
    }
    return resampler->ratio * resampler->rateScalar.load(std::memory_order_relaxed);
}

void TidewellResamplerAdvance(TidewellResampler* resampler, double inputFrames) {
    // Only fractional skips of less than one frame are applied, and only after the first Process
    // call has set the position.
    if (resampler == nullptr || !resampler->primed || !(inputFrames > 0) || inputFrames >= 1.0 ||
        TidewellResamplerIsIdentity(resampler)) {
        return;
    }
    // Within the history the next block extends: the filter's reach past the position is 16
    // frames, and the position stays below 17 + step frames into the work buffer.
    resampler->position += inputFrames;
}

namespace {

// The largest number of leading input frames whose output is certain to fit `capacity`.
uint32_t InputFramesFitting(const TidewellResampler* resampler, uint32_t inputFrames, uint32_t capacity) {
    // The binary search below relies on MaxOutputFrames growing with the input count, so the
    // frames that fit form a prefix.
    if (TidewellResamplerMaxOutputFrames(resampler, inputFrames) <= capacity) {
        return inputFrames;
    }
    uint32_t low = 0;                  // fits (0 input frames write nothing)
    uint32_t high = inputFrames;       // does not fit
    // Invariant: low fits and high does not; the search stops when the two are adjacent, so low is
    // the largest count that fits.
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        if (TidewellResamplerMaxOutputFrames(resampler, middle) <= capacity) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low;
}

}  // namespace

uint32_t TidewellResamplerProcess(TidewellResampler* resampler, const float* input, uint32_t inputFrames,
                                  float* output, uint32_t outputCapacity) {
    if (resampler == nullptr || input == nullptr || output == nullptr || inputFrames == 0) {
        return 0;
    }
    const uint32_t channels = resampler->channels;
    // Input beyond maxInputFrames is not consumed by this call, because the work buffer holds only
    // that many frames after the history.
    uint32_t frames = std::min(inputFrames, resampler->maxInputFrames);

    const double scalar = resampler->rateScalar.load(std::memory_order_relaxed);
    if (resampler->identity && scalar == 1.0) {
        // The copy path uses the unfitted frame count, so the output is limited only by its
        // capacity.
        const uint32_t copied = std::min(frames, outputCapacity);
        std::memcpy(output, input, static_cast<size_t>(copied) * channels * sizeof(float));
        return copied;
    }

    // A short output buffer would end the loop before the block is used up and leave the position
    // behind the history; consume only what is sure to fit instead.
    frames = InputFramesFitting(resampler, frames, outputCapacity);
    // This happens when the capacity is below even the 8-frame slack that MaxOutputFrames adds for
    // one input frame.
    if (frames == 0) {
        return 0;
    }

    const uint32_t history = resampler->historyLength;
    float* work = resampler->workBuffer;
    if (!resampler->primed) {
        std::memset(work, 0, static_cast<size_t>(history) * channels * sizeof(float));
        // Position 16 with zeroed history means the first output is taken one frame past the
        // earliest position whose taps all lie inside the buffer.
        resampler->position = 16.0;
        resampler->primed = true;
    }
    // The new block goes directly after the history, so the history and the block form one
    // contiguous run of frames for the taps.
    std::memcpy(work + static_cast<size_t>(history) * channels, input,
                static_cast<size_t>(frames) * channels * sizeof(float));
    const uint32_t total = history + frames;
    const double step = resampler->ratio * scalar;
    // A position at most total − 17 keeps the last tap, at frame i + 16, below total.
    const double limit = static_cast<double>(total) - 17.0;

    double position = resampler->position;
    const uint32_t count = Filter(resampler->filterTable, work, channels, position, step, limit, output, outputCapacity);

    // Keeps the last `history` frames (the tail of this block and any older history still needed)
    // as the start of the next block's history. memmove is used because the source and destination
    // ranges can overlap.
    std::memmove(work, work + static_cast<size_t>(frames) * channels,
                 static_cast<size_t>(history) * channels * sizeof(float));
    // Re-bases the position so that it points at the same audio frame after the slide.
    position -= frames;
    // With the input cut to fit, the loop always runs to the limit and the position lands in
    // (15, 15 + step]; hold the first tap inside the buffer even if rounding says otherwise.
    resampler->position = std::max(position, static_cast<double>(kTapsBeforeCentre));
    return count;
}
