// IO procs end to end: the server's cycle, mixing, captures, buffer sizes, process objects.
#include "IOTestSupport.h"

#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace audiotest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

namespace {

// The first frame of sound in channel 0.
size_t FirstSound(const tools::AudioData& a) {
    for (size_t i = 0; i < a.frames(); ++i)
        if (a.samples[i * a.channels] != 0.0f) return i;
    return a.frames();
}

// What the server's capture of a device may excuse: the device's own lost cycles, and the late
// cycles of this process's procs, which the loaded machine's scheduler held up.
tools::LossFilter OwnLosses(const std::string& uid, std::vector<int> pids = {}) {
    pids.push_back(getpid());
    return {{uid}, true, pids};
}

class IO : public ::testing::Test {
protected:
    TestServer server;
    TempDir files;
};

TEST_F(IO, ASinePlayedIntoBuiltInOutputIsCapturedWholeAtItsLevel) {
    AudioObjectID out = DeviceByUID(kOutput);
    ASSERT_NE(out, 0u);
    Player p;
    p.frequency = 997;
    p.amplitude = std::pow(10.0, -12.0 / 20.0);
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, PlayProc, &p, &proc), 0);
    const auto mark = MarkLosses(server);
    auto r = server.control({{"op", "captureStart"}, {"uid", kOutput}, {"path", files.path() + "/c.wav"}});
    ASSERT_TRUE(r && r->value("ok", false));
    // The capture runs before the proc starts, so it holds the first cycle of sound.
    ASSERT_TRUE(WaitUntil([&] { return CyclesOf(server, kOutput).cycles > 0; }, 20s, 20ms));
    ASSERT_EQ(AudioDeviceStart(out, proc), 0);
    // A second and a half of cycles played.
    ASSERT_TRUE(WaitUntil([&] { return p.calls.load() >= 48000 * 3 / 2 / 512; }));
    r = server.control({{"op", "captureStop"}, {"uid", kOutput}});
    ASSERT_TRUE(r && r->value("ok", false));
    ASSERT_EQ(AudioDeviceStop(out, proc), 0);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(out, proc), 0);

    auto a = tools::readWav(files.path() + "/c.wav");
    ASSERT_EQ(a.channels, 2u);
    ASSERT_EQ(a.sampleRate, 48000u);
    const size_t first = FirstSound(a);
    ASSERT_LT(first + 48000, a.frames()) << "less than a second of sound";
    // The capture tells where its first frame sits on the host clock: the first frame of sound
    // is where the proc's first cycle played, unless the server left that cycle's output out.
    const auto firstHost = r->value("firstHostNanos", uint64_t(0));
    ASSERT_GT(firstHost, 0u);
    const double soundAt = double(firstHost) + double(first) * 1e9 / 48000.0;
    const auto losses = LossesSince(server, mark);
    bool firstCycleLeftOut = false;   // the proc was late for it: its output was left out
    for (const auto& l : losses)
        firstCycleLeftOut = firstCycleLeftOut || (l.uid == kOutput && l.pid == getpid() &&
                                                  std::fabs(double(l.hostNanos) + 1e9 * 512 / 48000 -
                                                            double(p.firstOutputHost.load())) < 1000);
    if (!firstCycleLeftOut) {
        EXPECT_NEAR(soundAt, double(p.firstOutputHost.load()), 1e5);
    }
    tools::ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.excuses = tools::excusesFrom(losses, OwnLosses(kOutput));
    // Every frame from the first sound on is the tone, in level, pitch and phase, but for the
    // cycles the server logged as lost, where they were.
    o.fromFrame = first;
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = tools::judgeTone(tools::RecordingView::of(a, firstHost), ch, o);
        EXPECT_TRUE(j.passed) << j.describe();
    }
}

