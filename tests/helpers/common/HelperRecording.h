#pragma once
// Hearing a helper program through the one judge of recorded audio: a device's input recorded by
// this process, each cycle at its input sample time (a cycle the device lost is a hole exactly
// where it was), or a device's output as the server captures it; the losses the server logged on
// the path, as the only excuses, each at its place; and the helper's own late cycles, excused only
// when the server's own stalls in the same run explain them.

#include <AudioToolsCommon/Judge.h>
#include <ToolClient.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OwnLateCycles.h"
#include "TestServer.h"

namespace helpertest {

namespace tools = tidewell::tools;

// A device's input recorded by this process. The IO procedure converts each cycle's buffers to
// interleaved floats and places the cycle at its input sample time; it takes no lock, allocates
// nothing and does no I/O.
class InputRecording {
public:
    // Room for `seconds` of the device's input.
    InputRecording(const std::string& uid, double seconds) {
        auto device = tools::findDevice(uid, true, error_);
        if (!device) return;
        device_ = *device;
        cycle_.assign(static_cast<size_t>(kMaxCycleFrames) * device_.totalChannels(), 0.0f);
        placed_ = std::make_unique<tools::PlacedRecording>(device_.totalChannels(), device_.sampleRate,
                                                           static_cast<size_t>(seconds * device_.sampleRate));
    }
    ~InputRecording() { Stop(); }
    InputRecording(const InputRecording&) = delete;
    InputRecording& operator=(const InputRecording&) = delete;

    // Starts recording; false (with error()) when the device was not found or would not start.
    bool Start() {
        if (!placed_) return false;
        return tools::startIOProc(device_.id, Proc, this, proc_, error_);
    }
    void Stop() {
        if (proc_ == nullptr) return;
        AudioDeviceStop(device_.id, proc_);
        AudioDeviceDestroyIOProcID(device_.id, proc_);
        proc_ = nullptr;
    }
    const std::string& error() const { return error_; }
    bool layoutMismatch() const { return layoutMismatch_.load(); }
    const tools::PlacedRecording& recording() const { return *placed_; }
    double rate() const { return device_.sampleRate; }
    unsigned channels() const { return device_.totalChannels(); }
    // The recording as the judge reads it (once stopped).
    tools::RecordingView view() const { return tools::RecordingView::of(*placed_); }

    // Waits until `frames` frames lie in the recording (or it is full).
    bool WaitForFrames(uint64_t frames, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return audiotest::WaitUntil([&] { return placed_->framesPlaced() >= frames || placed_->ended(); }, limit) &&
               placed_->framesPlaced() >= frames;
    }
    // The first delivered frame from `from` on whose sample is not 0 in any of `listened`: where a
    // path's audio begins. Waits for it as the recording goes on.
    std::optional<size_t> WaitForSound(const std::vector<unsigned>& listened, size_t from = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::optional<size_t> found;
        std::vector<float> chunk;
        std::vector<uint8_t> delivered;
        size_t scanned = from;
        const unsigned width = channels();
        audiotest::WaitUntil(
            [&] {
                const size_t to = static_cast<size_t>(placed_->framesPlaced());
                if (to > scanned) {
                    chunk.resize((to - scanned) * width);
                    delivered.resize(to - scanned);
                    placed_->read(scanned, to - scanned, chunk.data(), delivered.data());
                    for (size_t i = 0; i < to - scanned && !found; ++i) {
                        if (!delivered[i]) continue;
                        for (unsigned c : listened)
                            if (chunk[i * width + c] != 0.0f) found = scanned + i;
                    }
                    scanned = to;
                }
                return found.has_value() || placed_->ended();
            },
            limit);
        return found;
    }

private:
    static constexpr uint32_t kMaxCycleFrames = 8192;

