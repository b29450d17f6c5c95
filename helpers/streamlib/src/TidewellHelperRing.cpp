#include "TidewellStream/TidewellHelperRing.h"

#include "TidewellHelperRingInternal.h"
#include "TidewellStream/TidewellOutputBridge.h"

#include <algorithm>
#include <cstring>
#include <new>

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(kTidewellHelperRingMaximumChannels == kTidewellResamplerMaximumChannels);

namespace {

float* AllocateZeroed(uint64_t values) {
    auto* buffer = new (std::nothrow) float[values];
    if (buffer != nullptr) {
        std::memset(buffer, 0, values * sizeof(float));
    }
    return buffer;
}

void CopyIn(TidewellHelperRing* ring, const float* source, uint64_t position, uint64_t count) {
    const uint64_t slot = position % ring->capacity;
    const uint64_t first = std::min(count, ring->capacity - slot);
    const size_t channels = ring->channels;
    std::memcpy(ring->frames + slot * channels, source, first * channels * sizeof(float));
    if (count > first) {
        std::memcpy(ring->frames, source + first * channels, (count - first) * channels * sizeof(float));
    }
}

// Copies count frames from position on, channel j scaled by gains[j].
void CopyOut(const TidewellHelperRing* ring, float* destination, uint64_t position, uint64_t count, const float* gains) {
    const size_t channels = ring->channels;
    uint64_t slot = position % ring->capacity;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t run = std::min(count - done, ring->capacity - slot);
        const float* source = ring->frames + slot * channels;
        float* out = destination + done * channels;
        for (uint64_t f = 0; f < run; ++f) {
            for (size_t j = 0; j < channels; ++j) {
                out[f * channels + j] = source[f * channels + j] * gains[j];
            }
        }
        done += run;
        slot = 0;
    }
}

// Storage, gains and counters for either kind of ring; null when a count is out of range or an
// allocation fails.
TidewellHelperRing* CreateStorage(TidewellHelperRingControl control, uint32_t sourceChannels, uint32_t channels) {
    if (sourceChannels == 0 || sourceChannels > kTidewellHelperRingMaximumChannels || channels == 0 ||
        channels > kTidewellHelperRingMaximumChannels) {
        return nullptr;
    }
    auto* ring = new (std::nothrow) TidewellHelperRing{};
    if (ring == nullptr) {
        return nullptr;
    }
    ring->audibleFrom.store(UINT64_MAX, std::memory_order_relaxed);
    ring->control = control;
    ring->meterWriter.descriptor = -1;
    ring->capacity = kTidewellHelperRingCapacity;
    ring->sourceChannels = sourceChannels;
    ring->channels = channels;
    ring->inputRate = kTidewellHelperRingEngineRate;
    ring->outputRate = kTidewellHelperRingEngineRate;
    ring->masterGain.store(1.0f);
    std::fill(std::begin(ring->channelGains), std::end(ring->channelGains), 1.0f);
    ring->frames = AllocateZeroed(ring->capacity * channels);
    ring->routedBlock = AllocateZeroed(uint64_t{kTidewellHelperRingBlockFrames} * channels);
    if (ring->frames == nullptr || ring->routedBlock == nullptr) {
        TidewellHelperRingDestroy(ring);
        return nullptr;
    }
    TidewellDriftControllerInit(&ring->driftController, 1.0);
    TidewellStreamClockInit(&ring->inputClock, kTidewellHelperRingEngineRate);
    TidewellStreamClockInit(&ring->outputClock, kTidewellHelperRingEngineRate);
    TidewellFillControlInit(&ring->fillControl);
    return ring;
}

}  // namespace

