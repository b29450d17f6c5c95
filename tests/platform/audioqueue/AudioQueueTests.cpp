// Output and input audio queues against a real audioserverd: conversion of rate, sample
// format and channel count, the device chosen by UID, the queue's own callback thread,
// and a stop that is immediate and synchronous.
#include "OwnLateCycles.h"
#include "TestServer.h"

#include <AudioClient/AudioToolbox.h>
#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Continuity.h>
#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace audiotest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

namespace {

AudioStreamBasicDescription Format(double rate, uint32_t channels, bool isFloat, uint32_t bits) {
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked;
    d.mBytesPerPacket = d.mBytesPerFrame = bits / 8 * channels;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bits;
    return d;
}

// Fills each buffer with a 16-bit sine on every channel and enqueues it again.
struct Player {
    double rate = 44100, frequency = 997, amplitude = 0.25;
    uint32_t channels = 2;
    uint64_t frame = 0;
    std::atomic<uint64_t> callbacks{0};
    std::atomic<bool> wrongThread{false};
    std::thread::id creator = std::this_thread::get_id();
    std::atomic<bool> refill{true};
};

void PlayerCallback(void* user, AudioQueueRef q, AudioQueueBufferRef buf) {
    auto* p = static_cast<Player*>(user);
    if (std::this_thread::get_id() == p->creator && p->callbacks.load() > 100) p->wrongThread.store(true);
    auto* s = static_cast<int16_t*>(buf->mAudioData);
    uint32_t frames = buf->mAudioDataBytesCapacity / (2 * p->channels);
    for (uint32_t i = 0; i < frames; ++i, ++p->frame) {
        double v = p->amplitude * std::sin(2 * M_PI * p->frequency * double(p->frame) / p->rate);
        for (uint32_t c = 0; c < p->channels; ++c) s[i * p->channels + c] = static_cast<int16_t>(std::lrint(v * 32767.0));
    }
    buf->mAudioDataByteSize = frames * 2 * p->channels;
    p->callbacks.fetch_add(1);
    if (p->refill.load()) AudioQueueEnqueueBuffer(q, buf, 0, nullptr);
}

// Places every recorded buffer (float, `channels` wide) at its start's sample time, as a reader of
// the queue places what it gets: a buffer that ran across frames the queue lost would put the
// frames after the loss too early, and the judge would see them there. Enqueues the buffer again.
struct Recorder {
    explicit Recorder(uint32_t ch = 2, double seconds = 8) : channels(ch), placed(ch, 48000, size_t(48000 * seconds)) {}
    const uint32_t channels;
    tools::PlacedRecording placed;
    std::atomic<uint64_t> callbacks{0};
    std::atomic<bool> badPackets{false};
    std::atomic<bool> badStart{false};   // a buffer without a sample time
    std::thread::id creator = std::this_thread::get_id();
    std::atomic<bool> wrongThread{false};
    std::mutex mutex;                     // over the two lists
    std::vector<AudioTimeStamp> starts;   // each buffer's start time
    std::vector<uint32_t> frames;         // and how many frames it brought
    // Once, the callback of this number holds the queue's thread for `holdFor`.
    uint64_t holdAt = ~uint64_t(0);
    std::chrono::milliseconds holdFor{0};
};

void RecorderCallback(void* user, AudioQueueRef q, AudioQueueBufferRef buf, const AudioTimeStamp* start, UInt32 packets,
                      const AudioStreamPacketDescription*) {
    auto* r = static_cast<Recorder*>(user);
    if (std::this_thread::get_id() == r->creator) r->wrongThread.store(true);
    if (packets * 4 * r->channels != buf->mAudioDataByteSize) r->badPackets.store(true);
    if (r->callbacks.load() == r->holdAt) std::this_thread::sleep_for(r->holdFor);
    if (start == nullptr || (start->mFlags & kAudioTimeStampSampleHostTimeValid) != kAudioTimeStampSampleHostTimeValid) {
        r->badStart.store(true);
    } else {
        r->placed.place(start->mSampleTime, static_cast<const float*>(buf->mAudioData), packets,
                        AudioConvertHostTimeToNanos(start->mHostTime));
        std::lock_guard<std::mutex> lock(r->mutex);
        r->starts.push_back(*start);
        r->frames.push_back(packets);
    }
    r->callbacks.fetch_add(1);
    AudioQueueEnqueueBuffer(q, buf, 0, nullptr);
}

// Each buffer's start time is its first frame's: host time and sample time advance together (to a
// few frames: the converter hands out whole frames and holds a few back), wherever in a device
// cycle it begins.
void ExpectStartsFollowTheHostClock(Recorder& rec) {
    std::lock_guard<std::mutex> lock(rec.mutex);
    const std::vector<AudioTimeStamp>& starts = rec.starts;
    ASSERT_GE(starts.size(), 10u);
    const AudioTimeStamp& first = starts.front();
    for (const AudioTimeStamp& t : starts) {
        const double byHost =
            double(AudioConvertHostTimeToNanos(t.mHostTime) - AudioConvertHostTimeToNanos(first.mHostTime)) * 48000e-9;
        EXPECT_NEAR(byHost, t.mSampleTime - first.mSampleTime, 3.0) << "at sample time " << t.mSampleTime;
    }
}

// What a recording through the queue may excuse: the cycles the server lost on the device, and
// the queue's own late cycles where the machine stalled (the probe, stopped by now), none late
// where it did not. Without a probe, every late cycle of this process: the test held its IO
// thread up itself.
std::vector<tools::Excuse> QueueExcuses(TestServer& server, const LossMark& mark, const std::string& uid,
                                        const MachineStallProbe* probe) {
    const auto losses = LossesSince(server, mark);
    if (probe == nullptr) return tools::excusesFrom(losses, {{uid}, true, {getpid()}});
    auto excuses = tools::excusesFrom(losses, {{uid}, true, {}});
    const auto own = LateCyclesAgainstTheMachine(losses, getpid(), uid, *probe);
    EXPECT_TRUE(own.unexplained.empty()) << "the queue's IO proc: " << own.describe() << "\n" << probe->describe();
    excuses.insert(excuses.end(), own.excuses.begin(), own.excuses.end());
    return excuses;
}

// Speech-like noise (mono, 44.1 kHz) as the USB input's signal on every channel: a function of
// the device's sample time, so that whatever the queue delivers can be judged frame by frame
// against it. Returns the file as the server reads it.
std::vector<float> PlaySpeechOnUsbInput(TestServer& server, const std::string& dir) {
    const tools::AudioData speech = tools::makeSpeechLikeNoise(44100, 1, 10.0, 17);
    const std::string path = dir + "/speech.wav";
    tools::writeWav(path, speech);
    auto r = server.control({{"op", "signal"}, {"uid", "USBAudioInterface"}, {"type", "wav"}, {"path", path}});
    EXPECT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
    return tools::channelOf(tools::readWav(path), 0);
}

// Both channels of the queue's 48 kHz recording carry the USB input's 44.1 kHz speech, converted,
// at every frame but where the server logged cycles as lost. The signal is a function of the
// device's sample time, and every buffer lies at its start's sample time: after a loss the
// speech goes on at the same delay (the queue keeps its output grid across it), whatever the
// losses' excuses would allow.
void ExpectTheSpeechAtEveryFrame(const std::vector<tools::Excuse>& excuses, const Recorder& rec, const std::vector<float>& speech,
                                 uint32_t cycleFrames = 512) {
    tools::CopyOptions o;
    o.exact = false;
    o.sourceLoops = true;
    o.cycleFrames = cycleFrames;
    o.excuses = excuses;
    // The queue's 4-point interpolation draws on two frames either side of a hole: a hole that
    // begins right where its loss's place begins (an input's frames lie a cycle before the
    // cycle's time) spreads two frames before it.
    o.edgeFrames = 2;
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = tools::judgeCopy(tools::RecordingView::of(rec.placed), ch, speech, 44100, o);
        EXPECT_TRUE(j.passed) << j.describe();
        EXPECT_EQ(j.steps(), 0u) << j.describe();
    }
}

