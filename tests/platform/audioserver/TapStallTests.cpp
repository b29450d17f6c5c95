// A process tap across lost cycles on either side: the tapped device's, where the frames the
// process would have played are never written, and the aggregate's, where the frames it would
// have read are never delivered. A tap is a window on the tapped device's sample time, so each
// costs exactly its own frames at its own place, and everything else arrives as it was played.
// This process plays speech-like noise as a function of its device's sample time and records
// the aggregate placed by the aggregate's sample time; holds of known length on the tapped
// device, on the aggregate and on both make the losses.
#include "MachineStalls.h"
#include "TapTestSupport.h"
#include "TestServer.h"

#include <AudioToolsCommon/Continuity.h>
#include <AudioToolsCommon/Judge.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <unistd.h>

using namespace audiotest;
using namespace taptest;

namespace {

const std::string kOutput = "BuiltInOutputDevice";

// The source: ten seconds of speech-like noise, no sample of it within 1e-4 of silence, so that
// a silent frame is never taken for it.
const std::vector<float>& Speech() {
    static const std::vector<float> s = [] {
        auto v = tools::channelOf(tools::makeSpeechLikeNoise(48000, 1, 10.0, 23), 0);
        for (float& x : v)
            if (std::fabs(x) < 1e-4f) x = x < 0 ? -1e-4f : 1e-4f;
        return v;
    }();
    return s;
}

// Plays on every channel the source's frame at the sample time each frame is played at.
OSStatus PlaySpeech(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList* out, const AudioTimeStamp* outputTime, void*) {
    if (out == nullptr || outputTime == nullptr) return 0;
    const std::vector<float>& source = Speech();
    for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
        AudioBuffer& buffer = out->mBuffers[b];
        if (buffer.mNumberChannels == 0) continue;
        auto* samples = static_cast<float*>(buffer.mData);
        const UInt32 frames = buffer.mDataByteSize / (4 * buffer.mNumberChannels);
        for (UInt32 i = 0; i < frames; ++i) {
            const float value = source[static_cast<size_t>(outputTime->mSampleTime + i) % source.size()];
            for (UInt32 k = 0; k < buffer.mNumberChannels; ++k) samples[i * buffer.mNumberChannels + k] = value;
        }
    }
    return 0;
}

// Holds the IO threads of the devices named (all running ones for none) for `ms` after their
// next sleep (or, `midCycle`, after their clients' work and before the cycle is delivered); the
// cycles it cost each.
std::map<std::string, uint64_t> Hold(TestServer& server, const std::vector<std::string>& uids, uint32_t ms,
                                     bool midCycle = false) {
    std::map<std::string, uint64_t> cost;
    auto ask = [&](const nlohmann::json& request) {
        auto r = server.control(request);
        EXPECT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
        if (!r || !r->contains("devices")) return;
        for (const auto& d : (*r)["devices"]) {
            EXPECT_TRUE(d.value("served", false)) << r->dump();
            cost[d.value("uid", "")] = d.value("lostCycles", uint64_t(0));
        }
    };
    if (uids.empty()) ask({{"op", "hold"}, {"all", true}, {"ms", ms}, {"midCycle", midCycle}});
    for (const auto& uid : uids) ask({{"op", "hold"}, {"uid", uid}, {"ms", ms}, {"midCycle", midCycle}});
    return cost;
}

// Frame ranges [from, to) of the recording.
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

bool In(const Ranges& ranges, int64_t f) {
    for (const auto& [a, b] : ranges)
        if (a <= f && f < b) return true;
    return false;
}

}  // namespace

