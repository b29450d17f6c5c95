/*
 * Decides which faults found in a recording are excused by logged losses, and describes faults and
 * places as text. excuseFaults turns each excuse into a window of host time with budgets of frames
 * and steps, merges windows that overlap, converts them to recording frames through the view's
 * first host time, then charges each fault to a window that contains it, recording either that
 * window's index or the reason it was refused. RecordingView gives a PlacedRecording and plain
 * AudioData the same shape. describeFaults expects the places and options that excuseFaults used
 * for the same faults.
 */
#include <AudioToolsCommon/RecordingFaults.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tidewell::tools {

// Frames are capped at the capacity, the part its first pass holds, and host time comes from the
// recording's first timeline only.
RecordingView RecordingView::of(const PlacedRecording& recording) {
    RecordingView v;
    v.samples = recording.data();
    v.frames = std::min(recording.frames(), recording.capacity());
    v.channels = recording.channels();
    v.rate = recording.sampleRate();
    v.delivered = recording.deliveredFlags();
    v.firstHostNanos = recording.firstHostNanos();
    return v;
}

// Delivered flags are left unset, and the caller supplies the host time.
RecordingView RecordingView::of(const AudioData& audio, uint64_t firstHostNanos) {
    RecordingView v;
    v.samples = audio.samples.data();
    v.frames = audio.frames();
    v.channels = audio.channels;
    v.rate = audio.sampleRate;
    v.firstHostNanos = firstHostNanos;
    return v;
}

uint64_t RecordingView::hostNanosOfFrame(size_t frame) const {
    // Zero means unknown: there is no first host time or no positive rate. Frames count linearly
    // from the first host time, ignoring later timelines.
    if (firstHostNanos == 0 || !(rate > 0)) return 0;
    return firstHostNanos + static_cast<uint64_t>(std::llround(static_cast<double>(frame) * 1e9 / rate));
}

const char* faultKindName(FaultKind kind) {
    switch (kind) {
    case FaultKind::Hole: return "hole";
    case FaultKind::Unmatched: return "unmatched";
    case FaultKind::DelayStep: return "delay step";
    case FaultKind::Off: return "off";
    case FaultKind::PhaseStep: return "phase step";
    }
    // Reached only for a value outside the listed kinds.
    return "fault";
}

