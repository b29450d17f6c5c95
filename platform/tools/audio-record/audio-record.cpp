// audio-record: records an input device of the audio server for a duration into a WAV file,
// each cycle at its own sample time, and reports per channel the RMS level in dBFS and the
// frequency, the frames the device lost, and whether every other frame carries its tone.
#include "RecordReport.h"
#include "ToolClient.h"

#include <AudioClient/AudioServerStatus.h>

#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/CommandLine.h>
#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/LossLogJson.h>
#include <AudioToolsCommon/Wav.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tidewell::tools;

namespace {

// The longest cycle the IO proc takes.
constexpr size_t kMaxCycleFrames = 8192;
// The judgement looks at the first minute: past that, a recording says nothing more of a path.
constexpr double kJudgedSeconds = 60;

// The IO thread places each cycle, converted, at its input sample time in a placed recording
// that the main thread drains into the file (the IO thread does no I/O), and from there into the
// judged copy of the first minute.
struct Recorder {
    std::vector<StreamLayout> streams;  // read-only once IO starts
    uint32_t channels = 0;
    std::unique_ptr<PlacedRecording> placed;
    std::vector<float> cycle;           // kMaxCycleFrames * channels, the IO thread's
    std::atomic<bool> layoutMismatch{false};
};

// The IO proc: converts each input buffer and places it. No allocation, lock or I/O.
OSStatus capture(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                 AudioBufferList*, const AudioTimeStamp*, void* context) {
    auto* r = static_cast<Recorder*>(context);
    if (in == nullptr || inputTime == nullptr || r->placed->ended()) return 0;
    if ((inputTime->mFlags & kAudioTimeStampSampleTimeValid) == 0) return 0;
    if (in->mNumberBuffers != r->streams.size()) {
        r->layoutMismatch.store(true, std::memory_order_relaxed);
        return 0;
    }
    // The cycle's frame count: the smallest any buffer holds.
    size_t frames = kMaxCycleFrames;
    for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
        const StreamLayout& s = r->streams[b];
        if (in->mBuffers[b].mNumberChannels != s.channels || s.channels == 0) {
            r->layoutMismatch.store(true, std::memory_order_relaxed);
            return 0;
        }
        frames = std::min<size_t>(frames, in->mBuffers[b].mDataByteSize / (s.bytesPerSample * s.channels));
    }
    uint32_t firstChannel = 0;
    for (UInt32 b = 0; b < in->mNumberBuffers; ++b) {
        const StreamLayout& s = r->streams[b];
        auto* src = static_cast<const uint8_t*>(in->mBuffers[b].mData);
        for (size_t i = 0; i < frames; ++i) {
            float* frame = &r->cycle[i * r->channels + firstChannel];
            for (uint32_t c = 0; c < s.channels; ++c)
                frame[c] = src ? sampleAt(src + (i * s.channels + c) * s.bytesPerSample, s) : 0.0f;
        }
        firstChannel += s.channels;
    }
    const uint64_t host = (inputTime->mFlags & kAudioTimeStampHostTimeValid) ? AudioConvertHostTimeToNanos(inputTime->mHostTime) : 0;
    r->placed->place(inputTime->mSampleTime, r->cycle.data(), static_cast<uint32_t>(frames), host);
    return 0;
}

// Takes placed frames out into the file, the levels and the judged copy.
class Drain {
public:
    Drain(Recorder& r, WavWriter& w, PlacedRecording& judged) : r_(r), w_(w), judged_(judged), levels_(r.channels) {}

    void run() {
        const PlacedRecording& placed = *r_.placed;
        const uint64_t to = placed.framesPlaced();
        while (read_ < to) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(to - read_, kChunk));
            chunk_.resize(n * r_.channels);
            delivered_.resize(n);
            placed.read(read_, n, chunk_.data(), delivered_.data());
            w_.write(chunk_.data(), n);   // a hole is silence in the file, where it was
            for (size_t i = 0; i < n; ++i) {
                if (!delivered_[i]) continue;
                for (uint32_t c = 0; c < r_.channels; ++c) {
                    const double v = chunk_[i * r_.channels + c];
                    levels_[c].sumSquares += v * v;
                    levels_[c].peak = std::max(levels_[c].peak, std::fabs(v));
                    ++levels_[c].frames;
                }
            }
            // The judged copy gets the delivered runs at their own sample times, on the first
            // timeline: a judgement holds one clock.
            const auto timelines = placed.timelineStarts();
            const uint64_t judgedEnd = timelines.empty() ? UINT64_MAX : timelines.front();
            for (size_t i = 0; i < n && read_ + i < judgedEnd;) {
                if (!delivered_[i]) {
                    ++i;
                    continue;
                }
                size_t e = i;
                while (e < n && delivered_[e] && read_ + e < judgedEnd) ++e;
                const uint64_t frame = read_ + i;
                judged_.place(placed.firstSampleTime() + static_cast<double>(frame), chunk_.data() + i * r_.channels,
                              static_cast<uint32_t>(e - i), placed.hostNanosOfFrame(static_cast<size_t>(frame)));
                i = e;
            }
            read_ += n;
            r_.placed->release(read_);   // the ring space is free again
        }
    }

    uint64_t frames() const { return read_; }
    const std::vector<ChannelLevels>& levels() const { return levels_; }