TidewellHelperRing* TidewellHelperRingCreate(uint32_t sourceChannels, uint32_t channels, double inputRate) {
    TidewellHelperRing* ring = CreateStorage(TidewellHelperRingWriterControls, sourceChannels, channels);
    if (ring == nullptr) {
        return nullptr;
    }
    ring->resampledCapacity = kTidewellHelperRingResampledCapacity;
    ring->inputRate = inputRate;
    ring->resampledBlock = AllocateZeroed(uint64_t{ring->resampledCapacity} * channels);
    ring->silenceBlock = AllocateZeroed(uint64_t{kTidewellHelperRingBlockFrames} * channels);
    ring->resampler =
        TidewellResamplerCreate(channels, kTidewellHelperRingBlockFrames, inputRate, kTidewellHelperRingEngineRate);
    if (ring->resampledBlock == nullptr || ring->silenceBlock == nullptr || ring->resampler == nullptr) {
        TidewellHelperRingDestroy(ring);
        return nullptr;
    }
    TidewellStreamClockInit(&ring->inputClock, inputRate);
    return ring;
}

TidewellHelperRing* TidewellHelperRingCreateReaderControlled(uint32_t sourceChannels, uint32_t channels) {
    return CreateStorage(TidewellHelperRingReaderControls, sourceChannels, channels);
}

bool TidewellHelperRingCreateOutputConverter(TidewellHelperRing* ring, double outputRate) {
    ring->outputRate = outputRate;
    TidewellStreamClockInit(&ring->outputClock, outputRate);
    ring->resampler = TidewellResamplerCreate(ring->channels, kTidewellHelperRingPullFrames,
                                              kTidewellHelperRingEngineRate, outputRate);
    if (ring->resampler == nullptr) {
        return false;
    }
    const uint64_t channels = ring->channels;
    ring->resampledCapacity = TidewellResamplerMaxOutputFrames(ring->resampler, kTidewellHelperRingPullFrames);
    ring->pullBlock = AllocateZeroed(kTidewellHelperRingPullFrames * channels);
    ring->resampledBlock = AllocateZeroed(ring->resampledCapacity * channels);
    ring->pendingBlock = AllocateZeroed(kTidewellHelperRingPendingFrames * channels);
    return ring->pullBlock != nullptr && ring->resampledBlock != nullptr && ring->pendingBlock != nullptr;
}

void TidewellHelperRingDestroy(TidewellHelperRing* ring) {
    if (ring == nullptr) {
        return;
    }
    TidewellMeterWriterClose(&ring->meterWriter);
    TidewellResamplerDestroy(ring->resampler);
    delete[] ring->frames;
    delete[] ring->routedBlock;
    delete[] ring->resampledBlock;
    delete[] ring->pullBlock;
    delete[] ring->pendingBlock;
    delete[] ring->silenceBlock;
    delete ring;
}

namespace {

// Appends what fits and returns how many frames that was. The reader may be copying any slot from
// its read position up to write; overwriting one of those would hand it torn frames, and moving
// its position under it would count frames twice. So frames that find no room are refused. The
// reader's resync catches up with the newest audio once it runs again. A reader that has skipped
// ahead of the write position leaves the room up to its position as well.
uint64_t AppendWhatFits(TidewellHelperRing* ring, const float* frames, uint64_t count) {
    const uint64_t read = ring->readPosition.load(std::memory_order_acquire);
    const uint64_t write = ring->writePosition.load(std::memory_order_relaxed);
    const auto fill = static_cast<int64_t>(write - read);
    const uint64_t room = fill >= 0 ? ring->capacity - std::min<uint64_t>(fill, ring->capacity) : ring->capacity;
    const uint64_t accepted = std::min(count, room);
    if (accepted > 0) {
        CopyIn(ring, frames, write, accepted);
        ring->writePosition.store(write + accepted, std::memory_order_release);
    }
    return accepted;
}

}  // namespace

uint64_t TidewellHelperRingAppendFrames(TidewellHelperRing* ring, const float* frames, uint64_t count) {
    const uint64_t accepted = AppendWhatFits(ring, frames, count);
    if (accepted < count) {
        ring->dropped.fetch_add(count - accepted, std::memory_order_relaxed);
    }
    return accepted;
}

