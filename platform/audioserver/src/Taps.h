// Process taps on the IO path.
//
// Every device engine feeds each running tap with the mixdown of what the tap's processes
// play on that device this cycle, into one ring per (tap, device): the device's IO thread
// is its only writer, the IO thread of the aggregate device presenting the tap its only
// reader (a tap belongs to at most one aggregate). The aggregate's engine sums the rings of
// its tap into its input, converting each device's rate to its own by linear
// interpolation (by their real, drifting rates when drift compensation is asked for). The
// same snapshot tells a device engine which of its clients a tap mutes.
//
// Mixdown: a device's output channel 1 goes to the left side and channel 2 to the right; a
// one-channel device feeds both sides; further channels are not captured. A mono tap takes
// the mean of the two sides.
//
// Snapshots are immutable once published and freed only after the engine's IO thread has
// passed the top of its loop again (DeviceEngine::setTaps, setTapInput). Nothing here
// locks or allocates on the IO thread.
#pragma once

#include <AudioABI/AudioABI.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace audioserver {

struct EngineClient;

// What a tap is while it exists; shared by the server's tap object and the snapshots.
struct TapState {
    uint32_t channels = 2;  // 1 (mono) or 2
    AudioTapMuteBehavior mute = kAudioTapMuteBehaviorUnmuted;
    bool exclusive = false;
    std::vector<pid_t> pids;  // sorted: the processes taken, or with `exclusive` left out
    // Running aggregates presenting the tap (its IO started); > 0 means the tap runs.
    std::atomic<int32_t> runCount{0};

    bool takes(pid_t pid) const;
    bool running() const { return runCount.load(std::memory_order_acquire) > 0; }
};

// One cycle of a device's IO, as the taps place it.
struct TapCycle {
    int64_t sampleTime = 0;  // of the cycle's first frame
    uint64_t hostTime = 0;   // of the cycle's start
    uint32_t frames = 0;
    double rate = 0;          // the device's nominal rate
    double effectiveRate = 0; // and the rate its clock really runs at
};

// What an aggregate keeps between its read and the newest frames a producer can have
// delivered, beyond its own cycle and the producer's: a few milliseconds of lateness.
constexpr uint32_t kTapMarginFrames = 256;

// One device's contribution to one tap: a window on that device's sample time. The device's
// IO thread writes each cycle's mixdown at the cycle's own sample time and stamps every slot
// with the position it holds; the IO thread of the aggregate presenting the tap reads at its
// own cycle's time, mapped onto the device's sample time through the device's latest (sample
// time, host time) pair, less a latency fixed when it starts reading. A slot whose stamp is not
// the position asked for was never written (a cycle the device lost, or audio long gone) and
// reads as silence. So a cycle either side loses costs exactly its own frames, and nothing is
// owed or repaid afterwards.
struct TapRing {
    static constexpr uint32_t kFrames = 16384;
    explicit TapRing(uint32_t channels);
    uint32_t channels;
    std::unique_ptr<std::atomic<float>[]> data;     // kFrames x channels, interleaved
    std::unique_ptr<std::atomic<int64_t>[]> stamps;  // per slot: the position it holds, or -1

    // The producer's latest cycle, under a sequence counter (odd while it changes).
    std::atomic<uint32_t> cycleSeq{0};
    std::atomic<int64_t> cycleSampleTime{0};
    std::atomic<uint64_t> cycleHostTime{0};
    std::atomic<double> cycleRate{0.0};
    std::atomic<double> cycleEffectiveRate{0.0};
    std::atomic<uint32_t> cycleFrames{0};

    // Reader side only: where this aggregate's sample time r reads, position = offset + r x ratio.
    bool anchored = false;
    double offset = 0.0;
    double ratio = 0.0;
    double latency = 0.0;  // frames of the producer's clock between its newest cycle and the read
    // The producer's cycle last found published: it places the read as well as the newest does
    // while the producer is caught in the middle of publishing another.
    TapCycle lastSeen;
    bool seen = false;

    // Writer side: publishes the cycle just written. Reader side: the latest one, false when the
    // producer has written none yet.
    void publish(const TapCycle& c);
    bool latest(TapCycle& c) const;
};

// A device engine's view of the taps.
struct TapFeed {
    std::shared_ptr<TapState> tap;
    std::shared_ptr<TapRing> ring;  // this device's ring of the tap
};
struct TapFeedSet {
    std::vector<TapFeed> taps;
};

// An aggregate engine's view: per input stream, the rings of the tap presented there.
struct TapInputSet {
    struct Stream {
        std::shared_ptr<TapState> tap;
        std::vector<std::shared_ptr<TapRing>> rings;
        // Convert by the devices' real rates, so each ring's read keeps its distance from the
        // device's newest frames however the two clocks drift; by their nominal rates the read
        // drifts, and is set anew (a step) when it comes too close or falls too far behind.
        bool driftCompensation = false;
    };
    std::vector<Stream> streams;
    // Bumped by the server when the aggregate starts; the reader then places its reads anew.
    std::shared_ptr<std::atomic<uint32_t>> startGeneration;
    uint32_t seenGeneration = 0;  // reader side
};

// IO thread: whether a running (or always-muting) tap silences this process's output.
bool TapsMute(const TapFeedSet& set, pid_t pid);
// IO thread: feeds every running tap with this cycle's output of its clients, at the cycle's
// sample time. `scratch` holds at least 2 x 4096 floats. `clients`' outputs are valid where
// `pending` is set.
void TapsFeed(const TapFeedSet& set, const std::vector<EngineClient*>& clients, const TapCycle& cycle, float* scratch);
// IO thread: fills each input stream (interleaved float, the stream's channels) with its
// tap's audio for this cycle of the aggregate.
void TapsProduceInput(TapInputSet& set, std::vector<std::vector<uint8_t>>& streams, const TapCycle& cycle);

}  // namespace audioserver
