#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/ToneJudgement.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <utility>

namespace tidewell::tools {

namespace {

constexpr double kTwoPi = 6.28318530717958647692;
// A window this far off is not the tone at all: left out of the fit.
constexpr double kGrossThdnDb = 30;
// Phases closer than this (about -84 dB of residual) are one phase.
constexpr double kSamePhaseTurns = 1e-5;
// Within a loss's place: a run of silence this long is a hole (a tone is exactly zero for a
// frame or two at most); a stretch between two holes this long has a phase of its own, fitted
// this far from the holes' edges (where a converter's filter still reaches).
constexpr size_t kHoleFrames = 16;
constexpr size_t kInnerStretchFrames = 128;
constexpr size_t kHoleEdgeFrames = 32;
// Within an off stretch, a run of this many frames that each carry the tone is the tone, not part
// of the fault (the tone between two holes of one place).
constexpr size_t kGoodRunFrames = 64;

std::string format(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Solves the n x (n + 1) augmented system in place (partial pivoting); the solution is left in
// the last column. False when singular.
bool solve(std::vector<double>& m, size_t n) {
    auto at = [&](size_t r, size_t c) -> double& { return m[r * (n + 1) + c]; };
    for (size_t col = 0; col < n; ++col) {
        size_t pivot = col;
        for (size_t r = col + 1; r < n; ++r)
            if (std::fabs(at(r, col)) > std::fabs(at(pivot, col))) pivot = r;
        if (std::fabs(at(pivot, col)) < 1e-300) return false;
        if (pivot != col)
            for (size_t k = 0; k <= n; ++k) std::swap(at(col, k), at(pivot, k));
        for (size_t r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = at(r, col) / at(col, col);
            if (f == 0) continue;
            for (size_t k = col; k <= n; ++k) at(r, k) -= f * at(col, k);
        }
    }
    for (size_t r = 0; r < n; ++r) at(r, n) /= at(r, r);
    return true;
}

// cos(w t) and sin(w t) for consecutive frames, by rotation, set exactly again every 1024 frames.
struct Phasor {
    double w, t;
    std::complex<double> rot, step;
    size_t count = 0;
    Phasor(double omega, double t0) : w(omega), t(t0), rot(std::polar(1.0, omega * t0)), step(std::polar(1.0, omega)) {}
    void next() {
        t += 1;
        if (++count % 1024 == 0) rot = std::polar(1.0, w * t);
        else rot *= step;
    }
};

// The tone: one frequency, an offset, and per phase segment its cosine and sine parts, with
// time counted from the middle of the span.
struct ToneFit {
    double w = 0;
    double centre = 0;
    double c = 0;
    std::vector<size_t> bounds;   // each segment's first frame; the first is the span's
    std::vector<double> a, b;
    bool ok = false;

    size_t segmentOf(size_t frame) const {
        return static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), frame) - bounds.begin()) - 1;
    }
    double amplitude(size_t s) const { return std::hypot(a[s], b[s]); }
    double phaseTurns(size_t s) const { return std::atan2(-b[s], a[s]) / kTwoPi; }
};

struct Samples {
    const RecordingView& r;
    unsigned channel;
    size_t from, end;
    std::vector<uint8_t> use;   // per frame of the span: fitted

    double y(size_t f) const { return r.at(f, channel); }
};

