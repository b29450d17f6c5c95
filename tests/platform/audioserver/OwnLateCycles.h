// The late cycles of a client under test (an audio queue's or an output unit's IO proc, a helper):
// a client is woken at its cycle's start and has until shortly before the next, so a
// cycle it was late for is excused only where the machine did not run it in that cycle at all
// (the server saw it had not begun), took a processor from threads of its priority (the probe
// saw it) or held up the server, over that cycle. A client the machine stopped in the middle of
// its work finishes it once let go, and may still be at it when the next cycle is handed out:
// that one cycle is the same stall's. Late anywhere else, it was slow: its own fault.
#pragma once

#include "MachineStalls.h"
#include "TestServer.h"

#include <AudioToolsCommon/Excuses.h>

#include <algorithm>
#include <string>
#include <vector>

namespace audiotest {

struct OwnLateCycles {
    std::vector<tidewell::tools::Excuse> excuses;   // the late cycles the machine explains
    std::vector<tidewell::tools::ServerLoss> unexplained;

    std::string describe() const {
        std::string s = std::to_string(excuses.size()) + " late cycles where the machine stalled, " +
                        std::to_string(unexplained.size()) + " where it did not:";
        for (const auto& l : unexplained) s += " " + l.uid + " at host " + std::to_string(l.hostNanos) + " ns;";
        return s;
    }
};

// The late cycles of process `pid` on the devices `uids` (every device when empty) among
// `losses`, against the probe and the server's own stalls on any device.
inline OwnLateCycles LateCyclesAgainstTheMachine(const std::vector<tidewell::tools::ServerLoss>& losses, int pid,
                                                 const std::vector<std::string>& uids, const MachineStallProbe& probe) {
    using tidewell::tools::ServerLoss;
    OwnLateCycles out;
    auto nanosOf = [](const ServerLoss& l) {
        return l.rate > 0 ? static_cast<uint64_t>(static_cast<double>(l.frames) / l.rate * 1e9) : 0;
    };
    auto machines = [&](const ServerLoss& l) {
        const uint64_t from = l.hostNanos, to = l.hostNanos + nanosOf(l);
        // Not run at all in its cycle: the machine's doing, whatever the probe saw.
        bool stalled = l.notRun || probe.stalledDuring(from, to);
        for (const auto& s : losses)
            stalled = stalled || (s.kind == ServerLoss::Kind::Stalled && s.hostNanos <= to && s.hostNanos + nanosOf(s) >= from);
        return stalled;
    };
    for (const auto& l : losses) {
        if (l.kind != ServerLoss::Kind::Late || l.pid != pid) continue;
        if (!uids.empty() && std::find(uids.begin(), uids.end(), l.uid) == uids.end()) continue;
        bool stalled = machines(l);
        if (!stalled && l.stillBusy) {
            // Still at work the machine stalled in the cycle before (itself, not by this rule:
            // once let go, a client's work fits in a cycle, so this covers one cycle only).
            for (const auto& b : losses)
                stalled = stalled || (b.kind == ServerLoss::Kind::Late && b.pid == pid && b.uid == l.uid &&
                                      b.sampleTime + static_cast<int64_t>(b.frames) == l.sampleTime && machines(b));
        }
        if (stalled)
            out.excuses.push_back({l.hostNanos, l.frames, l.rate,
                                   l.uid + " late (pid " + std::to_string(pid) + ") while the machine stalled"});
        else
            out.unexplained.push_back(l);
    }
    return out;
}
inline OwnLateCycles LateCyclesAgainstTheMachine(const std::vector<tidewell::tools::ServerLoss>& losses, int pid,
                                                 const std::string& uid, const MachineStallProbe& probe) {
    return LateCyclesAgainstTheMachine(losses, pid, std::vector<std::string>{uid}, probe);
}

}  // namespace audiotest
