// A rig's run judged by the one judge: the far end's recording as a copy of the source, every
// fault excused only where the server logged a loss on the path (its own stalls, the late cycles
// of the clients not under test, and the helper's own late cycles only where the machine itself
// stalled a processor at that moment, as the rig's probe saw it, or the test stopped it), and only
// as large as that loss.
#pragma once

#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ContinuityRig.h"

namespace continuity {

struct RigJudgeOptions {
    // Sample for sample (a path at one rate on one clock), or by correlation against the source
    // converted offline (another rate, or drift, on the way).
    bool exact = true;
    // The rate the source comes out at against the far end's clock (+: fast), in ppm.
    double expectedPpm = 0;
    double fromSeconds = 3.0;   // of the recording, before which the path settles
    // Left out at the recording's end: a loss there leaves too little after it to find the source
    // again, and its hole would run into the end unmatched.
    double tailSeconds = 0.5;
    // How long after a loss on one of the path's devices its hole may reach the far end: the
    // rings' latencies, a few cycles each.
    uint64_t pathLatencyNanos = 150'000'000;
    uint32_t cycleFrames = 512;  // the longest cycle of the path's devices
};

struct RigJudged {
    tools::CopyJudgement copy;
    // The helper's late cycles at moments no stall of the machine explains: its own fault.
    size_t helperLateUnexplained = 0;
    std::string text;   // for a test's message
};

// Whether the machine stalled a processor (the probe) or the server itself (its log) over any
// part of [fromNanos, toNanos].
inline bool MachineStalledDuring(const RigResult& run, uint64_t fromNanos, uint64_t toNanos) {
    for (const auto& s : run.machineStalls)
        if (s.fromNanos <= toNanos && s.toNanos >= fromNanos) return true;
    for (const auto& l : run.losses) {
        if (l.kind != tools::ServerLoss::Kind::Stalled || !(l.rate > 0)) continue;
        const uint64_t end = l.hostNanos + static_cast<uint64_t>(static_cast<double>(l.frames) / l.rate * 1e9);
        if (l.hostNanos <= toNanos && end >= fromNanos) return true;
    }
    return false;
}

// One channel a rig recorded, placed on the host clock from its first frame.
inline tools::RecordingView MonoView(const std::vector<float>& samples, double rate, uint64_t firstHostNanos) {
    tools::RecordingView view;
    view.samples = samples.data();
    view.frames = samples.size();
    view.channels = 1;
    view.rate = rate;
    view.firstHostNanos = firstHostNanos;
    return view;
}

// A run that failed its judgement, kept for tracing where the audio went wrong: the far end's
// recording and the audio where it entered the path, as WAV files, and the judgement with the
// server's losses, in the build's test-artifacts/ folder under the test's name.
inline void KeepFailedRun(const RigResult& run, const std::string& judgement) {
#ifdef TIDEWELL_TEST_ARTIFACTS_DIR
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "rig";
    for (char& c : name)
        if (c == '/') c = '-';
    const std::filesystem::path folder(TIDEWELL_TEST_ARTIFACTS_DIR);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto write = [&](const std::vector<float>& samples, double rate, const std::string& what) {
        if (samples.empty()) return;
        tools::AudioData audio;
        audio.sampleRate = static_cast<uint32_t>(rate);
        audio.channels = 1;
        audio.samples = samples;
        tools::writeWav((folder / (name + "-" + what + ".wav")).string(), audio);
    };
    write(run.recorded, run.recordedRate, "recorded");
    write(run.entry, run.sourceRate, "entry");
    std::ofstream text(folder / (name + ".txt"));
    text << "recorded: first frame at host " << run.recordedHostNanos << " ns; entry: " << run.entryHostNanos
         << " ns\n" << judgement << "\nlosses:\n";
    for (const auto& l : run.losses) text << "  " << tools::describeLoss(l) << "\n";
    std::printf("kept the failed run as %s\n", (folder / (name + "-recorded.wav")).string().c_str());
#else
    (void)run, (void)judgement;
#endif
}

inline RigJudged JudgeRun(const RigResult& run, const RigJudgeOptions& options) {
    RigJudged judged;
    const tools::RecordingView view = MonoView(run.recorded, run.recordedRate, run.recordedHostNanos);
    tools::LossFilter filter;
    filter.latePids = run.clientPids;
    tools::CopyOptions copy;
    copy.excuses = tools::excusesFrom(run.losses, filter);
    // The helper under test late for a cycle it began: excused there where the machine stalled
    // (a client is woken at its cycle's start and has until shortly before the next), or while it
    // overran no more often than the machine stalled in the run (the machine takes a processor
    // away in the middle of a cycle too). A cycle the machine did not run it in at all is the
    // machine's, excused above like a stall.
    std::ostringstream unexplained;
    for (const auto& l : run.losses) {
        if (l.kind != tools::ServerLoss::Kind::Late || l.notRun || l.pid != run.helperPid || run.helperPid == 0 ||
            !(l.rate > 0))
            continue;
        const uint64_t cycle = static_cast<uint64_t>(static_cast<double>(l.frames) / l.rate * 1e9);
        // Stopped on command in the middle of a cycle it had begun: each cycle of the stop reads
        // as one it overran, and is the stop's.
        const bool stopped = std::any_of(run.helperStops.begin(), run.helperStops.end(), [&](const auto& s) {
            return s.first <= l.hostNanos + cycle && s.second >= l.hostNanos;
        });
        if (stopped) {
            copy.excuses.push_back(tools::Excuse{l.hostNanos, l.frames, l.rate, "the helper late on " + l.uid + " while stopped on command"});
            continue;
        }
        if (MachineStalledDuring(run, l.hostNanos, l.hostNanos + cycle) || !run.helperLate.lateMoreOften()) {
            copy.excuses.push_back(tools::Excuse{l.hostNanos, l.frames, l.rate, "the helper late on " + l.uid + " while the machine stalled"});
        } else {
            ++judged.helperLateUnexplained;
            unexplained << " " << l.uid << "@" << l.hostNanos;
        }
    }
    copy.pathLatencyNanos = options.pathLatencyNanos;
    copy.cycleFrames = options.cycleFrames;
    copy.exact = options.exact;
    copy.fromFrame = static_cast<size_t>(options.fromSeconds * run.recordedRate);
    const auto tail = static_cast<size_t>(options.tailSeconds * run.recordedRate);
    copy.frames = run.recorded.size() > copy.fromFrame + tail ? run.recorded.size() - copy.fromFrame - tail : 0;
    judged.copy = tools::judgeCopy(view, 0, run.source, run.sourceRate * (1.0 + options.expectedPpm * 1e-6), copy);
    std::ostringstream text;
    text << judged.copy.describe();
    if (run.helperPid != 0) {
        text << "\nthe helper: " << run.helperLate.describe();
        if (judged.helperLateUnexplained > 0)
            text << "; late with no stall of the machine at" << unexplained.str();
    }
    text << "\nthe machine: " << run.machineStallsText;
    text << "\nlosses logged: " << run.losses.size() << "; ring alignment steps " << run.counters.steps << "\n"
         << run.helperOutput;
    judged.text = text.str();
    if (!judged.copy.passed) KeepFailedRun(run, judged.text);
    return judged;
}

}  // namespace continuity