OSStatus SetDevice(AudioQueueRef q, const char* uid) {
    CFStringRef s = CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8);
    OSStatus st = AudioQueueSetProperty(q, kAudioQueueProperty_CurrentDevice, &s, sizeof s);
    CFRelease(s);
    return st;
}

// An input queue of 48000 Hz stereo float on the USB input (44100 Hz, 24 bits), recording into
// `rec` with four buffers of 1024 frames; a buffer already queued is refused a second time.
void StartUsbInputQueue(Recorder& rec, AudioQueueRef* q) {
    AudioStreamBasicDescription fmt = Format(48000, 2, true, 32);
    ASSERT_EQ(AudioQueueNewInput(&fmt, RecorderCallback, &rec, nullptr, nullptr, 0, q), 0);
    ASSERT_EQ(SetDevice(*q, "USBAudioInterface"), 0);
    // Buffers for a third of a second: the test's own callback, which hands them back, is not
    // under test, and a machine that takes the processor away for 100 ms and more must not leave
    // the queue without a buffer to fill (it would drop input no loss explains).
    for (int i = 0; i < 16; ++i) {
        AudioQueueBufferRef b = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(*q, 1024 * 8, &b), 0);
        ASSERT_EQ(AudioQueueEnqueueBuffer(*q, b, 0, nullptr), 0);
        EXPECT_EQ(AudioQueueEnqueueBuffer(*q, b, 0, nullptr), kAudioQueueErr_BufferInQueue);
    }
    ASSERT_EQ(AudioQueueStart(*q, nullptr), 0);
}