void TidewellHelperRingAppendSilence(TidewellHelperRing* ring, uint64_t count) {
    // From a zeroed row block. It is no captured audio: what finds no room is simply not written,
    // and never counted as dropped (a helper never drops more than it captured).
    static const float kSilence[4096] = {};
    const uint64_t perPiece = std::max<uint64_t>(1, 4096 / ring->channels);
    for (uint64_t left = count; left > 0;) {
        const uint64_t piece = std::min(left, perPiece);
        if (AppendWhatFits(ring, kSilence, piece) < piece) {
            return;
        }
        left -= piece;
    }
}

void RingAppend(TidewellHelperRing* ring, const float* frames, uint64_t count) {
    if (ring == nullptr || frames == nullptr || count == 0) {
        return;
    }
    TidewellHelperRingAppendFrames(ring, frames, count);
    ring->captured.fetch_add(count, std::memory_order_relaxed);
}

void RingAppendRouted(TidewellHelperRing* ring, uint32_t count) {
    if (ring == nullptr || count == 0) {
        return;
    }
    // Every frame the input gave counts as captured, the ones the ring refused as dropped too.
    TidewellHelperRingAppendFrames(ring, ring->routedBlock, count);
    ring->captured.fetch_add(count, std::memory_order_relaxed);
}

