// The whole road with the real helpers and the plug-in: a saved configuration with one
// virtual device, a hardware input wired into it and a monitor to the built-in output runs by
// itself, and what the monitor plays is what the configuration says.

#include "ServiceEndToEndFixture.h"

namespace tidewell::testing {
namespace {

class ServiceMonitorEndToEndTest : public ServiceEndToEndTest {
 protected:
  static ConfigSnapshot configuration(double sourceGain) {
    ConfigSnapshot snapshot = ConfigSnapshot::empty();
    DeviceConfig device = makeDevice("V", "Virtual", 2);
    device.uid = TidewellCore::derivedDeviceUID("V");
    device.sources = {makeSource("H", SourceType::hardwareInput, "USB")};
    device.sources[0].metadata.deviceUID = "USBAudioInterface";
    device.sources[0].channelCount = 4;
    device.sources[0].gain = sourceGain;
    device.monitors = {makeMonitor("M", "Speakers", "BuiltInOutputDevice")};
    device.wires = {makeWire(EndpointKind::source, "H", 1, EndpointKind::deviceOutput, "V", 1),
                    makeWire(EndpointKind::source, "H", 3, EndpointKind::deviceOutput, "V", 2),
                    makeWire(EndpointKind::deviceOutput, "V", 1, EndpointKind::monitor, "M", 1),
                    makeWire(EndpointKind::deviceOutput, "V", 2, EndpointKind::monitor, "M", 2)};
    snapshot.devices = {device};
    return snapshot;
  }

  const std::string deviceUID = std::string(TidewellCore::derivedDeviceUID("V"));

