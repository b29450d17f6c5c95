#include <AudioToolsCommon/PlacedRecording.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tidewell::tools {

PlacedRecording::PlacedRecording(uint32_t channels, double sampleRate, size_t capacityFrames, uint64_t lengthFrames)
    : channels_(std::max(1u, channels)),
      rate_(sampleRate),
      capacity_(std::max<size_t>(1, capacityFrames)),
      length_(lengthFrames ? lengthFrames : capacity_),
      samples_(new float[capacity_ * channels_]()),
      delivered_(new uint8_t[capacity_]()) {}

bool PlacedRecording::ended() const {
    const State s = state();
    return s != State::Empty && s != State::Recording;
}

void PlacedRecording::finish(State state) { state_.store(static_cast<uint32_t>(state), std::memory_order_release); }

// Frames [at, at + frames) of the ring: the cycle's samples, or silence for a hole.
void PlacedRecording::writeFrames(uint64_t at, const float* interleaved, size_t frames, bool delivered) {
    size_t done = 0;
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
    if (s != State::Empty && s != State::Recording) return;
    if (s == State::Empty) {
        firstSampleTime_.store(sampleTime, std::memory_order_relaxed);
        firstHost_.store(hostNanos, std::memory_order_relaxed);
        state_.store(static_cast<uint32_t>(State::Recording), std::memory_order_release);
    }
    const uint64_t end = end_.load(std::memory_order_relaxed);
    const double offset = sampleTime - firstSampleTime_.load(std::memory_order_relaxed);
    const double rounded = std::round(offset);
    if (rounded < static_cast<double>(end)) {
        finish(State::JumpedBack);
        return;
    }
    const auto at = static_cast<uint64_t>(rounded);
    const uint64_t released = released_.load(std::memory_order_acquire);
    // What fits: up to the length, and within the capacity from the oldest frame kept.
    const uint64_t limit = std::min<uint64_t>(length_, released + capacity_);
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
    end_.store(std::max(end, cycleEnd > holeEnd ? cycleEnd : holeEnd), std::memory_order_release);
    if (std::max(cycleEnd, holeEnd) >= length_) finish(State::Complete);
    else if (at + frames > limit) finish(State::Overrun);
}

void PlacedRecording::read(uint64_t frame, size_t count, float* interleaved, uint8_t* delivered) const {
    for (size_t i = 0; i < count; ++i) {
        const size_t slot = static_cast<size_t>((frame + i) % capacity_);
        if (interleaved) std::memcpy(interleaved + i * channels_, samples_.get() + slot * channels_, channels_ * sizeof(float));
        if (delivered) delivered[i] = delivered_[slot];
    }
}

void PlacedRecording::release(uint64_t frame) {
    if (frame > released_.load(std::memory_order_relaxed)) released_.store(frame, std::memory_order_release);
}

bool PlacedRecording::delivered(size_t frame) const { return frame < frames() && frame < capacity_ && delivered_[frame] != 0; }

std::vector<PlacedRecording::Hole> PlacedRecording::holes() const {
    std::vector<Hole> out;
    const size_t n = std::min(frames(), capacity_);
    for (size_t f = 0; f < n; ++f) {
        if (delivered_[f]) continue;
        if (!out.empty() && out.back().frame + out.back().frames == f) ++out.back().frames;
        else out.push_back({f, 1});
    }
    return out;
}

uint64_t PlacedRecording::hostNanosOfFrame(size_t frame) const {
    return firstHostNanos() + static_cast<uint64_t>(std::llround(static_cast<double>(frame) * 1e9 / rate_));
}

AudioData PlacedRecording::audio(SampleFormat format) const {
    AudioData a;
    a.sampleRate = static_cast<uint32_t>(std::lround(rate_));
    a.channels = channels_;
    a.format = format;
    const size_t n = std::min(frames(), capacity_);
    a.samples.assign(samples_.get(), samples_.get() + n * channels_);
    return a;
}

}  // namespace tidewell::tools
