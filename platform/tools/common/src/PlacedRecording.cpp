/*
 * Records cycles of interleaved audio into a ring at positions taken from their sample times, so a
 * cycle that arrives late leaves a silent hole flagged undelivered instead of shifting the audio
 * after it. place() is the writer: its first call starts the recording, and each call maps the
 * cycle's sample time to a frame through the current timeline, fills any gap with silence, copies
 * the cycle, and ends the recording on reaching the length, on overrunning the capacity, or on a
 * backward clock jump it cannot absorb. A reader follows the written end and calls release() to
 * free room, while read(), holes(), timelineOf() and audio() turn frames back into samples, gaps
 * and host times.
 */
#include <AudioToolsCommon/PlacedRecording.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tidewell::tools {

// Channels and capacity are raised to at least one, and a length of zero means one capacity's
// worth. Both buffers are zero-filled, so frames never written read as silence and as not
// delivered.
PlacedRecording::PlacedRecording(uint32_t channels, double sampleRate, size_t capacityFrames, uint64_t lengthFrames,
                                 OnJumpBack onJumpBack)
    : channels_(std::max(1u, channels)),
      rate_(sampleRate),
      capacity_(std::max<size_t>(1, capacityFrames)),
      length_(lengthFrames ? lengthFrames : capacity_),
      samples_(new float[capacity_ * channels_]()),
      delivered_(new uint8_t[capacity_]()),
      onJumpBack_(onJumpBack) {}

// Any state other than Empty or Recording counts as ended; place() reaches such states through
// finish() and writes nothing after them.
bool PlacedRecording::ended() const {
    const State s = state();
    return s != State::Empty && s != State::Recording;
}

void PlacedRecording::finish(State state) { state_.store(static_cast<uint32_t>(state), std::memory_order_release); }

// Frames [at, at + frames) of the ring: the cycle's samples, or silence for a hole.
void PlacedRecording::writeFrames(uint64_t at, const float* interleaved, size_t frames, bool delivered) {
    size_t done = 0;
    // Each run stops at the ring's last slot and the next continues at slot zero; a null source
    // writes silence. Example: capacity 1000, 20 frames at 990 fill slots 990 to 999, then 0 to 9.
    while (done < frames) {
        const size_t slot = static_cast<size_t>((at + done) % capacity_);
        const size_t n = std::min(frames - done, capacity_ - slot);
        float* to = samples_.get() + slot * channels_;
        if (interleaved) std::memcpy(to, interleaved + done * channels_, n * channels_ * sizeof(float));
        else std::memset(to, 0, n * channels_ * sizeof(float));
        std::memset(delivered_.get() + slot, delivered ? 1 : 0, n);
        done += n;
    }
}