void RingRead(TidewellHelperRing* ring, float* destination, uint64_t count) {
    if (ring == nullptr || destination == nullptr || count == 0) {
        return;
    }
    const bool writerControls = ring->control == TidewellHelperRingWriterControls;
    uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    const uint64_t write = ring->writePosition.load(std::memory_order_acquire);
    if (writerControls) {
        // The device played cycles without this side: the frames meant for them are skipped, so
        // what follows stays on time instead of late by as much. Frames the writer has not
        // delivered yet are skipped too (it lost the same time, and fills it in behind this
        // position); only what the ring held was audio thrown away. (When the reader controls, its
        // render skips before it pulls.)
        TidewellBlockTime stamp{};
        TidewellOutputBridgeRenderTime(&stamp);
        const auto missed = static_cast<uint64_t>(TidewellCycleGapUpdate(
            &ring->readerGap, stamp, static_cast<uint32_t>(count), kTidewellLargestGapSeconds * kTidewellHelperRingEngineRate));
        if (missed > 0) {
            const auto held = static_cast<int64_t>(write - read);
            ring->dropped.fetch_add(std::min<uint64_t>(missed, held > 0 ? static_cast<uint64_t>(held) : 0),
                                    std::memory_order_relaxed);
            read += missed;
            ring->readerSkipStamp = stamp.hostNanos;
        }
    }
    const auto signedFill = static_cast<int64_t>(write - read);
    uint64_t fill = signedFill > 0 ? static_cast<uint64_t>(signedFill) : 0;
    const uint64_t target = ring->targetFill.load(std::memory_order_relaxed);
    if (target > 0 && fill > 8 * target) {
        // Far behind: jump to the newest target frames and let the controlling side restart.
        ring->dropped.fetch_add(fill - target, std::memory_order_relaxed);
        ring->resync.store(true, std::memory_order_release);
        read = write - target;
        fill = target;
    } else if (writerControls && target == 0 && fill > count) {
        read = write - count;
        fill = count;
    }
    const uint64_t n = std::min(count, fill);
    const uint32_t channels = ring->channels;
    const float master = ring->masterGain.load(std::memory_order_relaxed);
    float gains[kTidewellHelperRingMaximumChannels];
    for (uint32_t j = 0; j < channels; ++j) {
        gains[j] = writerControls ? master : master * TidewellLoadGain(ring->channelGains[j]);
    }
    // Before the first alignment the frames are read, to keep the fill still, but not heard.
    const uint64_t audibleFrom = target == 0 ? 0 : ring->audibleFrom.load(std::memory_order_acquire);
    const bool started = read >= audibleFrom;
    const uint64_t muted = started ? 0 : std::min<uint64_t>(n, audibleFrom - read);
    std::memset(destination, 0, muted * channels * sizeof(float));
    CopyOut(ring, destination + muted * channels, read + muted, n - muted, gains);
    if (n < count) {
        std::memset(destination + n * channels, 0, (count - n) * channels * sizeof(float));
    }
    // Frames the writer has not delivered in time are this cycle's silence for good: waiting for
    // them would put the stream late by as much from here on, a step the fill control would have
    // to take back. A writer that stopped (its device went away) is waited for.
    TidewellBlockTime now{};
    if (!TidewellOutputBridgeRenderTime(&now) || !now.hasHostTime) {
        now = TidewellBlockTimeNow();
    }
    const uint64_t writerNanos = ring->writerHostNanos.load(std::memory_order_acquire);
    // A writer stalled for however long its device lost cycles still runs: it fills that time in.
    const bool writerRuns = writerNanos != 0 && static_cast<double>(static_cast<int64_t>(now.hostNanos - writerNanos)) <=
                                                    kTidewellLargestGapSeconds * 1e9;
    ring->rendered.fetch_add(count, std::memory_order_relaxed);
    if (n < count && started) {
        // Counted before the position moves (see TidewellHelperRingNoteLoss). Before anything is
        // heard a dry ring is the start, not too small a fill.
        if (now.hasHostTime && now.hostNanos == ring->readerSkipStamp) {
            ring->readerExplained.fetch_add(count - n, std::memory_order_relaxed);
            ring->explainedUnderrun.fetch_add(count - n, std::memory_order_relaxed);
        }
        ring->underrun.fetch_add(count - n, std::memory_order_relaxed);
    }
    ring->readPosition.store(read + (writerRuns ? count : n), std::memory_order_release);
    if (!writerControls) {
        float levels[kTidewellHelperRingMaximumChannels];
        float peaks[kTidewellHelperRingMaximumChannels];
        TidewellMeterComputeInterleavedLevels(destination, static_cast<uint32_t>(count), channels, levels, peaks,
                                              channels, 1.0f);
        TidewellMeterWriterPublishWithPeaks(&ring->meterWriter, levels, peaks, channels);
        return;
    }
    // Where the reader stands on its device's clock, for the writer's rate control.
    const TidewellBlockTime time = TidewellHelperRingRenderTime();
    TidewellStreamClockAddBlock(&ring->outputClock, static_cast<uint32_t>(count), time);
    const double rate = TidewellStreamClockRate(&ring->outputClock);
    if (time.hostNanos == ring->readerCycleNanos) {
        ring->readerCycleTaken += static_cast<uint32_t>(count);
    } else {
        ring->readerCycleFrames = ring->readerCycleTaken;
        ring->readerCycleNanos = time.hostNanos;
        ring->readerCycleTaken = static_cast<uint32_t>(count);
    }
    const uint32_t cycle = std::max(ring->readerCycleFrames, ring->readerCycleTaken);
    TidewellRingSidePublish(&ring->sidePoint, ring->readPosition.load(std::memory_order_relaxed), time.hostNanos,
                            static_cast<uint64_t>(cycle * 1e9 / kTidewellHelperRingEngineRate), rate,
                            ring->underrun.load(std::memory_order_relaxed),
                            ring->readerExplained.load(std::memory_order_relaxed));
}

void RingWriterCycle(TidewellHelperRing* ring, uint32_t frames, TidewellBlockTime time) {
    if (ring == nullptr || frames == 0) {
        return;
    }
    time = TidewellHelperRingTimeOrNow(&time);
    TidewellStreamClockAddBlock(&ring->inputClock, frames, time);
    // An input cycle this side never got: silence in its place keeps what follows on time.
    const auto missed = static_cast<uint64_t>(TidewellCycleGapUpdate(
        &ring->writerGap, time, frames, kTidewellLargestGapSeconds * kTidewellHelperRingEngineRate));
    const uint64_t lossStart = ring->writePosition.load(std::memory_order_relaxed);
    TidewellHelperRingAppendSilence(ring, missed);
    const double measured = TidewellStreamClockRate(&ring->inputClock);
    const bool late = missed > 0 || TidewellHelperRingWriterLate(time, frames, measured > 0 ? measured : ring->inputRate,
                                                                  ring->queueCycleNanos);
    TidewellHelperRingNoteLoss(ring, lossStart,
                               ring->writePosition.load(std::memory_order_relaxed) - lossStart + (late ? frames : 0));
    ring->writerHostNanos.store(time.hostNanos, std::memory_order_release);
    TidewellRingSidePublish(&ring->sidePoint, ring->writePosition.load(std::memory_order_relaxed), time.hostNanos,
                            static_cast<uint64_t>(frames * 1e9 / kTidewellHelperRingEngineRate),
                            TidewellStreamClockRate(&ring->inputClock), ring->writerUnderrunSeen,
                            ring->explainedUnderrun.load(std::memory_order_relaxed));
}

