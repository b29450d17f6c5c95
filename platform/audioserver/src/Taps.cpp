#include "Taps.h"

#include "Engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audioserver {

bool TapState::takes(pid_t pid) const {
    bool listed = std::binary_search(pids.begin(), pids.end(), pid);
    return exclusive ? !listed : listed;
}

bool TapsMute(const TapFeedSet& set, pid_t pid) {
    for (const TapFeed& f : set.taps) {
        const TapState& t = *f.tap;
        bool muting = t.mute == kAudioTapMuteBehaviorMuted ||
                      (t.mute == kAudioTapMuteBehaviorMutedWhenTapped && t.running());
        if (muting && t.takes(pid)) return true;
    }
    return false;
}

namespace {

// Adds one client's output, mixed down to two sides, into scratch (interleaved L/R). The
// stream layout is read from the client's block, which the client can write: each value is
// read once and a stream that would reach outside the block is left out, so a confused or
// hostile client can never make the server read beyond its mapping.
void AddMixdown(const EngineClient& c, uint32_t frames, float* scratch) {
    const audioproto::IOBlockHeader* h = c.header;
    const auto* block = static_cast<const uint8_t*>(c.mapping);
    struct Stream {
        uint32_t offset, channels;
    } streams[audioproto::kMaxIOStreams];
    const uint32_t count = std::min<uint32_t>(__atomic_load_n(&h->outputStreamCount, __ATOMIC_RELAXED),
                                              audioproto::kMaxIOStreams);
    uint32_t total = 0;
    for (uint32_t s = 0; s < count; ++s) {
        uint32_t offset = __atomic_load_n(&h->outputs[s].offset, __ATOMIC_RELAXED);
        uint32_t channels = __atomic_load_n(&h->outputs[s].channels, __ATOMIC_RELAXED);
        const uint64_t bytes = uint64_t(frames) * channels * sizeof(float);
        if (offset % alignof(float) != 0 || offset > c.size || bytes > c.size - offset) channels = 0;
        streams[s] = {offset, channels};
        total += channels;
    }
    uint32_t first = 0;
    for (uint32_t s = 0; s < count && first < 2; ++s) {
        const auto* src = reinterpret_cast<const float*>(block + streams[s].offset);
        const uint32_t sc = streams[s].channels;
        for (uint32_t k = 0; k < sc && first + k < 2; ++k) {
            const uint32_t side = first + k;
            for (uint32_t i = 0; i < frames; ++i) {
                float v = src[size_t(i) * sc + k];
                if (total == 1) {
                    scratch[2 * i] += v;
                    scratch[2 * i + 1] += v;
                } else {
                    scratch[2 * i + side] += v;
                }
            }
        }
        first += sc;
    }
}

// Writes one cycle's mixdown at its sample time, then publishes the cycle.
void Write(TapRing& ring, const float* stereo, const TapCycle& cycle) {
    const uint32_t ch = ring.channels;
    for (uint32_t i = 0; i < cycle.frames; ++i) {
        const int64_t position = cycle.sampleTime + i;
        const size_t slot = static_cast<size_t>(position % TapRing::kFrames);
        // The slot holds no position while its frame changes, and its stamp follows the frame: a
        // reader that finds the stamp before and after taking the frame took that whole frame.
        // (Reads lie within a few thousand frames of the newest and the ring is many times that
        // long, so a reader meets a slot being overwritten only if it stalled for most of a second.)
        ring.stamps[slot].store(-1, std::memory_order_relaxed);
        std::atomic<float>* dst = ring.data.get() + slot * ch;
        if (ch == 1) dst[0].store(0.5f * (stereo[2 * i] + stereo[2 * i + 1]), std::memory_order_release);
        else {
            dst[0].store(stereo[2 * i], std::memory_order_release);
            dst[1].store(stereo[2 * i + 1], std::memory_order_release);
        }
        ring.stamps[slot].store(position, std::memory_order_release);
    }
    ring.publish(cycle);
}

}  // namespace

TapRing::TapRing(uint32_t ch)
    : channels(ch), data(new std::atomic<float>[size_t(kFrames) * ch]), stamps(new std::atomic<int64_t>[kFrames]) {
    for (size_t i = 0; i < size_t(kFrames) * ch; ++i) data[i].store(0.0f, std::memory_order_relaxed);
    for (uint32_t i = 0; i < kFrames; ++i) stamps[i].store(-1, std::memory_order_relaxed);
}

void TapRing::publish(const TapCycle& c) {
    // Release stores keep the odd count ahead of every field: a reader that sees a new field also
    // sees the count move. (Orderings on the atomics rather than a fence, which the thread
    // sanitizer cannot follow.)
    const uint32_t seq = cycleSeq.load(std::memory_order_relaxed);
    cycleSeq.store(seq + 1, std::memory_order_relaxed);
    cycleSampleTime.store(c.sampleTime, std::memory_order_release);
    cycleHostTime.store(c.hostTime, std::memory_order_release);
    cycleRate.store(c.rate, std::memory_order_release);
    cycleEffectiveRate.store(c.effectiveRate, std::memory_order_release);
    cycleFrames.store(c.frames, std::memory_order_release);
    cycleSeq.store(seq + 2, std::memory_order_release);
}

bool TapRing::latest(TapCycle& c) const {
    // The writer publishes once a cycle, so a read that meets it changing finds it settled on
    // the next try.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t before = cycleSeq.load(std::memory_order_acquire);
        if (before == 0) return false;
        if (before % 2 != 0) continue;
        // Acquire loads keep the second read of the count after every field.
        c.sampleTime = cycleSampleTime.load(std::memory_order_acquire);
        c.hostTime = cycleHostTime.load(std::memory_order_acquire);
        c.rate = cycleRate.load(std::memory_order_acquire);
        c.effectiveRate = cycleEffectiveRate.load(std::memory_order_acquire);
        c.frames = cycleFrames.load(std::memory_order_acquire);
        if (cycleSeq.load(std::memory_order_relaxed) == before) return true;
    }
    return false;
}

