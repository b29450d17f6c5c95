// The ring's rate control, on whichever side converts (see TidewellHelperRing.h and
// TidewellStreamClock.h): the writer's resample-and-append for the capture helpers, the reader's
// pull-and-convert render for the monitor, and the control step they share.

#include "TidewellStream/TidewellHelperRing.h"

#include "TidewellHelperRingInternal.h"
#include "TidewellStream/TidewellOutputBridge.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Buffers an input queue hands over together arrive within a fraction of a millisecond of each
// other.
constexpr uint64_t kOneDeliveryNanos = 1'000'000;

// Whether this block came in the same hand-over as the block before it.
bool SameDelivery(const TidewellHelperRing* ring, const TidewellBlockTime& time) {
    return time.deliveredNanos != 0 && ring->deliveryNanos != 0 &&
           time.deliveredNanos - ring->deliveryNanos <= kOneDeliveryNanos;
}

// The other side's position carried along its clock to a host time.
double SidePositionAt(const TidewellRingSideSnapshot& other, uint64_t hostNanos) {
    const double since = static_cast<double>(static_cast<int64_t>(hostNanos - other.hostNanos)) * 1e-9;
    return static_cast<double>(other.position) + since * other.rate;
}

// Writer controls: the ring's low point for this block. A block is measured at its own stamp:
// the reader's position then against what was written before it. An input queue hands a device
// cycle over in several buffers at once, each well after its first frame; the reader has gone on
// meanwhile, so the ring stood lower than the stamp says while they waited. For such a block the
// low point is at its delivery, before the delivery's first block was appended; held to the
// target there, the reader never runs dry for the queue's delay.
double WriterFill(TidewellHelperRing* ring, const TidewellBlockTime& time, const TidewellRingSideSnapshot& other) {
    const uint64_t write = ring->writePosition.load(std::memory_order_relaxed);
    if (time.deliveredNanos == 0) {
        return static_cast<double>(write) - SidePositionAt(other, time.hostNanos);
    }
    if (!SameDelivery(ring, time)) {
        ring->deliveryWritePosition = write;
    }
    ring->deliveryNanos = time.deliveredNanos;
    return static_cast<double>(ring->deliveryWritePosition) - SidePositionAt(other, time.deliveredNanos);
}

}  // namespace

void TidewellHelperRingNoteLoss(TidewellHelperRing* ring, uint64_t lossStart, uint64_t lossFrames) {
    const uint64_t stored = ring->readPosition.load(std::memory_order_acquire);
    const uint64_t underrun =
        ring->underrun.load(std::memory_order_relaxed) - ring->readerExplained.load(std::memory_order_relaxed);
    const uint64_t fresh = underrun > ring->writerUnderrunSeen ? underrun - ring->writerUnderrunSeen : 0;
    // The reader counts a dry read before it moves on. A count seen before the move lies at the
    // positions the reader found unwritten, from this cycle's first on: the reader stands past them.
    const uint64_t read = std::max(stored, lossStart + fresh);
    // Underrun at positions past this cycle's frames is a later cycle's to account for.
    const auto beyond = static_cast<int64_t>(read - (lossStart + lossFrames));
    const uint64_t mine = fresh - std::min<uint64_t>(fresh, beyond > 0 ? static_cast<uint64_t>(beyond) : 0);
    ring->writerUnderrunSeen += mine;
    const auto passed = static_cast<int64_t>(read - lossStart);
    const uint64_t explained =
        std::min(mine, passed > 0 ? std::min<uint64_t>(static_cast<uint64_t>(passed), lossFrames) : 0);
    if (explained > 0) {
        ring->explainedUnderrun.fetch_add(explained, std::memory_order_relaxed);
    }
}

bool TidewellHelperRingWriterLate(const TidewellBlockTime& time, uint32_t frames, double rate,
                                  uint64_t queueCycleNanos) {
    if (!time.hasHostTime || !(rate > 0)) {
        return false;
    }
    const auto cycleNanos = static_cast<uint64_t>(static_cast<double>(frames) / rate * 1e9);
    if (time.deliveredNanos != 0) {
        // A queue hands a buffer over when the device cycle that completes it is over: at most one
        // device cycle after the buffer's last frame.
        return queueCycleNanos > 0 && time.deliveredNanos > time.hostNanos + cycleNanos + queueCycleNanos;
    }
    return TidewellBlockTimeNow().hostNanos > time.hostNanos + cycleNanos;
}

