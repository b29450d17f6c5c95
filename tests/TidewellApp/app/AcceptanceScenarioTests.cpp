// The whole system as a user meets it, from a fresh machine to the uninstall: the real
// Tidewell executable under Xvfb, in a fresh HOME, against a private stand-in audio server
// with an empty plug-in folder and the build's launchctl, driven through its window only.
// A screenshot of the screen at each step goes into test-artifacts/.
//
// The steps are the tests of one suite, run in order on one world; a step whose premise a
// failed or skipped step did not establish is skipped and says which.

#include <AudioToolsCommon/Continuity.h>  // the speech-like source and one channel of a file
#include <AudioToolsCommon/Wav.h>

#include <map>
#include <sstream>

#include "../../TidewellService/HeardAudio.h"
#include "AcceptanceScenario.h"
#include "TidewellCore/ConfigStore.h"
#include "TidewellCore/RuntimeMeterStore.h"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The window's parts, by what the user sees of them.
const Select onboardingSheet{{"objectName", "onboardingSheet"}};
const Select installButton{{"objectName", "onboardingPrimary"}};
const Select healthBanner{{"objectName", "healthBanner"}};
const Select deviceName{{"class", "QLineEdit"}, {"placeholderText", "Device Name"}};
const Select channelCountMenu{{"toolTip", "Device channel count"}};
const Select addSourceMenu{{"class", "QToolButton"}, {"text", "Add Source"}};
const Select addMonitorMenu{{"class", "QToolButton"}, {"text", "Add Monitor"}};
const Select uninstallButton{{"objectName", "uninstallPrimary"}};

Select sourceRow(const QString& name) { return {{"class", "tidewell::SourceRow"}, {"containsText", name}}; }
// Channel `n` (from 1) of a source: its ports run down the row.
Select sourcePort(const QString& source, int n) {
  return {{"class", "tidewell::RoutingChannelPort"}, {"within", sourceRow(source)}, {"index", n - 1}};
}
// The left port of output channel `n`: where wires from sources end. Each channel's row has
// its two ports side by side, the rows run down the column.
Select outputPort(int n) {
  return {{"class", "tidewell::RoutingChannelPort"},
          {"within", Select{{"class", "tidewell::RoutingColumn"}, {"containsText", "Output Channels"}}},
          {"index", 2 * (n - 1)}};
}

// An application without a name of its own is shown by its bundle id.
const QString playerName = QStringLiteral("org.example.player");
const QString usbName = QStringLiteral("USB Audio Interface");

// Skips the step unless the premises hold (see missingPremise).
#define TW_SKIP_UNLESS(premises)                       \
  if (const std::string why = missingPremise premises; !why.empty()) GTEST_SKIP() << why

class AcceptanceScenarioTest : public ::testing::Test {
 protected:
  static inline AcceptanceWorld* world = nullptr;
  static inline AcceptanceWorld::Snapshot before;
  static inline std::string brokenStep;              // the first step that failed
  static inline std::set<std::string> established;   // what the steps so far brought about
  static inline pid_t player = -1;
  static inline pid_t recorder = -1;
  static inline QString shownBeforeQuit;  // the application's gain as its row showed it
  // The application's gains the recording across the change may hold, in the order they were
  // set, as saved: 1.0, those the clicks before the last left, and the last.
  static inline std::vector<double> gainsSet;
  static inline std::unique_ptr<LossLog> lossesWhileAdjusting;