bool TidewellHelperRingSetInputRate(TidewellHelperRing* ring, double inputRate) {
    TidewellResampler* resampler =
        TidewellResamplerCreate(ring->channels, kTidewellHelperRingBlockFrames, inputRate, kTidewellHelperRingEngineRate);
    if (resampler == nullptr) {
        return false;
    }
    TidewellResamplerDestroy(ring->resampler);
    ring->resampler = resampler;
    ring->inputRate = inputRate;
    ring->filtering = false;   // the new resampler starts as its own identity copy or filter
    TidewellStreamClockInit(&ring->inputClock, inputRate);
    return true;
}

void TidewellHelperRingRestartSide(TidewellHelperRing* ring, TidewellHelperRingSide side) {
    if (ring == nullptr) {
        return;
    }
    const bool controls = (side == TidewellHelperRingWriterSide) == (ring->control == TidewellHelperRingWriterControls);
    if (side == TidewellHelperRingReaderSide) {
        // What was written while nothing played it is stale by now; and a skip of the old
        // device's lost cycles that the writer had not delivered yet is owed to nothing the new
        // device plays.
        const uint64_t write = ring->writePosition.load(std::memory_order_acquire);
        const uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
        if (static_cast<int64_t>(write - read) > 0) {
            ring->dropped.fetch_add(write - read, std::memory_order_relaxed);
        }
        ring->readPosition.store(write, std::memory_order_release);
        ring->readerGap = TidewellCycleGap{};
        ring->readerCycleNanos = 0;
        ring->readerCycleTaken = ring->readerCycleFrames = 0;
        TidewellStreamClockRestart(&ring->outputClock);
        if (controls) {
            ring->pendingFrames = 0;
            ring->holdFrames = 0;
        }
    } else {
        // The time it was away is no cycle it missed: the reader has played silence for it. A
        // reader that skipped past what the old device delivered reads on from there: the new
        // device's frames follow on at that position, not behind it.
        const uint64_t read = ring->readPosition.load(std::memory_order_acquire);
        const uint64_t write = ring->writePosition.load(std::memory_order_relaxed);
        if (static_cast<int64_t>(read - write) > 0) {
            ring->writePosition.store(read, std::memory_order_release);
        }
        ring->writerGap = TidewellCycleGap{};
        // Not running until it delivers again: the reader waits for its first block.
        ring->writerHostNanos.store(0, std::memory_order_release);
        ring->writerUnderrunSeen =
            ring->underrun.load(std::memory_order_relaxed) - ring->readerExplained.load(std::memory_order_relaxed);
        TidewellStreamClockRestart(&ring->inputClock);
        if (controls) {
            ring->pendingStep = 0;
            ring->deliveryNanos = 0;
            ring->deliveryWritePosition = 0;
        }
    }
    if (!controls) {
        TidewellRingSideWithdraw(&ring->sidePoint);
    }
    // Silent again until the controlling side has aligned anew: the new device starts at the
    // latency the alignment sets, not with a step a moment after it is first heard. (The resync
    // is asked for first, so that the controlling side cannot take its old alignment for the new.)
    ring->resync.store(true, std::memory_order_release);
    ring->audibleFrom.store(UINT64_MAX, std::memory_order_release);
}
