// The application's own helpers and the self-test against a private stand-in audio server with
// the plug-in, and no service: what each helper plays is heard where its target says.

#include <AudioClient/AudioHardware.h>

#include <QElapsedTimer>
#include <QFile>
#include <cmath>
#include <fcntl.h>
#include <sys/wait.h>

#include "../../TidewellCore/registry/PrivateAudioServer.h"
#include "../../TidewellService/HeardAudio.h"
#include "ModelTestSupport.h"
#include "TidewellCore/TidewellConstants.h"

namespace tidewell::testing {
namespace {


// Fixture that runs the built helpers against a private audio server; every test here calls
// start() before touching model, and calls it again after model.reset() when it needs a model with
// other devices or helper folders.
class HelperServerTest : public ModelTest {
 protected:
  // As the first member it is destroyed last, after the destructor body and every other member, so
  // the server is still up while the helpers and the player are being ended.
  PrivateAudioServer server{true};
  // XDG_DATA_HOME points here (set in the constructor), and file() puts recordings here as well.
  QTemporaryDir data;
  std::unique_ptr<TidewellAppModel> model;
  DeviceConfig device = makeDevice("V", "Virtual");
  // Pid of an audio-play process a test spawns, or -1; the destructor terminates and reaps it only
  // when it is positive.
  pid_t player = -1;

  HelperServerTest() {
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    // Replaces the uid makeDevice gave with the one derived from id "V"; tests wait for the device
    // and read its meters under this uid.
    device.uid = TidewellCore::derivedDeviceUID("V");
  }
  // Children get SIGTERM, not SIGKILL, before the model is dropped, so the real helpers can end by
  // themselves while the server is still there.
  ~HelperServerTest() override {
    if (model) {
      for (QProcess* child : {model->monitorProcess(), model->hardwareSourceProcess(),
                              model->processTapProcess(), model->passThruTestProcess()}) {
        if (child) child->terminate();
      }
      model.reset();
    }
    // waitpid reaps the player after SIGTERM, so no zombie of it stays behind after the test.
    if (player > 0) {
      ::kill(player, SIGTERM);
      ::waitpid(player, nullptr, 0);
    }
    // A fixed 300 ms pause before the remaining members are destroyed.
    QTest::qWait(300);
  }

  // Writes a config that selects the first device and builds a model with the audio-server
  // registry, a runtime publisher and a launcher that looks in folders; with no folders given it
  // uses the build's binary folder, so the real helpers run.
  void start(const std::vector<DeviceConfig>& devices, QStringList folders = {}) {
    if (folders.isEmpty()) folders = {QString::fromStdString(binDirectory().string())};
    writeConfig(devices, devices.empty() ? std::nullopt : std::optional(devices[0].id));
    AppEnvironment env = environment();
    env.registry = makeAudioServerDeviceRegistry();
    env.publisher = makeRuntimeConfigPublisher();
    env.helperLauncher = std::make_shared<ProcessHelperLauncher>(folders);
    model = std::make_unique<TidewellAppModel>(env);
    for (const auto& each : devices) {
      // Returns only once every device's uid is known to the registry; starting a helper before
      // that would find no target device.
      ASSERT_TRUE(eventually([&] { return CoreAudioDeviceRegistry::containsDevice(each.uid); }));
    }
  }

  // A fresh name on each call, since recordings is incremented as it is used: file("before") and
  // then file("source") give before-0.wav and source-1.wav.
  std::filesystem::path file(const std::string& name) {
    return std::filesystem::path(data.path().toStdString()) / (name + "-" + std::to_string(recordings++) + ".wav");
  }
  // -1 for a null child, so the caller's ASSERT_GT on the pid fails instead of signalling pid 0.
  pid_t childPid(QProcess* child) { return child ? pid_t(child->processId()) : -1; }

  // Stop: the helper ends by itself; how long that took is recorded.
  void stopsCleanly(void (TidewellAppModel::*stop)(), QProcess* child, bool (TidewellAppModel::*running)() const,
                    const char* property) {
    // The pid is read before the stop, because once the child has ended the model's process
    // pointer becomes null.
    const pid_t pid = childPid(child);
    ASSERT_GT(pid, 0);
    QElapsedTimer timer;
    timer.start();
    (model.get()->*stop)();
    // The process must vanish first; only then is the model's running flag checked. The time from
    // the stop call to the process's end is saved as a test property.
    ASSERT_TRUE(waitFor([&] { return processGone(pid); }, 10000));
    RecordProperty(property, int(timer.elapsed()));
    ASSERT_TRUE(waitFor([&] { return !(model.get()->*running)(); }, 10000));
  }

