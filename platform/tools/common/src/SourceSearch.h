// Where a short window of a recording lies in a source: the normalised cross-correlation at
// every whole-frame lag, by FFT, over the whole source (its transform made once) or over a
// stretch of it (private to the library).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tidewell::tools {

class SourceSearch {
public:
    // The source must outlive the search.
    SourceSearch(const std::vector<float>& source, bool loops);

    // Up to `count` source frames in [from, to) where the window's first frame fits best,
    // best first; lags within two frames of one already chosen are left out. A source that
    // does not loop offers only lags at which the whole window lies in it.
    std::vector<int64_t> within(const float* window, size_t frames, int64_t from, int64_t to, size_t count) const;
    std::vector<int64_t> anywhere(const float* window, size_t frames, size_t count);

    // The source at frame k: looping, or silent outside it.
    double at(int64_t k) const;
    int64_t length() const { return static_cast<int64_t>(source_.size()); }
    bool loops() const { return loops_; }

private:
    struct Stretch {
        int64_t from = 0;
        std::vector<std::complex<double>> spectrum;
        std::vector<double> energy;   // prefix sums of the squares of the stretch
    };
    Stretch makeStretch(int64_t from, size_t size) const;
    std::vector<int64_t> best(const Stretch& s, const float* window, size_t frames, int64_t from, int64_t to,
                              size_t count) const;

    const std::vector<float>& source_;
    bool loops_;
    Stretch whole_;
};

}  // namespace tidewell::tools
