/*
 * Finds the lags where a window of recorded audio best matches a source, using normalised
 * cross-correlation computed with FFTs. makeStretch reads a power-of-two run of the source through
 * at(), so a looping source wraps and one that does not is silent outside, and keeps the run's
 * transform and prefix sums of its energy. best() correlates the window against that run and picks
 * the peaks. anywhere() reuses a cached transform of the whole source for as long as the size
 * stays the same.
 */
#include "SourceSearch.h"

#include "Fourier.h"

#include <algorithm>
#include <cmath>

namespace tidewell::tools {

SourceSearch::SourceSearch(const std::vector<float>& source, bool loops) : source_(source), loops_(loops) {}

double SourceSearch::at(int64_t k) const {
    const int64_t n = length();
    if (n == 0) return 0.0;
    if (loops_) {
        // A looping source wraps k into [0, n) even when k is negative; for example, length 100
        // and k of -3 give frame 97.
        k %= n;
        if (k < 0) k += n;
        return source_[static_cast<size_t>(k)];
    }
    return k < 0 || k >= n ? 0.0 : source_[static_cast<size_t>(k)];
}

SourceSearch::Stretch SourceSearch::makeStretch(int64_t from, size_t size) const {
    Stretch s;
    s.from = from;
    s.spectrum.resize(size);
    s.energy.resize(size + 1, 0.0);
    for (size_t k = 0; k < size; ++k) {
        const double v = at(from + static_cast<int64_t>(k));
        s.spectrum[k] = v;
        s.energy[k + 1] = s.energy[k] + v * v;
    }
    fourierTransform(s.spectrum);
    return s;
}

std::vector<int64_t> SourceSearch::best(const Stretch& s, const float* window, size_t frames, int64_t from, int64_t to,
                                        size_t count) const {
    const size_t size = s.spectrum.size();
    std::vector<std::complex<double>> w(size);
    double windowEnergy = 0;
    for (size_t i = 0; i < frames && i < size; ++i) {
        w[i] = window[i];
        windowEnergy += static_cast<double>(window[i]) * window[i];
    }
    if (windowEnergy <= 0) return {};
    fourierTransform(w);
    // Multiplying by the conjugate of the window's transform and transforming back gives, at each
    // index, the circular correlation of the window with the stretch starting that many frames in.
    for (size_t i = 0; i < size; ++i) w[i] = s.spectrum[i] * std::conj(w[i]);
    fourierTransform(w, true);
    // Lags relative to the stretch, at which the window lies wholly inside it.
    if (!loops_) {
        from = std::max<int64_t>(from, 0);
        to = std::min<int64_t>(to, length() - static_cast<int64_t>(frames) + 1);
    }
    const int64_t first = std::max<int64_t>(from - s.from, 0);
    // Lags stop where the window would run past the end of the stretch, so no circular wrap enters
    // a score.
    const int64_t last = std::min<int64_t>(to - s.from, static_cast<int64_t>(size - frames) + 1);
    if (first >= last) return {};
    std::vector<double> score(static_cast<size_t>(last - first), 0.0);
    for (int64_t l = first; l < last; ++l) {
        const auto i = static_cast<size_t>(l);
        const double energy = s.energy[i + frames] - s.energy[i];
        // Dividing by the window's energy and the energy of the stretch it covers puts a perfect
        // match, up to gain, at 1. Silent stretches keep a score of zero.
        if (energy > 1e-30) score[static_cast<size_t>(l - first)] = w[i].real() / static_cast<double>(size) /
                                                                    std::sqrt(windowEnergy * energy);
    }
    std::vector<int64_t> out;
    std::vector<uint8_t> taken(score.size(), 0);
    while (out.size() < count) {
        size_t bestAt = score.size();
        for (size_t i = 0; i < score.size(); ++i)
            if (!taken[i] && score[i] > 0 && (bestAt == score.size() || score[i] > score[bestAt])) bestAt = i;
        if (bestAt == score.size()) break;
        out.push_back(s.from + first + static_cast<int64_t>(bestAt));
        // The chosen lag and the two lags on each side of it are closed to later picks.
        for (size_t i = bestAt >= 2 ? bestAt - 2 : 0; i <= bestAt + 2 && i < score.size(); ++i) taken[i] = 1;
    }
    return out;
}

std::vector<int64_t> SourceSearch::within(const float* window, size_t frames, int64_t from, int64_t to, size_t count) const {
    if (to <= from || frames == 0) return {};
    size_t size = 1;
    while (size < static_cast<size_t>(to - from) + frames) size <<= 1;
    return best(makeStretch(from, size), window, frames, from, to, count);
}

std::vector<int64_t> SourceSearch::anywhere(const float* window, size_t frames, size_t count) {
    if (frames == 0 || source_.empty()) return {};
    size_t size = 1;
    while (size < source_.size() + frames) size <<= 1;
    // The size grows with the window length, so the cached transform is rebuilt whenever that size
    // changes.
    if (whole_.spectrum.size() != size) whole_ = makeStretch(0, size);
    return best(whole_, window, frames, 0, length(), count);
}

}  // namespace tidewell::tools
