#include <AudioToolsCommon/Continuity.h>
#include <AudioToolsCommon/CopyJudgement.h>

#include "SincKernel.h"
#include "SourceSearch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

namespace tidewell::tools {

namespace {

// A block is searched for again near where the source was, over this many seconds either way,
// before the whole source is searched.
constexpr double kNearSeconds = 1.0;
// In a stretch that matches nothing, searches are spaced out; once the source is found again
// (or the span ends) the blocks passed over are judged back from there, each searched for that
// was not.
constexpr size_t kSearchEvery = 16;
constexpr size_t kGlobalEvery = 64;
constexpr size_t kCandidates = 4;

struct Block {
    size_t from = 0, end = 0;
    bool judged = false;    // holds a delivered frame
    bool matched = false;
    bool searched = false;  // looked for beyond the delay it was expected at
    double position = 0;    // source frame of the block's first frame
    double gain = 1;
};

std::string format(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// The part both modes share: the blocks of the span, each with its delivered frames copied out
// (holes as silence) for a search.
struct Span {
    const RecordingView& r;
    unsigned channel;
    std::vector<Block> blocks;
    std::vector<float> window;

    Span(const RecordingView& recording, unsigned ch, size_t from, size_t end, size_t blockFrames)
        : r(recording), channel(ch), window(blockFrames) {
        for (size_t at = from; at < end; at += blockFrames) {
            Block b;
            b.from = at;
            b.end = std::min(end, at + blockFrames);
            for (size_t f = b.from; f < b.end && !b.judged; ++f) b.judged = r.isDelivered(f);
            blocks.push_back(b);
        }
    }
    // The block's samples, holes silent; its energy.
    double fill(const Block& b) {
        std::fill(window.begin(), window.end(), 0.0f);
        double energy = 0;
        for (size_t f = b.from; f < b.end; ++f) {
            if (!r.isDelivered(f)) continue;
            const float v = r.at(f, channel);
            window[f - b.from] = v;
            energy += static_cast<double>(v) * v;
        }
        return energy;
    }
    bool silent(double energy) const { return energy <= 1e-12 * static_cast<double>(window.size()); }
    // The last block from `back` on that holds sound and was never searched for (its samples in
    // the window), or none: where a stretch at the span's end, passed over by the spaced-out
    // searches, is judged back from.
    std::optional<size_t> lastUnsearched(size_t back) {
        for (size_t i = blocks.size(); i-- > back;)
            if (blocks[i].judged && !blocks[i].searched && !silent(fill(blocks[i]))) return i;
        return std::nullopt;
    }
};

// ---- exact: whole-frame delays, sample for sample -----------------------------------------

struct Exact {
    const RecordingView& r;
    unsigned channel;
    const SourceSearch& src;
    const CopyOptions& o;

    bool sampleMatches(size_t f, int64_t delay, double gain) const {
        const int64_t k = static_cast<int64_t>(f) - delay;
        if (!src.loops() && (k < 0 || k >= src.length())) return false;
        return std::fabs(static_cast<double>(r.at(f, channel)) - gain * src.at(k)) <= o.tolerance;
    }
    std::optional<double> gainAt(const Block& b, int64_t delay) const {
        for (double g : o.gains) {
            bool all = true;
            for (size_t f = b.from; f < b.end && all; ++f)
                if (r.isDelivered(f) && !sampleMatches(f, delay, g)) all = false;
            if (all) return g;
        }
        return std::nullopt;
    }
    bool tryAt(Block& b, int64_t delay) const {
        if (auto g = gainAt(b, delay)) {
            b.matched = true;
            b.position = static_cast<double>(static_cast<int64_t>(b.from) - delay);
            b.gain = *g;
            return true;
        }
        return false;
    }
};

void judgeExact(Span& span, SourceSearch& search, const CopyOptions& o) {
    const SourceSearch& constSearch = search;
    const Exact exact{span.r, span.channel, constSearch, o};
    const auto near = static_cast<int64_t>(kNearSeconds * span.r.rate);
    // Searches block i near the source frame `predicted` for its first frame; or, without one,
    // anywhere in the source.
    auto searchNear = [&](Block& b, int64_t predicted) {
        b.searched = true;
        for (int64_t lag : constSearch.within(span.window.data(), span.window.size(), predicted - near, predicted + near,
                                              kCandidates))
            if (exact.tryAt(b, static_cast<int64_t>(b.from) - lag)) return true;
        return false;
    };
    auto searchAnywhere = [&](Block& b) {
        b.searched = true;
        for (int64_t lag : search.anywhere(span.window.data(), span.window.size(), kCandidates))
            if (exact.tryAt(b, static_cast<int64_t>(b.from) - lag)) return true;
        return false;
    };
    // The blocks passed over before block i, just found, back to `back`: each at the delay after
    // it, or, where it was never searched for (the searches are spaced out in a stretch that
    // matches nothing), searched for near it. A fault among them (a step, a stretch at another
    // delay) leaves the walk going on to the blocks before it.
    auto walkBack = [&](size_t i, size_t back) {
        int64_t delay = static_cast<int64_t>(span.blocks[i].from) - static_cast<int64_t>(span.blocks[i].position);
        for (size_t k = i; k-- > back;) {
            Block& b = span.blocks[k];
            if (!b.judged || b.matched) continue;
            if (!exact.tryAt(b, delay)) {
                if (b.searched || span.silent(span.fill(b)) || !searchNear(b, static_cast<int64_t>(b.from) - delay)) continue;
            }
            delay = static_cast<int64_t>(b.from) - static_cast<int64_t>(b.position);
        }
    };
    bool locked = false;
    int64_t delay = 0;
    size_t unmatchedRun = 0, sinceSearch = kSearchEvery, sinceGlobal = kGlobalEvery;
    size_t lastMatched = SIZE_MAX;
    for (size_t i = 0; i < span.blocks.size(); ++i) {
        Block& b = span.blocks[i];
        if (!b.judged) continue;
        ++sinceSearch, ++sinceGlobal;
        if (locked && exact.tryAt(b, delay)) {
            lastMatched = i;
            unmatchedRun = 0;
            continue;
        }
        const double energy = span.fill(b);
        // A silent block (a hole, the silence of a lost cycle) has nothing to search for; it does
        // not count towards spacing the searches out, or the blocks of a short stretch at another
        // delay between two holes would go unsearched.
        if (span.silent(energy)) continue;
        bool found = false;
        if (locked && (unmatchedRun < 4 || sinceSearch >= kSearchEvery)) {
            sinceSearch = 0;
            found = searchNear(b, static_cast<int64_t>(b.from) - delay);
        }
        if (!found && (!locked || unmatchedRun >= 2) && sinceGlobal >= kGlobalEvery) {
            sinceGlobal = 0;
            found = searchAnywhere(b);
        }
        if (!found) {
            ++unmatchedRun;
            continue;
        }
        delay = static_cast<int64_t>(b.from) - static_cast<int64_t>(b.position);
        walkBack(i, lastMatched == SIZE_MAX ? 0 : lastMatched + 1);
        locked = true;
        lastMatched = i;
        unmatchedRun = 0;
    }
    // A stretch at the end that the spaced-out searches passed over: its last block is searched
    // for, and the stretch judged back from it.
    const size_t back = lastMatched == SIZE_MAX ? 0 : lastMatched + 1;
    if (const auto i = span.lastUnsearched(back)) {
        Block& b = span.blocks[*i];
        if ((locked && searchNear(b, static_cast<int64_t>(b.from) - delay)) || searchAnywhere(b)) walkBack(*i, back);
    }
}

// ---- not exact: the source at the recording's rate, at fractional delays -------------------

struct Resampled {
    const RecordingView& r;
    unsigned channel;
    const SourceSearch& ref;
    const SincKernel kernel{32, 0.97, 9.0};

    // The correlation of the block's delivered frames with the source interpolated at
    // `position` for its first frame.
    double correlationAt(const Block& b, double position) const {
        double cross = 0, re = 0, se = 0;
        for (size_t f = b.from; f < b.end; ++f) {
            if (!r.isDelivered(f)) continue;
            const double x = position + static_cast<double>(f - b.from);
            const auto k0 = static_cast<int64_t>(std::floor(x));
            double s = 0;
            if (x == std::floor(x)) s = ref.at(k0);   // on a whole frame: the source as it is
            else
                for (int64_t k = k0 - kernel.half + 1; k <= k0 + kernel.half; ++k)
                    s += ref.at(k) * kernel(x - static_cast<double>(k));
            const double v = r.at(f, channel);
            cross += v * s;
            re += v * v;
            se += s * s;
        }
        return re > 0 && se > 0 ? cross / std::sqrt(re * se) : 0.0;
    }
    // Whether frame f carries the source at `position` (interpolated where it is not a whole
    // frame), within `tolerance`: the edges of a fault, to the frame.
    bool sampleNear(size_t f, double position, double tolerance) const {
        const auto k0 = static_cast<int64_t>(std::floor(position));
        double s = 0;
        if (position == std::floor(position)) s = ref.at(k0);
        else
            for (int64_t k = k0 - kernel.half + 1; k <= k0 + kernel.half; ++k)
                s += ref.at(k) * kernel(position - static_cast<double>(k));
        return std::fabs(static_cast<double>(r.at(f, channel)) - s) <= tolerance;
    }
    // The best position within `radius` of `around`: the correlation is a smooth hill near its
    // top, so two parabolas through three points each find it to a hundredth of a frame.
    std::pair<double, double> refine(const Block& b, double around, double radius) const {
        double x = around, fx = correlationAt(b, x);
        for (double h : {0.5 * radius, 0.05 * radius}) {
            const double xl = x - h, xr = x + h;
            const double l = correlationAt(b, xl), r = correlationAt(b, xr);
            double bestX = x, best = fx;
            if (l > best) bestX = xl, best = l;
            if (r > best) bestX = xr, best = r;
            const double curve = l - 2 * fx + r;
            if (curve < 0) {
                const double v = std::clamp(x + std::clamp(0.5 * h * (l - r) / curve, -h, h), around - radius, around + radius);
                const double fv = correlationAt(b, v);
                if (fv > best) bestX = v, best = fv;
            }
            x = bestX, fx = best;
        }
        // A block on a whole frame is judged as it lies: the interpolation loses a little.
        const double whole = std::round(around);
        const double atWhole = correlationAt(b, whole);
        return atWhole >= fx ? std::pair{whole, atWhole} : std::pair{x, fx};
    }
};

// The slope of position against recording frame over matched points, each run between steps
// with its own intercept.
double commonSlope(const std::vector<std::vector<std::pair<double, double>>>& runs) {
    double sxy = 0, sxx = 0;
    for (const auto& run : runs) {
        if (run.size() < 2) continue;
        double mx = 0, my = 0;
        for (const auto& [x, y] : run) mx += x, my += y;
        mx /= static_cast<double>(run.size()), my /= static_cast<double>(run.size());
        for (const auto& [x, y] : run) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    }
    return sxx > 0 ? sxy / sxx : 1.0;
}

void judgeResampled(Span& span, SourceSearch& ref, const CopyOptions& o, CopyJudgement& out) {
    const SourceSearch& constRef = ref;
    const Resampled m{span.r, span.channel, constRef};
    const auto near = static_cast<int64_t>(kNearSeconds * span.r.rate);
    double slope = 1;
    // The best place for block b among the lags a search offers (see judgeExact).
    auto bestOf = [&](const Block& b, const std::vector<int64_t>& lags, std::pair<double, double> best) {
        for (int64_t lag : lags) {
            auto c = m.refine(b, static_cast<double>(lag), 1.0);
            if (c.second > best.second) best = c;
        }
        return best;
    };
    auto searchNear = [&](Block& b, double predicted, std::pair<double, double> best) {
        b.searched = true;
        const auto p = static_cast<int64_t>(std::llround(predicted));
        return bestOf(b, constRef.within(span.window.data(), span.window.size(), p - near, p + near, kCandidates), best);
    };
    auto searchAnywhere = [&](Block& b, std::pair<double, double> best) {
        b.searched = true;
        return bestOf(b, ref.anywhere(span.window.data(), span.window.size(), kCandidates), best);
    };
    // Matched points, in runs between steps, for the rate. The walks back (see judgeExact) keep
    // runs of their own.
    std::vector<std::vector<std::pair<double, double>>> runs(1), walked;
    auto walkBack = [&](size_t i, size_t back) {
        double from = static_cast<double>(span.blocks[i].from), position = span.blocks[i].position;
        std::vector<std::pair<double, double>> run;
        for (size_t k = i; k-- > back;) {
            Block& b = span.blocks[k];
            if (!b.judged || b.matched) continue;
            const double predicted = position - (from - static_cast<double>(b.from)) * slope;
            auto best = m.refine(b, predicted, 0.5);
            if (best.second < o.minCorrelation) {
                if (b.searched || span.silent(span.fill(b))) continue;
                best = searchNear(b, predicted, best);
                if (best.second < o.minCorrelation) continue;
                if (!run.empty()) walked.push_back(std::move(run));
                run.clear();
            }
            b.matched = true;
            b.position = best.first;
            run.emplace_back(static_cast<double>(b.from), b.position);
            from = static_cast<double>(b.from), position = b.position;
        }
        if (!run.empty()) walked.push_back(std::move(run));
    };
    bool locked = false;
    double lastFrom = 0, lastPosition = 0;
    size_t unmatchedRun = 0, sinceSearch = kSearchEvery, sinceGlobal = kGlobalEvery;
    size_t lastMatched = SIZE_MAX;
    auto predictedAt = [&](const Block& b) { return lastPosition + (static_cast<double>(b.from) - lastFrom) * slope; };
    for (size_t i = 0; i < span.blocks.size(); ++i) {
        Block& b = span.blocks[i];
        if (!b.judged) continue;
        ++sinceSearch, ++sinceGlobal;
        const double predicted = predictedAt(b);
        std::pair<double, double> best{0, -1};
        if (locked) best = m.refine(b, predicted, 0.5);
        if (best.second < o.minCorrelation) {
            // Silent: nothing to search for, and no search spent (see judgeExact).
            if (span.silent(span.fill(b))) continue;
            if (locked && (unmatchedRun < 4 || sinceSearch >= kSearchEvery)) {
                sinceSearch = 0;
                best = searchNear(b, predicted, best);
            }
            if (best.second < o.minCorrelation && (!locked || unmatchedRun >= 2) && sinceGlobal >= kGlobalEvery) {
                sinceGlobal = 0;
                best = searchAnywhere(b, best);
            }
        }
        if (best.second < o.minCorrelation) {
            ++unmatchedRun;
            continue;
        }
        b.matched = true;
        b.position = best.first;
        if (locked && std::fabs(best.first - predicted) > 0.5) runs.emplace_back();
        runs.back().emplace_back(static_cast<double>(b.from), b.position);
        // The recent slope of the run, for the next prediction.
        const auto& run = runs.back();
        if (run.size() >= 8) {
            const size_t first = run.size() > 64 ? run.size() - 64 : 0;
            slope = commonSlope({std::vector<std::pair<double, double>>(run.begin() + static_cast<long>(first), run.end())});
        }
        walkBack(i, lastMatched == SIZE_MAX ? 0 : lastMatched + 1);
        locked = true;
        lastFrom = static_cast<double>(b.from);
        lastPosition = b.position;
        lastMatched = i;
        unmatchedRun = 0;
    }
    // A stretch at the end that the spaced-out searches passed over (see judgeExact).
    const size_t back = lastMatched == SIZE_MAX ? 0 : lastMatched + 1;
    if (const auto i = span.lastUnsearched(back)) {
        Block& b = span.blocks[*i];
        std::pair<double, double> best{0, -1};
        if (locked) best = searchNear(b, predictedAt(b), best);
        if (best.second < o.minCorrelation) best = searchAnywhere(b, best);
        if (best.second >= o.minCorrelation) {
            b.matched = true;
            b.position = best.first;
            walkBack(*i, back);
        }
    }
    runs.insert(runs.end(), walked.begin(), walked.end());
    size_t points = 0;
    for (const auto& run : runs) points += run.size() >= 2 ? run.size() : 0;
    if (points >= 16) {
        out.rateErrorPpm = (commonSlope(runs) - 1.0) * 1e6;
        out.rateOff = std::fabs(out.rateErrorPpm) > o.maxRatePpm;
    }
}

// ---- faults --------------------------------------------------------------------------------

// Whether frame f carries the source as the matched block `anchor` places it.
using SampleTest = std::function<bool(size_t f, const Block& anchor)>;

// A stretch of the source at a delay of its own, lying wholly within the place of a logged loss,
// with the source before and after it at one delay: audio that belonged in the lost time, heard a
// moment late (a ring that had it buffered when the cycles were lost), after which the path goes
// on as before. It is part of what the loss cost, counted in its frames against the loss's
// allowance, not two steps of the delay.
void costDisplacedStretches(Span& span, const std::vector<ExcusedPlace>& places, bool exact) {
    auto delayOf = [](const Block& b) { return static_cast<double>(b.from) - b.position; };
    auto same = [&](const Block& a, const Block& b) {
        return std::fabs(delayOf(a) - delayOf(b)) <= (exact ? 0.0 : 0.5) && a.gain == b.gain;
    };
    struct Run { size_t first, last; };   // block indices, matched, one delay
    std::vector<Run> runs;
    for (size_t i = 0; i < span.blocks.size(); ++i) {
        const Block& b = span.blocks[i];
        if (!b.judged || !b.matched) continue;
        if (!runs.empty() && same(span.blocks[runs.back().last], b)) runs.back().last = i;
        else runs.push_back({i, i});
    }
    // The path's delay before each stretch: that of the last run not found displaced. (After a
    // displaced stretch the path is back at its old delay; taken against the displaced one, that
    // run would read as displaced in turn when a second loss of the place steps the delay.)
    size_t path = 0;
    for (size_t k = 1; k + 1 < runs.size(); ++k) {
        const Block& first = span.blocks[runs[k].first];
        const Block& last = span.blocks[runs[k].last];
        const Block& before = span.blocks[runs[path].last];
        bool displaced = false;
        if (same(before, span.blocks[runs[k + 1].first]) && !same(before, first)) {
            const auto from = static_cast<double>(first.from), end = static_cast<double>(last.end);
            for (const auto& p : places) displaced = displaced || (p.fromFrame <= from && end <= p.toFrame);
        }
        if (!displaced) {
            path = k;
            continue;
        }
        for (size_t i = runs[k].first; i <= runs[k].last; ++i) span.blocks[i].matched = false;
    }
}

void findFaults(const Span& span, const SampleTest& sampleMatches, bool exact, CopyJudgement& out) {
    const RecordingView& r = span.r;
    // Holes.
    for (size_t f = out.fromFrame; f < out.endFrame;) {
        if (r.isDelivered(f)) {
            ++f;
            continue;
        }
        Fault h;
        h.kind = FaultKind::Hole;
        h.frame = f;
        while (f < out.endFrame && !r.isDelivered(f)) ++f;
        h.end = f;
        h.frames = h.end - h.frame;
        out.faults.push_back(h);
    }
    // The runs of delays, and between matched blocks what is not the source.
    const Block* last = nullptr;
    auto delayOf = [](const Block& b) { return static_cast<double>(b.from) - b.position; };
    auto deliveredIn = [&](size_t a, size_t b) {
        size_t n = 0;
        for (size_t f = a; f < b; ++f) n += r.isDelivered(f) ? 1 : 0;
        return n;
    };
    // Within a stretch between two matched blocks, the frames that are the source all the same,
    // at the delay on either side: a piece of the path's audio between two holes, too short to
    // hold a whole block (a lost cycle's silence, the path's audio going on at its place, the
    // next loss's silence). They are no fault; only a run of kSourceRun frames counts, so that a
    // sample that equals the source by chance is not taken for it.
    constexpr size_t kSourceRun = 16;
    auto sourceWithin = [&](size_t a, size_t b, const Block* left, const Block* right) {
        auto isSource = [&](size_t f) {
            return r.isDelivered(f) && ((left && sampleMatches(f, *left)) || (right && sampleMatches(f, *right)));
        };
        size_t credited = 0, run = 0;
        for (size_t f = a; f <= b; ++f) {
            if (f < b && isSource(f)) {
                ++run;
                continue;
            }
            if (run >= kSourceRun) credited += run;
            run = 0;
        }
        return credited;
    };
    auto between = [&](const Block* left, const Block* right) {
        size_t a = left ? left->end : out.fromFrame;
        size_t b = right ? right->from : out.endFrame;
        size_t leftEnd = a, rightStart = b;
        {
            // To the frame: the source at the left delay as far as it goes, at the right one back
            // from there.
            if (left) {
                while (a < b && (!r.isDelivered(a) || sampleMatches(a, *left))) {
                    if (r.isDelivered(a)) leftEnd = a + 1;
                    ++a;
                }
            }
            if (right) {
                while (b > a && (!r.isDelivered(b - 1) || sampleMatches(b - 1, *right))) {
                    if (r.isDelivered(b - 1)) rightStart = b - 1;
                    --b;
                }
                if (b == a) {
                    // Frames past `a` matched the left delay; the right one holds from the first
                    // delivered frame that is not one of them.
                    rightStart = std::max(rightStart, leftEnd);
                    while (rightStart < (right ? right->from : out.endFrame) && !r.isDelivered(rightStart)) ++rightStart;
                }
            }
        }
        if (a < b && deliveredIn(a, b) > 0) {
            Fault u;
            u.kind = FaultKind::Unmatched;
            while (a < b && !r.isDelivered(a)) ++a;
            while (b > a && !r.isDelivered(b - 1)) --b;
            u.frame = a;
            u.end = b;
            u.frames = deliveredIn(a, b) - sourceWithin(a, b, left, right);
            if (u.frames > 0) out.faults.push_back(u);
        }
        // A move from one declared gain to another at the same delay (a control being moved) is
        // no fault: the runs are in `delays`, in order, for the caller to judge.
        if (left && right && std::fabs(delayOf(*left) - delayOf(*right)) > (exact ? 0.0 : 0.5)) {
            Fault s;
            s.kind = FaultKind::DelayStep;
            s.frame = std::min(leftEnd, rightStart);
            s.end = std::max(leftEnd, rightStart);
            s.step = delayOf(*right) - delayOf(*left);
            if (left->gain != right->gain)
                s.detail = "gain " + format("%g", left->gain) + " to " + format("%g", right->gain);
            out.faults.push_back(s);
        }
    };
    for (const auto& b : span.blocks) {
        if (!b.judged) continue;
        ++out.blocks;
        if (!b.matched) continue;
        ++out.matchedBlocks;
        const bool adjacent = last && last->end == b.from;
        const bool sameRun = last && std::fabs(delayOf(*last) - delayOf(b)) <= (exact ? 0.0 : 0.5) && last->gain == b.gain;
        if (!adjacent || !sameRun) between(last, &b);
        if (!sameRun) out.delays.push_back({delayOf(b), b.gain, b.from, b.end});
        else out.delays.back().endFrame = b.end;
        last = &b;
    }
    if (!last || last->end < out.endFrame) between(last, nullptr);
    std::stable_sort(out.faults.begin(), out.faults.end(), [](const Fault& a, const Fault& b) { return a.frame < b.frame; });
    for (auto& f : out.faults) f.hostNanos = r.hostNanosOfFrame(f.frame);
}

}  // namespace

size_t CopyJudgement::unexcused() const {
    size_t n = rateOff ? 1 : 0;
    for (const auto& f : faults) n += f.excused() ? 0 : 1;
    return n;
}

size_t CopyJudgement::frames(FaultKind kind) const {
    size_t n = 0;
    for (const auto& f : faults) n += f.kind == kind ? f.frames : 0;
    return n;
}

size_t CopyJudgement::steps() const {
    size_t n = 0;
    for (const auto& f : faults) n += f.kind == FaultKind::DelayStep ? 1 : 0;
    return n;
}

CopyJudgement judgeCopy(const RecordingView& recording, unsigned channel, const std::vector<float>& source,
                        double sourceRate, const CopyOptions& options) {
    CopyJudgement out;
    out.fromFrame = std::min(options.fromFrame, recording.frames);
    out.endFrame = options.frames ? std::min(recording.frames, out.fromFrame + options.frames) : recording.frames;
    if (channel >= recording.channels || source.empty() || options.blockFrames == 0 || !(recording.rate > 0)) {
        out.text = "copy: nothing to judge (channel " + std::to_string(channel) + " of " +
                   std::to_string(recording.channels) + ", " + std::to_string(source.size()) + " source frames)\n";
        return out;
    }
    Span span(recording, channel, out.fromFrame, out.endFrame, options.blockFrames);
    std::optional<Exact> exact;
    // The source as the recording should carry it: at the recording's rate.
    const std::vector<float> converted =
        options.exact || sourceRate == recording.rate ? std::vector<float>{} : resampleOffline(source, sourceRate, recording.rate);
    const std::vector<float>& reference = converted.empty() ? source : converted;
    SourceSearch search(reference, options.sourceLoops);
    SampleTest sampleMatches;
    if (options.exact) {
        exact.emplace(Exact{recording, channel, search, options});
        judgeExact(span, search, options);
        sampleMatches = [&exact](size_t f, const Block& anchor) {
            return exact->sampleMatches(f, static_cast<int64_t>(std::llround(static_cast<double>(anchor.from) - anchor.position)),
                                        anchor.gain);
        };
    } else {
        judgeResampled(span, search, options, out);
        // A frame is the source's when it lies within a thousandth of full scale of it (the
        // converter's own error lies far below); beside a hole the converter's filter rings, and
        // those frames are part of what the hole cost.
        const Resampled m{recording, channel, search};
        const double slope = 1.0 + out.rateErrorPpm * 1e-6;
        sampleMatches = [m, slope](size_t f, const Block& anchor) {
            return m.sampleNear(f, anchor.position + (static_cast<double>(f) - static_cast<double>(anchor.from)) * slope, 1e-3);
        };
    }
    {
        std::vector<Fault> none;
        costDisplacedStretches(span, excuseFaults(none, recording, options), options.exact);
    }
    findFaults(span, sampleMatches, options.exact, out);
    out.places = excuseFaults(out.faults, recording, options);
    out.passed = out.unexcused() == 0 && out.blocks > 0 && out.matchedBlocks > 0;

    // What it says.
    std::string& t = out.text;
    t = std::string("copy of channel ") + std::to_string(channel) + ", " + (options.exact ? "exact" : "resampled") +
        ": " + (out.passed ? "passed" : "FAILED") + "; frames " + std::to_string(out.fromFrame) + " to " +
        std::to_string(out.endFrame) + ", " + std::to_string(out.matchedBlocks) + " of " + std::to_string(out.blocks) +
        " blocks matched";
    if (!options.exact) t += ", rate " + format("%+.2f", out.rateErrorPpm) + " ppm";
    t += "\n";
    if (out.rateOff)
        t += "  rate off by " + format("%+.2f", out.rateErrorPpm) + " ppm, more than " + format("%g", options.maxRatePpm) +
             " ppm; NOT EXCUSED\n";
    if (out.matchedBlocks == 0) t += "  the source was found nowhere\n";
    t += describeFaults(out.faults, out.places, options, recording);
    t += "  delays:";
    for (size_t i = 0; i < out.delays.size() && i < 12; ++i)
        t += " " + format("%.2f", out.delays[i].delay) + (out.delays[i].gain != 1.0 ? " x" + format("%g", out.delays[i].gain) : "") +
             " (frames " + std::to_string(out.delays[i].fromFrame) + "-" + std::to_string(out.delays[i].endFrame) + ")";
    if (out.delays.size() > 12) t += " ... " + std::to_string(out.delays.size()) + " in all";
    t += "\n";
    return out;
}

}  // namespace tidewell::tools