    static OSStatus Proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                         AudioBufferList*, const AudioTimeStamp*, void* context) {
        auto* r = static_cast<InputRecording*>(context);
        if (in == nullptr || inputTime == nullptr || (inputTime->mFlags & kAudioTimeStampSampleTimeValid) == 0) return 0;
        if (in->mNumberBuffers != r->device_.streams.size()) {
            r->layoutMismatch_.store(true);
            return 0;
        }
        uint32_t frames = kMaxCycleFrames;
        for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
            const tools::StreamLayout& s = r->device_.streams[b];
            if (in->mBuffers[b].mNumberChannels != s.channels || s.channels == 0) {
                r->layoutMismatch_.store(true);
                return 0;
            }
            frames = std::min<uint32_t>(frames, in->mBuffers[b].mDataByteSize / (s.bytesPerSample * s.channels));
        }
        const unsigned channels = r->device_.totalChannels();
        unsigned first = 0;
        for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
            const tools::StreamLayout& s = r->device_.streams[b];
            const auto* data = static_cast<const uint8_t*>(in->mBuffers[b].mData);
            for (uint32_t i = 0; i < frames; ++i)
                for (uint32_t c = 0; c < s.channels; ++c)
                    r->cycle_[i * channels + first + c] =
                        data ? tools::sampleAt(data + (i * s.channels + c) * s.bytesPerSample, s) : 0.0f;
            first += s.channels;
        }
        const uint64_t host =
            (inputTime->mFlags & kAudioTimeStampHostTimeValid) ? AudioConvertHostTimeToNanos(inputTime->mHostTime) : 0;
        r->placed_->place(inputTime->mSampleTime, r->cycle_.data(), frames, host);
        return 0;
    }

    tools::DeviceInfo device_;
    std::string error_;
    std::unique_ptr<tools::PlacedRecording> placed_;
    std::vector<float> cycle_;
    std::atomic<bool> layoutMismatch_{false};
    AudioDeviceIOProcID proc_ = nullptr;
};

// The first frame from `from` on whose sample is not 0 in any of `channels` (frames() when none).
inline size_t FirstSound(const tools::AudioData& a, const std::vector<unsigned>& channels, size_t from = 0) {
    for (size_t i = from; i < a.frames(); ++i)
        for (unsigned c : channels)
            if (a.samples[i * a.channels + c] != 0.0f) return i;
    return a.frames();
}

// A channel that carries nothing: every delivered frame of [from, from + frames) exactly 0.
inline ::testing::AssertionResult Silent(const tools::RecordingView& r, unsigned channel, size_t from = 0,
                                         size_t frames = 0) {
    const size_t end = frames == 0 ? r.frames : std::min(r.frames, from + frames);
    for (size_t f = from; f < end; ++f)
        if (r.isDelivered(f) && r.at(f, channel) != 0.0f)
            return ::testing::AssertionFailure() << "channel " << channel + 1 << " carries " << r.at(f, channel)
                                                 << " at " << tools::describePlace(r, f);
    return ::testing::AssertionSuccess();
}

// The private aggregate devices the tap helpers run on (their UIDs are UUIDs).
inline std::vector<std::string> TapAggregates(audiotest::TestServer& server) {
    std::vector<std::string> out;
    if (auto r = server.control({{"op", "counters"}})) {
        for (const auto& d : (*r)["devices"]) {
            const std::string uid = d.value("uid", "");
            if (uid.size() == 36 && std::count(uid.begin(), uid.end(), '-') == 4) out.push_back(uid);
        }
    }
    return out;
}

// Where a helper's audio runs, for the losses a judgement of it may excuse.
struct HelperPath {
    std::vector<std::string> devices;   // every device of the path
    // The device the source comes from: where it lost a cycle, the source may go on one step of
    // delay later (the path is exact otherwise).
    std::string sourceDevice;
    std::vector<int> otherClients;      // processes on the path not under test: players, this recorder
    std::vector<int> helpers;           // the helpers under test
};

struct PathExcuses {
    std::vector<tools::Excuse> excuses;
    bool sourceDeviceLost = false;   // a stall of the source's own device is among them
    std::string text;                // each helper's late cycles against the machine's stalls, and what became of them
    const std::string& describe() const { return text; }
};

// The machine's stalls are watched from the start of every program that judges a helper's late
// cycles, so that each one logged can be placed against them.
inline const bool kMachineWatched = (audiotest::MachineProbe(), true);

// The losses logged since `mark` that a recording of the path may excuse: the server's own
// stalls on the path's devices, the cycles the machine did not run a client in, and the late
// cycles of its clients that are not under test. A helper's own overrun cycle is excused only
// where the machine stalled then (the probe saw a processor taken, or the server stalled); one
// anywhere else means the helper is slow, which fails here. Which of the two each was is printed
// for the run's log.
inline PathExcuses ExcusesOf(audiotest::TestServer& server, const audiotest::LossMark& mark, const HelperPath& path) {
    PathExcuses out;
    const auto losses = audiotest::LossesSince(server, mark);
    out.excuses = tools::excusesFrom(losses, {path.devices, true, path.otherClients});
    for (int helper : path.helpers) {
        const auto late = audiotest::LateCyclesAgainstTheMachine(losses, helper, path.devices, audiotest::MachineProbe());
        out.excuses.insert(out.excuses.end(), late.excuses.begin(), late.excuses.end());
        out.text += "helper " + std::to_string(helper) + ": " + late.describe() + "; ";
        EXPECT_TRUE(late.unexplained.empty()) << "the helper under test (pid " << helper
                                              << ") overran cycles where the machine did not stall: " << late.describe()
                                              << "\n" << audiotest::MachineProbe().describe();
    }
    for (const auto& l : losses)
        out.sourceDeviceLost = out.sourceDeviceLost ||
                               (l.uid == path.sourceDevice && l.kind == tools::ServerLoss::Kind::Stalled);
    out.text += std::to_string(out.excuses.size()) + " losses excused";
    std::printf("%s\n", out.text.c_str());
    std::fflush(stdout);
    return out;
}