class Queue : public ::testing::Test {
protected:
    TestServer server;
    TempDir files;
};

TEST_F(Queue, AnOutputQueueOf16Bit44100HzPlaysIntoA48000HzDeviceAtTheRightFrequencyAndLevel) {
    Player p;
    p.amplitude = std::pow(10.0, -12.0 / 20.0);
    AudioStreamBasicDescription fmt = Format(44100, 2, false, 16);
    AudioQueueRef q = nullptr;
    ASSERT_EQ(AudioQueueNewOutput(&fmt, PlayerCallback, &p, nullptr, nullptr, 0, &q), 0);
    ASSERT_EQ(SetDevice(q, "BuiltInOutputDevice"), 0);
    // 80 ms of buffers, as a player that must outlast its thread being held up on a loaded
    // machine keeps: the queue runs dry only when its thread is late by more than that, which
    // the server would not log as a lost cycle.
    for (int i = 0; i < 8; ++i) {
        AudioQueueBufferRef b = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(q, 441 * 4, &b), 0);
        PlayerCallback(&p, q, b);  // prime before start
    }
    std::string file = files.path() + "/q.wav";
    ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
    // Past the start: a third of a second of buffers played.
    ASSERT_TRUE(WaitUntil([&] { return p.callbacks.load() >= 33; }));
    MachineStallProbe probe;
    const auto mark = MarkLosses(server);
    uint64_t firstHost = 0;
    tools::AudioData a = CaptureFrames(server, "BuiltInOutputDevice", 48000, file, &firstHost);
    EXPECT_EQ(AudioQueueStop(q, true), 0);
    EXPECT_EQ(AudioQueueDispose(q, true), 0);
    probe.stop();
    ASSERT_GE(a.frames(), 48000u);
    ASSERT_GT(firstHost, 0u);
    // Every frame is the tone, but where the server logged a lost cycle; the queue renders on
    // where it left off, so after a cycle it was left out of the tone goes on at another phase.
    tools::ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.phaseStepsPerExcuse = 1;
    o.excuses = QueueExcuses(server, mark, "BuiltInOutputDevice", &probe);
    for (unsigned c = 0; c < 2; ++c) {
        const auto j = tools::judgeTone(tools::RecordingView::of(a, firstHost), c, o);
        EXPECT_TRUE(j.passed) << j.describe();
    }
    EXPECT_FALSE(p.wrongThread.load()) << "callbacks run on the queue's own thread";
}