// Two processes' sines in one capture: what is left when this process's own sine, known at every
// sample time, is taken out is exactly the other's tone.
TEST_F(IO, ClientsInTwoProcessesAreMixed) {
    Child other({BinDir() + "/audio-test-client", "play", kOutput, "1000", "-20", "30"});
    ASSERT_TRUE(other.waitFor("started", 10s)) << other.output();
    AudioObjectID out = DeviceByUID(kOutput);
    Player p;
    p.frequency = 440;
    p.amplitude = 0.1;  // -20 dBFS
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, PlayProc, &p, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(out, proc), 0);
    ASSERT_TRUE(WaitUntil([&] { return p.calls.load() > 0; }));
    const auto mark = MarkLosses(server);
    uint64_t firstHost = 0;
    auto a = CaptureFrames(server, kOutput, 48000, files.path() + "/mix.wav", &firstHost);
    AudioDeviceStop(out, proc);
    AudioDeviceDestroyIOProcID(out, proc);
    ASSERT_GE(a.frames(), 48000u);
    ASSERT_GT(firstHost, 0u);
    // The capture's first frame on the device's timeline, from this proc's first cycle.
    const double firstSample =
        p.firstOutputSample.load() + std::round((double(firstHost) - double(p.firstOutputHost.load())) * 48000 / 1e9);
    tools::AudioData rest = a;
    for (size_t i = 0; i < a.frames(); ++i)
        for (unsigned ch = 0; ch < 2; ++ch) rest.samples[i * 2 + ch] -= p.at(firstSample + double(i));
    tools::ToneOptions o;
    o.hz = 1000;
    o.dbfs = -20;
    o.excuses = ExcusesSince(server, mark, OwnLosses(kOutput, {other.pid()}));
    // The other client plays on where it left off: after a cycle it missed, at another phase.
    o.phaseStepsPerExcuse = 1;
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = tools::judgeTone(tools::RecordingView::of(rest, firstHost), ch, o);
        EXPECT_TRUE(j.passed) << j.describe();
    }
}

// A server held up past several cycles (its IO thread starved) loses them, as a device loses the
// cycles its driver is late for: the device's clock goes on, so its cycles keep their grid and
// their sample time moves past the lost ones, and the server logs them, so that a client's gap
// is told from one of its own.
struct CycleTimes {
    std::vector<double> samples = std::vector<double>(8192);
    std::vector<uint64_t> hosts = std::vector<uint64_t>(8192);
    std::atomic<size_t> n{0};
};

OSStatus KeepTime(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                  const AudioTimeStamp* outputTime, void* data) {
    auto* c = static_cast<CycleTimes*>(data);
    const size_t i = c->n.load();
    if (outputTime != nullptr && i < c->samples.size()) {
        c->samples[i] = outputTime->mSampleTime;
        c->hosts[i] = AudioConvertHostTimeToNanos(outputTime->mHostTime);
        c->n.store(i + 1);
    }
    return 0;
}