  static void SetUpTestSuite() { world = new AcceptanceWorld; }
  static void TearDownTestSuite() {
    lossesWhileAdjusting.reset();
    for (pid_t* pid : {&player, &recorder}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
    delete world;
    world = nullptr;
  }
  void TearDown() override {
    if (HasFailure() && brokenStep.empty()) {
      brokenStep = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      if (world) world->keepHomeLogs(brokenStep);
    }
  }

  static bool has(const std::string& what) { return established.count(what) > 0; }
  // The reason a step cannot run, empty when its premises hold.
  static std::string missingPremise(std::initializer_list<const char*> premises) {
    if (!brokenStep.empty()) return "step " + brokenStep + " failed";
    for (const char* premise : premises)
      if (!has(premise)) return std::string("no ") + premise + " (an earlier step was skipped)";
    return {};
  }

  // Waits for a widget; a widget that does not come fails the step.
  static bool widgetShown(const Select& select, const std::string& widget, std::chrono::seconds limit = 30s) {
    if (world->waitVisible(select, limit)) return true;
    ADD_FAILURE() << "the window shows no " << widget;
    return false;
  }

  // The world's programs, for the recordings' and captures' tools.
  static ToolRunner runner() {
    return [](const std::vector<std::string>& arguments, std::string& said) {
      const auto done = world->run(arguments);
      said = done.output;
      return done.status;
    };
  }
  static std::string socket() { return (world->root() / "sockets/control").string(); }
  // What a recording application hears on `uid` for `seconds`, into the work folder.
  static Heard record(const std::string& uid, double seconds, const std::string& name) {
    return recordInput(uid, seconds, world->work() / (name + ".wav"), runner());
  }
  // The pid of the world's process of this name (as /proc shows it, 15 characters at most);
  // -1 unless exactly one.
  static pid_t processNamed(const std::string& comm) {
    pid_t found = -1;
    int count = 0;
    for (const std::string& process : processesWithHome(world->home(), {}))
      if (process.substr(process.find(' ') + 1) == comm.substr(0, 15)) found = pid_t(std::stoi(process)), ++count;
    return count == 1 ? found : -1;
  }
  // Waits until both sources' helpers brought their first sound into the device's channels and
  // ran their settling time.
  static bool settledInto(const std::string& uid, const std::vector<unsigned>& channels) {
    const std::string meter = RuntimeMeterStore::sourceOwnerID(uid);
    if (!eventually([&] { return meterSounds(meter, channels); }, 60s)) {
      ADD_FAILURE() << "nothing arrives in the device's channels";
      return false;
    }
    return deviceRuns(socket(), uid, kHelperSettleSeconds, runner());
  }
  // The application's gain in the saved configuration; NaN when it holds no such source.
  static double savedApplicationGain() {
    try {
      const ConfigSnapshot saved = ConfigStore(world->home() / ".local/share/Tidewell/config.json").load();
      for (const auto& device : saved.devices)
        for (const auto& source : device.sources)
          if (source.metadata.bundleIdentifier == "org.example.player") return source.gain;
    } catch (const std::exception&) {
    }
    return NAN;
  }
  // Chooses a source from "Add Source"; until the menu offers it (an application is listed once
  // the server knows it plays), "Refresh Sources" closes the menu and reads the lists again.
  static std::string addSource(const QString& name) {
    std::string why;
    eventually([&] {
      why = world->chooseFromButtonMenu(addSourceMenu, name, true);
      if (why.rfind("no menu item", 0) == 0) world->chooseInOpenMenu("Refresh Sources", false);
      return why.empty();
    }, 60s);
    return why;
  }
  static std::optional<std::string> podcastMixUID() {
    const auto device = world->listedDevice("Podcast Mix");
    return device ? std::optional(device->uid) : std::nullopt;
  }

  // The sub-steps, one function each; a failed assertion or a skip ends the step.
  static void startsAndOffersInstall();
  static void installs();
  static void createsAndRenamesADevice();
  static void setsFourChannels();
  static void playsAndAddsTheApplication();
  static void addsTheUsbInput();
  static AudioPath applicationPath(const std::string& mix);
  static AudioPath usbPath(const std::string& mix);
  static void expectHelpersOnTime(const LossLog& log, const std::string& mix);
  static void hearsBothSources();
  static void addsAMonitor();
  static QString shownGain();
  static void lowersTheApplicationGain();
  static void restartsTheApplication();
  static void deletesTheUsbSource();
  static void uninstalls();
};

// ---- Step 1: first start ----------------------------------------------------------------

void AcceptanceScenarioTest::startsAndOffersInstall() {
  std::string why;
  ASSERT_TRUE(world->startDisplayAndServer(why)) << why;
  before = world->snapshot();
  ASSERT_TRUE(world->startApplication(why)) << why;
  established.insert("application");
  ASSERT_TRUE(world->waitVisible(installButton, 120s)) << "no onboarding sheet";
  EXPECT_EQ(world->textOf(installButton), "Install");
  EXPECT_TRUE(world->visible(onboardingSheet));
  EXPECT_TRUE(world->screenshot("acceptance-1-first-start"));
}

void AcceptanceScenarioTest::installs() {
  ASSERT_EQ(world->click(installButton), "");
  // The plug-in is copied, the server restarted, the service installed and started.
  ASSERT_TRUE(world->waitGone(onboardingSheet, 300s)) << "the onboarding sheet stays: "
                                                      << world->textOf({{"objectName", "onboardingError"}}).toStdString();
  EXPECT_TRUE(world->waitGone(healthBanner, 120s)) << world->textOf({{"objectName", "healthBannerTitle"}}).toStdString();
  EXPECT_FALSE(fs::is_empty(world->plugInFolder())) << "no plug-in bundle installed";
  const auto agent = world->run({"launchctl", "print", LaunchAgent::serviceTarget(::getuid()).toStdString()});
  EXPECT_EQ(agent.status, 0) << agent.output;
  EXPECT_NE(agent.output.find("state = running"), std::string::npos) << agent.output;
  EXPECT_TRUE(world->screenshot("acceptance-1-installed"));
  if (!::testing::Test::HasFailure()) established.insert("installation");
}

TEST_F(AcceptanceScenarioTest, Step1_FirstStartOffersInstallAndInstallingBringsDriverAndServiceUp) {
  startsAndOffersInstall();
  if (HasFatalFailure()) return;
  installs();
}

// ---- Step 2: a device -------------------------------------------------------------------

void AcceptanceScenarioTest::createsAndRenamesADevice() {
  ASSERT_EQ(world->chooseMenu("File", "New Device"), "");
  ASSERT_TRUE(world->waitVisible(deviceName)) << "no device header";
  EXPECT_TRUE(world->screenshot("acceptance-2-new-device"));
  ASSERT_EQ(world->typeText(deviceName, "Podcast Mix"), "");
  ASSERT_TRUE(eventually([] { return world->textOf(deviceName) == "Podcast Mix"; }, 30s))
      << world->textOf(deviceName).toStdString();
  // Saved, read by the service, published by the plug-in.
  ASSERT_TRUE(eventually([] { return world->listedDevice("Podcast Mix").has_value(); }, 120s))
      << world->run({"audioctl", "list"}).output;
  EXPECT_TRUE(world->screenshot("acceptance-2-podcast-mix"));
  established.insert("device");
}

void AcceptanceScenarioTest::setsFourChannels() {
  if (!widgetShown(channelCountMenu, "ChannelCountMenu")) return;
  ASSERT_EQ(world->chooseFromButtonMenu(channelCountMenu, "4 Channels"), "");
  ASSERT_TRUE(eventually([] {
    const auto device = world->listedDevice("Podcast Mix");
    return device && device->outputChannels == 4 && device->inputChannels == 4;
  }, 120s)) << world->run({"audioctl", "list"}).output;
  EXPECT_TRUE(world->screenshot("acceptance-2-podcast-mix-4-channels"));
  established.insert("four channels");
}

TEST_F(AcceptanceScenarioTest, Step2_ADeviceRenamedPodcastMixWithFourChannelsIsListed) {
  TW_SKIP_UNLESS(({"installation"}));
  createsAndRenamesADevice();
  if (HasFatalFailure()) return;
  setsFourChannels();
}

// ---- Step 3: an application -------------------------------------------------------------

void AcceptanceScenarioTest::playsAndAddsTheApplication() {
  // Speech-like audio, the same each run, in 16 bits to keep the file small. The application
  // must play on until the uninstall however long a starved machine makes the steps: the file
  // loops, and every judgement finds its place in it modulo its length.
  tools::AudioData speech = tools::makeSpeechLikeNoise(48000, 2, 150.0, 1);
  speech.format = tools::SampleFormat::Int16;
  tools::writeWav((world->work() / "speech.wav").string(), speech);
  player = world->spawn({"audio-play", "--bundle-id", "org.example.player", "--wav",
                         (world->work() / "speech.wav").string(), "--loop", "yes", "--duration", "3600"},
                        "audio-play.log");
  ASSERT_GT(player, 0);
  if (!widgetShown(addSourceMenu, "SourceAddMenu")) return;
  ASSERT_EQ(addSource(playerName), "");
  if (!widgetShown(sourcePort(playerName, 2), "SourceRow")) return;
  ASSERT_TRUE(world->waitVisible(outputPort(4))) << "no port of output channel 4";
  for (int channel : {1, 2}) ASSERT_EQ(world->drag(sourcePort(playerName, channel), outputPort(channel)), "");
  established.insert("application routed");
}

void AcceptanceScenarioTest::addsTheUsbInput() {
  // The interface's input carries other speech-like audio, at its own rate.
  tools::writeWav((world->work() / "usb.wav").string(), tools::makeSpeechLikeNoise(44100, 4, 20.0, 2));
  ASSERT_EQ(world->run({"audioctl", "signal", "USBAudioInterface", "wav", (world->work() / "usb.wav").string()}).status, 0);
  ASSERT_EQ(addSource(usbName), "");
  // Adding a hardware input wires its channel N to every output channel N; the user deletes
  // the wires to 1 and 2 (where the application plays) and drags channels 3 and 4 onto 3 and 4
  // (the wires are there already: the drag leaves them as they are).
  if (!widgetShown(sourcePort(usbName, 4), "SourceRow")) return;
  for (int channel : {1, 2}) {
    ASSERT_EQ(world->clickMidpoint(sourcePort(usbName, channel), outputPort(channel)), "");
    ASSERT_TRUE(world->waitVisible({{"objectName", "deleteWireButton"}})) << "no wire to channel " << channel;
    ASSERT_EQ(world->click({{"objectName", "deleteWireButton"}}), "");
    ASSERT_TRUE(world->waitGone({{"objectName", "deleteWireButton"}}));
  }
  for (int channel : {3, 4}) ASSERT_EQ(world->drag(sourcePort(usbName, channel), outputPort(channel)), "");
  EXPECT_TRUE(world->screenshot("acceptance-3-sources-routed"));
  established.insert("usb routed");
}

TEST_F(AcceptanceScenarioTest, Step3_AnApplicationAndTheUsbInputAreRoutedOntoTheirChannels) {
  TW_SKIP_UNLESS(({"device", "four channels"}));
  playsAndAddsTheApplication();
  if (HasFailure() || IsSkipped()) return;
  addsTheUsbInput();
}

// ---- Step 4: listen ---------------------------------------------------------------------

// What the recordings of the scenario may excuse, and how they are judged (HeardAudio.h): once a
// helper has settled (3 s after its first sound), every frame is its source, exactly at 48 kHz
// and within 20 ppm and a correlation of 0.9999 from the interface's 44.1 kHz, but where the
// server's loss log places a loss on the path: its own stalls on the path's devices, the cycles
// the machine did not run a client in, and a late cycle of the player (not under test). A helper
// that overran its cycles more often than the machine stalled on its devices is slow.

// The application's sound: played into Built-in Output, captured through the tap's private
// device (read while the tap runs) into Podcast Mix.
AudioPath AcceptanceScenarioTest::applicationPath(const std::string& mix) {
  AudioPath path{{"BuiltInOutputDevice", mix}, {player}, 1};
  if (const pid_t tap = processNamed("tidewell-process-tap"); tap > 0) path = throughTap(path, socket(), tap);
  return path;
}

// The interface's sound: its own 44.1 kHz input, through the hardware source into Podcast Mix.
AudioPath AcceptanceScenarioTest::usbPath(const std::string& mix) {
  return {{"USBAudioInterface", mix}, {}, 1, true};
}

// The helpers (under test) overran their cycles no more often than the machine stalled on their
// devices.
void AcceptanceScenarioTest::expectHelpersOnTime(const LossLog& log, const std::string& mix) {
  for (const auto& [name, path] : {std::pair{std::string("tidewell-process-tap"), applicationPath(mix)},
                                   std::pair{std::string("tidewell-hardware-source"), usbPath(mix)},
                                   std::pair{std::string("tidewell-monitor"), applicationPath(mix)}}) {
    const pid_t pid = processNamed(name);
    if (pid <= 0) continue;
    AudioPath devices = path;
    if (name == "tidewell-monitor") devices.devices.push_back("BuiltInOutputDevice");
    EXPECT_TRUE(onTime(log, pid, devices.devices, name));
  }
}

void AcceptanceScenarioTest::hearsBothSources() {
  const auto uid = podcastMixUID();
  ASSERT_TRUE(uid);
  // Both sources' first sound in their channels, and the helpers settled; then one recording.
  ASSERT_TRUE(settledInto(*uid, {0, 1, 2, 3}));
  const LossLog log(socket());
  const Heard recording = record(*uid, 10.0, "podcast-mix");
  ASSERT_TRUE(recording.ok) << recording.failure();
  ASSERT_EQ(recording.audio.channels, 4u);
  const auto speech = tools::readWav((world->work() / "speech.wav").string());
  const auto usb = tools::readWav((world->work() / "usb.wav").string());
  // Both files loop: the player's by its own choice, the interface's as its input does.
  tools::CopyOptions looped;
  looped.sourceLoops = true;
  const AudioPath application = applicationPath(*uid);
  for (unsigned c : {0u, 1u})
    EXPECT_TRUE(carriesCopy(recording, c, tools::channelOf(speech, c), speech.sampleRate, log, application, looped))
        << "the application";
  for (unsigned c : {2u, 3u})
    EXPECT_TRUE(carriesCopy(recording, c, tools::channelOf(usb, c), usb.sampleRate, log, usbPath(*uid), looped))
        << "the USB input";
  expectHelpersOnTime(log, *uid);
  EXPECT_TRUE(world->screenshot("acceptance-4-listening"));
}

TEST_F(AcceptanceScenarioTest, Step4_TheRecordingHoldsTheApplicationOn1And2AndTheUsbSignalOn3And4) {
  TW_SKIP_UNLESS(({"application routed", "usb routed"}));
  hearsBothSources();
}

// ---- Step 5: monitor --------------------------------------------------------------------

void AcceptanceScenarioTest::addsAMonitor() {
  if (!widgetShown(addMonitorMenu, "MonitorAddMenu")) return;
  const auto uid = podcastMixUID();
  ASSERT_TRUE(uid);
  // One capture of Built-in Output from before the monitor is added: the service starts the
  // monitor on its next pass, and the capture holds its first sound, its settling and ten
  // seconds of the mix after that, across four stalls of the whole server, held on command.
  const LossLog log(socket());
  OutputCapture capture("BuiltInOutputDevice", world->work() / "monitor.wav", runner());
  ASSERT_TRUE(capture.started());
  ASSERT_EQ(world->chooseFromButtonMenu(addMonitorMenu, "Built-in Output", true), "");
  std::optional<size_t> first;
  ASSERT_TRUE(eventually([&] { return (first = capture.firstSound(0)).has_value(); }, 120s))
      << "Built-in Output stays silent";
  ASSERT_TRUE(deviceRuns(socket(), "BuiltInOutputDevice", kHelperSettleSeconds + 2, runner()));
  for (const char* ms : {"15", "26", "37", "48"}) {
    ASSERT_EQ(world->run({"audioctl", "hold", "--all", ms}).status, 0);
    ASSERT_TRUE(deviceRuns(socket(), "BuiltInOutputDevice", 1.5, runner()));
  }
  ASSERT_TRUE(deviceRuns(socket(), "BuiltInOutputDevice", 2, runner()));
  // Podcast Mix is passed twice: the tap helper writes it and the monitor reads it. A cycle it
  // loses is lost on both sides: the helper's frames for it are never written, and the monitor
  // gets no input for it.
  AudioPath path = applicationPath(*uid);
  path.devices.push_back(*uid);
  path.devices.push_back("BuiltInOutputDevice");
  path.helpers = 2;
  const Heard heard = capture.stop();
  ASSERT_TRUE(heard.ok) << heard.failure();
  // The monitored mix: the application on both channels, through the tap and the monitor.
  const auto speech = tools::readWav((world->work() / "speech.wav").string());
  tools::CopyOptions settled;
  settled.sourceLoops = true;
  settled.fromFrame = *first + size_t(kHelperSettleSeconds * heard.audio.sampleRate);
  for (unsigned c : {0u, 1u})
    EXPECT_TRUE(carriesCopy(heard, c, tools::channelOf(speech, c), speech.sampleRate, log, path, settled))
        << "the monitored mix";
  expectHelpersOnTime(log, *uid);
  EXPECT_TRUE(world->screenshot("acceptance-5-monitor"));
  established.insert("monitor");
}

TEST_F(AcceptanceScenarioTest, Step5_AMonitorOnBuiltInOutputPlaysTheMix) {
  TW_SKIP_UNLESS(({"application routed"}));
  addsAMonitor();
}

// ---- Step 6: adjust ---------------------------------------------------------------------

QString AcceptanceScenarioTest::shownGain() {
  return world->textOf({{"class", "QLabel"}, {"textMatches", "^[0-9]+%$"}, {"within", sourceRow(playerName)}});
}

void AcceptanceScenarioTest::lowersTheApplicationGain() {
  const Select slider{{"class", "tidewell::ContinuousSlider"}, {"within", sourceRow(playerName)}};
  if (!widgetShown(slider, "SourceRow")) return;
  const auto uid = podcastMixUID();
  ASSERT_TRUE(uid);
  ASSERT_EQ(savedApplicationGain(), 1.0);
  gainsSet = {1.0};
  // A recording that runs across the change, the quit and the restart.
  const fs::path file = world->work() / "adjust.wav";
  lossesWhileAdjusting = std::make_unique<LossLog>(socket());
  recorder = world->spawn({"audio-record", "--device", *uid, "--duration", "30", "--output", file.string()},
                          "audio-record.log");
  ASSERT_GT(recorder, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) > 48000 * 4 * 4; }, 30s));
  ASSERT_EQ(shownGain(), "100%");
  // One click on the slider's track where 50% lies (a quarter of its 0-200% range) makes the
  // change in one step; a pixel either side corrects it to read 50%, a change of a fraction of
  // a decibel. Each gain but the last is saved after the pause that follows its click, and
  // read from the file: the recording holds each exactly.
  const int width = world->find(slider).value("rect").toArray().at(2).toInt();
  ASSERT_GT(width, 0);
  int x = width / 4;
  QString previous = shownGain();
  int shown = 0, direction = 0;
  for (int click = 0; click < 12; ++click) {
    ASSERT_EQ(world->clickAtX(slider, x), "");
    // A pixel may leave the percentage as it was.
    eventually([&] { return shownGain() != previous; }, click == 0 ? 30s : 2s);
    previous = shownGain();
    shown = previous.chopped(1).toInt();
    const int step = shown < 50 ? 1 : -1;
    if (shown == 50 || (direction != 0 && step != direction)) break;
    direction = step;
    x += step;
    const double last = gainsSet.back();
    if (eventually([&] { return savedApplicationGain() != last; }, 5s)) gainsSet.push_back(savedApplicationGain());
  }
  // A pixel may step over 50%; the level is judged against what the row shows.
  ASSERT_NEAR(shown, 50, 1) << "the gain reads " << shownGain().toStdString();
  shownBeforeQuit = shownGain();
  // Quit within 0.3 s of the change: the pending edit is saved on the way out.
  ::kill(world->applicationPid(), SIGTERM);
  EXPECT_EQ(world->waitForApplicationEnd(60s), 0);
  const double last = savedApplicationGain();
  EXPECT_NEAR(last * 100, shown, 0.5) << "the quit did not save the gain the row showed";
  if (last != gainsSet.back()) gainsSet.push_back(last);
  established.insert("gain lowered");
}