namespace {

// Formats with the caller's printf pattern into a fixed buffer; a longer result is truncated.
std::string number(double v, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

}  // namespace

std::vector<ExcusedPlace> excuseFaults(std::vector<Fault>& faults, const RecordingView& recording,
                                       const ExcuseOptions& options) {
    std::vector<ExcusedPlace> places;
    const double rate = recording.rate;
    // With no host time for the recording, no loss can be placed, so every fault is refused and no
    // places are returned.
    if (recording.firstHostNanos == 0 || !(rate > 0)) {
        for (auto& f : faults) f.why = "the recording's host time is not known, so no loss can be placed in it";
        return places;
    }
    // Each loss's place, in host time; places that overlap become one.
    std::vector<size_t> order(options.excuses.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<ExcusedPlace> single(options.excuses.size());
    for (size_t i = 0; i < options.excuses.size(); ++i) {
        const Excuse& e = options.excuses[i];
        // The cycle is measured at the device's own rate when the excuse gives one, otherwise at
        // the recording's; the edge is always in recording frames.
        const double deviceRate = e.rate > 0 ? e.rate : rate;
        const auto cycleNanos = static_cast<uint64_t>(std::llround(std::max(options.cycleFrames, e.cycleFrames) * 1e9 / deviceRate));
        const auto edgeNanos = static_cast<uint64_t>(std::llround(std::max(options.edgeFrames, 0.0) * 1e9 / rate));
        ExcusedPlace& p = single[i];
        p.excuses = {i};
        // The window opens a cycle and an edge before the loss, clamped at zero, and closes after
        // the loss, the path latency, a cycle and an edge. The budget covers the loss, a cycle and
        // both edges. Example: at 48000 Hz, a 256-frame loss with cycle 512 and edge 0 gives
        // 5333333 + 10666667 ns, a budget of 768 frames.
        p.fromNanos = e.hostNanos > cycleNanos + edgeNanos ? e.hostNanos - cycleNanos - edgeNanos : 0;
        p.toNanos = e.hostNanos + e.nanos() + options.pathLatencyNanos + cycleNanos + edgeNanos;
        p.frameBudget = static_cast<double>(e.nanos() + cycleNanos + 2 * edgeNanos) * rate / 1e9;
        p.stepBudget = options.stepsPerExcuse;
    }
    // Taken in order of opening, a window joins the last place when it opens at or before that
    // place closes; the place's close then extends and both of its budgets add up.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return single[a].fromNanos < single[b].fromNanos; });
    for (size_t i : order) {
        if (!places.empty() && single[i].fromNanos <= places.back().toNanos) {
            ExcusedPlace& p = places.back();
            p.excuses.push_back(i);
            p.toNanos = std::max(p.toNanos, single[i].toNanos);
            p.frameBudget += single[i].frameBudget;
            p.stepBudget += single[i].stepBudget;
        } else {
            places.push_back(single[i]);
        }
    }
    // Gives the recording frame of a host time as a double, negative before the first frame.
    auto toFrame = [&](uint64_t nanos) {
        return (static_cast<double>(nanos) - static_cast<double>(recording.firstHostNanos)) * rate / 1e9;
    };
    for (auto& p : places) {
        p.fromFrame = toFrame(p.fromNanos);
        p.toFrame = toFrame(p.toNanos);
    }

    // Places and budgets come from host times, whole nanoseconds rounded on the way (by the server
    // and here): they are known to a few nanoseconds, a ten-thousandth of a frame. Faults are whole
    // frames, so a hundredth of a frame absorbs that rounding and can never excuse a frame more.
    constexpr double kSlack = 0.01;
    for (auto& f : faults) {
        const bool isStep = f.kind == FaultKind::DelayStep || f.kind == FaultKind::PhaseStep;
        const double from = static_cast<double>(f.frame);
        // A fault spans from its frame to its end, or is a single point when the end lies before
        // the frame.
        const double to = static_cast<double>(std::max(f.end, f.frame));
        int found = -1;
        for (size_t i = 0; i < places.size(); ++i)
            if (places[i].fromFrame <= from + kSlack && to <= places[i].toFrame + kSlack) found = static_cast<int>(i);
        if (found < 0) {
            f.why = "no logged loss places it there";
            continue;
        }
        ExcusedPlace& p = places[static_cast<size_t>(found)];
        // Steps spend a count against the place's step budget, and a delay step larger than the
        // frame budget is refused. Other faults spend their frames from a budget shared with the
        // place's earlier faults, so faults are charged in the order given.
        if (isStep) {
            if (p.stepsUsed >= p.stepBudget) {
                f.why = "the loss there allows " + std::to_string(p.stepBudget) + " step(s), already taken";
                continue;
            }
            if (f.kind == FaultKind::DelayStep && std::fabs(f.step) > p.frameBudget + kSlack) {
                f.why = "larger than the " + number(p.frameBudget, "%.0f") + " frames the loss there allows";
                continue;
            }
            ++p.stepsUsed;
        } else {
            const double cost = static_cast<double>(f.frames);
            if (p.framesUsed + cost > p.frameBudget + kSlack) {
                f.why = "the loss there allows " + number(p.frameBudget, "%.0f") + " frames, " +
                        number(p.frameBudget - p.framesUsed, "%.0f") + " of them left";
                continue;
            }
            p.framesUsed += cost;
        }
        // An excused fault keeps the index of its place in the returned vector.
        f.place = found;
    }
    return places;
}

std::string describePlace(const RecordingView& recording, size_t frame) {
    std::string s = "frame " + std::to_string(frame);
    // Seconds and host time share one parenthesis, opened only when the rate is positive. With no
    // rate the host time is also zero and left out, so no parenthesis is left open.
    if (recording.rate > 0) s += " (" + number(static_cast<double>(frame) / recording.rate, "%.3f") + " s";
    if (const uint64_t host = recording.hostNanosOfFrame(frame)) s += ", host " + std::to_string(host) + " ns";
    if (recording.rate > 0) s += ")";
    return s;
}

std::string describeFaults(const std::vector<Fault>& faults, const std::vector<ExcusedPlace>& places,
                           const ExcuseOptions& options, const RecordingView& recording) {
    std::string out;
    for (const auto& f : faults) {
        out += "  ";
        out += faultKindName(f.kind);
        // Delay steps are given in frames and phase steps in turns, both signed; other kinds give
        // their frame count.
        if (f.kind == FaultKind::DelayStep) out += " of " + number(f.step, "%+.2f") + " frames";
        else if (f.kind == FaultKind::PhaseStep) out += " of " + number(f.step, "%+.4f") + " turns";
        else out += " of " + std::to_string(f.frames) + " frames";
        out += " at " + describePlace(recording, f.frame);
        // A range is shown only when the fault spans more than one frame.
        if (f.end > f.frame + 1) out += " to frame " + std::to_string(f.end);
        if (!f.detail.empty()) out += ": " + f.detail;
        if (f.excused()) {
            out += "; excused by";
            // f.place indexes the places excuseFaults returned, and each place's excuses index
            // options.excuses, so both must come from that same call.
            const auto& p = places[static_cast<size_t>(f.place)];
            for (size_t i = 0; i < p.excuses.size(); ++i) {
                const Excuse& e = options.excuses[p.excuses[i]];
                out += i ? ", " : " ";
                // An excuse with no text is named by its frames and host time.
                out += e.what.empty() ? "the loss of " + std::to_string(e.frames) + " frames at host " +
                                            std::to_string(e.hostNanos) + " ns"
                                      : e.what;
            }
        } else {
            out += "; NOT EXCUSED: " + f.why;
        }
        out += "\n";
    }
    return out;
}

}  // namespace tidewell::tools
