// What the judges of recorded audio share: the recording as they read it, the faults they find
// in it, each at its place, and the rule that excuses a fault only where a logged loss places it
// and only as large as that loss.
#pragma once

#include <AudioToolsCommon/Excuses.h>
#include <AudioToolsCommon/PlacedRecording.h>
#include <AudioToolsCommon/Wav.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tidewell::tools {

// A recording as a judge reads it: interleaved samples, which frames the device delivered (all
// when `delivered` is null), and the host time of frame 0 (0: not known, so no fault can be
// placed and none is excused).
struct RecordingView {
    const float* samples = nullptr;
    size_t frames = 0;
    unsigned channels = 0;
    double rate = 0;
    const uint8_t* delivered = nullptr;
    uint64_t firstHostNanos = 0;

    // A placed recording that fitted in its capacity.
    static RecordingView of(const PlacedRecording& recording);
    // Audio laid end to end by sample time already (a server capture: its lost cycles are
    // silence, delivered as far as the file tells).
    static RecordingView of(const AudioData& audio, uint64_t firstHostNanos = 0);

    bool isDelivered(size_t frame) const { return delivered == nullptr || delivered[frame] != 0; }
    float at(size_t frame, unsigned channel) const { return samples[frame * channels + channel]; }
    uint64_t hostNanosOfFrame(size_t frame) const;   // 0 when not known
};

enum class FaultKind {
    Hole,        // frames the device never delivered
    Unmatched,   // delivered frames that do not carry the source
    DelayStep,   // the source continues at another delay
    Off,         // a tone's windows off in level or distorted
    PhaseStep,   // a tone continues at another phase
};
const char* faultKindName(FaultKind kind);

// One fault, at frames [frame, end) of the recording.
struct Fault {
    FaultKind kind = FaultKind::Hole;
    size_t frame = 0;
    size_t end = 0;
    size_t frames = 0;       // what it costs: the delivered (or, for a hole, missing) frames; 0 for a step
    double step = 0;         // DelayStep: the new delay less the old, in frames; PhaseStep: in turns
    uint64_t hostNanos = 0;  // of its first frame (0: not known)
    std::string detail;
    int place = -1;          // the excused place that covers it (an index into the judgement's places)
    std::string why;         // when not excused: why not

    bool excused() const { return place >= 0; }
};

// How faults are excused: by these losses, each within
// [hostNanos - one cycle, hostNanos + its duration + pathLatencyNanos + one cycle] mapped into
// the recording by its host times (the cycle before: an input's frames lie a cycle before the
// cycle's time), and only as large as the loss: the frames of the faults a loss excuses total
// at most its frames plus one cycle, and it excuses at most stepsPerExcuse steps, none larger
// than those frames. Losses whose places overlap are one place, allowing their sum. One cycle is
// the longer of cycleFrames (the recording's) and the lost device's own, at the device's rate.
struct ExcuseOptions {
    std::vector<Excuse> excuses;
    uint64_t pathLatencyNanos = 0;
    uint32_t cycleFrames = 512;
    unsigned stepsPerExcuse = 1;
    // A rate converter on the path spreads each loss by its reach: the frames of the recording
    // either side of a loss's place that its filter draws from the hole as well.
    double edgeFrames = 0;
};

// A place where faults are excused: one loss, or several whose places overlap.
struct ExcusedPlace {
    std::vector<size_t> excuses;  // indices into ExcuseOptions::excuses
    uint64_t fromNanos = 0, toNanos = 0;
    double fromFrame = 0, toFrame = 0;   // in the recording; may lie outside it
    double frameBudget = 0;
    unsigned stepBudget = 0;
    double framesUsed = 0;
    unsigned stepsUsed = 0;
};

// Places the excuses in the recording and marks each fault they excuse (faults in frame order).
std::vector<ExcusedPlace> excuseFaults(std::vector<Fault>& faults, const RecordingView& recording,
                                       const ExcuseOptions& options);

// "frame 1234 (0.026 s, host 5678 ns)"
std::string describePlace(const RecordingView& recording, size_t frame);
// One line per fault, excused ones with their excuse, for a judgement's message.
std::string describeFaults(const std::vector<Fault>& faults, const std::vector<ExcusedPlace>& places,
                           const ExcuseOptions& options, const RecordingView& recording);

}  // namespace tidewell::tools
