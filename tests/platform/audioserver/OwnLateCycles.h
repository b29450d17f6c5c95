// The late cycles of a client under test (an audio queue's or an output unit's IO proc, a helper):
// a client is woken at its cycle's start and has until shortly before the next, so a
// cycle it was late for is excused only where the machine did not run it in that cycle at all
// (the server saw it had not begun), took a processor from threads of its priority (the probe
// saw it) or held up the server, over that cycle. Late anywhere else, it was slow: its own fault.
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
    for (const auto& l : losses) {
        if (l.kind != ServerLoss::Kind::Late || l.pid != pid) continue;
        if (!uids.empty() && std::find(uids.begin(), uids.end(), l.uid) == uids.end()) continue;
        const uint64_t from = l.hostNanos, to = l.hostNanos + nanosOf(l);
        // Not run at all in its cycle: the machine's doing, whatever the probe saw.
        bool stalled = l.notRun || probe.stalledDuring(from, to);
        for (const auto& s : losses)
            stalled = stalled || (s.kind == ServerLoss::Kind::Stalled && s.hostNanos <= to && s.hostNanos + nanosOf(s) >= from);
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