  // Counter behind file(); one per fixture, starting at 0.
  int recordings = 0;
};

// The host clock now, as the server's captures and recordings place their frames on it.
uint64_t hostNanosNow() { return AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()); }

TEST_F(HelperServerTest, TheMonitorPlaysTheShownDeviceToTheRememberedOutput) {
  start({device});
  // A 120 s tone of 997 Hz at -12 dBFS into the device, long enough to outlast the test; the
  // destructor ends it.
  player = spawnTool({"audio-play", "--device", device.uid, "--sine", "997", "--level", "-12", "--duration", "120"});
  ASSERT_GT(player, 0);
  // The player plays into the device.
  ASSERT_TRUE(eventually([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(device.uid), {0, 1}); }));
  // The output the monitor will play to.
  model->setSelectedMonitorOutputUID("BuiltInOutputDevice");

  // One capture of the output from before the monitor starts until well after its first sound.
  const LossLog log(server.socket());
  // The capture begins before the monitor starts, so the silence before its first sound can be
  // checked as well.
  OutputCapture capture("BuiltInOutputDevice", file("monitor"));
  ASSERT_TRUE(capture.started());
  ASSERT_TRUE(eventually([&] { return capture.frames() > 0; }));
  // Taken after the capture has frames and just before the start; the first sound's host time must
  // not lie before it.
  const uint64_t startedAt = hostNanosNow();
  model->startMonitor();
  ASSERT_TRUE(model->monitorRunning()) << model->monitorStatusMessage().toStdString();
  EXPECT_TRUE(model->monitorStatusMessage().startsWith("Monitoring to "));
  const pid_t monitor = childPid(model->monitorProcess());
  std::optional<size_t> first;
  // first is assigned inside the lambda, so after the wait it holds the frame index of the first
  // sound on channel 0.
  ASSERT_TRUE(eventually([&] { return (first = capture.firstSound(0)).has_value(); }))
      << "the output stays silent: " << model->monitorStatusMessage().toStdString();
  // It settles, then plays on for a second and a half.
  ASSERT_TRUE(deviceRuns(server.socket(), "BuiltInOutputDevice", kHelperSettleSeconds + 1.5));
  const Heard heard = capture.stop();
  ASSERT_TRUE(heard.ok) << heard.failure();

  // Silence until the monitor played: its first sound lies after it was started.
  ASSERT_GT(*first, 0u) << "the output sounded before the monitor started";
  EXPECT_GE(heard.view().hostNanosOfFrame(*first), startedAt) << "the output sounded before the monitor started";
  Heard before = heard;
  // The samples are interleaved, so keeping first × channels samples keeps exactly the frames
  // before the first sound: with first = 4800 and 2 channels, 9600 samples.
  before.audio.samples.resize(*first * before.audio.channels);
  EXPECT_TRUE(silent(before, {0, 1}));
  // Once it settled, both channels play the device's tone.
  const AudioPath path{{device.uid, "BuiltInOutputDevice"}, {player}, 1};
  tools::ToneOptions tone;
  // Tone checks begin a settle time after the first sound. For example, at 48000 Hz a settle of 1
  // s would start them 48000 frames later.
  tone.fromFrame = *first + size_t(kHelperSettleSeconds * heard.audio.sampleRate);
  EXPECT_TRUE(carriesTone(heard, 0, 997, -12, log, path, tone));
  EXPECT_TRUE(carriesTone(heard, 1, 997, -12, log, path, tone));
  EXPECT_TRUE(onTime(log, monitor, path.devices, "the monitor"));

  // The process is read now, before the stop clears it.
  stopsCleanly(&TidewellAppModel::stopMonitor, model->monitorProcess(), &TidewellAppModel::monitorRunning,
               "monitorStopMilliseconds");
  EXPECT_EQ(model->monitorStatusMessage(), "Monitor stopped");
}