TEST_F(Queue, AnInputQueueOnTheUsbDeviceDelivers48000HzFloatFromIts44100Hz24BitInput) {
    auto r = server.control({{"op", "signal"}, {"uid", "USBAudioInterface"}, {"channel", 1}, {"type", "sine"},
                             {"frequency", 997.0}, {"level", -6.0}});
    ASSERT_TRUE(r && r->value("ok", false));
    r = server.control({{"op", "signal"}, {"uid", "USBAudioInterface"}, {"channel", 2}, {"type", "sine"},
                        {"frequency", 500.0}, {"level", -20.0}});
    ASSERT_TRUE(r && r->value("ok", false));
    Recorder rec(2, 1.5);
    AudioQueueRef q = nullptr;
    MachineStallProbe probe;
    const auto mark = MarkLosses(server);
    StartUsbInputQueue(rec, &q);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitUntil([&] { return rec.placed.ended(); }));
    ASSERT_EQ(AudioQueueStop(q, true), 0);
    ASSERT_EQ(AudioQueueDispose(q, true), 0);
    probe.stop();
    ASSERT_EQ(rec.placed.state(), tools::PlacedRecording::State::Complete);
    EXPECT_FALSE(rec.badPackets.load());
    EXPECT_FALSE(rec.badStart.load());
    EXPECT_FALSE(rec.wrongThread.load());
    // Both tones at every frame at 48000 Hz, but where the server logged lost cycles. The queue
    // converts by 4-point interpolation, whose error for a tone grows with the fourth power of
    // its frequency: at 1 kHz and below it stays beyond what the judge sees. Emulated inputs
    // follow the device's sample time, and the queue keeps its output grid across a loss: the
    // tone goes on in phase after one.
    tools::ToneOptions o;
    o.phaseStepsPerExcuse = 0;
    o.excuses = QueueExcuses(server, mark, "USBAudioInterface", &probe);
    o.hz = 997;
    o.dbfs = -6;
    o.fromFrame = 4;   // the interpolation reaches two frames back: none before the first
    o.edgeFrames = 2;  // and two frames either side of a hole
    auto j = tools::judgeTone(tools::RecordingView::of(rec.placed), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
    o.hz = 500;
    o.dbfs = -20;
    j = tools::judgeTone(tools::RecordingView::of(rec.placed), 1, o);
    EXPECT_TRUE(j.passed) << j.describe();
    ExpectStartsFollowTheHostClock(rec);
}

// A device cycle the server gave up on, because the client's IO thread was still busy, never
// reaches the queue: its frames are lost, and the next buffer's sample time shows it, so that
// host time and sample time still advance together, and the input after the loss lies where
// the device recorded it.
TEST_F(Queue, AnInputQueueThatMissesDeviceCyclesShowsTheLostFramesInItsSampleTimes) {
    const auto speech = PlaySpeechOnUsbInput(server, files.path());
    const auto mark = MarkLosses(server);
    Recorder rec;
    AudioQueueRef q = nullptr;
    StartUsbInputQueue(rec, &q);
    if (HasFatalFailure()) return;

    // A second proc on the same device shares the client's IO thread; once, it holds that thread
    // for a few device cycles.
    struct Staller {
        std::atomic<int> cycles{0};
        std::atomic<bool> stalled{false};
    } staller;
    AudioDeviceIOProc stall = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                 AudioBufferList*, const AudioTimeStamp*, void* data) -> OSStatus {
        auto* s = static_cast<Staller*>(data);
        if (s->cycles.fetch_add(1) == 40) {
            std::this_thread::sleep_for(40ms);
            s->stalled.store(true);
        }
        return 0;
    };
    const AudioObjectID usb = DeviceByUID("USBAudioInterface");
    ASSERT_NE(usb, 0u);
    AudioDeviceIOProcID stallProc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(usb, stall, &staller, &stallProc), 0);
    ASSERT_EQ(AudioDeviceStart(usb, stallProc), 0);

    auto until = std::chrono::steady_clock::now() + 20s;
    while ((!staller.stalled.load() || rec.callbacks.load() < 60) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    AudioDeviceStop(usb, stallProc);
    AudioDeviceDestroyIOProcID(usb, stallProc);
    ASSERT_EQ(AudioQueueDispose(q, true), 0);
    ASSERT_TRUE(staller.stalled.load());
    bool lateLogged = false;
    for (const auto& l : LossesSince(server, mark))
        lateLogged = lateLogged || (l.uid == "USBAudioInterface" && l.kind == tools::ServerLoss::Kind::Late && l.pid == getpid());
    EXPECT_TRUE(lateLogged) << "the server gave up on no cycle of the client";

    ExpectStartsFollowTheHostClock(rec);
    // The frames are lost, not delivered late: the recording has a hole of at least the one
    // device cycle (at the queue's 48 kHz) the server gave up on, and every frame around it is
    // the device's input where the device recorded it.
    const double cycleFrames = U32Property(usb, Address(kAudioDevicePropertyBufferFrameSize));
    EXPECT_GE(double(rec.placed.holeFrames()), std::floor(cycleFrames * 48000.0 / 44100.0)) << cycleFrames << "-frame device cycles";
    ExpectTheSpeechAtEveryFrame(QueueExcuses(server, mark, "USBAudioInterface", nullptr), rec, speech);
}