TEST_F(IO, AServerHeldUpPastItsCyclesLosesThemOnTheDevicesClockAndLogsThem) {
    AudioObjectID out = DeviceByUID(kOutput);
    ASSERT_NE(out, 0u);
    CycleTimes times;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, KeepTime, &times, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(out, proc), 0);
    ASSERT_TRUE(WaitUntil([&] { return times.n.load() > 10; }));
    const auto mark = MarkLosses(server);
    const uint64_t stalledBefore = CyclesOf(server, kOutput).stalled;
    // 200 ms: about 19 cycles of 512 frames at 48 kHz.
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
    const double stoppedCycles =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count() * 48000 / 512;
    const size_t calls = times.n.load();
    ASSERT_TRUE(WaitUntil([&] { return times.n.load() > calls + 10; })) << "the server serves its clients again";
    AudioDeviceStop(out, proc);
    AudioDeviceDestroyIOProcID(out, proc);
    const uint64_t stalled = CyclesOf(server, kOutput).stalled - stalledBefore;
    EXPECT_GE(stalled, 14u);
    EXPECT_LE(double(stalled), stoppedCycles + 1) << "only the cycles it was stopped for";

    // Every cycle the proc did not see is one the server logged as lost, at its sample time,
    // and across them sample time and host time went on together, on the cycle's grid.
    const auto losses = LossesSince(server, mark);
    const size_t n = times.n.load();
    uint64_t skipped = 0;
    for (size_t i = 1; i < n; ++i) {
        const double step = times.samples[i] - times.samples[i - 1];
        ASSERT_TRUE(step > 0 && std::fmod(step, 512.0) == 0.0) << "cycle " << i << " step " << step;
        EXPECT_NEAR(double(times.hosts[i] - times.hosts[0]), (times.samples[i] - times.samples[0]) * 1e9 / 48000, 1000.0)
            << "cycle " << i;
        // Output times: the cycle whose output lies at T was the device's cycle T - 512.
        for (double missed = times.samples[i - 1] + 512; missed < times.samples[i]; missed += 512) {
            ++skipped;
            bool logged = false;
            for (const auto& l : losses)
                logged = logged || (l.uid == kOutput && (l.kind == tools::ServerLoss::Kind::Stalled || l.pid == getpid()) &&
                                    double(l.sampleTime) <= missed - 512 && missed - 512 < double(l.sampleTime + int64_t(l.frames)));
            EXPECT_TRUE(logged) << "the cycle with output at " << missed << " was lost without a loss logged";
        }
    }
    EXPECT_GE(skipped, stalled) << "the stalled cycles are the ones the proc never saw";
}

// A proc that overruns its cycle is still at it when the next is handed out. The log says so of
// that next cycle: a judge excuses it when the machine stalled the client in the one before, and
// only then, so a log that loses the mark blames the machine's stall on the client.
struct Overrun {
    std::atomic<bool> armed{false};
    std::atomic<double> sampleTime{-1};   // of the cycle the proc overran
};

OSStatus OverrunOnce(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* o = static_cast<Overrun*>(data);
    if (now != nullptr && o->armed.exchange(false)) {
        o->sampleTime.store(now->mSampleTime);
        std::this_thread::sleep_for(16ms);   // a cycle and a half of 512 frames at 48 kHz
    }
    return 0;
}

TEST_F(IO, TheCycleHandedOutWhileAProcStillOverrunsTheOneBeforeIsLoggedAsStillBusy) {
    AudioObjectID out = DeviceByUID(kOutput);
    ASSERT_NE(out, 0u);
    Overrun overrun;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, OverrunOnce, &overrun, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(out, proc), 0);
    const auto mark = MarkLosses(server);
    std::vector<double> overran;
    for (int round = 0; round < 4; ++round) {
        std::this_thread::sleep_for(100ms);
        overrun.sampleTime.store(-1);
        overrun.armed.store(true);
        ASSERT_TRUE(WaitUntil([&] { return overrun.sampleTime.load() >= 0; })) << "round " << round;
        overran.push_back(overrun.sampleTime.load());
    }
    std::this_thread::sleep_for(100ms);
    AudioDeviceStop(out, proc);
    AudioDeviceDestroyIOProcID(out, proc);

    const auto losses = LossesSince(server, mark);
    std::string log;
    for (const auto& l : losses) log += "\n  " + tools::describeLoss(l);
    for (const double cycle : overran) {
        const auto overrunCycle = static_cast<int64_t>(cycle), next = overrunCycle + 512;
        // The one allowance: the server itself lost that cycle (held up past it, it handed out or
        // delivered nothing then).
        auto serverStalled = [&](int64_t at) {
            return std::any_of(losses.begin(), losses.end(), [&](const tools::ServerLoss& l) {
                return l.uid == kOutput && l.kind == tools::ServerLoss::Kind::Stalled && l.sampleTime <= at &&
                       at < l.sampleTime + int64_t(l.frames);
            });
        };
        auto logged = [&](int64_t at, bool stillBusy) {
            return std::any_of(losses.begin(), losses.end(), [&](const tools::ServerLoss& l) {
                return l.uid == kOutput && l.kind == tools::ServerLoss::Kind::Late && l.pid == getpid() &&
                       l.sampleTime == at && !l.notRun && l.stillBusy == stillBusy;
            });
        };
        EXPECT_TRUE(logged(overrunCycle, false) || serverStalled(overrunCycle))
            << "the cycle at " << overrunCycle << " was begun and overrun" << log;
        EXPECT_TRUE(logged(next, true) || serverStalled(next))
            << "the cycle at " << next << " came while the proc was still at work" << log;
    }
}

