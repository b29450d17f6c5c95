#include <AudioToolsCommon/Excuses.h>

#include <algorithm>
#include <cmath>

namespace tidewell::tools {

uint64_t Excuse::nanos() const {
    if (!(rate > 0)) return 0;
    return static_cast<uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate));
}

std::vector<Excuse> excusesFrom(const std::vector<ServerLoss>& losses, const LossFilter& filter) {
    std::vector<Excuse> out;
    for (const auto& l : losses) {
        if (!filter.uids.empty() && std::find(filter.uids.begin(), filter.uids.end(), l.uid) == filter.uids.end()) continue;
        const bool stalled = l.kind == ServerLoss::Kind::Stalled;
        const bool machine = stalled || l.notRun;
        if (machine && !filter.stalls) continue;
        if (!machine && std::find(filter.latePids.begin(), filter.latePids.end(), l.pid) == filter.latePids.end()) continue;
        // A device the path passes more than once (a player's output that is also where a monitor
        // plays) loses a stalled cycle at each passing: the player's sound steps where the path
        // begins, and the monitor's output has a hole where it ends. A late client is one client,
        // at one passing.
        size_t passings = 1;
        if (stalled && !filter.uids.empty())
            passings = static_cast<size_t>(std::count(filter.uids.begin(), filter.uids.end(), l.uid));
        Excuse e;
        e.hostNanos = l.hostNanos;
        e.frames = l.frames;
        e.rate = l.rate;
        e.cycleFrames = l.cycleFrames;
        e.what = l.uid + (stalled ? " stalled" : " late client pid " + std::to_string(l.pid) + (l.notRun ? " (not run)" : "")) + (l.held ? " (held)" : "") +
                 " at sample " + std::to_string(l.sampleTime) + ", " + std::to_string(l.frames) + " frames";
        for (size_t i = 1; i < passings; ++i) out.push_back(e);
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const Excuse& a, const Excuse& b) { return a.hostNanos < b.hostNanos; });
    return out;
}

std::string describeLoss(const ServerLoss& l) {
    const bool late = l.kind == ServerLoss::Kind::Late;
    std::string text = l.uid + (late ? " late " : " stalled ") + std::to_string(l.frames) + " frames at sample " +
                       std::to_string(l.sampleTime) + ", host " + std::to_string(l.hostNanos) + " ns" +
                       (l.held ? " (held)" : "");
    if (late)
        text += ", pid " + std::to_string(l.pid) + (l.name.empty() ? "" : " " + l.name) + (l.notRun ? " (not run)" : "") +
                (l.stillBusy ? " (still busy)" : "");
    return text;
}

}  // namespace tidewell::tools