TEST_F(HelperServerTest, TheHardwareSourcePlaysTheRememberedInputIntoTheShownDevice) {
  // The interface's channel 1 carries a 440 Hz tone at -12 dBFS before the model exists; the tool
  // must exit with 0.
  ASSERT_EQ(runTool({"audioctl", "signal", "USBAudioInterface", "--channel", "1", "sine", "440", "-12"}), 0);
  start({device});
  model->setSelectedHardwareInputUID("USBAudioInterface");
  // A one-second recording before the start: the device must be silent, so any tone heard later
  // can only have come through the helper.
  const Heard before = recordInput(device.uid, 1, file("before"));
  EXPECT_TRUE(silent(before, {0, 1})) << "heard before the source started";

  const LossLog log(server.socket());
  model->startHardwareSource();
  ASSERT_TRUE(model->hardwareSourceRunning()) << model->hardwareSourceStatusMessage().toStdString();
  EXPECT_TRUE(model->hardwareSourceStatusMessage().startsWith("Routing from "));
  const pid_t source = childPid(model->hardwareSourceProcess());
  // Its first sound in the device; once it settled, one recording of it.
  ASSERT_TRUE(eventually([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(device.uid), {0}); }))
      << "nothing arrives in the device";
  // Recording starts only after the device has run for the settle time.
  ASSERT_TRUE(deviceRuns(server.socket(), device.uid, kHelperSettleSeconds));
  const Heard heard = recordInput(device.uid, 1.5, file("source"));
  // The interface's channel 1 on the device's channel 1, converted from 44.1 kHz; its silent
  // channel 2 on channel 2.
  const AudioPath path{{"USBAudioInterface", device.uid}, {}, 1, true};
  EXPECT_TRUE(carriesTone(heard, 0, 440, -12, log, path));
  EXPECT_TRUE(silent(heard, {1}));
  EXPECT_TRUE(onTime(log, source, path.devices, "the hardware source"));

  stopsCleanly(&TidewellAppModel::stopHardwareSource, model->hardwareSourceProcess(),
               &TidewellAppModel::hardwareSourceRunning, "hardwareSourceStopMilliseconds");
  EXPECT_EQ(model->hardwareSourceStatusMessage(), "Hardware source stopped");
}

TEST_F(HelperServerTest, TheProcessTapCapturesTheRememberedApplicationIntoTheShownDevice) {
  const std::string bundle = "org.example.tapped";
  player = spawnTool({"audio-play", "--bundle-id", bundle, "--sine", "660", "--level", "-12", "--duration", "120"});
  ASSERT_GT(player, 0);
  // The player's pid must be listed as an application candidate before the model is built and the
  // pid is selected.
  ASSERT_TRUE(eventually([&] {
    for (const auto& candidate : CoreAudioDeviceRegistry::applicationSourceCandidates()) {
      if (candidate.pid == player) return true;
    }
    return false;
  }));
  start({device});
  model->setSelectedApplicationPID(QString::number(player));
  const Heard before = recordInput(device.uid, 1, file("before"));
  EXPECT_TRUE(silent(before, {0, 1})) << "heard before the tap started";

  const LossLog log(server.socket());
  model->startProcessTap();
  ASSERT_TRUE(model->processTapRunning()) << model->processTapStatusMessage().toStdString();
  EXPECT_TRUE(model->processTapStatusMessage().startsWith("Capturing "));
  const pid_t tap = childPid(model->processTapProcess());
  ASSERT_TRUE(eventually([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(device.uid), {0, 1}); }))
      << "nothing arrives in the device";
  ASSERT_TRUE(deviceRuns(server.socket(), device.uid, kHelperSettleSeconds));
  const Heard heard = recordInput(device.uid, 1.5, file("tap"));
  // The application plays into the default output; the tap brings it into the device.
  const AudioPath path = throughTap({{"BuiltInOutputDevice", device.uid}, {player}, 1}, server.socket(), tap);
  EXPECT_TRUE(carriesTone(heard, 0, 660, -12, log, path));
  EXPECT_TRUE(carriesTone(heard, 1, 660, -12, log, path));
  EXPECT_TRUE(onTime(log, tap, path.devices, "the process tap"));

  stopsCleanly(&TidewellAppModel::stopProcessTap, model->processTapProcess(), &TidewellAppModel::processTapRunning,
               "processTapStopMilliseconds");
  EXPECT_EQ(model->processTapStatusMessage(), "Capture stopped");
}

TEST_F(HelperServerTest, AHelperKilledByASignalShowsTheFailure) {
  start({device});
  model->startMonitor();
  ASSERT_TRUE(model->monitorRunning()) << model->monitorStatusMessage().toStdString();
  // Half a second for the real monitor to get going before it is killed.
  QTest::qWait(500);
  ::kill(childPid(model->monitorProcess()), SIGKILL);
  ASSERT_TRUE(waitFor([&] { return !model->monitorRunning(); }, 10000));
  // Its last words, or the signal when it said nothing.
  RecordProperty("statusAfterKill", model->monitorStatusMessage().toStdString());
  // Only the prefix is checked: the rest is either the helper's last line or the signal.
  EXPECT_TRUE(model->monitorStatusMessage().startsWith("Monitor failed: ")) << model->monitorStatusMessage().toStdString();
  EXPECT_EQ(model->monitorProcess(), nullptr);
}

