// What audio-record says of a recording: per channel its level, peak and frequency, and whether
// it carries its tone at every frame; the holes the device left; and of every frame that is not
// its tone, whether a cycle the server logged as lost explains it or something else does.
#pragma once

#include <AudioToolsCommon/Judge.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tidewell::tools {

struct RecordReportOptions {
    std::string deviceUID;
    std::vector<std::string> pathUIDs;   // devices upstream whose server losses the recording may show
    uint64_t pathLatencyNanos = 0;       // how much later such a loss reaches the recording
    uint32_t cycleFrames = 512;
    // Frames at the start left unjudged: a virtual device gives a reader its first cycle as
    // silence (the reader starts where the writer stands).
    size_t firstJudgedFrame = 0;
};

struct ChannelLevels {
    double sumSquares = 0;   // over the delivered frames
    uint64_t frames = 0;
    double peak = 0;
};

// Prints the report to stdout. `recording` holds the judged part of the recording (from its
// start), `totalFrames` and `holeFrames` are of the whole. `losses` is the server's loss log.
// Returns true when every tone channel carries its tone at every judged frame.
bool printRecordReport(const PlacedRecording& recording, uint64_t totalFrames, uint64_t holeFrames,
                       const std::vector<ChannelLevels>& levels, const std::vector<ServerLoss>& losses,
                       const RecordReportOptions& options);

}  // namespace tidewell::tools