bool TidewellRingSideCurrent(const TidewellRingSideSnapshot& point, uint64_t hostNanos) {
    return point.valid &&
           static_cast<int64_t>(hostNanos - point.hostNanos) <= static_cast<int64_t>(kTidewellSidePointStaleNanos);
}

TidewellBlockTime TidewellHelperRingTimeOrNow(const TidewellBlockTime* given) {
    TidewellBlockTime time = given != nullptr && given->hasHostTime ? *given : TidewellBlockTimeNow();
    if (given != nullptr && !given->hasHostTime) {
        time.sampleTime = given->sampleTime;
        time.hasSampleTime = given->hasSampleTime;
    }
    return time;
}

TidewellBlockTime TidewellHelperRingRenderTime() {
    TidewellBlockTime time{};
    if (!TidewellOutputBridgeRenderTime(&time) || !time.hasHostTime) {
        time = TidewellBlockTimeNow();
    }
    return time;
}

void TidewellHelperRingControlCycle(TidewellHelperRing* ring, uint32_t frames, const TidewellBlockTime& time) {
    const bool writerControls = ring->control == TidewellHelperRingWriterControls;
    if (ring->resync.exchange(false, std::memory_order_acq_rel)) {
        // The reader jumped to the newest frames: a step still to apply was measured before it.
        TidewellDriftControllerReset(&ring->driftController);
        TidewellFillControlRealign(&ring->fillControl);
        ring->pendingStep = 0;
        ring->holdFrames = 0;
    }
    const double target = static_cast<double>(ring->targetFill.load(std::memory_order_relaxed));
    if (target != ring->driftController.targetFill) {
        TidewellDriftControllerSetTarget(&ring->driftController, target);
    }
    TidewellStreamClockAddBlock(writerControls ? &ring->inputClock : &ring->outputClock, frames, time);
    const TidewellRingSideSnapshot other = TidewellRingSideRead(&ring->sidePoint);
    // The ring's low envelope at this cycle: the other side's position carried along its clock to
    // this cycle's host time, against this side's own position (before the writer's block; with
    // the silence the reader still holds back, which is latency like the ring's frames).
    // Only a point the other side keeps renewing says where it stands. One it stopped renewing
    // (its device lost cycles, or went away) would be carried along its clock past what it will
    // account for when it runs again: no step follows such a point.
    const double writerRate =
        writerControls ? TidewellStreamClockRate(&ring->inputClock) : (other.valid ? other.rate : 0.0);
    const double readerRate = TidewellStreamClockRate(&ring->outputClock);
    ring->fillControl.exactCopy = ring->inputRate == ring->outputRate &&
                                  TidewellClocksAgree(writerRate, ring->inputRate, readerRate, ring->outputRate);
    if (TidewellRingSideCurrent(other, time.hostNanos) && other.rate > 0 && target > 0) {
        const uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
        double fill = 0;
        if (writerControls) {
            // With the step still to apply to what it appends next (frames still to be dropped).
            fill = WriterFill(ring, time, other) - static_cast<double>(ring->pendingStep);
        } else {
            // With the silence still held back (latency like the ring's frames). A read position
            // past the writer's (frames it has not delivered yet) counts as it stands: both sides'
            // positions follow their own devices' clocks, and the writer fills that time in behind.
            fill = SidePositionAt(other, time.hostNanos) - static_cast<double>(read) +
                   static_cast<double>(ring->holdFrames);
        }
        // A ring the reader has run dry stands below nothing at its low point: the reader's next
        // cycle takes more than is there. The step makes up the whole shortfall. Cut to the target,
        // it would leave the ring short by the rest, which the trim then makes up at its limit for
        // minutes (a point that no longer moves, which would read as an ever deeper shortfall,
        // takes no step at all: see above).
        const int64_t step = TidewellFillControlUpdate(&ring->fillControl, fill, target,
                                                       frames / (writerControls ? ring->inputRate : ring->outputRate));
        if (step != 0 && writerControls) {
            // Applied to what the writer appends next, on top of the step still to apply, which the
            // fill counted.
            ring->pendingStep += step;
        } else if (step > 0) {
            const auto held = static_cast<int64_t>(ring->writePosition.load(std::memory_order_acquire) - read);
            const uint64_t excess = std::min<uint64_t>(static_cast<uint64_t>(step), held > 0 ? static_cast<uint64_t>(held) : 0);
            ring->dropped.fetch_add(excess, std::memory_order_relaxed);
            ring->readPosition.store(read + excess, std::memory_order_release);
        } else if (step < 0) {
            ring->holdFrames += static_cast<uint64_t>(-step);
        }
        // The first alignment sets the latency before anything is heard; every later one is a
        // correction a listener hears.
        if (step != 0 && ring->startAligned) {
            ring->stepCorrections.fetch_add(1, std::memory_order_relaxed);
        }
        ring->startAligned = ring->startAligned || ring->fillControl.aligned;
    }
    // Heard once the alignment has moved the ring: from the newest frame the writer has
    // appended (a step the writer applies lies within what it appended before), or from where the
    // reader stands (it stepped itself).
    if (ring->fillControl.aligned && ring->pendingStep == 0 &&
        ring->audibleFrom.load(std::memory_order_acquire) == UINT64_MAX) {
        ring->audibleFrom.store(writerControls ? ring->writePosition.load(std::memory_order_relaxed)
                                               : ring->readPosition.load(std::memory_order_relaxed),
                                std::memory_order_release);
    }
    double scalar = TidewellClockRatioScalar(writerRate, ring->inputRate, readerRate, ring->outputRate,
                                             ring->fillControl.trim);
    // Leaving the identity copy delays the stream by the filter's half-width; going back to it
    // would jump by as much, so once filtering the scalar never returns to exactly 1.
    if (scalar == 1.0 && ring->filtering) {
        scalar = std::nextafter(1.0, 2.0);
    }
    TidewellResamplerSetRateScalar(ring->resampler, scalar);
    ring->filtering = ring->filtering || !TidewellResamplerIsIdentity(ring->resampler);
}