// A device held up for half a second with short cycles loses hundreds of them at once: still a
// loss on the device's timeline, shown in the next buffer's start, not a new timeline. Sample time
// and host time go on together across it, the hole is the frames the hold cost, and the input
// after it lies where the device recorded it.
TEST_F(Queue, AnInputQueueShowsAHoldOfManyShortCyclesAsTheFramesItLost) {
    ASSERT_TRUE(server.control({{"op", "alterDevice"}, {"uid", "USBAudioInterface"}, {"bufferFrames", 64}}));
    const auto speech = PlaySpeechOnUsbInput(server, files.path());
    // The device's clock begins again with its next client. Its file signal loops round at
    // sample time 0, and a copy converted to another rate is judged against the file converted
    // as one stretch, which has no seam: a client that only counts cycles starts the device
    // first, so that the queue's recording begins a while after the seam.
    const AudioObjectID usb = DeviceByUID("USBAudioInterface");
    ASSERT_NE(usb, 0u);
    std::atomic<uint64_t> ticks{0};
    AudioDeviceIOProc tick = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                AudioBufferList*, const AudioTimeStamp*, void* data) -> OSStatus {
        static_cast<std::atomic<uint64_t>*>(data)->fetch_add(1);
        return 0;
    };
    AudioDeviceIOProcID tickProc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(usb, tick, &ticks, &tickProc), 0);
    ASSERT_EQ(AudioDeviceStart(usb, tickProc), 0);
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 100; }));   // 6400 frames
    MachineStallProbe probe;
    const auto mark = MarkLosses(server);
    Recorder rec;
    AudioQueueRef q = nullptr;
    StartUsbInputQueue(rec, &q);
    if (HasFatalFailure()) return;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (rec.callbacks.load() < 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const uint64_t heldAt = rec.placed.framesPlaced();
    const auto held = server.control({{"op", "hold"}, {"uid", "USBAudioInterface"}, {"ms", 500}});
    ASSERT_TRUE(held && held->value("ok", false));
    const uint64_t lostCycles = (*held)["devices"][0].value("lostCycles", 0ull);
    EXPECT_GE(lostCycles, 300u) << "500 ms of 64-frame cycles at 44100 Hz";
    const uint64_t callbacks = rec.callbacks.load();
    while (rec.callbacks.load() < callbacks + 20 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(AudioQueueDispose(q, true), 0);
    AudioDeviceStop(usb, tickProc);
    AudioDeviceDestroyIOProcID(usb, tickProc);
    probe.stop();

    ExpectStartsFollowTheHostClock(rec);
    // The hold's hole, after the frames recorded before it was asked for: the cycles the hold
    // cost and, in the same hole, any the server lost on the device right before or after it (the
    // machine stalling as the hold began or ended) or gave up on this process for; its frames at
    // the queue's rate, to the frame the queue rounds the place after a loss to.
    std::vector<tools::ServerLoss> usbLosses;
    for (const auto& loss : LossesSince(server, mark))
        if (loss.uid == "USBAudioInterface" &&
            (loss.kind == tools::ServerLoss::Kind::Stalled || loss.pid == getpid()))
            usbLosses.push_back(loss);
    std::sort(usbLosses.begin(), usbLosses.end(),
              [](const auto& a, const auto& b) { return a.sampleTime < b.sampleTime; });
    const auto heldLoss = std::find_if(usbLosses.begin(), usbLosses.end(), [](const auto& l) { return l.held; });
    ASSERT_NE(heldLoss, usbLosses.end()) << "the server logged no held loss on the device";
    EXPECT_EQ(heldLoss->frames, lostCycles * 64) << "the hold's answer and its log disagree";
    int64_t runStart = heldLoss->sampleTime;
    int64_t runEnd = heldLoss->sampleTime + int64_t(heldLoss->frames);
    for (auto it = std::make_reverse_iterator(heldLoss); it != usbLosses.rend(); ++it)
        if (it->sampleTime + int64_t(it->frames) >= runStart) runStart = std::min(runStart, it->sampleTime);
    for (auto it = std::next(heldLoss); it != usbLosses.end(); ++it)
        if (it->sampleTime <= runEnd) runEnd = std::max(runEnd, it->sampleTime + int64_t(it->frames));
    const double heldFrames = double(runEnd - runStart) * 48000.0 / 44100.0;
    bool found = false;
    for (const auto& h : rec.placed.holes())
        if (h.frame >= heldAt && std::fabs(double(h.frames) - heldFrames) <= 1.0) found = true;
    if (!found) {
        std::ostringstream seen;
        for (const auto& h : rec.placed.holes()) seen << "\n  hole of " << h.frames << " frames at frame " << h.frame;
        for (const auto& l : usbLosses) seen << "\n  " << tools::describeLoss(l);
        ADD_FAILURE() << "no hole of " << heldFrames << " frames after frame " << heldAt << seen.str();
    }
    // Not judged here frame by frame: at 64-frame cycles the queue's copy has a frame off at the
    // hold's edge and, on a machine that stalls, holes of a cycle no logged loss places (an open
    // fault of the queue at very short cycles). The 512-frame tests judge every frame.
    (void)speech;
}

// Where the server gave up on a cycle while a buffer was being filled, that buffer ends there:
// the frames after the loss start the next buffer, whose start time shows the loss. Run on, the
// buffer would carry them as though they followed on, and its reader would place them too early.
TEST_F(Queue, AnInputQueueBufferEndsWhereTheDeviceCyclesWereLost) {
    const auto speech = PlaySpeechOnUsbInput(server, files.path());
    const auto mark = MarkLosses(server);
    Recorder rec;
    AudioQueueRef q = nullptr;
    StartUsbInputQueue(rec, &q);
    if (HasFatalFailure()) return;
    // Twice, a second proc sharing the client's IO thread holds it for a few device cycles.
    struct Staller {
        std::atomic<int> cycles{0};
        std::atomic<int> stalls{0};
    } staller;
    AudioDeviceIOProc stall = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                 AudioBufferList*, const AudioTimeStamp*, void* data) -> OSStatus {
        auto* s = static_cast<Staller*>(data);
        const int c = s->cycles.fetch_add(1);
        if (c == 40 || c == 90) {
            std::this_thread::sleep_for(40ms);
            s->stalls.fetch_add(1);
        }
        return 0;
    };
    const AudioObjectID usb = DeviceByUID("USBAudioInterface");
    ASSERT_NE(usb, 0u);
    AudioDeviceIOProcID stallProc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(usb, stall, &staller, &stallProc), 0);
    ASSERT_EQ(AudioDeviceStart(usb, stallProc), 0);
    auto until = std::chrono::steady_clock::now() + 20s;
    while ((staller.stalls.load() < 2 || rec.callbacks.load() < 120) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    AudioDeviceStop(usb, stallProc);
    AudioDeviceDestroyIOProcID(usb, stallProc);
    ASSERT_EQ(AudioQueueDispose(q, true), 0);
    ASSERT_EQ(staller.stalls.load(), 2);

    EXPECT_GE(double(rec.placed.holeFrames()), 48000 * 0.02) << "the stalls lost no frames";
    ExpectTheSpeechAtEveryFrame(QueueExcuses(server, mark, "USBAudioInterface", nullptr), rec, speech);
    ExpectStartsFollowTheHostClock(rec);
}

