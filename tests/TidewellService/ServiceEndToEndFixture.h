#pragma once
// The whole road with the real helpers and the plug-in: a private audio server, the service
// program with the build's helpers, and what a recording application hears, judged strictly on
// one recording (HeardAudio.h).

#include <cmath>

#include "HeardAudio.h"
#include "ServiceProcessListing.h"
#include "TidewellCore/TidewellConstants.h"

namespace tidewell::testing {

class ServiceEndToEndTest : public ServiceProgramTest {
 protected:
  PrivateAudioServer server{true};
  int captures = 0;

  void SetUp() override {
    ServiceProgramTest::SetUp();
    environment["AUDIOSERVER_SOCKET"] = std::getenv("AUDIOSERVER_SOCKET");
    environment["TIDEWELL_SERVICE_POLL_SECONDS"] = "0.2";
    for (auto name : {HelperPaths::monitorName, HelperPaths::hardwareSourceName,
                      HelperPaths::processTapName}) {
      std::filesystem::remove(helperDir / name);
      std::filesystem::create_symlink(binDirectory() / name, helperDir / name);
    }
  }

  std::filesystem::path file(const std::string& name) {
    return home.path() / (name + "-" + std::to_string(captures++) + ".wav");
  }

  // Whether the server has a client with this process's IO on the device now.
  bool clientOf(const std::string& uid, pid_t pid) {
    const auto answer = audiotest::ControlAt(server.socket(), {{"op", "counters"}});
    if (!answer || !answer->contains("devices")) return false;
    for (const auto& d : (*answer)["devices"]) {
      if (d.value("uid", "") != uid) continue;
      for (const auto& c : d["clients"])
        if (c.value("pid", 0) == pid && c.value("present", false)) return true;
    }
    return false;
  }
};

// An application captured through a process tap (997 Hz) and a hardware input (440 Hz), side
// by side in one virtual device that a monitor plays to the built-in output: three helpers.
class ServiceApplicationEndToEndTest : public ServiceEndToEndTest {
 protected:
  pid_t player = -1;

  void TearDown() override {
    ServiceEndToEndTest::TearDown();
    stopPlayer();
  }

  // The hardware input's channel 1 on the device's left, the player's `playerChannel` on its right.
  static ConfigSnapshot configuration(std::int64_t playerChannel = 1) {
    ConfigSnapshot snapshot = ConfigSnapshot::empty();
    DeviceConfig device = makeDevice("V", "Virtual", 2);
    device.uid = TidewellCore::derivedDeviceUID("V");
    SourceConfig usb = makeSource("H", SourceType::hardwareInput, "USB");
    usb.metadata.deviceUID = "USBAudioInterface";
    usb.channelCount = 4;
    SourceConfig application = makeSource("A", SourceType::application, "Player");
    application.metadata.bundleIdentifier = "org.example.player";
    device.sources = {usb, application};
    device.monitors = {makeMonitor("M", "Speakers", "BuiltInOutputDevice")};
    device.wires = {makeWire(EndpointKind::source, "H", 1, EndpointKind::deviceOutput, "V", 1),
                    makeWire(EndpointKind::source, "A", playerChannel, EndpointKind::deviceOutput, "V", 2),
                    makeWire(EndpointKind::deviceOutput, "V", 1, EndpointKind::monitor, "M", 1),
                    makeWire(EndpointKind::deviceOutput, "V", 2, EndpointKind::monitor, "M", 2)};
    snapshot.devices = {device};
    return snapshot;
  }

  // The server's test tone on the USB input (440 Hz) and the player (997 Hz), both at -12 dBFS.
  // A server that was started again has neither.
  void startSounds() {
    ASSERT_EQ(runTool({"audioctl", "signal", "USBAudioInterface", "--channel", "1", "sine", "440", "-12"}), 0);
    stopPlayer();
    player = spawnTool({"audio-play", "--bundle-id", "org.example.player", "--sine", "997", "--level", "-12",
                        "--duration", "900"});
    ASSERT_GT(player, 0);
  }

  void stopPlayer() {
    if (player <= 0) return;
    ::kill(player, SIGKILL);
    ::waitpid(player, nullptr, 0);
    player = -1;
  }

  const std::string deviceUID = std::string(TidewellCore::derivedDeviceUID("V"));
  // The USB input's channel 1 comes from the interface at 44.1 kHz through the hardware source;
  // the player's sound from the built-in output through the tap, and the player goes on where it
  // left off (after a cycle it lost, at another phase).
  AudioPath usbPath() const { return {{"USBAudioInterface", deviceUID}, {}, 1, true}; }
  AudioPath playerPath() {
    AudioPath path{{"BuiltInOutputDevice", deviceUID}, {player}, 1};
    for (const auto& [name, pids] : helpersOfServer(server.socket()))
      if (name == HelperPaths::processTapName)
        for (pid_t tap : pids) path = throughTap(path, server.socket(), tap);
    return path;
  }

  // The device carries each source once, on its wired channel: once both sources' first sound
  // is in the device and the helpers settled, one recording holds the USB input's 440 Hz on the
  // left and the player's 997 Hz on the right, each at -12 dBFS in every frame. A source carried
  // twice, or at another gain, is off in level; one carried by two helpers at once is off in
  // phase. The capturing helpers overran their cycles no more often than the machine stalled.
  void expectEachSourceOnce(const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(eventuallyTrue([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(deviceUID), {0, 1}); }, 30s))
        << "the sources do not arrive in the device\n" << readFile(logFile);
    ASSERT_TRUE(deviceRuns(server.socket(), deviceUID, kHelperSettleSeconds));
    const LossLog log(server.socket());
    const Heard heard = recordInput(deviceUID, 1.5, file("device"));
    const AudioPath usb = usbPath(), tapped = playerPath();
    EXPECT_TRUE(carriesTone(heard, 0, 440, -12, log, usb)) << readFile(logFile);
    EXPECT_TRUE(carriesTone(heard, 1, 997, -12, log, tapped)) << readFile(logFile);
    const auto helpers = helpersOfServer(server.socket());
    for (const auto& [name, pids] : helpers) {
      const AudioPath& path = name == HelperPaths::processTapName ? tapped : usb;
      if (name == HelperPaths::monitorName) continue;
      for (pid_t pid : pids) EXPECT_TRUE(onTime(log, pid, path.devices, name));
    }
  }
};

}  // namespace tidewell::testing