namespace {

// Appends with the pending step applied: a drop swallows the first frames, an insertion puts
// silence before them. Both are counted as dropped or as (writer-made) silence.
void AppendStepped(TidewellHelperRing* ring, const float* frames, uint64_t count) {
    // Captured, whether the step swallows it or the ring takes it.
    ring->captured.fetch_add(count, std::memory_order_relaxed);
    if (ring->pendingStep > 0) {
        const uint64_t swallowed = std::min<uint64_t>(count, static_cast<uint64_t>(ring->pendingStep));
        ring->pendingStep -= static_cast<int64_t>(swallowed);
        ring->dropped.fetch_add(swallowed, std::memory_order_relaxed);
        frames += swallowed * ring->channels;
        count -= swallowed;
    }
    if (ring->pendingStep < 0) {
        // Silence ahead of the block; it is no captured audio.
        TidewellHelperRingAppendSilence(ring, static_cast<uint64_t>(-ring->pendingStep));
        ring->pendingStep = 0;
    }
    if (count > 0) {
        TidewellHelperRingAppendFrames(ring, frames, count);
    }
}

// Reader controls: the output device played `missed` frames without this side. What was meant for
// them is skipped: converted frames first, then silence still held back, then the ring's own
// frames at 48000 Hz, past the write position where the writer has not delivered them yet (it
// lost the same time, and fills it in behind this side's position). The frames at 48000 Hz are
// what the conversion would have taken for the rest, at its present ratio; the resampler moves
// on by the part of a frame, so what follows is exactly where it would have been.
void SkipMissedOutput(TidewellHelperRing* ring, uint32_t missed) {
    const uint32_t channels = ring->channels;
    const uint32_t pending = std::min(missed, ring->pendingFrames);
    ring->pendingFrames -= pending;
    std::memmove(ring->pendingBlock, ring->pendingBlock + uint64_t{pending} * channels,
                 uint64_t{ring->pendingFrames} * channels * sizeof(float));
    const double exact = (missed - pending) * TidewellResamplerStep(ring->resampler);
    auto rest = static_cast<uint64_t>(std::floor(exact));
    TidewellResamplerAdvance(ring->resampler, exact - static_cast<double>(rest));
    const uint64_t held = std::min(rest, ring->holdFrames);
    ring->holdFrames -= held;
    rest -= held;
    const uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    const auto inRing = static_cast<int64_t>(ring->writePosition.load(std::memory_order_acquire) - read);
    ring->dropped.fetch_add(std::min<uint64_t>(rest, inRing > 0 ? static_cast<uint64_t>(inRing) : 0),
                            std::memory_order_relaxed);
    ring->readPosition.store(read + rest, std::memory_order_release);
}

// Reader controls: converted frames for one render call, then the control step. Skips what the
// device played without this side, then pulls from the ring (after any silence held back) until
// the pending block covers the call.
void RenderConverted(TidewellHelperRing* ring, float* destination, uint32_t frames, uint32_t channels) {
    constexpr double kEngineRate = kTidewellHelperRingEngineRate;
    TidewellBlockTime stamp{};
    TidewellOutputBridgeRenderTime(&stamp);
    const double missed =
        TidewellCycleGapUpdate(&ring->readerGap, stamp, frames, kTidewellLargestGapSeconds * ring->outputRate);
    if (missed > 0) {
        SkipMissedOutput(ring, static_cast<uint32_t>(missed));
        ring->readerSkipStamp = stamp.hostNanos;
    }
    for (uint32_t pulls = 0; ring->pendingFrames < frames && pulls < kTidewellHelperRingMaximumPulls; ++pulls) {
        const double wanted = std::floor((frames - ring->pendingFrames) * kEngineRate / ring->outputRate) + 8;
        const auto pull = static_cast<uint32_t>(std::min<double>(wanted, kTidewellHelperRingPullFrames));
        const auto held = static_cast<uint32_t>(std::min<uint64_t>(pull, ring->holdFrames));
        std::memset(ring->pullBlock, 0, uint64_t{held} * channels * sizeof(float));
        ring->holdFrames -= held;
        if (pull > held) {
            RingRead(ring, ring->pullBlock + uint64_t{held} * channels, pull - held);
        }
        const uint32_t produced =
            TidewellResamplerProcess(ring->resampler, ring->pullBlock, pull, ring->resampledBlock, ring->resampledCapacity);
        const uint32_t kept = std::min(produced, kTidewellHelperRingPendingFrames - ring->pendingFrames);
        std::memcpy(ring->pendingBlock + uint64_t{ring->pendingFrames} * channels, ring->resampledBlock,
                    uint64_t{kept} * channels * sizeof(float));
        ring->pendingFrames += kept;
    }
    const uint32_t m = std::min(ring->pendingFrames, frames);
    std::memcpy(destination, ring->pendingBlock, uint64_t{m} * channels * sizeof(float));
    std::memset(destination + uint64_t{m} * channels, 0, uint64_t{frames - m} * channels * sizeof(float));
    ring->pendingFrames -= m;
    std::memmove(ring->pendingBlock, ring->pendingBlock + uint64_t{m} * channels,
                 uint64_t{ring->pendingFrames} * channels * sizeof(float));
    // After this call's pulls: the fill is what is left for the next one, whatever its size.
    TidewellHelperRingControlCycle(ring, frames, TidewellHelperRingRenderTime());
}

// Resamples `frames` frames from `input` in chunks whose output always fits the resampled block,
// whatever the rate (at low capture rates one routed block yields more than the block holds), and
// hands each chunk's output to `append`.
template <typename Append>
void ResampleInChunks(TidewellHelperRing* ring, const float* input, uint32_t frames, Append append) {
    TidewellResampler* resampler = ring->resampler;
    uint32_t chunk = std::min(frames, resampler->maxInputFrames);
    while (chunk > 1 && TidewellResamplerMaxOutputFrames(resampler, chunk) > ring->resampledCapacity) {
        chunk = std::max<uint32_t>(1, chunk / 2);
    }
    for (uint32_t done = 0; done < frames;) {
        const uint32_t take = std::min(chunk, frames - done);
        const uint32_t produced = TidewellResamplerProcess(resampler, input + static_cast<size_t>(done) * ring->channels,
                                                           take, ring->resampledBlock, ring->resampledCapacity);
        append(produced);
        done += take;
    }
}

// Writer controls: `missed` frames of capture that never came (its device lost their cycles) go
// into the ring as silence, through the resampler as any capture does, so that what follows keeps
// its place to a fraction of a frame. Frames the reader has passed already are written all the
// same (never read); no longer than the ring, a loss as long as that leaves nothing of what came
// before anyway.
void FillLostCapture(TidewellHelperRing* ring, uint64_t missed) {
    uint64_t left = std::min<uint64_t>(missed, static_cast<uint64_t>(ring->capacity * ring->inputRate / kTidewellHelperRingEngineRate));
    while (left > 0) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(left, kTidewellHelperRingBlockFrames));
        ResampleInChunks(ring, ring->silenceBlock, piece,
                         [ring](uint32_t produced) { TidewellHelperRingAppendSilence(ring, produced); });
        left -= piece;
    }
}

}  // namespace