TEST_F(HelperServerTest, TheSelfTestPassesWithThePassThruDeviceAndSaysWhyItCannotRun) {
  DeviceConfig passThru = makeDevice("P", "Tidewell");
  // The device takes the plug-in's own pass-thru uid, the case in which the self-test is expected
  // to pass.
  passThru.uid = std::string(TidewellCore::passThruDeviceUID);
  start({passThru});
  model->runPassThruSelfTest();
  ASSERT_TRUE(model->passThruTestRunning()) << model->statusMessage().toStdString();
  // The self-test runs on its own; this waits up to 60 s for its verdict.
  ASSERT_TRUE(waitFor([&] { return !model->passThruTestRunning(); }, 60000));
  RecordProperty("verdict", model->statusMessage().toStdString());
  EXPECT_TRUE(model->statusMessage().startsWith("Pass-thru test passed, ")) << model->statusMessage().toStdString();
  EXPECT_TRUE(model->statusMessage().contains("Captured RMS: ")) << model->statusMessage().toStdString();

  // Without the tool.
  QTemporaryDir empty;
  // The old model goes first; start() then writes the config again and builds a model whose only
  // helper folder is empty.
  model.reset();
  start({passThru}, {empty.path()});
  model->runPassThruSelfTest();
  // With the tool missing, the message is there straight after the call, without any wait.
  EXPECT_EQ(model->statusMessage(), "Pass-thru test helper is missing");
}

// A configured system: the plug-in publishes the user's devices and no pass-thru device of its
// own. The test checks those, and its verdict fits the diagnostics panel's two lines.
TEST_F(HelperServerTest, TheSelfTestPassesOnTheDevicesAUserMade) {
  DeviceConfig mix = makeDevice("V", "Podcast Mix");
  mix.uid = std::string(TidewellCore::derivedDeviceUID("V"));
  DeviceConfig muted = makeDevice("W", "Muted");
  muted.uid = std::string(TidewellCore::derivedDeviceUID("W"));
  // The second device's first source is muted, and the test still passes on the first device.
  muted.sources[0].muted = true;
  start({mix, muted});
  model->runPassThruSelfTest();
  ASSERT_TRUE(model->passThruTestRunning()) << model->statusMessage().toStdString();
  ASSERT_TRUE(waitFor([&] { return !model->passThruTestRunning(); }, 60000));
  RecordProperty("verdict", model->statusMessage().toStdString());
  EXPECT_TRUE(model->statusMessage().startsWith("Pass-thru test passed, Captured RMS: ")) << model->statusMessage().toStdString();
  // The verdict must fit in 80 characters.
  EXPECT_LE(model->statusMessage().size(), 80) << model->statusMessage().toStdString();

  // Every device muted: nothing to test, and it says so in words.
  mix.sources[0].muted = true;
  // A fresh model, so that the newly muted config is read.
  model.reset();
  start({mix, muted});
  model->runPassThruSelfTest();
  ASSERT_TRUE(waitFor([&] { return !model->passThruTestRunning(); }, 60000));
  EXPECT_EQ(model->statusMessage(), "Pass-thru test failed: Nothing to test: every device is off, muted or unwired");
}

// No fixture: the model is built by hand with fakes, except for the audio-server registry and a
// launcher for the real helpers, against a server started with false.
TEST(HelperServerWithoutPlugIn, TheSelfTestAsksForTheDriver) {
  PrivateAudioServer server{false};
  QTemporaryDir data;
  qputenv("XDG_DATA_HOME", data.path().toUtf8());
  application();
  AppEnvironment env;
  env.registry = makeAudioServerDeviceRegistry();
  env.store = std::make_shared<ConfigStore>(std::filesystem::path(data.path().toStdString()) / "config.json");
  env.publisher = std::make_shared<FakePublisher>();
  env.meters = std::make_shared<FakeMeters>();
  env.clock = std::make_shared<FakeClock>();
  env.preferences = std::make_shared<SettingsPreferences>(data.path() + "/Tidewell.conf");
  env.serviceController = std::make_shared<InertServiceController>();
  env.helperLauncher = std::make_shared<ProcessHelperLauncher>(QStringList{QString::fromStdString(binDirectory().string())});
  TidewellAppModel model(env);
  model.runPassThruSelfTest();
  EXPECT_EQ(model.statusMessage(), "Install the driver before running the test");
  // The refusal comes before any launch, so no test runs.
  EXPECT_FALSE(model.passThruTestRunning());
}