TEST_F(IO, ProcsOfOneProcessOnOneDeviceAreSummedAndStopMeansStopped) {
    AudioObjectID out = DeviceByUID(kOutput);
    Player a, b;
    a.frequency = b.frequency = 0;  // constants: the sum is exact
    a.amplitude = 0.125;
    b.amplitude = 0.25;
    AudioDeviceIOProcID pa = nullptr, pb = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, PlayProc, &a, &pa), 0);
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, PlayProc, &b, &pb), 0);
    ASSERT_NE(pa, pb);
    ASSERT_EQ(AudioDeviceStart(out, pa), 0);
    ASSERT_EQ(AudioDeviceStart(out, pb), 0);
    ASSERT_TRUE(WaitUntil([&] { return a.calls.load() > 0 && b.calls.load() > 0; }));
    const auto mark = MarkLosses(server);
    uint64_t firstHost = 0;
    auto cap = CaptureFrames(server, kOutput, 8192, files.path() + "/sum.wav", &firstHost);
    ASSERT_GT(cap.frames(), 4096u);
    // Each cycle holds both procs' output; a cycle the server logged as lost, neither.
    std::vector<tools::Fault> silent;
    for (size_t i = 0; i < 4096; ++i) {
        const float v = cap.samples[i * 2];
        if (v == 0.375f) continue;
        ASSERT_EQ(v, 0.0f) << "frame " << i << " holds one proc's output alone";
        if (!silent.empty() && silent.back().end == i) {
            ++silent.back().end, ++silent.back().frames;
        } else {
            tools::Fault f;
            f.kind = tools::FaultKind::Unmatched;
            f.frame = i, f.end = i + 1, f.frames = 1;
            silent.push_back(f);
        }
    }
    tools::ExcuseOptions excuses;
    excuses.excuses = ExcusesSince(server, mark, OwnLosses(kOutput));
    const auto view = tools::RecordingView::of(cap, firstHost);
    tools::excuseFaults(silent, view, excuses);
    for (const auto& f : silent) EXPECT_TRUE(f.excused()) << tools::describeFaults({f}, {}, excuses, view);

    // After Stop returns the proc is never called again; the other one goes on.
    ASSERT_EQ(AudioDeviceStop(out, pa), 0);
    uint64_t callsA = a.calls.load(), callsB = b.calls.load();
    ASSERT_TRUE(WaitUntil([&] { return b.calls.load() > callsB + 10; }));
    EXPECT_EQ(a.calls.load(), callsA);
    ASSERT_EQ(AudioDeviceStop(out, pb), 0);
    callsB = b.calls.load();
    // Watched for a while: a stopped proc is not called, whatever the machine's load.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.calls.load(), callsB);
    // Stopping twice and destroying a stopped proc are harmless; a destroyed id is unknown.
    EXPECT_EQ(AudioDeviceStop(out, pb), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(out, pa), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(out, pb), 0);
    EXPECT_NE(AudioDeviceStart(out, pa), 0);
}