// How much later than its loss a hole reaches the far end of a helper's path: the ring's largest
// fill (the adaptive fill's ceiling, 20 ms) and a cycle of 512 frames on each of up to four
// devices on the way (43 ms).
inline constexpr uint64_t kHelperPathLatencyNanos = 63'000'000;

// A tone judged as it comes out of a helper's path, with these excuses. `counterSource`: the
// source is a player that renders by counter, which goes on at another phase after a cycle it
// lost; otherwise a step is allowed only where the source's own device lost cycles.
inline tools::ToneOptions ToneThrough(const PathExcuses& e, double hz, double dbfs, bool counterSource) {
    tools::ToneOptions o;
    o.hz = hz;
    o.dbfs = dbfs;
    o.excuses = e.excuses;
    o.pathLatencyNanos = kHelperPathLatencyNanos;
    o.phaseStepsPerExcuse = counterSource || e.sourceDeviceLost ? 1 : 0;
    return o;
}

// A path that converts the rate carries its source at a correlation of at least 0.9999, its rate
// within 20 ppm: for a tone, a THD+N of at least 37 dB (the residual of a copy at correlation r
// holds 2(1 - r) of its power) and a frequency within 20 ppm.
// Where the judgement of a tone begins, from its first sound: through a rate converter the
// first frames heard are the converter's filter filling from the silence before them (its taps
// reach 32 frames), the tone's own start rather than a fault.
constexpr size_t kConverterFillFrames = 32;
inline size_t JudgedFrom(size_t sound, bool converted) { return sound + (converted ? kConverterFillFrames : 0); }

inline void ConvertedPath(tools::ToneOptions& o) {
    o.minThdnDb = -10 * std::log10(2 * (1 - 0.9999));
    o.maxPpm = 20;
}

// A copy of a known source judged as it comes out of a helper's path, with these excuses: exact,
// sample for sample at one delay, where the path keeps the source's rate. `counterSource`: the
// source is a player that renders by counter, which goes on where it left off after a cycle it
// lost (a step of the delay); otherwise a step is allowed only where the source's own device lost
// cycles.
inline tools::CopyOptions CopyThrough(const PathExcuses& e, bool counterSource) {
    tools::CopyOptions o;
    o.excuses = e.excuses;
    o.pathLatencyNanos = kHelperPathLatencyNanos;
    o.stepsPerExcuse = counterSource || e.sourceDeviceLost ? 1 : 0;
    return o;
}

// A hold of a device's IO thread for `ms` from its next sleep on, as a preemption would: the
// cycles it cost (0 when the device did not serve a cycle after it).
inline uint64_t Hold(audiotest::TestServer& server, const std::string& uid, uint32_t ms) {
    auto r = server.control({{"op", "hold"}, {"uid", uid}, {"ms", ms}});
    EXPECT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
    if (!r || !r->contains("devices") || (*r)["devices"].empty()) return 0;
    return (*r)["devices"][0].value("lostCycles", uint64_t(0));
}

// The held losses logged since `mark` on a device.
inline std::vector<tools::ServerLoss> HeldLosses(audiotest::TestServer& server, const audiotest::LossMark& mark,
                                                 const std::string& uid) {
    std::vector<tools::ServerLoss> out;
    for (const auto& l : audiotest::LossesSince(server, mark))
        if (l.uid == uid && l.held) out.push_back(l);
    return out;
}

// The frames of a judgement's faults that the logged loss `loss` excuses (with any loss whose
// place overlaps its own).
template <class Judgement>
size_t FramesExcusedBy(const Judgement& j, const tools::ExcuseOptions& o, const tools::ServerLoss& loss) {
    size_t index = o.excuses.size();
    for (size_t i = 0; i < o.excuses.size(); ++i)
        if (o.excuses[i].hostNanos == loss.hostNanos && o.excuses[i].frames == loss.frames) index = i;
    size_t frames = 0;
    for (const auto& f : j.faults) {
        if (!f.excused()) continue;
        const auto& by = j.places[static_cast<size_t>(f.place)].excuses;
        if (std::find(by.begin(), by.end(), index) != by.end()) frames += f.frames;
    }
    return frames;
}

}  // namespace helpertest
