#pragma once
// What the ring's storage (TidewellHelperRing.cpp) and its rate control
// (TidewellHelperRingControl.cpp) share.

#include "TidewellStream/TidewellHelperRing.h"

// A sample time further ahead than this many seconds is a new timeline; anything shorter is
// cycles the side's device passed without it, however many.
inline constexpr double kTidewellLargestGapSeconds = 10.0;

// A point the other side published longer ago than this is no longer where it stands: it stopped
// (its device went away) or stalls. Every side publishes with each of its cycles, a tenth of a
// second apart at most. Nothing is steered by such a point.
inline constexpr uint64_t kTidewellSidePointStaleNanos = 500'000'000;
bool TidewellRingSideCurrent(const TidewellRingSideSnapshot& point, uint64_t hostNanos);

// Appends what fits and returns how many frames that was; the rest are counted as dropped.
uint64_t TidewellHelperRingAppendFrames(TidewellHelperRing* ring, const float* frames, uint64_t count);
// Appends up to count frames of silence, as many as fit; silence is no captured audio, so what
// does not fit is not counted as dropped.
void TidewellHelperRingAppendSilence(TidewellHelperRing* ring, uint64_t count);

// Writer side, once per cycle, after it has put the silence for any input it never got into the
// ring, at positions [lossStart, lossStart + lossFrames): takes the underrun the reader counted
// since (less what the reader found to be a loss itself, and what lies past those positions,
// which a later cycle of the writer's takes), and marks as
// explained as much of it as lay within that silence, positions the reader passed before the
// silence was there. Such underrun was the loss, not too small a fill: the adaptive fill does not
// grow for it. The reader counts its underrun before it moves its position, so whatever position
// this side sees passed comes with its count.
// The same holds for a cycle of the writer's that came after its cycle was over (the machine
// did not run the writer in time): the positions its frames go to, which the reader passed dry
// meanwhile, are a loss too; a fill that had to cover such a delay would be one the machine's
// stalls set, not the stream. So does the first cycle after the writer lost some: it comes when
// the writer runs again, which the reader, back on its own device's cycles, may have passed. The
// writer counts them into `lossFrames`.
void TidewellHelperRingNoteLoss(TidewellHelperRing* ring, uint64_t lossStart, uint64_t lossFrames);
// Whether a writer's cycle of `frames` frames at `rate`, stamped `time` (the cycle's own time,
// when its input was handed over), is written only after that cycle was over. A block an input
// queue delivers is late when it comes more than one of the queue's device cycles
// (`queueCycleNanos`; 0: unknown, never late) after that.
bool TidewellHelperRingWriterLate(const TidewellBlockTime& time, uint32_t frames, double rate,
                                  uint64_t queueCycleNanos);

// A cycle's time as the rate control takes it: the given one when it has a host time; otherwise
// now, with the given sample time when there is one.
TidewellBlockTime TidewellHelperRingTimeOrNow(const TidewellBlockTime* given);

// The render thread's cycle time (see TidewellOutputBridgeRenderTime), or now.
TidewellBlockTime TidewellHelperRingRenderTime();

// The controlling side's step for one of its cycles of `frames` frames at `time`: follows a resync
// and the target, counts the cycle on its own clock, steps the ring when the low-envelope fill
// says so and sets the resampler's ratio from the two clocks and the fill trim.
void TidewellHelperRingControlCycle(TidewellHelperRing* ring, uint32_t frames, const TidewellBlockTime& time);