TEST_F(IO, ABufferFrameSizeSetByOneClientChangesTheCycleOfEveryClient) {
    AudioObjectID out = DeviceByUID("BuiltInOutputDevice");
    Player p;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, PlayProc, &p, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(out, proc), 0);
    ASSERT_TRUE(WaitUntil([&] { return p.calls.load() > 0; }));
    EXPECT_EQ(p.lastFrames.load(), 512u);
    {
        Child other({BinDir() + "/audio-test-client", "play", "BuiltInOutputDevice", "500", "-30", "0.5", "--buffer-frames", "128"});
        ASSERT_TRUE(other.waitFor("frames 128", 10s)) << other.output();
        ASSERT_EQ(other.wait(10s), 0);
    }
    // The size stays as set after the client that set it has left.
    uint64_t calls = p.calls.load();
    ASSERT_TRUE(WaitUntil([&] { return p.calls.load() > calls + 2; }));
    EXPECT_EQ(p.lastFrames.load(), 128u);
    EXPECT_EQ(U32Property(out, Address(kAudioDevicePropertyBufferFrameSize)), 128u);
    AudioDeviceStop(out, proc);
    AudioDeviceDestroyIOProcID(out, proc);
}

TEST_F(IO, StartingIOMakesAProcessAnAudioProcessObjectWithItsBundleID) {
    auto sys = kAudioObjectSystemObject;
    auto t = Address(kAudioHardwarePropertyTranslatePIDToProcessObject);
    auto translate = [&](int32_t pid) {
        AudioObjectID obj = 0;
        UInt32 size = 4;
        EXPECT_EQ(AudioObjectGetPropertyData(sys, &t, 4, &pid, &size, &obj), 0);
        return obj;
    };
    Child listener({BinDir() + "/audio-test-client", "listen", "system", "dOut", "30"},
                   {"AUDIOSERVER_BUNDLE_ID=org.example.listener"});
    ASSERT_TRUE(listener.waitFor("ready", 10s));
    EXPECT_EQ(translate(listener.pid()), 0u) << "connected but not doing audio IO";
    Child player({BinDir() + "/audio-test-client", "play", "BuiltInOutputDevice", "440", "-30", "30"},
                 {"AUDIOSERVER_BUNDLE_ID=org.example.player"});
    ASSERT_TRUE(player.waitFor("started", 10s));
    AudioObjectID obj = translate(player.pid());
    ASSERT_NE(obj, 0u);
    EXPECT_EQ(StringProperty(obj, kAudioProcessPropertyBundleID), "org.example.player");
    int32_t objPid = 0;
    UInt32 size = 4;
    auto pp = Address(kAudioProcessPropertyPID);
    ASSERT_EQ(AudioObjectGetPropertyData(obj, &pp, 0, nullptr, &size, &objPid), 0);
    EXPECT_EQ(objPid, player.pid());
    EXPECT_EQ(U32Property(sys, Address(kAudioHardwarePropertyProcessObjectList)), obj);
    // It leaves with its process.
    player.signal(SIGKILL);
    player.wait(5s);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (translate(player.pid()) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(translate(player.pid()), 0u);
    OSStatus st;
    U32Property(obj, Address(kAudioProcessPropertyPID), &st);
    EXPECT_EQ(st, kAudioHardwareBadObjectError);
}

TEST_F(IO, BlockProcsRunAsWorkOfTheirQueue) {
    AudioObjectID out = DeviceByUID("BuiltInOutputDevice");
    dispatch_queue_t q = dispatch_queue_create("org.example.io", DISPATCH_QUEUE_SERIAL);
    std::atomic<int> calls{0};
    std::atomic<bool> inWork{false};
    std::atomic<int> overlaps{0};
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, out, q,
                                                 [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                     AudioBufferList*, const AudioTimeStamp*) {
                                                     if (inWork.load()) overlaps.fetch_add(1);
                                                     calls.fetch_add(1);
                                                 }),
              0);
    ASSERT_EQ(AudioDeviceStart(out, proc), 0);
    // Work on the queue interleaved with the cycles, until both have happened many times.
    auto until = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; (i < 20 || calls.load() <= 10) && std::chrono::steady_clock::now() < until; ++i) {
        dispatch_sync(q, [&] {
            inWork.store(true);
            std::this_thread::sleep_for(2ms);
            inWork.store(false);
        });
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(AudioDeviceStop(out, proc), 0);
    AudioDeviceDestroyIOProcID(out, proc);
    dispatch_release(q);
    EXPECT_GT(calls.load(), 10);
    EXPECT_EQ(overlaps.load(), 0);
}