// Gauss-Newton over the frames in use within [from, to): the first pass the linear parts at the
// current frequency, then every part and the frequency together.
bool fitPasses(ToneFit& fit, const Samples& s, size_t to, int passes) {
    const size_t segments = fit.bounds.size();
    for (int pass = 0; pass < passes; ++pass) {
        const bool linear = pass == 0;
        const size_t n = 2 * segments + (linear ? 1 : 2);
        std::vector<double> m(n * (n + 1), 0.0);
        Phasor ph(fit.w, static_cast<double>(s.from) - fit.centre);
        size_t seg = fit.segmentOf(s.from);
        size_t used = 0;
        for (size_t f = s.from; f < to; ++f, ph.next()) {
            while (seg + 1 < segments && f >= fit.bounds[seg + 1]) ++seg;
            if (!s.use[f - s.from]) continue;
            ++used;
            const double co = ph.rot.real(), si = ph.rot.imag();
            const double model = linear ? 0.0 : fit.a[seg] * co + fit.b[seg] * si + fit.c;
            const double residual = s.y(f) - model;
            const size_t idx[4] = {2 * seg, 2 * seg + 1, 2 * segments, 2 * segments + 1};
            const double v[4] = {co, si, 1.0, ph.t * (-fit.a[seg] * si + fit.b[seg] * co)};
            const size_t k = linear ? 3 : 4;
            for (size_t p = 0; p < k; ++p) {
                for (size_t q = 0; q < k; ++q) m[idx[p] * (n + 1) + idx[q]] += v[p] * v[q];
                m[idx[p] * (n + 1) + n] += v[p] * residual;
            }
        }
        if (used < 16) return false;
        // A segment with no frame in use keeps its parts.
        for (size_t i = 0; i < n; ++i) m[i * (n + 1) + i] += 1e-12;
        if (!solve(m, n)) return false;
        auto x = [&](size_t i) { return m[i * (n + 1) + n]; };
        for (size_t g = 0; g < segments; ++g) {
            fit.a[g] = linear ? x(2 * g) : fit.a[g] + x(2 * g);
            fit.b[g] = linear ? x(2 * g + 1) : fit.b[g] + x(2 * g + 1);
        }
        fit.c = linear ? x(2 * segments) : fit.c + x(2 * segments);
        if (!linear) {
            // At most a quarter turn over the frames fitted, so one pass cannot jump a cycle.
            const double limit = 0.25 * kTwoPi / std::max(1.0, static_cast<double>(to - s.from));
            const double dw = std::clamp(x(2 * segments + 1), -limit, limit);
            fit.w += dw;
            if (std::fabs(dw) * static_cast<double>(to - s.from) < 1e-9 && pass >= 2) break;
        }
    }
    return true;
}

// The tone over the whole span: from a spectral estimate over its first quarter second, the fit
// extended four times further each round, so the frequency is always good enough for the next.
bool fitTone(ToneFit& fit, const Samples& s, double startHz) {
    fit.w = kTwoPi * startHz / s.r.rate;
    fit.centre = 0.5 * static_cast<double>(s.from + s.end);
    fit.a.assign(fit.bounds.size(), 0.0);
    fit.b.assign(fit.bounds.size(), 0.0);
    fit.c = 0;
    size_t length = std::max<size_t>(1024, static_cast<size_t>(0.25 * s.r.rate));
    for (;;) {
        const size_t to = std::min(s.end, s.from + length);
        if (!fitPasses(fit, s, to, 8)) return false;
        if (to == s.end) break;
        length *= 4;
    }
    fit.ok = true;
    return true;
}

struct Window {
    size_t from = 0, end = 0;
    size_t delivered = 0;
    double thdn = 0;
    double level = NAN;        // when enough of it was delivered to tell
    bool residualOff = false;  // distorted, or not the tone at all
    bool levelOff = false;
    size_t offFrom = 0, offEnd = 0;
    std::vector<std::pair<size_t, size_t>> offRuns;   // frames off, good runs shorter than kGoodRunFrames within
};

