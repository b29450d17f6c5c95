// A second audio client process for the plug-in's end-to-end tests: records a device's input
// for a while, each cycle at its input sample time, then writes what it recorded at the
// device's latest width (the width may change while it records, and the device then begins a
// new timeline) to a WAV file, holes silent, and prints:
//   "channels N"            the width of the file
//   "first host NANOS"      the host time of the file's first frame
//   "cycle FRAMES"          the length of the first cycle in the file
//   "hole FRAME FRAMES"     each stretch of the file the device never delivered
//   "done"
//
//   tw-record-client UID SECONDS OUTPUT.wav

#include <AudioClient/AudioHardware.h>
#include <AudioToolsCommon/PlacedRecording.h>
#include <AudioToolsCommon/Wav.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace {

using tidewell::tools::PlacedRecording;

// The widest device it records; a cycle narrower than that leaves the channels past it silent.
constexpr uint32_t kMaxChannels = 16;
constexpr uint32_t kMaxCycleFrames = 8192;

struct Recording {
    explicit Recording(size_t frames)
        : placed(kMaxChannels, 48000, frames, 0, PlacedRecording::OnJumpBack::NewTimeline) {}
    PlacedRecording placed;
    std::vector<float> cycle = std::vector<float>(size_t(kMaxCycleFrames) * kMaxChannels, 0.0f);
    // The latest width, and where in the recording its first cycle lies and how long it was.
    std::atomic<uint32_t> width{0};
    std::atomic<uint64_t> widthFrom{0};
    std::atomic<uint32_t> widthFirstCycle{0};
    std::atomic<bool> tooWide{false};
};

OSStatus Record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* r = static_cast<Recording*>(data);
    if (in->mNumberBuffers < 1 || inputTime == nullptr || r->placed.ended()) return 0;
    const AudioBuffer& b = in->mBuffers[0];
    const uint32_t ch = b.mNumberChannels;
    if (ch == 0 || ch > kMaxChannels) {
        r->tooWide.store(true);
        return 0;
    }
    const uint32_t frames = std::min(b.mDataByteSize / (4 * ch), kMaxCycleFrames);
    const auto* src = static_cast<const float*>(b.mData);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < kMaxChannels; ++c) r->cycle[size_t(i) * kMaxChannels + c] = c < ch ? src[size_t(i) * ch + c] : 0.0f;
    r->placed.place(inputTime->mSampleTime, r->cycle.data(), frames, AudioConvertHostTimeToNanos(inputTime->mHostTime));
    if (r->width.load(std::memory_order_relaxed) != ch) {
        // The cycle just placed ends the recording so far.
        r->widthFrom.store(r->placed.framesPlaced() - std::min<uint64_t>(frames, r->placed.framesPlaced()));
        r->widthFirstCycle.store(frames);
        r->width.store(ch, std::memory_order_release);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tw-record-client UID SECONDS OUTPUT.wav\n");
        return 2;
    }
    const double seconds = std::atof(argv[2]);
    if (!(seconds > 0 && seconds <= 60)) {
        std::fprintf(stderr, "tw-record-client: SECONDS lies within 0 to 60\n");
        return 2;
    }
    CFStringRef uid = CFStringCreateWithCString(nullptr, argv[1], kCFStringEncodingUTF8);
    AudioObjectPropertyAddress a = {kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID device = 0;
    UInt32 size = sizeof device;
    OSStatus s = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof uid, &uid, &size, &device);
    CFRelease(uid);
    if (s != 0 || device == 0) {
        std::printf("no device\n");
        return 1;
    }
    auto r = std::make_unique<Recording>(static_cast<size_t>(48000 * seconds));
    AudioDeviceIOProcID proc = nullptr;
    if (AudioDeviceCreateIOProcID(device, Record, r.get(), &proc) != 0 || AudioDeviceStart(device, proc) != 0) {
        std::printf("start failed\n");
        return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    // Until the recording has its length (or, should the device stop, a while after it should have).
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 20);
    while (!r->placed.ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    AudioDeviceStop(device, proc);
    AudioDeviceDestroyIOProcID(device, proc);
    if (r->tooWide.load()) {
        std::printf("too wide\n");
        return 1;
    }
    const PlacedRecording& placed = r->placed;
    if (placed.state() != PlacedRecording::State::Complete) {
        std::printf("ended early after %llu frames\n", static_cast<unsigned long long>(placed.framesPlaced()));
        return 1;
    }
    const uint32_t width = r->width.load(std::memory_order_acquire);
    const auto from = static_cast<size_t>(r->widthFrom.load());
    const size_t frames = placed.frames() - from;
    tidewell::tools::AudioData audio;
    audio.sampleRate = 48000;
    audio.channels = width;
    audio.format = tidewell::tools::SampleFormat::Float32;
    audio.samples.resize(frames * width);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < width; ++c) audio.samples[i * width + c] = placed.data()[(from + i) * kMaxChannels + c];
    try {
        tidewell::tools::writeWav(argv[3], audio);
    } catch (const std::exception& e) {
        std::printf("cannot write %s: %s\n", argv[3], e.what());
        return 1;
    }
    std::printf("channels %u\n", width);
    std::printf("first host %llu\n", static_cast<unsigned long long>(placed.hostNanosOfFrame(from)));
    std::printf("cycle %u\n", r->widthFirstCycle.load());
    for (const auto& h : placed.holes())
        if (h.frame + h.frames > from)
            std::printf("hole %zu %zu\n", std::max(h.frame, from) - from, h.frame + h.frames - std::max(h.frame, from));
    std::printf("done\n");
    return 0;
}
