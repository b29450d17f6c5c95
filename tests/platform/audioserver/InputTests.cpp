// Input end to end: the emulated devices' signals as a client records them, each cycle at its
// input time. A signal is a function of the device's sample time, so the recording equals it at
// every frame but those of the cycles the server logged as lost, which are holes exactly there;
// holds of known length put such losses at known moments.
#include "IOTestSupport.h"

#include <AudioToolsCommon/Continuity.h>
#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace audiotest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

namespace {

class Input : public ::testing::Test {
protected:
    TestServer server;
    TempDir files;

    // Holds the device's IO thread for `ms` ms after its next sleep, as a preemption would;
    // the cycles that cost it.
    uint64_t Hold(const std::string& uid, uint32_t ms) {
        auto r = server.control({{"op", "hold"}, {"uid", uid}, {"ms", ms}});
        EXPECT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
        if (!r || !r->contains("devices") || (*r)["devices"].empty()) return 0;
        const auto& d = (*r)["devices"][0];
        EXPECT_TRUE(d.value("served", false)) << r->dump();
        return d.value("lostCycles", uint64_t(0));
    }

    // Records `recorder` from the device, holding it for 50 ms once a second is in. Returns the
    // cycles the hold cost.
    uint64_t RecordWithAHold(const std::string& uid, AudioDeviceIOProc proc, void* data,
                             const tools::PlacedRecording& recording) {
        AudioObjectID device = DeviceByUID(uid);
        AudioDeviceIOProcID id = nullptr;
        EXPECT_EQ(AudioDeviceCreateIOProcID(device, proc, data, &id), 0);
        EXPECT_EQ(AudioDeviceStart(device, id), 0);
        EXPECT_TRUE(WaitUntil([&] { return recording.framesPlaced() >= uint64_t(recording.sampleRate()); }));
        const uint64_t held = Hold(uid, 50);
        EXPECT_TRUE(WaitUntil([&] { return recording.ended(); }));
        AudioDeviceStop(device, id);
        AudioDeviceDestroyIOProcID(device, id);
        EXPECT_EQ(recording.state(), tools::PlacedRecording::State::Complete);
        return held;
    }

    // The one loss the hold logged on the device: its cycles, its place in the recording (the
    // input of the cycle whose time is S lies at [S - cycle, S)).
    void ExpectTheHoldsHole(const std::vector<tools::ServerLoss>& losses, const std::string& uid, uint64_t heldCycles,
                            const tools::PlacedRecording& recording) {
        std::vector<tools::ServerLoss> held;
        for (const auto& l : losses)
            if (l.uid == uid && l.held) held.push_back(l);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].kind, tools::ServerLoss::Kind::Stalled);
        EXPECT_EQ(held[0].frames, heldCycles * 512);
        const double frame = double(held[0].sampleTime) - 512 - recording.firstSampleTime();
        bool found = false;
        for (const auto& h : recording.holes())
            if (double(h.frame) <= frame && frame + double(held[0].frames) <= double(h.frame + h.frames)) found = true;
        EXPECT_TRUE(found) << "no hole at frame " << frame << " for the " << held[0].frames << " frames held";
    }
};

