// A recording in which every IO cycle lies at its own device sample time. A cycle the device
// lost (never delivered) is a hole of exactly its frames, marked as not delivered and silent,
// and the audio after it stays where the device's clock put it: a source that is a function of
// sample time continues in phase across the hole instead of being pulled forward by it.
#pragma once

#include <AudioToolsCommon/Wav.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tidewell::tools {

class PlacedRecording {
public:
    enum class State : uint32_t {
        Empty,       // no cycle placed yet
        Recording,
        Complete,    // reached its length; the part of the last cycle that fitted is kept
        Overrun,     // a cycle landed beyond the frames a streaming reader had released
        JumpedBack,  // a cycle's sample time went back: the device began another timeline
    };
    // What a cycle whose sample time went back does: end the recording (a judged recording
    // holds one timeline), or, for a recording that must run on (a tool's), begin a new
    // timeline where the recording stands: its cycles are placed by the new clock from there.
    enum class OnJumpBack { End, NewTimeline };
    static constexpr size_t kMaxTimelines = 16;   // then it ends all the same

    // All memory is taken here. `capacityFrames` frames are held at once; the recording
    // takes `lengthFrames` frames in all (0: as many as it holds). A longer length is only
    // for a streaming reader that releases what it has read (read()/release()).
    PlacedRecording(uint32_t channels, double sampleRate, size_t capacityFrames, uint64_t lengthFrames = 0,
                    OnJumpBack onJumpBack = OnJumpBack::End);
    PlacedRecording(const PlacedRecording&) = delete;
    PlacedRecording& operator=(const PlacedRecording&) = delete;

    // ---- the writer: one IO thread; no lock, no allocation, no I/O --------------------
    // The cycle of `frames` interleaved frames that starts at `sampleTime` on the device's
    // clock, with the host time of its first frame. The first cycle fixes frame 0. A cycle
    // later than the end so far leaves a hole before it; one earlier than that ends the
    // recording (JumpedBack) or begins a new timeline (OnJumpBack); reaching the length ends
    // it (Complete), and so does a released capacity (Overrun). Cycles after the end are
    // ignored.
    void place(double sampleTime, const float* interleaved, uint32_t frames, uint64_t hostNanos);

    // ---- any thread, while recording ------------------------------------------------
    // Frames up to the end of the latest cycle placed, holes included.
    uint64_t framesPlaced() const { return end_.load(std::memory_order_acquire); }
    State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
    bool ended() const;
    // Cycles placed (each counted once, the one that ended the recording included when part
    // of it was kept).
    uint64_t cycles() const { return cycles_.load(std::memory_order_relaxed); }

    // ---- one streaming reader, while recording ---------------------------------------
    // Copies frames [frame, frame + count), all below framesPlaced() and not yet released;
    // `delivered` (may be null) gets 1 per delivered frame, 0 per hole frame.
    void read(uint64_t frame, size_t count, float* interleaved, uint8_t* delivered) const;
    // Gives the space of the frames before `frame` back to the writer.
    void release(uint64_t frame);

    // ---- after recording (the writer has stopped) -------------------------------------
    // data() and delivered() are the whole recording only while it fitted in its capacity
    // without a release (frames() <= capacity()).
    uint32_t channels() const { return channels_; }
    double sampleRate() const { return rate_; }
    size_t capacity() const { return capacity_; }
    size_t frames() const { return static_cast<size_t>(framesPlaced()); }
    const float* data() const { return samples_.get(); }
    const uint8_t* deliveredFlags() const { return delivered_.get(); }
    bool delivered(size_t frame) const;
    // Frames of cycles that were never placed, between the first cycle and the last.
    uint64_t holeFrames() const { return holeFrames_.load(std::memory_order_acquire); }
    struct Hole {
        size_t frame = 0;
        size_t frames = 0;
        bool operator==(const Hole&) const = default;
    };
    std::vector<Hole> holes() const;
    double firstSampleTime() const;
    uint64_t firstHostNanos() const;
    // From the host time of the first cycle of the frame's timeline, at the nominal rate.
    uint64_t hostNanosOfFrame(size_t frame) const;
    // The frames where each timeline after the first began (any thread).
    std::vector<uint64_t> timelineStarts() const;
    // The recording as audio for a WAV file (holes silent).
    AudioData audio(SampleFormat format = SampleFormat::Float32) const;

private:
    void finish(State state);
    void writeFrames(uint64_t at, const float* interleaved, size_t frames, bool delivered);

    uint32_t channels_;
    double rate_;
    size_t capacity_;
    uint64_t length_;
    std::unique_ptr<float[]> samples_;
    std::unique_ptr<uint8_t[]> delivered_;
    std::atomic<uint64_t> end_{0};
    std::atomic<uint64_t> released_{0};
    std::atomic<uint64_t> holeFrames_{0};
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint32_t> state_{static_cast<uint32_t>(State::Empty)};
    // Each timeline's first frame, with its sample time and host time; entries below
    // `timelines_` are written before it counts them.
    struct Timeline {
        uint64_t frame = 0;
        double sampleTime = 0;
        uint64_t hostNanos = 0;
    };
    const Timeline* timelineOf(uint64_t frame) const;
    OnJumpBack onJumpBack_;
    Timeline timeline_[kMaxTimelines];
    std::atomic<size_t> timelines_{0};
};

}  // namespace tidewell::tools