// A process holding a model with a running helper: its pid and the helper's.
struct Holder {
  pid_t holder = -1;
  pid_t helper = -1;
};
// Spawns tidewell-helper-holder with a small environment rooted at home and the helper folder as
// its sole argument, and returns its pid together with the helper pid that the holder prints as
// its first stdout line.
Holder startHolder(const QString& helperFolder, const std::string& home) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end, and the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // AUDIOSERVER_SOCKET is passed on, so the holder reaches this test's private server.
  std::vector<std::string> entries = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                      "XDG_CONFIG_HOME=" + home + "/config", "XDG_STATE_HOME=" + home + "/state",
                                      "XDG_RUNTIME_DIR=" + home, "PATH=/usr/bin:/bin",
                                      std::string("AUDIOSERVER_SOCKET=") + std::getenv("AUDIOSERVER_SOCKET")};
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = (binDirectory() / "tidewell-helper-holder").string();
  std::string folder = helperFolder.toStdString();
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t holder = -1;
  const int spawned = posix_spawn(&holder, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string line;
  char byte;
  while (spawned == 0 && ::read(out[0], &byte, 1) == 1 && byte != '\n') line += byte;
  ::close(out[0]);
  // When the spawn fails, both pids stay at -1.
  if (spawned != 0) return {};
  // atoi gives 0 for a line that is not a number, and the EXPECT_GT below catches that.
  const pid_t helper = pid_t(std::atoi(line.c_str()));
  EXPECT_GT(helper, 0) << line;
  return {holder, helper};
}

// The same, killed with SIGKILL; the helper's pid.
pid_t startHolderAndKillIt(const QString& helperFolder, const std::string& home) {
  // SIGKILL gives the holder no chance to end its helper; only what the launcher set up in the
  // child beforehand can do that.
  const Holder started = startHolder(helperFolder, home);
  if (started.holder <= 0) return -1;
  ::kill(started.holder, SIGKILL);
  ::waitpid(started.holder, nullptr, 0);
  return started.helper;
}

// A stand-in monitor in a folder of its own.
void writeMonitor(const QTemporaryDir& tools, const char* body) {
  // Unlike program() in the launcher tests, the script records neither its environment nor its
  // pid.
  QFile script(tools.path() + "/tidewell-monitor");
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  script.write(QByteArray("#!/bin/sh\n") + body + "\n");
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(HelperServerKill, AKilledApplicationLeavesNoHelperBehind) {
  PrivateAudioServer server{true};
  QTemporaryDir home;
  // The real monitor.
  pid_t helper = startHolderAndKillIt(QString::fromStdString(binDirectory().string()), home.path().toStdString());
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(eventually([&] { return processGone(helper); }, std::chrono::seconds(10)));
  // Clean-up, so a failed check does not leave the helper running.
  if (!processGone(helper)) ::kill(helper, SIGKILL);

  // One that writes nothing, so that no broken pipe ends it either.
  QTemporaryDir tools;
  // exec replaces the shell with a sleep that never writes, so a closed pipe cannot end it.
  writeMonitor(tools, "exec sleep 600");
  helper = startHolderAndKillIt(tools.path(), home.path().toStdString());
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(eventually([&] { return processGone(helper); }, std::chrono::seconds(10)));
  if (!processGone(helper)) ::kill(helper, SIGKILL);
}

// Fault mended: at the end the delayed kill of a stopping helper never came (its timer needs
// the event loop, which has ended), and the parent-death signal is SIGTERM too, so a helper
// that ignores SIGTERM ran on after the application had quit.
TEST(HelperServerKill, AHelperThatIgnoresSigtermIsGoneSoonAfterTheApplicationQuits) {
  PrivateAudioServer server{true};
  QTemporaryDir home;
  QTemporaryDir tools;
  // An ignored signal stays ignored across exec.
  writeMonitor(tools, "trap '' TERM\necho > \"$0.ready\"\nexec sleep 600");
  const Holder started = startHolder(tools.path(), home.path().toStdString());
  ASSERT_GT(started.holder, 0);
  ASSERT_GT(started.helper, 0);
  ASSERT_TRUE(eventually([&] { return QFile::exists(tools.path() + "/tidewell-monitor.ready"); }));
  ::kill(started.holder, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(started.holder, &status, 0), started.holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the application quits normally";
  // The helper must be gone within 4 s of the holder's exit.
  EXPECT_TRUE(eventually([&] { return processGone(started.helper); }, std::chrono::seconds(4)));
  if (!processGone(started.helper)) ::kill(started.helper, SIGKILL);
}

}  // namespace
}  // namespace tidewell::testing
