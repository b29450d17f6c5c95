// The windowed sinc the analyses interpolate and resample with (private to the library).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tidewell::tools {

// Kaiser-windowed sinc of half-width `half` frames, cutoff as a share of the Nyquist frequency,
// tabulated finely enough that interpolating between entries costs nothing measurable.
struct SincKernel {
    static constexpr int kSteps = 512;
    int half;
    std::vector<double> table;
    SincKernel(int h, double cutoff, double beta) : half(h), table(static_cast<size_t>(h) * kSteps + 2, 0.0) {
        constexpr double kPi = 3.14159265358979323846;
        const double norm = besselI0(beta);
        for (size_t i = 0; i + 1 < table.size(); ++i) {
            const double d = static_cast<double>(i) / kSteps;
            if (d >= half) break;
            const double r = d / half;
            const double window = besselI0(beta * std::sqrt(1 - r * r)) / norm;
            const double x = kPi * cutoff * d;
            table[i] = cutoff * (x < 1e-12 ? 1.0 : std::sin(x) / x) * window;
        }
    }
    double operator()(double d) const {
        const double a = std::fabs(d) * kSteps;
        const auto i = static_cast<size_t>(a);
        if (i + 1 >= table.size()) return 0.0;
        const double f = a - static_cast<double>(i);
        return table[i] + f * (table[i + 1] - table[i]);
    }

    static double besselI0(double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 40; ++k) {
            term *= (x / (2 * k)) * (x / (2 * k));
            sum += term;
        }
        return sum;
    }
};

}  // namespace tidewell::tools