TEST_F(Input, TheMicrophonePlaysItsTestToneAndTheCycleTimesFollowTheHostClock) {
    const auto mark = MarkLosses(server);
    Recorder rec(2, 48000, 3.0);
    const uint64_t held = RecordWithAHold(kMicrophone, RecordProc, &rec, rec.recording);
    // The hold ends 50 ms after it was asked for, and begins when the thread's sleep ends, up
    // to a cycle later: 39 to 50 ms, three or four cycles of 10.7 ms (a cycle counts as lost
    // once less than 1 ms of it is left).
    EXPECT_GE(held, 3u);
    EXPECT_LE(held, 4u);
    EXPECT_FALSE(rec.wrongWidth.load());

    // Each cycle's input time lies on the device's grid: sample times a whole number of cycles
    // apart (more where cycles were lost), host times following them at the nominal rate.
    const size_t n = rec.cycles.load();
    ASSERT_GT(n, 200u);
    for (size_t i = 1; i < n; ++i) {
        const double step = rec.sampleTimes[i] - rec.sampleTimes[i - 1];
        ASSERT_TRUE(step > 0 && std::fmod(step, 512.0) == 0.0) << "cycle " << i << " step " << step;
        EXPECT_NEAR(double(rec.hostNanos[i] - rec.hostNanos[0]), (rec.sampleTimes[i] - rec.sampleTimes[0]) * 1e9 / 48000,
                    1000.0)
            << "cycle " << i;
    }
    EXPECT_EQ(rec.recording.hostNanosOfFrame(0), rec.hostNanos[0]);

    // Its holes are the held cycles and whatever else the server logged as lost, nothing more.
    const auto losses = LossesSince(server, mark);
    ExpectTheHoldsHole(losses, kMicrophone, held, rec.recording);
    EXPECT_TRUE(HolesAreLoggedLosses(rec.recording, losses, kMicrophone, getpid(), 512));
    // Every other frame carries the test tone, in pitch, level and phase.
    tools::ToneOptions o;
    o.hz = 440;
    o.dbfs = -30;
    o.excuses = tools::excusesFrom(losses, {{kMicrophone}, true, {getpid()}});
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = tools::judgeTone(tools::RecordingView::of(rec.recording), ch, o);
        EXPECT_TRUE(j.passed) << j.describe();
        EXPECT_EQ(j.frames(tools::FaultKind::Off), 0u) << j.describe();
    }
    const auto late = LateCyclesAgainstStalls(server, mark, getpid(), {kMicrophone});
    EXPECT_FALSE(late.lateMoreOften()) << "the recording client: " << late.describe();
}

// The second stream's first channel (24-bit), placed on the device's timeline like the
// microphone's.
struct UsbProbe {
    std::atomic<uint32_t> buffers{0}, ch0{0}, ch1{0}, bytes0{0};
    tools::PlacedRecording left{1, 44100, 44100 * 2};
    std::vector<float> scratch = std::vector<float>(4096);
    std::atomic<uint64_t> lastHost{0};
    std::atomic<int> badTimes{0};
};

OSStatus UsbProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                 AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* p = static_cast<UsbProbe*>(data);
    p->buffers.store(in->mNumberBuffers);
    if (in->mNumberBuffers >= 2) {
        p->ch0.store(in->mBuffers[0].mNumberChannels);
        p->ch1.store(in->mBuffers[1].mNumberChannels);
        p->bytes0.store(in->mBuffers[0].mDataByteSize);
        // Second stream, first channel: 24-bit little-endian signed, 2 channels per frame.
        const auto* b = static_cast<const uint8_t*>(in->mBuffers[1].mData);
        const uint32_t frames = std::min<uint32_t>(in->mBuffers[1].mDataByteSize / 6, uint32_t(p->scratch.size()));
        for (uint32_t i = 0; i < frames; ++i) {
            int32_t v = b[i * 6] | (b[i * 6 + 1] << 8) | (int32_t(int8_t(b[i * 6 + 2])) << 16);
            p->scratch[i] = static_cast<float>(v / 8388607.0);
        }
        p->left.place(inputTime->mSampleTime, p->scratch.data(), frames, AudioConvertHostTimeToNanos(inputTime->mHostTime));
    }
    if ((now->mFlags & kAudioTimeStampSampleHostTimeValid) != kAudioTimeStampSampleHostTimeValid ||
        now->mHostTime <= p->lastHost.load())
        p->badTimes.fetch_add(1);
    p->lastHost.store(now->mHostTime);
    return 0;
}