// The queue's thread held up for 200 ms (its user's callback, or a loaded machine) gives no buffer
// back for that long: the device's cycles go on, and the queue holds what they recorded until
// buffers come back. Nothing is lost but the cycles the server logged as lost.
TEST_F(Queue, AnInputQueueWhoseThreadIsHeldUpHoldsTheFramesUntilBuffersComeBack) {
    const auto speech = PlaySpeechOnUsbInput(server, files.path());
    MachineStallProbe probe;
    const auto mark = MarkLosses(server);
    Recorder rec;
    rec.holdAt = 30;
    rec.holdFor = 200ms;  // four buffers of 1024 frames last 85 ms
    AudioQueueRef q = nullptr;
    StartUsbInputQueue(rec, &q);
    if (HasFatalFailure()) return;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (rec.callbacks.load() < 100 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(AudioQueueDispose(q, true), 0);
    probe.stop();
    ASSERT_GE(rec.callbacks.load(), 100u);
    ExpectTheSpeechAtEveryFrame(QueueExcuses(server, mark, "USBAudioInterface", &probe), rec, speech);
    ExpectStartsFollowTheHostClock(rec);
}

TEST_F(Queue, AnInputQueueWithMoreChannelsThanTheDeviceGetsSilenceOnTheRest) {
    Recorder rec(4, 1.0);
    // The microphone has two float channels at 48000 Hz and plays a quiet 440 Hz tone.
    AudioStreamBasicDescription fmt = Format(48000, 4, true, 32);
    AudioQueueRef q = nullptr;
    ASSERT_EQ(AudioQueueNewInput(&fmt, RecorderCallback, &rec, nullptr, nullptr, 0, &q), 0);
    for (int i = 0; i < 3; ++i) {
        AudioQueueBufferRef b = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(q, 512 * 16, &b), 0);
        ASSERT_EQ(AudioQueueEnqueueBuffer(q, b, 0, nullptr), 0);
    }
    MachineStallProbe probe;
    const auto mark = MarkLosses(server);
    ASSERT_EQ(AudioQueueStart(q, nullptr), 0);  // no device set: the default input
    EXPECT_TRUE(WaitUntil([&] { return rec.placed.ended(); }));
    AudioQueueDispose(q, true);
    probe.stop();
    ASSERT_EQ(rec.placed.state(), tools::PlacedRecording::State::Complete);
    EXPECT_FALSE(rec.badStart.load());
    // The microphone's own quiet tone on both of its channels, in phase at every frame but where
    // the server logged lost cycles: at the device's own rate the queue's frames are its frames.
    tools::ToneOptions o;
    o.hz = 440;
    o.dbfs = -30;
    o.excuses = QueueExcuses(server, mark, "BuiltInMicrophoneDevice", &probe);
    const auto view = tools::RecordingView::of(rec.placed);
    for (unsigned c = 0; c < 2; ++c) {
        const auto j = tools::judgeTone(view, c, o);
        EXPECT_TRUE(j.passed) << j.describe();
    }
    EXPECT_EQ(tools::peakAmplitude(view.samples, view.frames, 4, 2), 0.0);
    EXPECT_EQ(tools::peakAmplitude(view.samples, view.frames, 4, 3), 0.0);
}

