// The judgement of a recording that should carry one steady sine: the tone fitted over the whole
// span with one frequency and one phase track, then every short window judged against it.
#pragma once

#include <AudioToolsCommon/RecordingFaults.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace tidewell::tools {

struct ToneOptions : ExcuseOptions {
    double hz = 0;              // the tone's frequency; 0: found in the recording, not judged
    double dbfs = NAN;          // its level (a sine's peak in dBFS); NaN: not judged
    double maxPpm = 1;          // the fitted frequency may be off by this much
    double levelTolDb = 0.1;    // each window's level
    double minThdnDb = 80;      // each window's THD+N against the fitted tone
    double windowSeconds = 0.01;
    // A source that is not a function of sample time (a player that goes on where it left off)
    // continues after a loss at another phase: each excused place may then hold this many
    // phase steps, after which the tone is fitted with a phase of its own. 0: one phase track.
    unsigned phaseStepsPerExcuse = 0;
    // The frames judged: from `fromFrame`, `frames` of them (0: to the end).
    size_t fromFrame = 0;
    size_t frames = 0;
};

struct ToneJudgement {
    bool passed = false;
    size_t fromFrame = 0, endFrame = 0;
    size_t deliveredFrames = 0;
    double hz = 0;               // fitted
    double ppm = 0;              // against options.hz (0 when none was given)
    bool frequencyOff = false;
    double dbfs = -INFINITY;     // the fitted tone's level (its first phase's, when it has several)
    double thdnDb = 0;           // over every window judged
    double worstThdnDb = 0;      // of one window, excused or not
    double worstLevelDb = 0;     // of one window, furthest from options.dbfs (or the fitted level)
    size_t windows = 0;          // judged; windows all hole are left out
    size_t windowsOff = 0;
    std::vector<Fault> faults;   // holes, off stretches and phase steps, in frame order
    std::vector<ExcusedPlace> places;
    std::string text;

    size_t unexcused() const;
    size_t frames(FaultKind kind) const;
    const std::string& describe() const { return text; }
};

ToneJudgement judgeTone(const RecordingView& recording, unsigned channel, const ToneOptions& options = {});

}  // namespace tidewell::tools