// Every window against the fit.
std::vector<Window> judgeWindows(const ToneFit& fit, const Samples& s, const ToneOptions& o, size_t windowFrames,
                                 double wantedDbfs) {
    std::vector<Window> out;
    Phasor ph(fit.w, static_cast<double>(s.from) - fit.centre);
    const double allowed = std::pow(10.0, -o.minThdnDb / 20.0);
    std::vector<uint8_t> levelOff(fit.bounds.size(), 0);
    for (size_t g = 0; g < levelOff.size() && !std::isnan(wantedDbfs); ++g)
        levelOff[g] = std::fabs(amplitudeToDbfs(fit.amplitude(g)) - wantedDbfs) > o.levelTolDb ? 1 : 0;
    for (size_t from = s.from; from < s.end;) {
        Window win;
        win.from = from;
        win.end = std::min(s.end, from + windowFrames);
        // A window never straddles the start of a phase: a short stretch between a loss and the
        // next one (or the end) is judged against its own phase, not drowned in the place before.
        const auto next = std::upper_bound(fit.bounds.begin(), fit.bounds.end(), from);
        if (next != fit.bounds.end()) win.end = std::min(win.end, *next);
        from = win.end;
        double res = 0, tone = 0, cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
        size_t firstOff = SIZE_MAX, lastOff = 0, firstDelivered = SIZE_MAX, lastDelivered = 0;
        for (size_t f = win.from; f < win.end; ++f, ph.next()) {
            if (!s.r.isDelivered(f)) continue;
            const size_t g = fit.segmentOf(f);
            const double co = ph.rot.real(), si = ph.rot.imag();
            const double y = s.y(f) - fit.c;
            const double e = y - (fit.a[g] * co + fit.b[g] * si);
            const double amp = fit.amplitude(g);
            res += e * e;
            tone += 0.5 * amp * amp;
            cc += co * co, ss += si * si, cs += co * si, yc += y * co, ys += y * si;
            ++win.delivered;
            firstDelivered = std::min(firstDelivered, f), lastDelivered = f;
            // A frame is off when it misses the tone by ten times what the THD+N allows, or when
            // its phase's tone is not at the level wanted.
            if (std::fabs(e) > 10.0 * allowed * amp || levelOff[g]) {
                firstOff = std::min(firstOff, f), lastOff = f;
                if (win.offRuns.empty() || f - win.offRuns.back().second >= kGoodRunFrames) win.offRuns.emplace_back(f, f + 1);
                else win.offRuns.back().second = f + 1;
            }
        }
        if (win.delivered == 0) {
            out.push_back(win);
            continue;
        }
        win.thdn = res > 0 ? 10 * std::log10(tone / res) : 200.0;
        if (win.delivered * 2 >= windowFrames) {
            const double det = cc * ss - cs * cs;
            if (det > 0) win.level = amplitudeToDbfs(std::hypot((yc * ss - ys * cs) / det, (ys * cc - yc * cs) / det));
        }
        win.residualOff = win.thdn < o.minThdnDb;
        win.levelOff = !std::isnan(win.level) && !std::isnan(wantedDbfs) && std::fabs(win.level - wantedDbfs) > o.levelTolDb;
        if (win.residualOff || win.levelOff) {
            // A window off as a whole, with no frame off by itself: all of it.
            if (firstOff == SIZE_MAX) firstOff = firstDelivered, lastOff = lastDelivered, win.offRuns = {{firstOff, lastOff + 1}};
            win.offFrom = firstOff;
            win.offEnd = lastOff + 1;
        }
        out.push_back(win);
    }
    return out;
}

