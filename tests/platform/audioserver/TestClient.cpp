// audio-test-client: a second audio client process for the tests.
//   play UID HZ DBFS SECONDS [--buffer-frames N]   sine into a device ("" = default output);
//                                                  prints "started", then "frames N" at
//                                                  every change of the cycle size, "stale
//                                                  HOST AT" for a cycle (at host time HOST)
//                                                  its proc was called for only at AT, after
//                                                  the cycle's end, "stopped"
//   listen UID|system SELECTOR SECONDS             prints "ready", then "fired SELECTOR"
//                                                  for every listener call
//   tap PID public|private mute|unmuted SECONDS    prints "creating", then taps process PID
//                                                  into an aggregate clocked by the built-in
//                                                  output, runs it and prints "tap TAPID
//                                                  AGGREGATEID AGGREGATEUID" (or "create
//                                                  failed STATUS"); leaves without clean-up
#include <AudioClient/AudioHardware.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Shared between Play on the IO thread and the main loop: `phase`, `step` and `amp` are set before
// the proc starts and then used by Play alone. `frames` and the stale records are written by Play
// and polled by main, which prints them.
struct Sine {
    // `step` is radians per frame. For 440 Hz on a 48000 Hz device it is 2π·440/48000 ≈ 0.0576.
    // `amp` is linear, so −12 dBFS gives 10^(−0.6) ≈ 0.251.
    double phase = 0, step = 0, amp = 0;
    std::atomic<uint32_t> frames{0};
    // Calls for a cycle already over, for the main thread to print.
    static constexpr uint32_t kStaleKept = 256;
    UInt64 staleHost[kStaleKept] = {}, staleAt[kStaleKept] = {};
    // Counts the filled stale entries. Play stores it with release after writing an entry, so
    // main's acquire load sees only entries that are complete.
    std::atomic<uint32_t> stale{0};
};

// Fills every output buffer with the sine and carries the phase on to the next cycle. A call that
// starts after the cycle's output host time is logged as stale, with the cycle's current host time
// and the time of the call.
OSStatus Play(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
              const AudioTimeStamp* outTime, void* data) {
    auto* s = static_cast<Sine*>(data);
    // `at` is taken once at entry, so a call counts as stale only when its output was already due
    // before rendering began.
    if (const UInt64 at = AudioGetCurrentHostTime(); at > outTime->mHostTime) {
        const uint32_t n = s->stale.load(std::memory_order_relaxed);
        // After 256 records further stale calls are dropped and the count stops. Main has then
        // printed all that were kept.
        if (n < Sine::kStaleKept) {
            s->staleHost[n] = now->mHostTime;
            s->staleAt[n] = at;
            s->stale.store(n + 1, std::memory_order_release);
        }
    }
    uint32_t frames = 0;
    // Each buffer restarts from the same phase, so all buffers carry identical samples. The phase
    // kept is the one reached after the last buffer that has channels.
    double phase = s->phase;
    for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
        AudioBuffer& buf = out->mBuffers[b];
        // Buffers with no channels are skipped, which also keeps the frame division below from
        // dividing by zero.
        if (!buf.mNumberChannels) continue;
        // Four bytes per float sample. For example 4096 bytes of stereo gives 4096/(4·2) = 512
        // frames.
        frames = buf.mDataByteSize / (4 * buf.mNumberChannels);
        auto* p = static_cast<float*>(buf.mData);
        phase = s->phase;
        for (uint32_t i = 0; i < frames; ++i) {
            float v = static_cast<float>(s->amp * std::sin(phase));
            phase += s->step;
            // The same value goes to every channel of the interleaved frame.
            for (uint32_t c = 0; c < buf.mNumberChannels; ++c) p[i * buf.mNumberChannels + c] = v;
        }
    }
    // Wrapping keeps the phase small, so sin() keeps its precision over a run of many seconds.
    s->phase = std::fmod(phase, 2 * M_PI);
    // Stays 0 if no buffer had channels; main prints nothing for 0.
    s->frames.store(frames);
    return 0;
}

// An empty UID asks for the default output device. Any other UID walks the device list and
// compares each device's UID as UTF-8. The result is 0 if the list cannot be read or nothing
// matches.
AudioObjectID FindDevice(const std::string& uid) {
    AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
    if (uid.empty()) {
        AudioObjectID id = 0;
        UInt32 size = 4;
        a.mSelector = kAudioHardwarePropertyDefaultOutputDevice;
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id);
        return id;
    }
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return 0;
    // AudioObjectID is four bytes, so the byte size divided by 4 is the device count.
    std::vector<AudioObjectID> ids(size / 4);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return 0;
    for (AudioObjectID id : ids) {
        AudioObjectPropertyAddress u{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
        CFStringRef s = nullptr;
        UInt32 sz = sizeof(s);
        // Devices whose UID cannot be read are passed over rather than ending the search.
        if (AudioObjectGetPropertyData(id, &u, 0, nullptr, &sz, &s) != 0 || !s) continue;
        char buf[256];
        // A UID that does not fit in 255 bytes plus the terminator fails the conversion and counts
        // as no match.
        bool match = CFStringGetCString(s, buf, sizeof(buf), kCFStringEncodingUTF8) && uid == buf;
        CFRelease(s);
        if (match) return id;
    }
    return 0;
}