void PlacedRecording::place(double sampleTime, const float* interleaved, uint32_t frames, uint64_t hostNanos) {
    const State s = state();
    // Once ended, further cycles are ignored.
    if (s != State::Empty && s != State::Recording) return;
    const uint64_t end = end_.load(std::memory_order_relaxed);
    size_t timelines = timelines_.load(std::memory_order_relaxed);
    // The first cycle fixes timeline zero, so frame 0 carries that cycle's sample time and host
    // time.
    if (s == State::Empty) {
        timeline_[0] = {0, sampleTime, hostNanos};
        timelines_.store(timelines = 1, std::memory_order_release);
        state_.store(static_cast<uint32_t>(State::Recording), std::memory_order_release);
    }
    const Timeline& current = timeline_[timelines - 1];
    // The position is the sample-time offset from the current timeline's start, rounded to whole
    // frames. Example: a timeline starting at frame 0 with sample time 1000.0 puts a cycle at
    // 2030.4 on frame 1030, and if 1024 frames are already written, frames 1024 to 1029 become a
    // hole.
    double rounded = std::round(sampleTime - current.sampleTime) + static_cast<double>(current.frame);
    if (rounded < static_cast<double>(end)) {
        // A position before what is already written means the clock went back. Ending is chosen by
        // the option, and it is forced when the timeline table is full.
        if (onJumpBack_ == OnJumpBack::End || timelines == kMaxTimelines) {
            finish(State::JumpedBack);
            return;
        }
        // A new clock: this cycle goes on where the recording stands.
        timeline_[timelines] = {end, sampleTime, hostNanos};
        timelines_.store(timelines + 1, std::memory_order_release);
        rounded = static_cast<double>(end);
    }
    const auto at = static_cast<uint64_t>(rounded);
    const uint64_t released = released_.load(std::memory_order_acquire);
    // What fits: up to the length, and within the capacity from the oldest frame kept.
    const uint64_t limit = std::min<uint64_t>(length_, released + capacity_);
    // A cycle that starts beyond the limit clamps both ends to it: the gap up to the limit is
    // still marked a hole, and none of the cycle's frames are written.
    const uint64_t holeEnd = std::min(at, limit);
    const uint64_t cycleEnd = std::min(at + frames, limit);
    if (holeEnd > end) {
        writeFrames(end, nullptr, static_cast<size_t>(holeEnd - end), false);
        holeFrames_.store(holeFrames_.load(std::memory_order_relaxed) + (holeEnd - end), std::memory_order_release);
    }
    if (cycleEnd > holeEnd) {
        writeFrames(at, interleaved, static_cast<size_t>(cycleEnd - at), true);
        cycles_.store(cycles_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // The end only grows. Because it is stored with release ordering after the frames and flags, a
    // reader that acquires it also sees what was written.
    end_.store(std::max(end, cycleEnd > holeEnd ? cycleEnd : holeEnd), std::memory_order_release);
    // Reaching the length completes the recording. A cycle cut short by the capacity limit before
    // the length is reached is an overrun.
    if (std::max(cycleEnd, holeEnd) >= length_) finish(State::Complete);
    else if (at + frames > limit) finish(State::Overrun);
}

// Each frame wraps into the ring, so frames further than a capacity behind the end read newer
// samples. Either output may be null to skip it.
void PlacedRecording::read(uint64_t frame, size_t count, float* interleaved, uint8_t* delivered) const {
    for (size_t i = 0; i < count; ++i) {
        const size_t slot = static_cast<size_t>((frame + i) % capacity_);
        if (interleaved) std::memcpy(interleaved + i * channels_, samples_.get() + slot * channels_, channels_ * sizeof(float));
        if (delivered) delivered[i] = delivered_[slot];
    }
}

// Released only moves forward; an older frame is ignored.
void PlacedRecording::release(uint64_t frame) {
    if (frame > released_.load(std::memory_order_relaxed)) released_.store(frame, std::memory_order_release);
}

// The flags are indexed directly, not modulo the capacity, so only the ring's first pass is
// covered.
bool PlacedRecording::delivered(size_t frame) const { return frame < frames() && frame < capacity_ && delivered_[frame] != 0; }

std::vector<PlacedRecording::Hole> PlacedRecording::holes() const {
    std::vector<Hole> out;
    const size_t n = std::min(frames(), capacity_);
    for (size_t f = 0; f < n; ++f) {
        if (delivered_[f]) continue;
        // Consecutive undelivered frames extend the last run. Example: flags 1,0,0,1,0 give a hole
        // at frame 1 for 2 frames and one at frame 4 for 1 frame.
        if (!out.empty() && out.back().frame + out.back().frames == f) ++out.back().frames;
        else out.push_back({f, 1});
    }
    return out;
}

const PlacedRecording::Timeline* PlacedRecording::timelineOf(uint64_t frame) const {
    const size_t n = timelines_.load(std::memory_order_acquire);
    const Timeline* t = nullptr;
    // Each timeline starts at the end of the recording when it was added, so they rise in frame
    // order and the last one starting at or before the frame governs it. Before the first cycle
    // there is none, and the result is null.
    for (size_t i = 0; i < n && timeline_[i].frame <= frame; ++i) t = &timeline_[i];
    return t;
}

double PlacedRecording::firstSampleTime() const {
    const Timeline* t = timelineOf(0);
    return t ? t->sampleTime : 0.0;
}

uint64_t PlacedRecording::firstHostNanos() const {
    const Timeline* t = timelineOf(0);
    return t ? t->hostNanos : 0;
}

uint64_t PlacedRecording::hostNanosOfFrame(size_t frame) const {
    const Timeline* t = timelineOf(frame);
    if (!t) return 0;
    // Host time counts forward from the governing timeline at the recording rate; for example, 480
    // frames past a timeline's start at 48000 Hz is 10 ms later.
    return t->hostNanos + static_cast<uint64_t>(std::llround(static_cast<double>(frame - t->frame) * 1e9 / rate_));
}

// Only later timelines are listed, because timeline zero always starts at frame 0.
std::vector<uint64_t> PlacedRecording::timelineStarts() const {
    std::vector<uint64_t> out;
    const size_t n = timelines_.load(std::memory_order_acquire);
    for (size_t i = 1; i < n; ++i) out.push_back(timeline_[i].frame);
    return out;
}

AudioData PlacedRecording::audio(SampleFormat format) const {
    AudioData a;
    // The rate is rounded to a whole number, and only the ring's first capacity of frames is
    // copied, starting from slot zero.
    a.sampleRate = static_cast<uint32_t>(std::lround(rate_));
    a.channels = channels_;
    a.format = format;
    const size_t n = std::min(frames(), capacity_);
    a.samples.assign(samples_.get(), samples_.get() + n * channels_);
    return a;
}

}  // namespace tidewell::tools