void AcceptanceScenarioTest::restartsTheApplication() {
  std::string why;
  ASSERT_TRUE(world->startApplication(why)) << why;
  ASSERT_TRUE(world->waitVisible(deviceName, 120s));
  EXPECT_EQ(world->textOf(deviceName), "Podcast Mix");
  EXPECT_TRUE(eventually([] { return shownGain() == shownBeforeQuit; }, 60s))
      << "the application's gain reads " << shownGain().toStdString() << " after the restart, not "
      << shownBeforeQuit.toStdString();
  EXPECT_TRUE(world->screenshot("acceptance-6-after-restart"));
  // Across the change, the quit and the restart every frame of the recording is the
  // application at one of the gains it was set to, in the order they were set, and the audio
  // never stopped: a break is a fault unless the loss log places it.
  int status = 0;
  ::waitpid(recorder, &status, 0);
  recorder = -1;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(world->logs() / "audio-record.log");
  const auto uid = podcastMixUID();
  ASSERT_TRUE(uid);
  Heard recording;
  recording.what = "the recording across the change";
  recording.said = readFile(world->logs() / "audio-record.log");
  recording.cycleFrames = listedClock(*uid, runner()).bufferFrames;
  recording.firstJudgedFrame = recording.cycleFrames;
  std::smatch m;
  if (std::regex_search(recording.said, m, std::regex("first frame captured at host time (\\d+) ns")))
    recording.firstHostNanos = std::stoull(m[1]);
  recording.audio = tools::readWav((world->work() / "adjust.wav").string());
  recording.ok = recording.firstHostNanos > 0 && recording.cycleFrames > 0 && recording.audio.frames() > 0;
  ASSERT_TRUE(recording.ok) << recording.failure();
  const auto speech = tools::readWav((world->work() / "speech.wav").string());
  tools::CopyOptions copy;
  copy.sourceLoops = true;
  copy.gains = gainsSet;
  const tools::CopyJudgement j = judgeCopyOf(recording, 0, tools::channelOf(speech, 0), speech.sampleRate,
                                             *lossesWhileAdjusting, applicationPath(*uid), copy);
  std::string gains;
  for (double g : gainsSet) gains += " " + std::to_string(g);
  EXPECT_TRUE(j.passed) << j.describe() << "\ngains set:" << gains << "\nlosses:" << lossesWhileAdjusting->describe();
  // The level fell from full to the last gain set, through the others in the order they were
  // set, and never went back: not on the quit, not on the restart.
  ASSERT_FALSE(j.delays.empty()) << j.describe();
  EXPECT_EQ(j.delays.front().gain, 1.0) << j.describe();
  EXPECT_EQ(j.delays.back().gain, gainsSet.back()) << j.describe();
  size_t at = 0;
  for (const auto& run : j.delays) {
    const auto found = std::find(gainsSet.begin() + long(at), gainsSet.end(), run.gain);
    EXPECT_NE(found, gainsSet.end()) << "the gain went back to " << run.gain << " at frame " << run.fromFrame
                                     << "\n" << j.describe();
    if (found != gainsSet.end()) at = size_t(found - gainsSet.begin());
  }
  RecordProperty("gainRuns", int(j.delays.size()));
  expectHelpersOnTime(*lossesWhileAdjusting, *uid);
}

