// The judgement of a recording that should carry a copy of a known, non-periodic source (speech-
// like noise): block by block, at which delay the source lies in it, and every place where it
// does not.
#pragma once

#include <AudioToolsCommon/RecordingFaults.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tidewell::tools {

struct CopyOptions : ExcuseOptions {
    size_t blockFrames = 256;
    // Exact: every block equals the source at a whole-frame delay, sample for sample (within
    // `tolerance`, at one of `gains`): a path at the source's rate that only copies and scales.
    // A move from one of `gains` to another is no fault; `delays` lists the runs in order.
    // Otherwise the source converted offline to the recording's rate is compared at a fractional
    // delay: a block matches at a correlation of at least minCorrelation, and the rate the
    // source came out at may differ from the recording's by maxRatePpm.
    bool exact = true;
    std::vector<double> gains{1.0};
    double tolerance = 1e-6;
    double minCorrelation = 0.9999;
    double maxRatePpm = 20;
    bool sourceLoops = false;
    // The frames judged: from `fromFrame`, `frames` of them (0: to the end).
    size_t fromFrame = 0;
    size_t frames = 0;
};

// A stretch of the recording that carries the source at one delay.
struct DelayRun {
    double delay = 0;      // recording frame less source frame (at the recording's rate)
    double gain = 1;       // exact: the gain it matched at
    size_t fromFrame = 0;  // its first and one past its last matched block
    size_t endFrame = 0;
};

struct CopyJudgement {
    bool passed = false;
    size_t fromFrame = 0, endFrame = 0;   // the frames judged
    size_t blocks = 0;          // judged (those with a delivered frame)
    size_t matchedBlocks = 0;
    std::vector<DelayRun> delays;
    double rateErrorPpm = 0;    // not exact: + when the source came out fast
    bool rateOff = false;
    std::vector<Fault> faults;  // holes, unmatched stretches and delay steps, in frame order
    std::vector<ExcusedPlace> places;
    std::string text;           // what describe() says

    size_t unexcused() const;
    size_t frames(FaultKind kind) const;   // what the faults of that kind cost, excused or not
    size_t steps() const;
    // What failed and where, for a test's message; what was excused, and the delays found.
    const std::string& describe() const { return text; }
};

// One channel of the recording against a mono source (at sourceRate).
CopyJudgement judgeCopy(const RecordingView& recording, unsigned channel, const std::vector<float>& source,
                        double sourceRate, const CopyOptions& options = {});

}  // namespace tidewell::tools