// A control request's number that its field cannot hold (beyond an int, a fraction for a whole
// number, a sample beyond a float) is refused as a bad request, never converted to another number.
TEST_F(IO, ControlNumbersAFieldCannotHoldAreRefused) {
    const std::vector<nlohmann::json> requests{
        {{"op", "fail"}, {"call", "AudioDeviceStart"}, {"status", 3.3e40}},
        {{"op", "fail"}, {"call", "AudioDeviceStart"}, {"status", 4294967297ull}},
        {{"op", "fail"}, {"call", "AudioDeviceStart"}, {"status", -1}, {"count", 1e300}},
        {{"op", "fail"}, {"call", "AudioDeviceStart"}, {"status", 1.5}},
        {{"op", "signal"}, {"uid", "BuiltInMicrophoneDevice"}, {"channel", -1e20}, {"type", "silence"}},
        {{"op", "alterDevice"}, {"uid", "BuiltInOutputDevice"}, {"bufferFrames", 4294967808ull}},
        {{"op", "addDevice"}, {"name", "X"}, {"uid", "x"}, {"outputs", {2}}, {"bufferMax", 1e12}},
        {{"op", "addDevice"}, {"name", "Y"}, {"uid", "y"}, {"outputs", {4294967298ull}}},
    };
    for (const auto& request : requests) {
        auto r = server.control(request);
        ASSERT_TRUE(r) << request.dump();
        EXPECT_FALSE(r->value("ok", true)) << request.dump() << " -> " << r->dump();
    }
    // No fault was put in place by any of them: the call still works.
    AudioObjectID out = DeviceByUID("BuiltInOutputDevice");
    Player p;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, PlayProc, &p, &proc), 0);
    EXPECT_EQ(AudioDeviceStart(out, proc), 0);
    AudioDeviceStop(out, proc);
    AudioDeviceDestroyIOProcID(out, proc);
    auto samples = server.control({{"op", "signal"}, {"uid", "BuiltInMicrophoneDevice"}, {"channel", 1},
                                   {"type", "samples"}, {"samples", {1e300, -1e300, 0.5}}});
    ASSERT_TRUE(samples);
    EXPECT_TRUE(samples->value("ok", false)) << "samples beyond full scale are clamped: " << samples->dump();
}

TEST_F(IO, AnInjectedFailureHitsTheNamedCallTheGivenNumberOfTimes) {
    auto r = server.control({{"op", "fail"}, {"call", "AudioDeviceStart"}, {"status", int32_t(kAudioHardwareBadDeviceError)}, {"count", 1}});
    ASSERT_TRUE(r && r->value("ok", false));
    AudioObjectID out = DeviceByUID("BuiltInOutputDevice");
    Player p;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, PlayProc, &p, &proc), 0);
    EXPECT_EQ(AudioDeviceStart(out, proc), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioDeviceStart(out, proc), 0);
    AudioDeviceStop(out, proc);
    AudioDeviceDestroyIOProcID(out, proc);

    r = server.control({{"op", "fail"}, {"call", "AudioQueueNewOutput"}, {"status", -50}, {"count", 2}});
    ASSERT_TRUE(r && r->value("ok", false));
    EXPECT_EQ(AudioClientConsumeInjectedFault("AudioQueueNewOutput"), -50);
    EXPECT_EQ(AudioClientConsumeInjectedFault("AudioQueueNewOutput"), -50);
    EXPECT_EQ(AudioClientConsumeInjectedFault("AudioQueueNewOutput"), 0);
}

}  // namespace