TEST(TapStall, ALostCycleOnEitherSideOfATapCostsExactlyItsOwnFrames) {
    TestServer server;
    AudioObjectID out = DeviceByUID(kOutput);
    ASSERT_NE(out, 0u);
    AudioDeviceIOProcID player = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(out, PlaySpeech, nullptr, &player), 0);
    ASSERT_EQ(AudioDeviceStart(out, player), 0);
    const AudioObjectID self = ProcessObjectOf(getpid());
    ASSERT_NE(self, 0u);
    TapRun run;
    ASSERT_EQ(run.create(AudioTapDescription::StereoMixdownOfProcesses({self})), 0);
    run.start();
    ASSERT_EQ(run.cycleFrames, 512u);

    // Four seconds recorded; from the first second on, every 0.7 s a hold of 50 ms: on the
    // tapped device, on the aggregate, then on both at once; last, a hold of 30 ms in the middle
    // of a cycle of the tapped device, which comes too late for that cycle to be delivered.
    const MachineStallProbe& probe = MachineProbe();
    const auto mark = MarkLosses(server);
    std::map<std::string, uint64_t> held[4];
    std::pair<uint64_t, uint64_t> heldWhen[4];   // host time of the request and of its answer
    std::thread holds([&] {
        const std::vector<std::string> which[4] = {{kOutput}, {run.aggregateUID}, {}, {kOutput}};
        for (int h = 0; h < 4; ++h) {
            const uint64_t at = uint64_t(48000 * (1.0 + 0.7 * h));
            WaitUntil([&] { return run.rec.armed.load(std::memory_order_acquire) && run.rec.placed->framesPlaced() >= at; }, 30s);
            heldWhen[h].first = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
            held[h] = Hold(server, which[h], h == 3 ? 30 : 50, h == 3);
            heldWhen[h].second = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
        }
    });
    const auto& rec = run.record(std::chrono::milliseconds(4000));
    holds.join();
    run.stop();
    AudioDeviceStop(out, player);
    AudioDeviceDestroyIOProcID(out, player);
    ASSERT_EQ(rec.frames(), 4u * 48000);

    // Each hold after a sleep cost its devices three or four cycles (39 to 50 ms), and only them;
    // the hold in the middle of a cycle cost that cycle. A stall of the machine's own while a hold
    // was served may have kept its thread from waking in time: a cycle more for each started
    // cycle's length of it, and no more.
    auto machineCycles = [&](int h) {
        uint64_t stalled = 0;
        for (const auto& st : probe.stalls())
            if (st.fromNanos <= heldWhen[h].second && st.toNanos >= heldWhen[h].first)
                stalled += std::min(st.toNanos, heldWhen[h].second) - std::max(st.fromNanos, heldWhen[h].first);
        const uint64_t cycleNanos = 512ull * 1000000000ull / 48000;
        return (stalled + cycleNanos - 1) / cycleNanos;
    };
    const std::string agg = run.aggregateUID;
    EXPECT_EQ(held[0].size(), 1u);
    EXPECT_EQ(held[1].size(), 1u);
    EXPECT_EQ(held[2].size(), 2u) << "both, and nothing else, run";
    EXPECT_EQ(held[3].size(), 1u);
    for (const auto& [uid, cycles] : held[0]) EXPECT_EQ(uid, kOutput);
    for (const auto& [uid, cycles] : held[1]) EXPECT_EQ(uid, agg);
    for (int h = 0; h < 3; ++h)
        for (const auto& [uid, cycles] : held[h]) {
            EXPECT_GE(cycles, 3u) << uid;
            EXPECT_LE(cycles, 4u + machineCycles(h)) << uid << "\n" << probe.describe();
        }
    EXPECT_LE(held[3][kOutput], 1u + machineCycles(3)) << probe.describe();
    EXPECT_GE(held[3][kOutput], 1u);

    // The recording is the source at one delay, sample for sample, but for the lost cycles.
    const auto losses = LossesSince(server, mark);
    tools::CopyOptions o;
    o.sourceLoops = true;
    run.excuse(o, server, mark, {kOutput}, {getpid()});
    const auto view = tools::RecordingView::of(rec);
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = tools::judgeCopy(view, ch, Speech(), 48000, o);
        EXPECT_TRUE(j.passed) << j.describe();
        EXPECT_EQ(j.steps(), 0u) << "after every loss the tap reads where it read before\n" << j.describe();
        ASSERT_EQ(j.delays.size(), 1u) << j.describe();

        // Where each loss shows, exactly. The aggregate's cycle at sample time S delivers its
        // input at [S - 512, S): a cycle it lost is a hole there. The tapped device's cycle at S
        // writes the tap at S what this process played at S + 512: a cycle it lost, or one whose
        // output the server left out (this process late), is silence where the recording carries
        // the source's frame S + 512, unless the aggregate lost that frame too.
        Ranges holes, lateHoles, silent;
        const auto len = static_cast<int64_t>(Speech().size());
        const auto delay = static_cast<int64_t>(j.delays[0].delay);
        const auto first = static_cast<int64_t>(rec.firstSampleTime());
        for (const auto& l : losses) {
            const bool stalled = l.kind == tools::ServerLoss::Kind::Stalled;
            if (l.uid == agg && (stalled || l.pid == getpid())) {
                const int64_t from = l.sampleTime - 512 - first;
                (stalled ? holes : lateHoles).emplace_back(from, from + int64_t(l.frames));
            } else if (l.uid == kOutput && (stalled || l.pid == getpid())) {
                // The source frame's place in the recording, taken round the source's loops to
                // the one within the recording.
                int64_t from = ((l.sampleTime + 512 + delay) % len + len) % len;
                if (from >= len - int64_t(l.frames)) from -= len;
                silent.emplace_back(from, from + int64_t(l.frames));
            }
        }
        // Frame by frame: a hole exactly where the aggregate lost its cycles (a late cycle of
        // this process's recorder may be one too), silence exactly where the tapped device lost
        // its own and the recording has the frame, the source everywhere else.
        std::vector<char> judged(rec.frames(), 0);   // 'h' hole, 'u' not the source
        for (const auto& f : j.faults) {
            if (f.kind == tools::FaultKind::Hole)
                for (size_t i = f.frame; i < f.end; ++i) judged[i] = 'h';
            if (f.kind == tools::FaultKind::Unmatched)
                for (size_t i = f.frame; i < f.end; ++i) judged[i] = view.isDelivered(i) ? 'u' : judged[i];
        }
        size_t wrong = 0;
        std::string where;
        for (size_t i = 0; i < rec.frames(); ++i) {
            const auto f = static_cast<int64_t>(i);
            const bool hole = In(holes, f) || (In(lateHoles, f) && !view.isDelivered(i));
            const char expected = hole ? 'h' : In(silent, f) ? 'u' : 0;
            if (judged[i] != expected && wrong++ < 8)
                where += " frame " + std::to_string(i) + " is " + (judged[i] ? std::string(1, judged[i]) : "source") +
                         ", expected " + (expected ? std::string(1, expected) : "source") + ";";
        }
        EXPECT_EQ(wrong, 0u) << "frames not as the losses place them:" << where << "\n" << j.describe();

        // Each hold shows: the aggregate's as a hole, the tapped device's as silence.
        size_t heldHole = 0, heldSilent = 0;
        for (const auto& l : losses) {
            if (!l.held) continue;
            if (l.uid == agg) heldHole += l.frames;
            if (l.uid == kOutput) heldSilent += l.frames;
        }
        EXPECT_EQ(heldHole, 512u * (held[1][agg] + held[2][agg]));
        EXPECT_EQ(heldSilent, 512u * (held[0][kOutput] + held[2][kOutput] + held[3][kOutput]));
    }
}