TEST_F(AcceptanceScenarioTest, Step6_HalfGainHoldsAcrossAQuitAndARestartWithoutABreakInTheAudio) {
  TW_SKIP_UNLESS(({"application routed"}));
  lowersTheApplicationGain();
  if (HasFailure() || IsSkipped()) return;
  restartsTheApplication();
}

// ---- Step 7: remove ---------------------------------------------------------------------

void AcceptanceScenarioTest::deletesTheUsbSource() {
  const Select deleteButton{{"toolTip", "Delete Source"}, {"within", sourceRow(usbName)}};
  if (!widgetShown(deleteButton, "SourceRow")) return;
  const pid_t source = processNamed("tidewell-hardware-source");
  ASSERT_GT(source, 0) << "no hardware source runs";
  ASSERT_EQ(world->click(deleteButton), "");
  ASSERT_TRUE(world->waitGone(sourceRow(usbName)));
  const auto uid = podcastMixUID();
  ASSERT_TRUE(uid);
  // The service ends the source's helper on its next pass; after that one recording holds
  // nothing on channels 3 and 4.
  ASSERT_TRUE(eventually([&] { return processGone(source); }, 60s)) << "the hardware source runs on";
  EXPECT_TRUE(silent(record(*uid, 1.0, "after-delete"), {2, 3})) << "channels 3 and 4 still carry sound";
  EXPECT_TRUE(world->screenshot("acceptance-7-usb-source-deleted"));
}