private:
    static constexpr size_t kChunk = 4096;
    Recorder& r_;
    WavWriter& w_;
    PlacedRecording& judged_;
    std::vector<ChannelLevels> levels_;
    std::vector<float> chunk_;
    std::vector<uint8_t> delivered_;
    uint64_t read_ = 0;
};

// "A,B,C" as its parts.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

// The server's loss log, for the report's excuses; none when it does not answer.
std::vector<ServerLoss> serverLosses() {
    const auto answer = serverControl(R"({"op":"losses"})");
    if (!answer) return {};
    const auto j = nlohmann::json::parse(*answer, nullptr, false);
    return j.is_discarded() ? std::vector<ServerLoss>{} : lossesFromJson(j);
}

const ToolCommand kTool{
    "audio-record",
    "usage: audio-record [--device UID] [--duration SECONDS] [--format int16|int24|float32]\n"
    "                    [--bundle-id ID] [--path UID[,UID...]] [--path-latency MS]\n"
    "                    --output FILE.wav\n"
    "Records an input device (default: the default input device) for a duration\n"
    "(default 1 s) into a WAV file (default 32-bit float), each cycle at its own sample\n"
    "time (a cycle the device lost is silence where it was), then prints per channel\n"
    "its RMS level in dBFS (a full-scale sine reads 0) and its frequency, the frames\n"
    "lost in cycles the device lost, and whether each channel carries its tone at every\n"
    "frame: frames that do not are told apart as lost in cycles the audio server lost\n"
    "(on the device, or on the --path devices upstream of it, reaching it up to\n"
    "--path-latency ms later) or lost elsewhere.\n"};

int fail(const std::string& message) { return kTool.fail(message); }

}  // namespace