// Off windows next to each other are one stretch, from its first off frame to its last; its
// frames are the delivered ones in it but for runs of tone kGoodRunFrames long or longer.
std::vector<Fault> offStretches(const std::vector<Window>& windows, const RecordingView& r, double wantedDbfs) {
    std::vector<Fault> out;
    std::vector<std::vector<std::pair<size_t, size_t>>> runs;   // per stretch
    bool open = false;
    double worstThdn = 0, worstLevel = 0;
    for (const auto& w : windows) {
        const bool off = w.residualOff || w.levelOff;
        if (!off) {
            if (w.delivered > 0) open = false;
            continue;
        }
        if (!open) {
            Fault f;
            f.kind = FaultKind::Off;
            f.frame = w.offFrom;
            out.push_back(f);
            runs.emplace_back();
            worstThdn = w.thdn;
            worstLevel = w.level;
            open = true;
        }
        Fault& f = out.back();
        f.end = w.offEnd;
        for (const auto& run : w.offRuns) {
            if (!runs.back().empty() && run.first - runs.back().back().second < kGoodRunFrames) runs.back().back().second = run.second;
            else runs.back().push_back(run);
        }
        worstThdn = std::min(worstThdn, w.thdn);
        if (!std::isnan(w.level) && (std::isnan(worstLevel) || std::fabs(w.level - wantedDbfs) > std::fabs(worstLevel - wantedDbfs)))
            worstLevel = w.level;
        f.detail = "THD+N " + format("%.1f", worstThdn) + " dB";
        if (!std::isnan(worstLevel)) f.detail += ", level " + format("%.2f", worstLevel) + " dBFS";
    }
    for (size_t k = 0; k < out.size(); ++k) {
        out[k].frames = 0;
        for (const auto& [from, end] : runs[k])
            for (size_t i = from; i < end; ++i) out[k].frames += r.isDelivered(i) ? 1 : 0;
    }
    return out;
}


}  // namespace

size_t ToneJudgement::unexcused() const {
    size_t n = frequencyOff ? 1 : 0;
    for (const auto& f : faults) n += f.excused() ? 0 : 1;
    return n;
}

size_t ToneJudgement::frames(FaultKind kind) const {
    size_t n = 0;
    for (const auto& f : faults) n += f.kind == kind ? f.frames : 0;
    return n;
}