  // What the built-in output plays, on one capture: USB channel 1 (440 Hz) on the left and
  // channel 3 (1000 Hz) on the right, both at `level` in every frame, through two helpers (the
  // hardware source, converting from 44.1 kHz, then the monitor). The virtual device is passed
  // twice, written by the one helper and read by the other: a cycle it loses is lost on both sides.
  void expectHeard(double level) {
    const LossLog log(server.socket());
    const Heard heard = captureOutput("BuiltInOutputDevice", 1.5, file("capture"));
    const AudioPath path{{"USBAudioInterface", deviceUID, deviceUID, "BuiltInOutputDevice"}, {}, 2, true};
    EXPECT_TRUE(carriesTone(heard, 0, 440, level, log, path)) << readFile(logFile);
    EXPECT_TRUE(carriesTone(heard, 1, 1000, level, log, path)) << readFile(logFile);
    for (const auto& [name, pids] : helpersOfServer(server.socket()))
      for (pid_t pid : pids) EXPECT_TRUE(onTime(log, pid, path.devices, name));
  }
};

TEST_F(ServiceMonitorEndToEndTest, HardwareInputThroughAVirtualDeviceToTheMonitor) {
  ASSERT_EQ(runTool({"audioctl", "signal", "USBAudioInterface", "--channel", "1", "sine", "440", "-12"}), 0);
  ASSERT_EQ(runTool({"audioctl", "signal", "USBAudioInterface", "--channel", "3", "sine", "1000", "-12"}), 0);
  save(configuration(1.0));
  start();
  // The virtual device appears a moment after the first publish, so the first helpers may find
  // it missing and be started again 2 s later; wait until both report that they run.
  ASSERT_TRUE(eventuallyTrue([&] {
    auto text = readFile(logFile);
    return text.find("Routing hardware input USBAudioInterface to app.tidewell.devices.V") !=
               std::string::npos &&
           text.find("Monitoring app.tidewell.devices.V") != std::string::npos;
  }, 30s)) << readFile(logFile);
  // The monitor's first sound (its meter shows what it plays); once both helpers settled, one
  // capture.
  ASSERT_TRUE(eventuallyTrue([&] { return meterSounds("M", {0, 1}); }, 30s)) << readFile(logFile);
  ASSERT_TRUE(deviceRuns(server.socket(), "BuiltInOutputDevice", kHelperSettleSeconds));
  expectHeard(-12);

  // A gain change in the saved file reaches the running helper: 6 dB quieter, no restart. Once
  // the monitor's meter shows the lower level, one capture.
  auto helpers = childrenOf(servicePid);
  const double unity = meterLevels("M").at(0);
  save(configuration(0.5));
  ASSERT_TRUE(eventuallyTrue([&] {
    const auto levels = meterLevels("M");
    return levels.size() >= 2 && levels[0] < unity * 0.75 && levels[1] < unity * 0.75;
  })) << "the monitor's meter stays at its level";
  expectHeard(-12 + 20 * std::log10(0.5));
  EXPECT_EQ(childrenOf(servicePid), helpers);

  // A helper that dies is started again 2 s later.
  pid_t hardware = 0;
  for (pid_t helper : helpers) {
    if (readFile("/proc/" + std::to_string(helper) + "/cmdline").find("tidewell-hardware-source") !=
        std::string::npos) {
      hardware = helper;
    }
  }
  ASSERT_GT(hardware, 0);
  auto started = [&] {
    auto log = messages(logFile);
    return std::count(log.begin(), log.end(), "Started hardware input 'USB' (Virtual)");
  };
  auto killed = std::chrono::steady_clock::now();
  ::kill(hardware, SIGKILL);
  auto before = started();
  ASSERT_TRUE(eventuallyTrue([&] { return started() == before + 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 1900ms);
  EXPECT_TRUE(contains(messages(logFile), "hardware input 'USB' (Virtual) exited with status 9"));
  helpers = childrenOf(servicePid);

  ::kill(servicePid, SIGTERM);
  EXPECT_EQ(finish(30s), 0) << readFile(logFile);
  for (pid_t helper : helpers) EXPECT_FALSE(processExists(helper));
  EXPECT_EQ(messages(logFile).back(), "Stopped Tidewell audio service");
}

// The service starts exactly one helper per route with the route's environment, the device
// carries each source on its wired channel, and a routing change replaces only the helper whose
// route changed.
TEST_F(ServiceApplicationEndToEndTest, ApplicationAndHardwareInputOnTheirWiredChannels) {
  startSounds();
  // The service captures the player once it plays; until then the route is not desired.
  save(configuration(1));
  start();
  ASSERT_TRUE(eventuallyTrue([&] {
    auto text = readFile(logFile);
    std::string device(TidewellCore::derivedDeviceUID("V"));
    return text.find("Routing application capture to " + device) != std::string::npos &&
           text.find("Routing hardware input USBAudioInterface to " + device) != std::string::npos &&
           text.find("Monitoring " + device) != std::string::npos;
  }, 30s)) << readFile(logFile);

  auto helpers = childrenOf(servicePid);
  ASSERT_EQ(helpers.size(), 3u) << readFile(logFile);
  pid_t tap = helperNamed(helpers, "tidewell-process-tap");
  pid_t hardware = helperNamed(helpers, "tidewell-hardware-source");
  pid_t monitor = helperNamed(helpers, "tidewell-monitor");
  ASSERT_GT(tap, 0);
  ASSERT_GT(hardware, 0);
  ASSERT_GT(monitor, 0);
  std::string device(TidewellCore::derivedDeviceUID("V"));
  EXPECT_THAT(environmentOf(tap),
              ::testing::IsSupersetOf(std::vector<std::string>{"TIDEWELL_TAP_MODE=application",
                                       "TIDEWELL_TAP_PID=" + std::to_string(player),
                                       "TIDEWELL_TAP_OUTPUT_UID=" + device, "TIDEWELL_TAP_SOURCE_ID=A",
                                       "TIDEWELL_TAP_OUTPUT_CHANNELS=2", "TIDEWELL_TAP_ROUTES=1:2"}));

  // USB channel 1 (440 Hz) on the left, the player (997 Hz) on the right, both at -12 dBFS.
  expectEachSourceOnce("before the routing change");

  // The player's right channel instead of its left: only the tap helper is replaced.
  save(configuration(2));
  ASSERT_TRUE(eventuallyTrue([&] {
    auto now = childrenOf(servicePid);
    pid_t replacement = helperNamed(now, "tidewell-process-tap");
    return now.size() == 3 && replacement > 0 && replacement != tap;
  }, 20s)) << readFile(logFile);
  auto after = childrenOf(servicePid);
  EXPECT_EQ(helperNamed(after, "tidewell-hardware-source"), hardware);
  EXPECT_EQ(helperNamed(after, "tidewell-monitor"), monitor);
  const pid_t replacement = helperNamed(after, "tidewell-process-tap");
  EXPECT_THAT(environmentOf(replacement), ::testing::Contains("TIDEWELL_TAP_ROUTES=2:2"));
  // The new tap brings the player's right channel in: once it plays into the device (and has
  // settled, in expectEachSourceOnce), one recording.
  ASSERT_TRUE(eventuallyTrue([&] { return clientOf(deviceUID, replacement); })) << readFile(logFile);
  expectEachSourceOnce("after the routing change");
}

// A loss the server logged just before a recording began may still reach it, through the path's
// latency: the log made for the recording keeps it for its excuses, at its own place, though it
// is not among what the server logged from the log's mark on.
TEST_F(ServiceApplicationEndToEndTest, ALossLoggedJustBeforeTheLogIsKeptForItsExcuses) {
  startSounds();  // the player keeps the built-in output running
  ASSERT_TRUE(deviceRuns(server.socket(), "BuiltInOutputDevice", 0.1));
  // The answer comes once the hold was served, and its loss logged.
  ASSERT_EQ(runTool({"audioctl", "hold", "BuiltInOutputDevice", "30"}), 0);
  const LossLog log(server.socket());
  auto held = [](const std::vector<tools::ServerLoss>& losses) {
    std::vector<tools::ServerLoss> out;
    std::copy_if(losses.begin(), losses.end(), std::back_inserter(out),
                 [](const tools::ServerLoss& l) { return l.held && l.uid == "BuiltInOutputDevice"; });
    return out;
  };
  EXPECT_TRUE(held(log.losses()).empty());
  const auto reaching = held(log.reaching());
  ASSERT_EQ(reaching.size(), 1u) << log.describe();
  const auto excuses = log.excuses(AudioPath{{"BuiltInOutputDevice"}, {}, 0});
  EXPECT_TRUE(std::any_of(excuses.begin(), excuses.end(), [&](const tools::Excuse& e) {
    return e.hostNanos == reaching[0].hostNanos && e.frames == reaching[0].frames;
  }));
}

}  // namespace
}  // namespace tidewell::testing