void ResampleAndAppendAt(TidewellHelperRing* ring, uint64_t count, const TidewellBlockTime* givenTime) {
    if (ring == nullptr || ring->resampler == nullptr || count == 0) {
        return;
    }
    const uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(count, kTidewellHelperRingBlockFrames));
    const TidewellBlockTime time = TidewellHelperRingTimeOrNow(givenTime);
    // First the cycles lost before this block, so that the fill is measured with them in place.
    const auto missed = static_cast<uint64_t>(
        TidewellCycleGapUpdate(&ring->writerGap, time, frames, kTidewellLargestGapSeconds * ring->inputRate));
    const uint64_t lossStart = ring->writePosition.load(std::memory_order_relaxed);
    if (missed > 0) {
        FillLostCapture(ring, missed);
    }
    if (missed > 0 && SameDelivery(ring, time)) {
        // An input queue hands what it recorded before its device lost cycles over with the first
        // cycle after. The silence for the lost time stands in the ring as if it had been there
        // before that hand-over: its low point is not short by a hole.
        ring->deliveryWritePosition += ring->writePosition.load(std::memory_order_relaxed) - lossStart;
    }
    uint64_t lossFrames = ring->writePosition.load(std::memory_order_relaxed) - lossStart;
    if (missed > 0 || TidewellHelperRingWriterLate(time, frames, ring->inputRate, ring->queueCycleNanos)) {
        // This block's frames once converted, rounded up: only positions the reader passed count.
        // The first block after a loss comes when the writer runs again, which the reader,
        // resuming on its own device's cycles, may have passed already.
        lossFrames += static_cast<uint64_t>(std::ceil(frames * kTidewellHelperRingEngineRate / ring->inputRate)) + 1;
    }
    TidewellHelperRingNoteLoss(ring, lossStart, lossFrames);
    ring->writerHostNanos.store(time.hostNanos, std::memory_order_release);
    TidewellHelperRingControlCycle(ring, frames, time);
    ResampleInChunks(ring, ring->routedBlock, frames,
                     [ring](uint32_t produced) { AppendStepped(ring, ring->resampledBlock, produced); });
}

void ResampleAndAppend(TidewellHelperRing* ring, uint64_t count) {
    ResampleAndAppendAt(ring, count, nullptr);
}

uint32_t OutputBridgeCallback(void* context, float* destination, uint32_t frames, uint32_t channels) {
    auto* ring = static_cast<TidewellHelperRing*>(context);
    if (destination == nullptr) {
        return 0;
    }
    if (ring != nullptr && ring->control == TidewellHelperRingReaderControls) {
        if (channels == ring->channels && ring->resampler != nullptr) {
            RenderConverted(ring, destination, frames, channels);
        }
    } else if (ring != nullptr && channels == ring->channels) {
        RingRead(ring, destination, frames);
    } else {
        std::memset(destination, 0, static_cast<size_t>(frames) * channels * sizeof(float));
    }
    return 0;
}