ToneJudgement judgeTone(const RecordingView& recording, unsigned channel, const ToneOptions& options) {
    ToneJudgement out;
    out.fromFrame = std::min(options.fromFrame, recording.frames);
    out.endFrame = options.frames ? std::min(recording.frames, out.fromFrame + options.frames) : recording.frames;
    Samples s{recording, channel, out.fromFrame, out.endFrame, {}};
    if (channel < recording.channels) {
        s.use.resize(s.end - s.from);
        for (size_t f = s.from; f < s.end; ++f) s.use[f - s.from] = recording.isDelivered(f) ? 1 : 0;
    }
    for (uint8_t u : s.use) out.deliveredFrames += u;
    const auto windowFrames = std::max<size_t>(16, static_cast<size_t>(std::llround(options.windowSeconds * recording.rate)));

    // Where the tone is: the spectrum's peak over the first second.
    double startHz = 0;
    if (out.deliveredFrames >= 64) {
        const size_t n = std::min<size_t>(s.end - s.from, static_cast<size_t>(recording.rate));
        std::vector<float> first(n);
        for (size_t i = 0; i < n; ++i) first[i] = recording.isDelivered(s.from + i) ? recording.at(s.from + i, channel) : 0.0f;
        startHz = dominantFrequency(first.data(), n, 1, 0, recording.rate);
    }
    // A source that goes on where it left off may continue at another phase after a loss: then
    // the tone gets a phase of its own after each excused place, kept only where it differs.
    // The places themselves are left out of the fit: what is there is the loss, and the phase
    // before and after it is fitted on what surrounds it.
    struct StepPlace {
        size_t from, to;   // in the recording, within the span
    };
    std::vector<StepPlace> stepPlaces;
    std::vector<size_t> innerBounds;   // phases of stretches between two holes of one place
    std::vector<size_t> innerUseEnds;  // and one past the last frame each is fitted on
    ToneFit fit;
    fit.bounds = {s.from};
    std::string cutShort;
    if (options.phaseStepsPerExcuse > 0 && !options.excuses.empty() && !s.use.empty()) {
        std::vector<Fault> none;
        for (const auto& p : excuseFaults(none, recording, options)) {
            const double from = std::max(std::ceil(p.fromFrame), static_cast<double>(s.from + 1));
            if (from >= static_cast<double>(s.end)) break;   // this place and the later ones lie past the span
            const double to = std::ceil(p.toFrame);
            if (to >= static_cast<double>(s.end)) {
                // The recording ends within the loss's place: the new phase after it, if any,
                // has too few frames (or none) to be fitted, and would read as a tone off to the
                // end. The span is judged up to where that place begins.
                s.end = out.endFrame = static_cast<size_t>(from);
                s.use.resize(s.end - s.from);
                cutShort = "  judged to frame " + std::to_string(s.end) +
                           ": the recording ends within the place of a loss, where the phase after it cannot be fitted\n";
                break;
            }
            if (from >= to) continue;
            const bool startsWithin = std::ceil(p.fromFrame) <= static_cast<double>(s.from);
            const size_t left = startsWithin ? s.from : static_cast<size_t>(from);
            for (size_t f = left; f < static_cast<size_t>(to); ++f) s.use[f - s.from] = 0;
            // A place may hold several lost cycles, each a hole (silence in a capture), the tone
            // going on at a new phase after each: a stretch of tone between two holes gets a
            // phase of its own, fitted on itself away from the holes' edges. The stretch after
            // the last hole has the phase after the place.
            std::vector<std::pair<size_t, size_t>> holes;
            for (size_t f = left; f < static_cast<size_t>(to);) {
                size_t end = f;
                while (end < static_cast<size_t>(to) && (!recording.isDelivered(end) || s.y(end) == 0.0f)) ++end;
                if (end - f >= kHoleFrames) holes.emplace_back(f, end);
                f = std::max(end, f + 1);
            }
            if (startsWithin) {
                // A recording that begins within the loss's place has the phase before it only
                // where it begins before the place's first hole: that stretch is fitted as the
                // recording's first phase. Without one, its frames are judged against the phase
                // after the place, within its budget.
                if (holes.empty() || holes.front().first - s.from < kInnerStretchFrames) continue;
                for (size_t f = s.from; f + kHoleEdgeFrames < holes.front().first; ++f) s.use[f - s.from] = 1;
            }
            for (size_t h = 0; h + 1 < holes.size(); ++h) {
                const size_t first = holes[h].second, end = holes[h + 1].first;
                if (end - first < kInnerStretchFrames) continue;
                for (size_t f = first + kHoleEdgeFrames; f + kHoleEdgeFrames < end; ++f) s.use[f - s.from] = 1;
                fit.bounds.push_back(first);
                innerBounds.push_back(first);
                innerUseEnds.push_back(end - kHoleEdgeFrames);
            }
            stepPlaces.push_back({left, static_cast<size_t>(to)});
            fit.bounds.push_back(stepPlaces.back().to);
        }
    }
    size_t fitted = 0;
    for (uint8_t u : s.use) fitted += u;
    auto noTone = [&] {
        out.text = "tone of channel " + std::to_string(channel) + ": FAILED: no tone found in " +
                   std::to_string(out.deliveredFrames) + " delivered frames\n";
        return out;
    };
    if (!(startHz > 0) || !fitTone(fit, s, startHz)) return noTone();
    const double wanted = options.dbfs;
    auto judge = [&] { return judgeWindows(fit, s, options, windowFrames, wanted); };
    std::vector<Window> windows = judge();

    // Frames that are not the tone at all (a lost cycle's silence in a capture) would pull the
    // fit towards them: they are left out of every fit from here on, unless they are most of
    // it, which no fit then explains.
    auto fitWithoutGrossFaults = [&] {
        std::vector<uint8_t> use = s.use;
        size_t left = fitted;
        for (const auto& w : windows)
            if (w.delivered > 0 && w.thdn < kGrossThdnDb)
                for (size_t f = w.from; f < w.end; ++f) left -= std::exchange(use[f - s.from], uint8_t{0});
        if (left == fitted || left * 2 < fitted) return;
        std::swap(s.use, use);
        fitted = left;
        ToneFit again = fit;
        if (fitPasses(again, s, s.end, 6)) fit = again;
        windows = judge();
    };
    fitWithoutGrossFaults();

    // A stretch between two holes may begin with a cycle heard late (the cycle that belonged in
    // the hole, which a reader with a position of its own still takes) before the tone goes on
    // at the phase it had before. Its phase is the one its end carries; the frames before, back
    // to where the tone stops carrying it, are not the tone and are judged off within the place's
    // allowance, not fitted as a phase of their own.
    bool split = false;
    for (size_t g = 1; g < fit.bounds.size(); ++g) {
        const auto inner = std::find(innerBounds.begin(), innerBounds.end(), fit.bounds[g]);
        if (inner == innerBounds.end()) continue;
        const size_t first = fit.bounds[g];
        // Not what is in use now: frames of the stretch unlike its first fitted phase were taken
        // out of the fit as gross faults.
        const size_t last = innerUseEnds[static_cast<size_t>(inner - innerBounds.begin())];
        // The phase at the stretch's end, fitted on its last frames at the tone's frequency.
        double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
        Phasor ph(fit.w, static_cast<double>(last - kInnerStretchFrames / 2) - fit.centre);
        for (size_t f = last - kInnerStretchFrames / 2; f < last; ++f, ph.next()) {
            const double co = ph.rot.real(), si = ph.rot.imag(), y = s.y(f) - fit.c;
            cc += co * co, ss += si * si, cs += co * si, yc += y * co, ys += y * si;
        }
        const double det = cc * ss - cs * cs;
        if (!(det > 0)) continue;
        const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
        const double limit = 10.0 * std::pow(10.0, -options.minThdnDb / 20.0) * std::hypot(a, b);
        size_t from = last;
        for (; from > first + kHoleEdgeFrames; --from) {
            const size_t at = from - 1;
            const double t = static_cast<double>(at) - fit.centre;
            if (std::fabs(s.y(at) - fit.c - (a * std::cos(fit.w * t) + b * std::sin(fit.w * t))) > limit) break;
        }
        if (from <= first + kHoleEdgeFrames) continue;   // one phase throughout
        for (size_t f = first; f < last; ++f) {
            const uint8_t use = f >= from + std::min(kHoleEdgeFrames, (last - from) / 2) ? 1 : 0;
            fitted += use;
            fitted -= std::exchange(s.use[f - s.from], use);
        }
        fit.bounds[g] = from;
        *inner = from;
        split = true;
    }
    if (split && !fitPasses(fit, s, s.end, 8)) return noTone();

    std::vector<Fault> phaseSteps;
    if (fit.bounds.size() > 1) {
        // Where the phase goes on unchanged there is no step.
        for (size_t g = fit.bounds.size(); g-- > 1;) {
            if (std::fabs(std::remainder(fit.phaseTurns(g) - fit.phaseTurns(g - 1), 1.0)) >= kSamePhaseTurns) continue;
            fit.bounds.erase(fit.bounds.begin() + static_cast<long>(g));
            fit.a.erase(fit.a.begin() + static_cast<long>(g));
            fit.b.erase(fit.b.begin() + static_cast<long>(g));
        }
        if (!fitPasses(fit, s, s.end, 8)) return noTone();
        // The new phase begins where, going back from the end of its place, the tone stops
        // carrying it: before that the place holds the old phase, or the loss.
        const double allowed = std::pow(10.0, -options.minThdnDb / 20.0);
        auto stepAt = [&](size_t g) {
            Fault step;
            step.kind = FaultKind::PhaseStep;
            step.frame = step.end = fit.bounds[g];
            step.step = std::remainder(fit.phaseTurns(g) - fit.phaseTurns(g - 1), 1.0);
            phaseSteps.push_back(step);
        };
        for (size_t g = 1; g < fit.bounds.size(); ++g) {
            const auto place = std::find_if(stepPlaces.begin(), stepPlaces.end(), [&](const StepPlace& p) { return p.to == fit.bounds[g]; });
            if (place == stepPlaces.end()) {
                // A stretch between two holes begins at its phase step, where its hole ends.
                if (std::find(innerBounds.begin(), innerBounds.end(), fit.bounds[g]) != innerBounds.end()) stepAt(g);
                continue;
            }
            const double amp = fit.amplitude(g);
            size_t f = place->to;
            while (f > place->from) {
                const size_t at = f - 1;
                if (recording.isDelivered(at)) {
                    const double t = static_cast<double>(at) - fit.centre;
                    const double e = s.y(at) - fit.c - (fit.a[g] * std::cos(fit.w * t) + fit.b[g] * std::sin(fit.w * t));
                    if (std::fabs(e) > 10.0 * allowed * amp) break;
                }
                f = at;
            }
            fit.bounds[g] = f;
            stepAt(g);
        }
        windows = judge();
        fitWithoutGrossFaults();
    }

    // The verdict.
    out.hz = fit.w * recording.rate / kTwoPi;
    out.dbfs = amplitudeToDbfs(fit.amplitude(0));
    if (options.hz > 0) {
        out.ppm = (out.hz - options.hz) / options.hz * 1e6;
        out.frequencyOff = std::fabs(out.ppm) > options.maxPpm;
    }
    const double levelRef = std::isnan(wanted) ? out.dbfs : wanted;
    double tone = 0, rest = 0;
    out.worstThdnDb = 200;
    out.worstLevelDb = levelRef;
    for (const auto& w : windows) {
        if (w.delivered == 0) continue;
        ++out.windows;
        if (w.residualOff || w.levelOff) ++out.windowsOff;
        out.worstThdnDb = std::min(out.worstThdnDb, w.thdn);
        if (!std::isnan(w.level) && std::fabs(w.level - levelRef) > std::fabs(out.worstLevelDb - levelRef)) out.worstLevelDb = w.level;
        const double share = std::pow(10.0, -w.thdn / 10.0);
        tone += static_cast<double>(w.delivered);
        rest += static_cast<double>(w.delivered) * share;
    }
    out.thdnDb = rest > 0 ? 10 * std::log10(tone / rest) : 200.0;

    for (size_t f = s.from; f < s.end;) {
        if (recording.isDelivered(f)) {
            ++f;
            continue;
        }
        Fault h;
        h.kind = FaultKind::Hole;
        h.frame = f;
        while (f < s.end && !recording.isDelivered(f)) ++f;
        h.end = f;
        h.frames = h.end - h.frame;
        out.faults.push_back(h);
    }
    for (auto& f : offStretches(windows, recording, wanted)) out.faults.push_back(std::move(f));
    for (auto& f : phaseSteps) out.faults.push_back(std::move(f));
    std::stable_sort(out.faults.begin(), out.faults.end(), [](const Fault& a, const Fault& b) { return a.frame < b.frame; });
    for (auto& f : out.faults) f.hostNanos = recording.hostNanosOfFrame(f.frame);
    out.places = excuseFaults(out.faults, recording, options);
    out.passed = out.unexcused() == 0 && out.windows > 0;

    std::string& t = out.text;
    t = "tone of channel " + std::to_string(channel) + ": " + (out.passed ? "passed" : "FAILED") + "; " +
        format("%.6f", out.hz) + " Hz at " + format("%.3f", out.dbfs) + " dBFS, THD+N " + format("%.1f", out.thdnDb) +
        " dB (worst window " + format("%.1f", out.worstThdnDb) + " dB, level " + format("%.3f", out.worstLevelDb) +
        " dBFS); frames " + std::to_string(out.fromFrame) + " to " + std::to_string(out.endFrame) + ", " +
        std::to_string(out.windowsOff) + " of " + std::to_string(out.windows) + " windows off\n";
    if (out.frequencyOff)
        t += "  frequency off by " + format("%+.3f", out.ppm) + " ppm from " + format("%g", options.hz) + " Hz, more than " +
             format("%g", options.maxPpm) + " ppm; NOT EXCUSED\n";
    t += cutShort;
    t += describeFaults(out.faults, out.places, options, recording);
    return out;
}

}  // namespace tidewell::tools