TEST_F(Input, TheUsbInputArrivesAsTwoBuffersOf24BitSamples) {
    auto r = server.control({{"op", "signal"}, {"uid", kUsb}, {"channel", 3}, {"type", "sine"}, {"frequency", 1000.0},
                             {"level", -6.0}});
    ASSERT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "");
    const auto mark = MarkLosses(server);
    AudioObjectID usb = DeviceByUID(kUsb);
    UsbProbe probe;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(usb, UsbProc, &probe, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(usb, proc), 0);
    EXPECT_TRUE(WaitUntil([&] { return probe.left.ended(); }));
    AudioDeviceStop(usb, proc);
    AudioDeviceDestroyIOProcID(usb, proc);
    EXPECT_EQ(probe.buffers.load(), 2u);
    EXPECT_EQ(probe.ch0.load(), 2u);
    EXPECT_EQ(probe.ch1.load(), 2u);
    EXPECT_EQ(probe.bytes0.load(), 512u * 6);
    EXPECT_EQ(probe.badTimes.load(), 0);
    ASSERT_EQ(probe.left.state(), tools::PlacedRecording::State::Complete);
    const auto losses = LossesSince(server, mark);
    EXPECT_TRUE(HolesAreLoggedLosses(probe.left, losses, kUsb, getpid(), 512));
    tools::ToneOptions o;
    o.hz = 1000;
    o.dbfs = -6;
    o.excuses = tools::excusesFrom(losses, {{kUsb}, true, {getpid()}});
    const auto j = tools::judgeTone(tools::RecordingView::of(probe.left), 0, o);
    EXPECT_TRUE(j.passed) << j.describe();
}

// A file the microphone plays is a function of its sample time: frame S of the device's
// timeline carries the file's frame S (modulo its length). Recorded at the input times, the
// recording is the file itself, at one delay, sample for sample, but for the held cycles.
TEST_F(Input, AWavFileIsTheMicrophonesSignalAtEverySampleTime) {
    const auto left = tools::makeSpeechLikeNoise(48000, 1, 10.0, 5);
    const auto right = tools::makeSpeechLikeNoise(48000, 1, 10.0, 6);
    tools::AudioData wav;
    wav.sampleRate = 48000;
    wav.channels = 2;
    wav.format = tools::SampleFormat::Float32;
    for (size_t i = 0; i < left.frames(); ++i) {
        wav.samples.push_back(left.samples[i]);
        wav.samples.push_back(right.samples[i]);
    }
    const std::string file = files.path() + "/in.wav";
    tools::writeWav(file, wav);
    auto r = server.control({{"op", "signal"}, {"uid", kMicrophone}, {"type", "wav"}, {"path", file}});
    ASSERT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "");
    const auto source = tools::readWav(file);   // as the server reads it

    const auto mark = MarkLosses(server);
    Recorder rec(2, 48000, 3.0);
    const uint64_t held = RecordWithAHold(kMicrophone, RecordProc, &rec, rec.recording);
    const auto losses = LossesSince(server, mark);
    ExpectTheHoldsHole(losses, kMicrophone, held, rec.recording);
    EXPECT_TRUE(HolesAreLoggedLosses(rec.recording, losses, kMicrophone, getpid(), 512));
    tools::CopyOptions o;
    o.sourceLoops = true;
    o.excuses = tools::excusesFrom(losses, {{kMicrophone}, true, {getpid()}});
    const double length = double(source.frames());
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = tools::judgeCopy(tools::RecordingView::of(rec.recording), ch, tools::channelOf(source, ch), 48000, o);
        EXPECT_TRUE(j.passed) << j.describe();
        EXPECT_EQ(j.steps(), 0u) << j.describe();
        EXPECT_EQ(j.frames(tools::FaultKind::Unmatched), 0u) << j.describe();
        ASSERT_EQ(j.delays.size(), 1u) << j.describe();
        // The recording's frame 0 lies at the first cycle's input sample time T: it carries the
        // file's frame T.
        const double offBy = std::fmod(j.delays[0].delay + rec.recording.firstSampleTime(), length);
        EXPECT_EQ(std::fmod(offBy + length, length), 0.0)
            << "the file's frame at the input sample time " << rec.recording.firstSampleTime() << " lies "
            << std::fmod(offBy + length, length) << " frames off\n"
            << j.describe();
    }
}

}  // namespace
