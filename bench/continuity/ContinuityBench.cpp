// The continuity benchmark: what a stall costs each helper path, on a private stand-in server.
// Each path carries speech-like noise, recorded at its far end and judged against the source by
// the one judge (Judge.h), three times:
//  - "own": no stall caused, only the machine's own;
//  - "hold 50", "hold 500": the server held that many milliseconds on each device of the path in
//    turn and on all of them at once.
// For each it prints the frames the far end lost (not the source in its place) per frame the
// server stalled on the path, with the bound the design holds to: the stalled frames plus one
// cycle per stall event, over the stalled frames. Beside it: the judgement, the delay steps, the
// rate error (converted paths), the end-to-end latency, and a 997 Hz tone's THD+N over the path
// with the cycles the server lost during that run (not tried again: the figure is the run's).
//
//   continuity_bench [--seconds S] [--paths tap48,tap44,source44,monitor,nested,passthru]
//                    [--drift PPM]
//
// It publishes the system's fixed region names: run it through scripts/continuity-bench.sh,
// which gives it a private /dev/shm.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "RigJudgement.h"

namespace {

using namespace continuity;

struct BenchPath {
    const char* key;
    const char* name;
    Path path;
    uint32_t rate;
    bool exact;
    std::vector<std::string> devices;   // the rig's roles of the path's devices
};

const std::vector<BenchPath>& AllPaths() {
    static const std::vector<BenchPath> paths{
        {"tap48", "process tap 48k", Path::ProcessTap, 48000, true, {"source", "aggregate", "virtual"}},
        {"tap44", "process tap 44.1k", Path::ProcessTap, 44100, false, {"source", "aggregate", "virtual"}},
        {"source44", "hw source 44.1k", Path::HardwareSource, 44100, false, {"source", "virtual"}},
        {"monitor", "monitor", Path::Monitor, 48000, true, {"virtual", "source"}},
        {"nested", "nested device", Path::Nested, 48000, true, {"source", "virtual"}},
        {"passthru", "pass-thru", Path::PassThru, 48000, true, {"virtual"}},
    };
    return paths;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream stream(text);
    for (std::string piece; std::getline(stream, piece, ',');)
        if (!piece.empty()) out.push_back(piece);
    return out;
}

constexpr double kSettleSeconds = 3.0;
constexpr double kTailSeconds = 0.5;
constexpr double kHoldSpacingSeconds = 1.5;

// The time the server stalled on the path within the judged part of the recording, in the
// recording's frames: the union of its stalled cycles on any device (a hold of every device is
// one stretch of time, not one per device), and how many separate stretches that makes.
struct Stalled {
    double frames = 0;
    size_t events = 0;
};

Stalled StalledWithin(const RigResult& r, double fromSeconds, double toSeconds) {
    std::vector<std::pair<double, double>> spans;   // in seconds of the recording
    for (const auto& l : r.losses) {
        if (l.kind != tools::ServerLoss::Kind::Stalled || !(l.rate > 0) || r.recordedHostNanos == 0) continue;
        const double from = (static_cast<double>(l.hostNanos) - static_cast<double>(r.recordedHostNanos)) * 1e-9;
        const double to = from + static_cast<double>(l.frames) / l.rate;
        if (to <= fromSeconds || from >= toSeconds) continue;
        spans.emplace_back(std::max(from, fromSeconds), std::min(to, toSeconds));
    }
    std::sort(spans.begin(), spans.end());
    Stalled s;
    double end = -1;
    for (const auto& [from, to] : spans) {
        if (from > end) {
            ++s.events;
            s.frames += (to - from) * r.recordedRate;
            end = to;
        } else if (to > end) {
            s.frames += (to - end) * r.recordedRate;
            end = to;
        }
    }
    return s;
}

// End-to-end latency in milliseconds: the far end's first settled delay against the entry's, each
// recording placed on the host clock by its device's time stamp. NaN when either is unknown.
double LatencyMs(const RigResult& r, const tools::CopyJudgement& exit) {
    if (r.entry.empty() || r.entryHostNanos == 0 || r.recordedHostNanos == 0 || exit.delays.empty()) return NAN;
    const tools::RecordingView view = MonoView(r.entry, r.sourceRate, r.entryHostNanos);
    tools::CopyOptions o;
    o.fromFrame = static_cast<size_t>(kSettleSeconds * r.sourceRate);
    o.sourceLoops = true;
    const auto entry = tools::judgeCopy(view, 0, r.source, r.sourceRate, o);
    if (entry.delays.empty()) return NAN;
    // Source second t lies at entry frame t * rate + delay, and at exit frame t * rate' + delay'.
    const double t = 10.0;
    const double exitSeconds = static_cast<double>(r.recordedHostNanos) * 1e-9 +
                               (t * r.recordedRate + exit.delays.front().delay) / r.recordedTrueRate;
    const double entrySeconds = static_cast<double>(r.entryHostNanos) * 1e-9 +
                                (t * r.sourceRate + entry.delays.front().delay) / r.entryTrueRate;
    const double lap = static_cast<double>(r.source.size()) / r.sourceRate;   // the source loops
    double seconds = exitSeconds - entrySeconds;
    seconds -= lap * std::round(seconds / lap);
    return seconds * 1e3;
}

void PrintRow(const BenchPath& p, const char* run, const RigResult& r, const RigJudged& j, double thd, size_t toneLost) {
    const double to = static_cast<double>(r.recorded.size()) / r.recordedRate - kTailSeconds;
    const Stalled stalled = StalledWithin(r, kSettleSeconds, to);
    const double lost = static_cast<double>(j.copy.frames(tools::FaultKind::Unmatched) + j.copy.frames(tools::FaultKind::Hole));
    const double cycle = 512.0 * r.recordedRate / 48000.0;
    char ratio[32] = "-", bound[32] = "-";
    if (stalled.frames > 0) {
        std::snprintf(ratio, sizeof ratio, "%.3f", lost / stalled.frames);
        std::snprintf(bound, sizeof bound, "%.3f", (stalled.frames + cycle * static_cast<double>(stalled.events)) / stalled.frames);
    }
    char rate[32] = "-";
    if (!p.exact) std::snprintf(rate, sizeof rate, "%+.2f", j.copy.rateErrorPpm);
    std::printf("%-18s %-9s | %-6s %9.0f %6zu %9.0f %7s %7s %5zu | %7s %7.2f | %7.1f %5zu | %8llu %5llu\n", p.name, run,
                j.copy.passed && j.helperLateUnexplained == 0 ? "exact" : "FAULT", stalled.frames, stalled.events, lost,
                ratio, bound, j.copy.steps(), rate, LatencyMs(r, j.copy), thd, toneLost,
                static_cast<unsigned long long>(r.counters.underrun), static_cast<unsigned long long>(r.counters.steps));
    if (std::getenv("CONTINUITY_BENCH_VERBOSE")) std::printf("%s\n", j.text.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 21;
    double drift = 0;
    std::vector<std::string> keys;
    for (const auto& p : AllPaths()) keys.emplace_back(p.key);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (option == "--paths") keys = Split(argv[i + 1]);
        else if (option == "--drift") drift = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr, "continuity_bench: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (std::getenv("TIDEWELL_IN_PRIVATE_SHM") == nullptr) {
        std::fprintf(stderr, "continuity_bench: run it through scripts/continuity-bench.sh (private /dev/shm)\n");
        return 2;
    }
    if (std::getenv("TIDEWELL_PLUGIN_DIR") == nullptr) setenv("TIDEWELL_PLUGIN_DIR", TIDEWELL_BENCH_PLUGIN_DIR, 1);
    if (std::getenv("TIDEWELL_BIN_DIR") == nullptr) setenv("TIDEWELL_BIN_DIR", TIDEWELL_BENCH_BIN_DIR, 1);
    RigServer rig;
    if (!rig.error.empty()) {
        std::fprintf(stderr, "continuity_bench: %s\n", rig.error.c_str());
        return 1;
    }
    std::printf("%-18s %-9s | %-6s %9s %6s %9s %7s %7s %5s | %7s %7s | %7s %5s | %8s %5s\n", "path", "stalls", "judged",
                "stalled", "events", "lost", "lost/", "bound", "steps", "rate", "latency", "THD+N", "lost", "underrun",
                "ring");
    std::printf("%-18s %-9s | %-6s %9s %6s %9s %7s %7s %5s | %7s %7s | %7s %5s | %8s %5s\n", "", "", "", "frames", "",
                "frames", "stalled", "", "", "ppm", "ms", "dB", "cyc", "frames", "steps");
    std::fflush(stdout);
    for (const auto& key : keys) {
        const auto it = std::find_if(AllPaths().begin(), AllPaths().end(), [&](const BenchPath& p) { return key == p.key; });
        if (it == AllPaths().end()) {
            std::fprintf(stderr, "continuity_bench: unknown path %s\n", key.c_str());
            return 2;
        }
        const BenchPath& p = *it;
        RigJudgeOptions judge;
        judge.exact = p.exact && drift == 0;
        judge.expectedPpm = drift;
        judge.fromSeconds = kSettleSeconds;
        judge.tailSeconds = kTailSeconds;

        // The tone's THD+N, once, with what the server lost meanwhile beside it.
        RigRun toneRun;
        toneRun.path = p.path;
        toneRun.rate = p.rate;
        toneRun.driftPpm = drift;
        toneRun.signal = Signal::Tone;
        toneRun.seconds = kSettleSeconds + 10.0;
        const RigResult tone = RunPath(*rig.server, toneRun);
        double thd = NAN;
        size_t toneLost = 0;
        const auto from = static_cast<size_t>(kSettleSeconds * tone.recordedRate);
        if (tone.error.empty() && tone.recorded.size() > from) {
            thd = tools::thdPlusNoiseDb(tone.recorded.data() + from, tone.recorded.size() - from, 1, 0, tone.recordedRate, 997.0);
            for (const auto& l : tone.losses) toneLost += l.kind == tools::ServerLoss::Kind::Stalled ? 1 : 0;
        }

        for (const uint32_t ms : {0u, 50u, 500u}) {
            RigRun run;
            run.path = p.path;
            run.rate = p.rate;
            run.driftPpm = drift;
            run.seconds = seconds;
            if (ms > 0) {
                double at = kSettleSeconds + 1.0;
                std::vector<std::string> roles = p.devices;
                roles.push_back("all");
                for (const auto& role : roles) {
                    run.holds.push_back({at, role, ms});
                    at += kHoldSpacingSeconds + ms / 1000.0;
                }
                run.seconds = std::max(seconds, at + 1.0);
            }
            const RigResult r = RunPath(*rig.server, run);
            const std::string label = ms == 0 ? "own" : "hold " + std::to_string(ms);
            if (!r.error.empty()) {
                std::printf("%-18s %-9s | %s\n", p.name, label.c_str(), r.error.c_str());
                continue;
            }
            PrintRow(p, label.c_str(), r, JudgeRun(r, judge), thd, toneLost);
        }
    }
    return 0;
}