// Prints each changed selector as its four characters, most significant byte first. It then
// flushes so a test reading stdout sees the line at once.
OSStatus Listener(AudioObjectID, UInt32 n, const AudioObjectPropertyAddress* addrs, void*) {
    for (UInt32 i = 0; i < n; ++i) {
        char code[5] = {char(addrs[i].mSelector >> 24), char(addrs[i].mSelector >> 16), char(addrs[i].mSelector >> 8),
                        char(addrs[i].mSelector), 0};
        std::printf("fired %s\n", code);
    }
    std::fflush(stdout);
    return 0;
}

// A proc that does nothing: it only gives the aggregate something to run, so that the aggregate
// can be started and the tap read.
OSStatus Ignore(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                const AudioTimeStamp*, void*) {
    return 0;
}

CFStringRef Str(const std::string& s) { return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8); }

// The arguments are argv[2] pid, argv[3] visibility, argv[4] mute behaviour and argv[5] seconds.
// The pid is resolved with up to 100 tries 50 ms apart, about 5 s. If it is never found, `process`
// stays 0 and the tap is still requested with it.
int Tap(char** argv) {
    const pid_t pid = std::atoi(argv[2]);
    const bool isPrivate = !std::strcmp(argv[3], "private");
    const bool mute = !std::strcmp(argv[4], "mute");
    AudioObjectPropertyAddress t{kAudioHardwarePropertyTranslatePIDToProcessObject, kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID process = 0;
    for (int i = 0; i < 100 && !process; ++i) {
        UInt32 size = 4;
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &t, 4, &pid, &size, &process);
        if (!process) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto d = AudioTapDescription::StereoMixdownOfProcesses({process});
    d.isPrivate = isPrivate;
    d.muteBehavior = mute ? kAudioTapMuteBehaviorMutedWhenTapped : kAudioTapMuteBehaviorUnmuted;
    // Printed and flushed before the create call, which can block while permission is prompted. A
    // test can then tell a request still held from one not yet made.
    std::printf("creating\n");
    std::fflush(stdout);
    AudioObjectID tap = 0;
    if (OSStatus st = AudioHardwareCreateProcessTap(&d, &tap)) {
        std::printf("create failed %d\n", st);
        return 1;
    }
    // Derived from this process's pid, so clients running at once get distinct aggregate UIDs.
    std::string uid = "test-aggregate-" + std::to_string(getpid());
    CFStringRef k[4] = {Str(kAudioAggregateDeviceUIDKey), Str(kAudioAggregateDeviceMainSubDeviceKey),
                        Str(kAudioAggregateDeviceIsPrivateKey), Str(kAudioAggregateDeviceTapAutoStartKey)};
    CFStringRef tapKeys[1] = {Str(kAudioSubTapUIDKey)};
    CFStringRef tapValues[1] = {Str(d.uuid)};
    CFDictionaryRef tapEntry = CFDictionaryCreate(nullptr, reinterpret_cast<const void**>(tapKeys),
                                                  reinterpret_cast<const void**>(tapValues), 1,
                                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const void* tapList[1] = {tapEntry};
    CFArrayRef taps = CFArrayCreate(nullptr, tapList, 1, &kCFTypeArrayCallBacks);
    // The description carries only UID, clock, privacy, tap auto-start and the tap list; it has no
    // name and no sub-device list.
    CFMutableDictionaryRef desc =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef uidValue = Str(uid), clock = Str("BuiltInOutputDevice");
    CFStringRef tapListKey = Str(kAudioAggregateDeviceTapListKey);
    CFDictionarySetValue(desc, k[0], uidValue);
    CFDictionarySetValue(desc, k[1], clock);
    CFDictionarySetValue(desc, k[2], isPrivate ? kCFBooleanTrue : kCFBooleanFalse);
    CFDictionarySetValue(desc, k[3], kCFBooleanTrue);
    CFDictionarySetValue(desc, tapListKey, taps);
    AudioObjectID aggregate = 0;
    OSStatus st = AudioHardwareCreateAggregateDevice(desc, &aggregate);
    // The array and dictionaries retain what they hold, so every object created here is released
    // once the create call has returned.
    for (CFTypeRef r : std::initializer_list<CFTypeRef>{k[0], k[1], k[2], k[3], tapKeys[0], tapValues[0], tapEntry, taps,
                                                        desc, uidValue, clock, tapListKey})
        CFRelease(r);
    AudioDeviceIOProcID proc = nullptr;
    // Each step runs only if the one before succeeded. Any failure, from the aggregate on, prints
    // "aggregate failed STATUS".
    if (st == 0) st = AudioDeviceCreateIOProcID(aggregate, Ignore, nullptr, &proc);
    if (st == 0) st = AudioDeviceStart(aggregate, proc);
    if (st != 0) {
        std::printf("aggregate failed %d\n", st);
        return 1;
    }
    // The tests parse this line with "tap %u %u %127s" to learn the tap, the aggregate and its
    // UID.
    std::printf("tap %u %u %s\n", tap, aggregate, uid.c_str());
    std::fflush(stdout);
    // Sleeps for the given seconds and returns without stopping the proc or destroying the
    // aggregate or the tap.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[5])));
    return 0;  // the server cleans up after a client that leaves
}

}  // namespace

// Picks a mode by argv[1] and the argument count. Anything unmatched prints usage to stderr and
// exits with 2.
int main(int argc, char** argv) {
    if (argc >= 6 && !std::strcmp(argv[1], "play")) {
        AudioObjectID dev = FindDevice(argv[2]);
        if (!dev) {
            std::printf("no device\n");
            return 1;
        }
        Sine s;
        // Holds 2π·hz for now; it is divided by the device's rate once that rate has been read.
        s.step = 2 * M_PI * std::atof(argv[3]);
        s.amp = std::pow(10.0, std::atof(argv[4]) / 20.0);
        double seconds = std::atof(argv[5]);
        AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0};
        // 48000 is kept if the rate query does not overwrite it.
        double r = 48000;
        UInt32 size = 8;
        AudioObjectGetPropertyData(dev, &rate, 0, nullptr, &size, &r);
        s.step /= r;
        // The option needs both flag and value, hence argc ≥ 8. A failed set is reported but
        // playing goes on.
        if (argc >= 8 && !std::strcmp(argv[6], "--buffer-frames")) {
            AudioObjectPropertyAddress f{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeOutput, 0};
            UInt32 frames = static_cast<UInt32>(std::atoi(argv[7]));
            if (AudioObjectSetPropertyData(dev, &f, 0, nullptr, 4, &frames) != 0) std::printf("set failed\n");
        }
        AudioDeviceIOProcID proc = nullptr;
        if (AudioDeviceCreateIOProcID(dev, Play, &s, &proc) != 0 || AudioDeviceStart(dev, proc) != 0) {
            std::printf("start failed\n");
            return 1;
        }
        std::printf("started\n");
        std::fflush(stdout);
        uint32_t shown = 0, staleShown = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            // The acquire load pairs with Play's release store, so every entry below n is fully
            // written before it is printed.
            for (const uint32_t n = s.stale.load(std::memory_order_acquire); staleShown < n; ++staleShown)
                std::printf("stale %llu %llu\n", static_cast<unsigned long long>(s.staleHost[staleShown]),
                            static_cast<unsigned long long>(s.staleAt[staleShown]));
            std::fflush(stdout);
            uint32_t f = s.frames.load();
            // Only a nonzero size that differs from the last one printed is reported. A test thus
            // sees "frames N" once per change of cycle size.
            if (f && f != shown) {
                std::printf("frames %u\n", f);
                std::fflush(stdout);
                shown = f;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        AudioDeviceStop(dev, proc);
        AudioDeviceDestroyIOProcID(dev, proc);
        std::printf("stopped\n");
        return 0;
    }
    // Needs exactly four arguments after the program name, and a selector of exactly four
    // characters.
    if (argc == 5 && !std::strcmp(argv[1], "listen") && std::strlen(argv[3]) == 4) {
        // Reading the default output also makes this process a client of the server.
        AudioObjectID defaultOutput = FindDevice("");
        AudioObjectID obj = !std::strcmp(argv[2], "system") ? kAudioObjectSystemObject : FindDevice(argv[2]);
        // For "system", a missing default output is taken as failure and reported as "no device".
        if (!std::strcmp(argv[2], "system") && !defaultOutput) obj = 0;
        if (!obj) {
            std::printf("no device\n");
            return 1;
        }
        const char* c = argv[3];
        // The four characters are packed first-most-significant, the order in which Listener
        // unpacks them.
        AudioObjectPropertyAddress a{AUDIO_FOUR_CC(c[0], c[1], c[2], c[3]), kAudioObjectPropertyScopeGlobal, 0};
        AudioObjectAddPropertyListener(obj, &a, Listener, nullptr);
        std::printf("ready\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[4])));
        return 0;
    }
    if (argc == 6 && !std::strcmp(argv[1], "tap")) return Tap(argv);
    std::fprintf(stderr, "usage: see the comment at the top of TestClient.cpp\n");
    return 2;
}
