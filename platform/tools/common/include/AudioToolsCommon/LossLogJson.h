// The server's "losses" answer read into loss entries. Header only: whoever includes it links
// nlohmann_json, which the library itself does without.
#pragma once

#include <AudioToolsCommon/Excuses.h>

#include <nlohmann/json.hpp>

#include <vector>

namespace tidewell::tools {

// {"ok":true,"devices":[{"uid","rate","bufferFrames","next","losses":[{"kind","held","sampleTime","frames",
// "hostTime", "clientID","pid","notRun","stillBusy","name"}]}]}; anything else reads as no loss.
inline std::vector<ServerLoss> lossesFromJson(const nlohmann::json& answer) {
    std::vector<ServerLoss> out;
    if (!answer.is_object() || !answer.contains("devices") || !answer["devices"].is_array()) return out;
    for (const auto& d : answer["devices"]) {
        if (!d.is_object() || !d.contains("losses") || !d["losses"].is_array()) continue;
        for (const auto& l : d["losses"]) {
            ServerLoss loss;
            loss.uid = d.value("uid", "");
            loss.rate = d.value("rate", 0.0);
            loss.cycleFrames = d.value("bufferFrames", uint32_t(0));
            loss.kind = l.value("kind", "") == "late" ? ServerLoss::Kind::Late : ServerLoss::Kind::Stalled;
            loss.held = l.value("held", false);
            loss.sampleTime = l.value("sampleTime", int64_t(0));
            loss.frames = l.value("frames", uint64_t(0));
            loss.hostNanos = l.value("hostTime", uint64_t(0));
            loss.clientID = l.value("clientID", uint32_t(0));
            loss.pid = l.value("pid", 0);
            loss.name = l.value("name", "");
            loss.notRun = l.value("notRun", false);
            loss.stillBusy = l.value("stillBusy", false);
            out.push_back(loss);
        }
    }
    return out;
}

}  // namespace tidewell::tools
