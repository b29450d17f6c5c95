// What the process-tap program tests share: a private audio server hosting the plug-in with one
// 8-channel virtual device, a player, the source's control region, and the tap's path for the
// losses a judgement of what it captured may excuse.
#pragma once

#include <gtest/gtest.h>

#include <TidewellCore/RuntimeControlStore.h>
#include <TidewellCore/SourceControlStore.h>
#include <TidewellRuntimeSupport/TidewellRegions.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "HelperProgramSupport.h"
#include "HelperRecording.h"
#include "RuntimeTestSupport.h"

namespace taptest {

using namespace audiotest;
using namespace helpertest;
using namespace std::chrono_literals;
namespace tools = tidewell::tools;

inline const char* kProgram = "tidewell-process-tap";
inline const char* kDevice = "tw.tap.capture";

inline tidewell::RuntimeDeviceControls Device(const std::string& uid, int64_t channels) {
    std::vector<tidewell::RuntimeChannelRoute> routes;
    for (int64_t c = 1; c <= channels; ++c) {
        routes.push_back({c, c});
    }
    return tidewell::RuntimeDeviceControls(uid, uid, "waveform.circle", channels, true, 1.0, {}, true, false, 1.0,
                                           std::move(routes));
}

inline bool DeviceAppears(const std::string& uid) {
    for (int i = 0; i < 100; ++i) {
        if (DeviceByUID(uid) != 0) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The path of a tapped player's audio: its output device, where the tap reads it; the tap's
// aggregate; the tap helper; the virtual device it plays into. The players (which render by
// counter) and this process (which records) are not under test.
inline HelperPath TapPath(TestServer& server, const Child& tap, const std::vector<const Child*>& players,
                          const std::string& device = kDevice) {
    HelperPath path;
    path.devices = TapAggregates(server);
    path.devices.push_back("BuiltInOutputDevice");
    path.devices.push_back(device);
    path.sourceDevice = "BuiltInOutputDevice";
    for (const Child* player : players) path.otherClients.push_back(player->pid());
    path.otherClients.push_back(getpid());
    path.helpers = {tap.pid()};
    return path;
}

// The source's control region, as the service publishes it.
inline void PublishSource(const std::string& id, double gain, bool muted = false) {
    using namespace tidewell::testing_support;
    tidewell::DeviceConfig device = makeDevice("tap-e2e", 8);
    device.sources = {makeSource(id, tidewell::SourceType::application, gain, muted)};
    tidewell::SourceControlStore::publish(makeSnapshot({device}));
}

// True when the stderr steps appear in this order.
inline bool InOrder(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const auto& line : lines) {
        at = text.find(line, at);
        if (at == std::string::npos) {
            return false;
        }
        at += line.size();
    }
    return true;
}

inline std::string Step(const char* step) {
    return std::string("Tidewell process tap: ") + step + "\n";
}

class ProcessTapProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("TIDEWELL_PLUGIN_DIR");
        ASSERT_NE(dir, nullptr);
        setenv("AUDIOSERVER_PLUGIN_PATH", dir, 1);
        shm_unlink(TidewellRuntimeRegionName);
        server_ = std::make_unique<TestServer>();
        tidewell::RuntimeControlStoreV3::publish({Device(kDevice, 8)}, false);
        ASSERT_TRUE(DeviceAppears(kDevice));
    }
    void TearDown() override {
        server_.reset();
        shm_unlink(TidewellRuntimeRegionName);
        if (!sourceID_.empty()) {
            shm_unlink(tidewell::SourceControlStore::sharedMemoryName(sourceID_).c_str());
        }
    }
    std::unique_ptr<Child> Player(const std::string& bundleID = "org.example.player", double hz = 997) {
        auto player = std::make_unique<Child>(std::vector<std::string>{
            Program("audio-play"), "--bundle-id", bundleID, "--sine", std::to_string(hz), "--level", "-12"});
        EXPECT_TRUE(player->waitFor("audio-play: playing", 20s)) << player->output();
        return player;
    }
    std::string SourceID() {
        sourceID_ = "tap-e2e-" + std::to_string(getpid());
        return sourceID_;
    }
    // What the player plays at Built-in Output, as the server captures it, and where its first
    // frame lies on the host clock.
    tools::AudioData CaptureBuiltInOutput(size_t frames, uint64_t* firstHostNanos) {
        return CaptureFrames(*server_, "BuiltInOutputDevice", frames, server_->dir() + "/output.wav", firstHostNanos);
    }
    std::unique_ptr<TestServer> server_;
    std::string sourceID_;
};

}  // namespace taptest