namespace {

// Sample and host times of the cycles a proc sees.
struct Clock {
    std::vector<double> samples = std::vector<double>(4096);
    std::vector<uint64_t> hosts = std::vector<uint64_t>(4096);
    std::vector<double> scalars = std::vector<double>(4096);
    std::atomic<size_t> n{0};
};

OSStatus ClockProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                   const AudioTimeStamp*, void* data) {
    auto* c = static_cast<Clock*>(data);
    size_t i = c->n.load();
    if (i < c->samples.size()) {
        c->samples[i] = now->mSampleTime;
        c->hosts[i] = AudioConvertHostTimeToNanos(now->mHostTime);
        c->scalars[i] = now->mRateScalar;
        c->n.store(i + 1);
    }
    return 0;
}

// The rate of the device's timeline against the host clock, over `cycles` cycles.
double MeasuredRate(const std::string& uid, size_t cycles, double* scalar) {
    AudioObjectID dev = DeviceByUID(uid);
    Clock c;
    AudioDeviceIOProcID proc = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcID(dev, ClockProc, &c, &proc), 0);
    EXPECT_EQ(AudioDeviceStart(dev, proc), 0);
    EXPECT_TRUE(WaitUntil([&] { return c.n.load() >= cycles; }, 30s, 20ms));
    AudioDeviceStop(dev, proc);
    AudioDeviceDestroyIOProcID(dev, proc);
    size_t n = c.n.load();
    if (n < 10) return 0;
    // Sample times advance by whole cycles (a cycle the server lost, on a loaded machine, is
    // skipped), and every cycle lies on the grid of the first at the rate measured over all.
    for (size_t i = 1; i < n; ++i) {
        double step = c.samples[i] - c.samples[i - 1];
        EXPECT_TRUE(step > 0 && std::fmod(step, 512.0) == 0.0) << "cycle " << i << " step " << step;
    }
    *scalar = c.scalars[n - 1];
    const double rate = (c.samples[n - 1] - c.samples[0]) / (double(c.hosts[n - 1] - c.hosts[0]) * 1e-9);
    for (size_t i = 1; i < n; ++i)
        EXPECT_NEAR(double(c.hosts[i] - c.hosts[0]), (c.samples[i] - c.samples[0]) * 1e9 / rate, 1000.0) << "cycle " << i;
    return rate;
}

TEST_F(IO, CyclesFollowTheNominalRateTimesTheDrift) {
    double scalar = 0;
    double rate = MeasuredRate("BuiltInOutputDevice", 140, &scalar);
    EXPECT_NEAR(rate, 48000.0, 48000.0 * 1e-6);
    EXPECT_DOUBLE_EQ(scalar, 1.0);
    auto r = server.control({{"op", "alterDevice"}, {"uid", "BuiltInOutputDevice"}, {"driftPpm", 5000.0}});
    ASSERT_TRUE(r && r->value("ok", false));
    rate = MeasuredRate("BuiltInOutputDevice", 140, &scalar);
    EXPECT_NEAR(rate, 48000.0 * 1.005, 48000.0 * 1e-6);
    EXPECT_NEAR(scalar, 1.005, 1e-9);
}

TEST_F(IO, ARemovedDeviceStopsCallingItsProcsAndStopStillReturns) {
    auto r = server.control({{"op", "addDevice"}, {"name", "Temp"}, {"uid", "temp"}, {"outputs", {2}}});
    ASSERT_TRUE(r && r->value("ok", false));
    AudioObjectID temp = DeviceByUID("temp");
    Player p;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(temp, PlayProc, &p, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(temp, proc), 0);
    ASSERT_TRUE(WaitUntil([&] { return p.calls.load() > 0; }));
    r = server.control({{"op", "removeDevice"}, {"uid", "temp"}});
    ASSERT_TRUE(r && r->value("ok", false));
    // A cycle handed out before the removal may still end; then no more come.
    EXPECT_TRUE(Settles(p.calls)) << "the proc of a removed device is still called";
    EXPECT_EQ(AudioDeviceStop(temp, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(temp, proc), 0);
    // A proc cannot be made for a device that is gone.
    EXPECT_EQ(AudioDeviceCreateIOProcID(temp, PlayProc, &p, &proc), kAudioHardwareBadDeviceError);
}

}  // namespace