void TapsFeed(const TapFeedSet& set, const std::vector<EngineClient*>& clients, const TapCycle& cycle, float* scratch) {
    TapCycle c = cycle;
    c.frames = std::min(c.frames, audioproto::kMaxIOFrames);
    for (const TapFeed& f : set.taps) {
        const TapState& t = *f.tap;
        if (!t.running()) continue;
        std::fill(scratch, scratch + size_t(c.frames) * 2, 0.0f);
        for (const EngineClient* client : clients)
            if (client->pending && t.takes(client->pid)) AddMixdown(*client, c.frames, scratch);
        Write(*f.ring, scratch, c);
    }
}

namespace {

// One frame of the ring at a whole position into `frame` (the ring's channels); false, and
// silence, when the slot does not hold that position.
bool FrameAt(const TapRing& ring, int64_t position, float* frame) {
    frame[0] = frame[1] = 0.0f;
    if (position < 0) return false;
    const size_t slot = static_cast<size_t>(position % TapRing::kFrames);
    if (ring.stamps[slot].load(std::memory_order_acquire) != position) return false;
    for (uint32_t k = 0; k < ring.channels; ++k) frame[k] = ring.data[slot * ring.channels + k].load(std::memory_order_acquire);
    if (ring.stamps[slot].load(std::memory_order_relaxed) == position) return true;
    frame[0] = frame[1] = 0.0f;
    return false;
}

// Adds this cycle of the aggregate from one ring into out (interleaved, outCh wide), converting
// the producer's rate to the aggregate's by linear interpolation.
void Read(TapRing& ring, float* out, uint32_t outCh, const TapCycle& cycle, bool compensate, bool restart) {
    TapCycle producer;
    if (ring.latest(producer)) {
        ring.lastSeen = producer;
        ring.seen = true;
    } else if (ring.seen) {
        producer = ring.lastSeen;
    } else {
        return;
    }
    const double srcRate = compensate ? producer.effectiveRate : producer.rate;
    const double dstRate = compensate ? cycle.effectiveRate : cycle.rate;
    if (!(srcRate > 0) || !(dstRate > 0) || !(producer.effectiveRate > 0)) return;
    const double ratio = srcRate / dstRate;
    // Where the producer's clock stands at this cycle's start, from its latest cycle.
    const double elapsedNs = static_cast<double>(static_cast<int64_t>(cycle.hostTime - producer.hostTime));
    const double producerNow = static_cast<double>(producer.sampleTime) + elapsedNs * producer.effectiveRate * 1e-9;
    // The producer's cycle in flight may not have delivered yet, and this cycle reads its own
    // length (and one frame beyond, to interpolate) past the read position.
    const double latency = cycle.frames * ratio + producer.frames + 2 + kTapMarginFrames;
    const double position = ring.offset + static_cast<double>(cycle.sampleTime) * ratio;
    const double lead = position - (producerNow - ring.latency);
    // A read placed anew is a step, so only when it must be: the first read, a new run, other
    // rates, a longer cycle, or a read that drifted (nominal rates on drifting clocks) too close
    // to the newest frames or too far behind them.
    if (!ring.anchored || restart || ratio != ring.ratio || latency > ring.latency || lead > 0.5 * kTapMarginFrames ||
        lead < -4.0 * kTapMarginFrames) {
        double start = producerNow - latency;
        if (ratio == 1.0) start = std::round(start);  // whole frames: a copy, not an interpolation
        ring.ratio = ratio;
        ring.latency = latency;
        ring.offset = start - static_cast<double>(cycle.sampleTime) * ratio;
        ring.anchored = true;
    }
    const double first = ring.offset + static_cast<double>(cycle.sampleTime) * ratio;
    const uint32_t ch = ring.channels;
    for (uint32_t i = 0; i < cycle.frames; ++i) {
        const double pos = first + i * ratio;
        const double whole = std::floor(pos);
        const auto i0 = static_cast<int64_t>(whole);
        const auto t = static_cast<float>(pos - whole);
        float a[2], b[2] = {0.0f, 0.0f};
        FrameAt(ring, i0, a);
        if (t != 0.0f) FrameAt(ring, i0 + 1, b);
        for (uint32_t k = 0; k < outCh; ++k) {
            const uint32_t from = std::min(k, ch - 1);
            out[size_t(i) * outCh + k] += t != 0.0f ? a[from] + (b[from] - a[from]) * t : a[from];
        }
    }
}

}  // namespace

void TapsProduceInput(TapInputSet& set, std::vector<std::vector<uint8_t>>& streams, const TapCycle& cycle) {
    TapCycle c = cycle;
    c.frames = std::min(c.frames, audioproto::kMaxIOFrames);
    if (c.frames == 0) return;
    const uint32_t gen = set.startGeneration ? set.startGeneration->load(std::memory_order_acquire) : 0;
    const bool restart = gen != set.seenGeneration;
    set.seenGeneration = gen;
    for (size_t s = 0; s < streams.size(); ++s) {
        auto* out = reinterpret_cast<float*>(streams[s].data());
        if (s >= set.streams.size()) continue;
        const uint32_t ch = set.streams[s].tap->channels;
        std::fill(out, out + size_t(c.frames) * ch, 0.0f);
        for (const auto& ring : set.streams[s].rings) Read(*ring, out, ch, c, set.streams[s].driftCompensation, restart);
    }
}

}  // namespace audioserver
