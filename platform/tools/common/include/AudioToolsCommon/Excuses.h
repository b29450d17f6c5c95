// What a judge of recorded audio may excuse, and where: the cycles the audio server logged as
// lost on a device of the path, each at its host time. A fault of the recording is excused only
// at such a place and only as large as the loss there; every other fault is a fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tidewell::tools {

// A loss of `frames` frames at `rate` that began at host time `hostNanos` on a device of the
// path. `what` names it in a judgement's messages.
struct Excuse {
    uint64_t hostNanos = 0;
    uint64_t frames = 0;
    double rate = 48000;
    std::string what;
    // The lost device's cycle: a reader that keeps a read position of its own hears the cycle
    // that belonged in the hole one cycle late. 0: not known.
    uint32_t cycleFrames = 0;

    uint64_t nanos() const;   // how long the lost audio lasted
    bool operator==(const Excuse&) const = default;
};

// One entry of the server's loss log (the "losses" control request).
struct ServerLoss {
    enum class Kind { Stalled, Late };
    std::string uid;        // the device
    double rate = 0;        // its nominal rate
    uint32_t cycleFrames = 0; // its cycle (0: not known)
    Kind kind = Kind::Stalled;
    bool held = false;      // caused by a commanded hold
    int64_t sampleTime = 0; // of the first lost cycle, on the device's clock
    uint64_t frames = 0;
    uint64_t hostNanos = 0; // start of the first lost cycle
    uint32_t clientID = 0;  // Late: the client
    int pid = 0;            // Late: its process
    std::string name;       // Late: its bundle id, when the server still knew it
    bool notRun = false;    // Late: it had not begun the cycle when its time was up
    bool stillBusy = false; // Late: it was never handed the cycle, still busy with the one before
    bool operator==(const ServerLoss&) const = default;
};

// One line for a logged loss: the device, what it lost and where, and for a late client which.
std::string describeLoss(const ServerLoss& loss);

// Which logged losses a recording may excuse. The server's own stalls on the listed devices
// (every device when empty) excuse what they cost, and so do the cycles the machine did not run
// a client in at all (it had not begun them when their time was up); a client's other late
// cycles excuse nothing unless its process is listed: a component under test whose own work
// overran its cycle has a fault of its own. A device listed twice is passed twice on the way:
// each of its stalls is excused once at each passing.
struct LossFilter {
    std::vector<std::string> uids;
    bool stalls = true;
    std::vector<int> latePids;
};

std::vector<Excuse> excusesFrom(const std::vector<ServerLoss>& losses, const LossFilter& filter);

}  // namespace tidewell::tools