void AcceptanceScenarioTest::uninstalls() {
  if (player > 0) {
    ::kill(player, SIGTERM);
    ::waitpid(player, nullptr, 0);
    player = -1;
  }
  ASSERT_EQ(world->chooseMenu("Help", "Uninstall Tidewell\u2026"), "");
  ASSERT_TRUE(world->waitVisible(uninstallButton)) << "no uninstall window";
  EXPECT_TRUE(world->screenshot("acceptance-7-uninstall"));
  ASSERT_EQ(world->click(uninstallButton), "");
  // Everything is removed, then the application ends by itself.
  EXPECT_EQ(world->waitForApplicationEnd(300s), 0) << "Tidewell did not end normally after the uninstall";
  EXPECT_TRUE(world->screenshotFromServer("acceptance-7-uninstalled"));

  // No process, agent, file, region or plug-in bundle of Tidewell is left: the world is as it
  // was before the application first started.
  AcceptanceWorld::Snapshot after;
  EXPECT_TRUE(eventually([&] { return (after = world->snapshot()).processes == before.processes; }, 60s))
      << "processes " << differences(before.processes, after.processes);
  EXPECT_EQ(after.tree, before.tree) << "files " << differences(before.tree, after.tree);
  EXPECT_EQ(after.sharedMemory, before.sharedMemory)
      << "shared memory " << differences(before.sharedMemory, after.sharedMemory);
  EXPECT_TRUE(fs::is_empty(world->plugInFolder())) << "a plug-in bundle is left";
  EXPECT_NE(world->run({"launchctl", "print", LaunchAgent::serviceTarget(::getuid()).toStdString()}).status, 0)
      << "the service agent is still loaded";
  for (const ListedDevice& device : world->audioctlList())
    EXPECT_EQ(QString::fromStdString(device.uid + device.name).indexOf("tidewell", 0, Qt::CaseInsensitive), -1)
        << "the server still lists " << device.name;
}

TEST_F(AcceptanceScenarioTest, Step7_DeletingTheUsbSourceSilencesItsChannelsAndUninstallLeavesNothing) {
  if (!has("application")) GTEST_SKIP() << "the application never started";
  if (has("usb routed")) {
    deletesTheUsbSource();
    if (HasFatalFailure()) return;
  }
  uninstalls();
}

}  // namespace
}  // namespace tidewell::testing
