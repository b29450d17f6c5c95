/*
 * Judges each channel of a recording for a steady tone and prints what it finds. The server's loss
 * log, filtered to the device and its path, becomes the judge's excuses. Each channel's unexcused
 * and excused faults are merged into one per-frame fate shared by all channels. Phase steps are
 * counted apart, since they lose no frames. The result is true only when no frame is lost and no
 * phase step goes unexcused.
 */
#include "RecordReport.h"

#include <AudioToolsCommon/Analysis.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tidewell::tools {

namespace {

// Each judged frame: carries its tone, or is lost where the server logged a lost cycle, or is
// lost where nothing logged explains it (the worse of its channels).
enum FrameFate : uint8_t { kCarried = 0, kServerLost = 1, kLostElsewhere = 2 };

// Only ever raises a frame's fate, so a frame lost elsewhere on any channel stays so even where
// another channel's loss is excused; this relies on the enum's order. The range is clipped to the
// vector, so a fault past the judged frames marks nothing.
void mark(std::vector<uint8_t>& fate, size_t from, size_t to, FrameFate f) {
    for (size_t i = from; i < to && i < fate.size(); ++i) fate[i] = std::max<uint8_t>(fate[i], f);
}

// A channel holds a steady tone when its fit explains at least a quarter of its windows; noise
// or silence holds none, and is not judged as one.
bool holdsATone(const ToneJudgement& j) { return j.hz > 0 && j.windows > 0 && (j.windows - j.windowsOff) * 4 >= j.windows; }

}  // namespace

bool printRecordReport(const PlacedRecording& recording, uint64_t totalFrames, uint64_t holeFrames,
                       const std::vector<ChannelLevels>& levels, const std::vector<ServerLoss>& losses,
                       const RecordReportOptions& options) {
    const RecordingView view = RecordingView::of(recording);
    std::printf("audio-record: %llu frames lost in cycles the device lost\n", static_cast<unsigned long long>(holeFrames));

    // The device's own UID joins the path's, so losses the server logged on the device itself
    // excuse frames too.
    LossFilter filter;
    filter.uids = options.pathUIDs;
    filter.uids.push_back(options.deviceUID);
    ToneOptions o;
    o.excuses = excusesFrom(losses, filter);
    o.pathLatencyNanos = options.pathLatencyNanos;
    o.cycleFrames = options.cycleFrames;
    o.fromFrame = options.firstJudgedFrame;
    if (options.firstJudgedFrame > 0)
        std::printf("audio-record: judged from frame %zu: the device gives a new reader its first cycle as silence\n",
                    options.firstJudgedFrame);
    // A source upstream that goes on where it left off continues after a loss at another phase.
    o.phaseStepsPerExcuse = 1;

    std::vector<uint8_t> fate(view.frames, kCarried);
    size_t tones = 0, stepsElsewhere = 0;
    for (size_t c = 0; c < levels.size(); ++c) {
        const ChannelLevels& l = levels[c];
        // The level counts only delivered frames; a channel with none reads as zero.
        const double rms = l.frames ? std::sqrt(l.sumSquares / static_cast<double>(l.frames)) : 0.0;
        const ToneJudgement j = judgeTone(view, static_cast<unsigned>(c), o);
        const bool tone = holdsATone(j);
        double hz = j.hz;
        if (!tone) {
            // Without a tone, the frequency comes from at most the first 4 seconds, with
            // undelivered frames as zeros.
            std::vector<float> mono(std::min<size_t>(view.frames, static_cast<size_t>(view.rate * 4)));
            for (size_t i = 0; i < mono.size(); ++i) mono[i] = view.isDelivered(i) ? view.at(i, static_cast<unsigned>(c)) : 0.0f;
            hz = dominantFrequency(mono.data(), mono.size(), 1, 0, view.rate);
        }
        // The RMS is scaled by √2 so a full-scale sine (RMS 1/√2) reports 0 dBFS, like its peak.
        std::printf("channel %zu: rms %.2f dBFS, peak %.2f dBFS, frequency %.2f Hz\n", c + 1, amplitudeToDbfs(rms * std::sqrt(2.0)),
                    amplitudeToDbfs(l.peak), hz);
        if (!tone) {
            std::printf("channel %zu: no steady tone, not judged\n", c + 1);
            continue;
        }
        ++tones;
        size_t server = 0, elsewhere = 0;
        for (const auto& f : j.faults) {
            // A phase step marks no frames; only an unexcused one counts against exactness.
            if (f.kind == FaultKind::PhaseStep) {
                stepsElsewhere += f.excused() ? 0 : 1;
                continue;
            }
            // Per-channel counts add each channel's frames, while the totals later count merged
            // frames: two channels losing the same 512 frames give 512 each here but 512 in all.
            mark(fate, f.frame, f.end, f.excused() ? kServerLost : kLostElsewhere);
            (f.excused() ? server : elsewhere) += f.frames;
        }
        std::printf("channel %zu: tone %.4f Hz at %.2f dBFS, THD+N %.1f dB: ", c + 1, j.hz, j.dbfs, j.thdnDb);
        if (j.faults.empty()) {
            std::printf("exact\n");
            continue;
        }
        std::printf("%zu frames lost where the server lost cycles, %zu elsewhere\n", server, elsewhere);
        // What and where, as the judge says it.
        size_t lines = 0;
        const std::string& text = j.describe();
        // Skips the description's first line and prints at most the next 8, each indented.
        for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size() && lines < 8; ++lines) {
            const size_t end = text.find('\n', at + 1);
            std::printf("  %s\n", text.substr(at + 1, end - at - 1).c_str());
            at = end;
        }
    }
    if (tones == 0) {
        std::printf("audio-record: no channel carries a steady tone: not judged\n");
        return false;
    }
    uint64_t server = 0, elsewhere = 0;
    // Counts each frame once by its merged fate, whatever number of channels lost it.
    for (uint8_t f : fate) server += f == kServerLost, elsewhere += f == kLostElsewhere;
    std::string span;
    if (view.frames < totalFrames) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(view.frames) / view.rate);
        span = std::string(" (judged over its first ") + seconds + " s)";
    }
    // Exact needs no lost frame and no unexcused phase step; excused steps do not spoil it.
    if (server == 0 && elsewhere == 0 && stepsElsewhere == 0) {
        std::printf("audio-record: exact: every frame carries its channel's tone%s\n", span.c_str());
        return true;
    }
    std::printf("audio-record: not exact: %llu frames lost in cycles the server lost, %llu frames lost elsewhere",
                static_cast<unsigned long long>(server), static_cast<unsigned long long>(elsewhere));
    if (stepsElsewhere) std::printf(", %zu phase steps elsewhere", stepsElsewhere);
    std::printf("%s\n", span.c_str());
    return false;
}

}  // namespace tidewell::tools