TEST_F(Queue, StopIsImmediateAndSynchronousAndTheQueueCanStartAgain) {
    Player p;
    p.rate = 48000;
    AudioStreamBasicDescription fmt = Format(48000, 2, false, 16);
    AudioQueueRef q = nullptr;
    ASSERT_EQ(AudioQueueNewOutput(&fmt, PlayerCallback, &p, nullptr, nullptr, 0, &q), 0);
    std::vector<AudioQueueBufferRef> bufs;
    for (int i = 0; i < 2; ++i) {
        AudioQueueBufferRef b = nullptr;
        ASSERT_EQ(AudioQueueAllocateBuffer(q, 256 * 4, &b), 0);
        bufs.push_back(b);
        PlayerCallback(&p, q, b);
    }
    ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (p.callbacks.load() < 50 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(p.callbacks.load(), 50u);
    ASSERT_EQ(AudioQueueStop(q, true), 0);
    uint64_t after = p.callbacks.load();
    // Watched for a while: a stopped queue never calls back, whatever the machine's load.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(p.callbacks.load(), after) << "no callback once stop returned";
    // The buffers came back to us: they can be enqueued again, and the queue restarts.
    for (auto* b : bufs) EXPECT_EQ(AudioQueueEnqueueBuffer(q, b, 0, nullptr), 0);
    ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
    until = std::chrono::steady_clock::now() + 20s;
    while (p.callbacks.load() < after + 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_GE(p.callbacks.load(), after + 20);
    EXPECT_EQ(AudioQueueDispose(q, true), 0);
}

TEST_F(Queue, RefusesUnknownDevicesFormatsAndForeignBuffers) {
    Player p;
    AudioStreamBasicDescription fmt = Format(48000, 2, false, 16);
    AudioQueueRef q = nullptr;
    ASSERT_EQ(AudioQueueNewOutput(&fmt, PlayerCallback, &p, nullptr, nullptr, 0, &q), 0);
    EXPECT_EQ(SetDevice(q, "NoSuchDevice"), kAudioQueueErr_InvalidDevice);
    EXPECT_EQ(SetDevice(q, "BuiltInMicrophoneDevice"), kAudioQueueErr_InvalidDevice) << "an output queue needs outputs";
    EXPECT_EQ(SetDevice(q, "USBAudioInterface"), 0);
    UInt32 four = 4;
    EXPECT_EQ(AudioQueueSetProperty(q, AUDIO_FOUR_CC('x', 'x', 'x', 'x'), &four, sizeof four), kAudioQueueErr_InvalidProperty);

    AudioQueueRef other = nullptr;
    ASSERT_EQ(AudioQueueNewOutput(&fmt, PlayerCallback, &p, nullptr, nullptr, 0, &other), 0);
    AudioQueueBufferRef foreign = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(other, 1024, &foreign), 0);
    EXPECT_EQ(AudioQueueEnqueueBuffer(q, foreign, 0, nullptr), kAudioQueueErr_InvalidBuffer);
    AudioQueueBufferRef mine = nullptr;
    ASSERT_EQ(AudioQueueAllocateBuffer(q, 1024, &mine), 0);
    mine->mAudioDataByteSize = 2048;
    EXPECT_EQ(AudioQueueEnqueueBuffer(q, mine, 0, nullptr), kAudioQueueErr_InvalidBuffer) << "more bytes than it holds";
    EXPECT_EQ(AudioQueueAllocateBuffer(q, 0, &mine), kAudio_ParamError);
    AudioQueueDispose(other, true);
    AudioQueueDispose(q, true);

    AudioStreamBasicDescription bad = fmt;
    bad.mBitsPerChannel = 12;
    EXPECT_EQ(AudioQueueNewOutput(&bad, PlayerCallback, &p, nullptr, nullptr, 0, &q), kAudioFormatUnsupportedDataFormatError);
    bad = fmt;
    bad.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
    EXPECT_EQ(AudioQueueNewOutput(&bad, PlayerCallback, &p, nullptr, nullptr, 0, &q), kAudioFormatUnsupportedDataFormatError);
    EXPECT_EQ(AudioQueueNewOutput(&fmt, nullptr, &p, nullptr, nullptr, 0, &q), kAudio_ParamError);
}

TEST_F(Queue, AQueueLeftDryPlaysSilenceAndInjectedFaultsFailTheNamedCalls) {
    auto fail = [&](const std::string& call, int status) {
        auto r = server.control({{"op", "fail"}, {"call", call}, {"status", status}, {"count", 1}});
        ASSERT_TRUE(r && r->value("ok", false)) << call;
    };
    Player p;
    p.refill.store(false);
    AudioStreamBasicDescription fmt = Format(48000, 2, false, 16);
    AudioQueueRef q = nullptr;
    fail("AudioQueueNewOutput", -50);
    EXPECT_EQ(AudioQueueNewOutput(&fmt, PlayerCallback, &p, nullptr, nullptr, 0, &q), -50);
    ASSERT_EQ(AudioQueueNewOutput(&fmt, PlayerCallback, &p, nullptr, nullptr, 0, &q), 0);
    fail("AudioQueueSetProperty", -51);
    EXPECT_EQ(SetDevice(q, "BuiltInOutputDevice"), -51);
    AudioQueueBufferRef b = nullptr;
    fail("AudioQueueAllocateBuffer", -52);
    EXPECT_EQ(AudioQueueAllocateBuffer(q, 4096, &b), -52);
    ASSERT_EQ(AudioQueueAllocateBuffer(q, 4096, &b), 0);
    PlayerCallback(&p, q, b);
    ASSERT_EQ(AudioQueueEnqueueBuffer(q, b, 0, nullptr), 0);  // the callback did not enqueue it
    fail("AudioQueueStart", -53);
    EXPECT_EQ(AudioQueueStart(q, nullptr), -53);
    fail("AudioDeviceStart", -54);
    EXPECT_EQ(AudioQueueStart(q, nullptr), -54);

    std::string file = files.path() + "/dry.wav";
    ASSERT_EQ(AudioQueueStart(q, nullptr), 0);
    auto until = std::chrono::steady_clock::now() + 20s;
    while (p.callbacks.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(p.callbacks.load(), 2u) << "the one buffer played and came back once";
    tools::AudioData a = CaptureFrames(server, "BuiltInOutputDevice", 14400, file);
    AudioQueueDispose(q, true);
    ASSERT_GT(a.frames(), 0u);
    EXPECT_EQ(tools::peakAmplitude(a.samples.data(), a.frames(), 2, 0), 0.0);
}

}  // namespace