int main(int argc, char** argv) {
    std::string deviceUID, output, bundleID;
    double duration = 1.0;
    SampleFormat format = SampleFormat::Float32;
    RecordReportOptions report;
    auto parsed = kTool.parse(argc, argv, [&](const std::string& a, const char* value) -> std::optional<int> {
        std::string v = value;
        if (a == "--device") {
            deviceUID = v;
        } else if (a == "--output" || a == "-o") {
            output = v;
        } else if (a == "--bundle-id") {
            bundleID = v;
        } else if (a == "--format") {
            if (v == "int16") format = SampleFormat::Int16;
            else if (v == "int24") format = SampleFormat::Int24;
            else if (v == "float32") format = SampleFormat::Float32;
            else return fail("--format is int16, int24 or float32");
        } else if (a == "--duration") {
            auto n = parseNumber(v.c_str());
            if (!n || *n <= 0 || *n > 86400) return fail("--duration needs a number of seconds above 0, at most 86400");
            duration = *n;
        } else if (a == "--path") {
            report.pathUIDs = split(v);
        } else if (a == "--path-latency") {
            auto n = parseNumber(v.c_str());
            if (!n || *n < 0 || *n > 10000) return fail("--path-latency needs a number of milliseconds from 0 to 10000");
            report.pathLatencyNanos = static_cast<uint64_t>(std::llround(*n * 1e6));
        } else {
            return kTool.usageError();
        }
        return std::nullopt;
    });
    if (parsed) return *parsed;
    if (output.empty()) return kTool.usageError();
    if (!bundleID.empty()) setenv("AUDIOSERVER_BUNDLE_ID", bundleID.c_str(), 1);

    std::string error;
    auto device = findDevice(deviceUID, true, error);
    if (!device) return fail(error);
    report.deviceUID = device->uid;
    auto frameSize = AudioObjectPropertyAddress{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    UInt32 size = sizeof report.cycleFrames;
    AudioObjectGetPropertyData(device->id, &frameSize, 0, nullptr, &size, &report.cycleFrames);
    // A virtual device starts a new reader where its writer stands: its first cycle is silence.
    auto transportAddress = AudioObjectPropertyAddress{kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal,
                                                       kAudioObjectPropertyElementMain};
    UInt32 transport = 0;
    size = sizeof transport;
    if (AudioObjectGetPropertyData(device->id, &transportAddress, 0, nullptr, &size, &transport) == 0 &&
        transport == kAudioDeviceTransportTypeVirtual)
        report.firstJudgedFrame = report.cycleFrames;

    // Open the file first: a bad path is reported before anything is recorded.
    std::unique_ptr<WavWriter> writer;
    try {
        writer = std::make_unique<WavWriter>(output, static_cast<uint32_t>(std::lround(device->sampleRate)),
                                             device->totalChannels(), format);
    } catch (const WavError& e) {
        return fail(output + ": " + e.what());
    }

    auto recorder = std::make_unique<Recorder>();
    recorder->streams = device->streams;
    recorder->channels = device->totalChannels();
    recorder->cycle.assign(kMaxCycleFrames * recorder->channels, 0.0f);
    const auto targetFrames = static_cast<uint64_t>(std::llround(duration * device->sampleRate));
    // Two seconds of slack between the IO thread and the file.
    const auto ringFrames = static_cast<size_t>(std::min<uint64_t>(targetFrames, static_cast<uint64_t>(device->sampleRate * 2) + 8192));
    // A device that begins a new timeline (its clock restarted, as after a change of its
    // layout) is recorded on: the new clock's cycles go on where the recording stands.
    recorder->placed = std::make_unique<PlacedRecording>(recorder->channels, device->sampleRate, ringFrames, targetFrames,
                                                         PlacedRecording::OnJumpBack::NewTimeline);
    PlacedRecording judged(recorder->channels, device->sampleRate,
                           static_cast<size_t>(std::min<uint64_t>(targetFrames, static_cast<uint64_t>(device->sampleRate * kJudgedSeconds))));
    Drain drain(*recorder, *writer, judged);

    installStopSignals();

    AudioDeviceIOProcID procID = nullptr;
    if (!startIOProc(device->id, capture, recorder.get(), procID, error)) return fail(error);
    std::printf("audio-record: recording %s (%u channels at %.0f Hz) for %.3f s\n", device->uid.c_str(),
                recorder->channels, device->sampleRate, duration);
    std::fflush(stdout);

    auto start = std::chrono::steady_clock::now();
    int status = 0;
    try {
        while (!stopRequested() && !(recorder->placed->ended() && drain.frames() == recorder->placed->framesPlaced())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            drain.run();
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (elapsed > duration + 10) {
                status = fail(AudioServerAnswers() ? std::string("the device stopped delivering audio") : AudioServerMissingMessage());
                break;
            }
        }
    } catch (const WavError& e) {
        AudioDeviceStop(device->id, procID);
        AudioDeviceDestroyIOProcID(device->id, procID);
        return fail(output + ": " + e.what());
    }
    OSStatus st = AudioDeviceStop(device->id, procID);
    AudioDeviceDestroyIOProcID(device->id, procID);
    if (recorder->layoutMismatch.load())
        status = fail("the device's input buffers did not match its stream configuration");
    const PlacedRecording& placed = *recorder->placed;
    if (placed.state() == PlacedRecording::State::Overrun)
        status = fail("the recording ended after " + std::to_string(placed.framesPlaced()) +
                      " frames because the file could not keep up");
    if (placed.state() == PlacedRecording::State::JumpedBack)
        status = fail("the recording ended after " + std::to_string(placed.framesPlaced()) + " frames: the device began " +
                      std::to_string(PlacedRecording::kMaxTimelines) + " timelines");
    if (st != 0) status = fail(failure("AudioDeviceStop failed", st));

    // Whatever was recorded is kept, even when recording ended early.
    try {
        drain.run();
        writer->close();
    } catch (const WavError& e) {
        return fail(output + ": " + e.what());
    }
    std::printf("audio-record: wrote %llu frames to %s\n", static_cast<unsigned long long>(drain.frames()),
                output.c_str());
    // Where the recording sits on the host clock, for a latency measured against another device
    // and for the server's losses placed in it.
    if (uint64_t first = placed.firstHostNanos())
        std::printf("audio-record: first frame captured at host time %llu ns\n", static_cast<unsigned long long>(first));
    for (uint64_t frame : placed.timelineStarts())
        std::printf("audio-record: the device began a new timeline at frame %llu (its clock went back); judged up to the first\n",
                    static_cast<unsigned long long>(frame));
    printRecordReport(judged, drain.frames(), placed.holeFrames(), drain.levels(), serverLosses(), report);
    return status;
}
