// The road of one edit with everything running: the plug-in in a private audio server, the
// routing service on its own poll loop, and the model. A gain moved through a binding is heard
// by a recording client at once, is in the file after the pause, and the service's passes in
// between and after never put the old gain back.

#include <AudioClient/AudioHardware.h>

#include <QDateTime>
#include <QFileInfo>
#include <cmath>

#include "../../TidewellService/HeardAudio.h"
#include "ModelEndToEndFixture.h"
#include "TidewellApp/Bindings.h"
#include "TidewellCore/TidewellConstants.h"

namespace tidewell::testing {
namespace {

// The first frame, from `from` on, of the first cycle-long block that is not a hole (all zeros)
// and whose peak is below `peak` on channel 0; the recording's end when there is none.
std::size_t firstBlockBelow(const Heard& heard, std::size_t from, double peak) {
  const tools::AudioData& a = heard.audio;
  const std::size_t block = heard.cycleFrames;
  for (std::size_t start = from; start + block <= a.frames(); start += block) {
    double highest = 0;
    for (std::size_t i = start; i < start + block; ++i)
      highest = std::max(highest, double(std::fabs(a.samples[i * a.channels])));
    if (highest > 0 && highest < peak) return start;
  }
  return a.frames();
}

TEST_F(ModelEndToEndTest, ALiveGainIsHeardAtOnceSavedAfterThePauseAndNotPutBack) {
  DeviceConfig device;
  std::unique_ptr<TidewellAppModel> liveModel;
  ASSERT_NO_FATAL_FAILURE(runOneDevice(device, liveModel));
  TidewellAppModel& model = *liveModel;
  ASSERT_TRUE(eventually([&] { return readFile(serviceLog).find("Starting") != std::string::npos; }))
      << readFile(serviceLog);

  // An application plays a -6 dBFS tone into the device; one recording of the device runs
  // across the edit, the save and the service's passes after it.
  player = spawnTool({"audio-play", "--device", device.uid, "--sine", "997", "--level", "-6",
                      "--duration", "60"});
  ASSERT_GT(player, 0);
  ASSERT_TRUE(eventually([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(device.uid), {0}); }));
  const LossLog log(server.socket());
  InputRecording recording(device.uid, home / "across-the-edit.wav");
  ASSERT_TRUE(recording.started());
  ASSERT_TRUE(deviceRuns(server.socket(), device.uid, 0.5));

  // A quarter of the gain: -12 dB.
  auto gain = sourceBinding(model, "V", "V-pt", &SourceConfig::gain, 1.0);
  const std::uint64_t setFrom = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
  const QDateTime setWallClock = QDateTime::currentDateTimeUtc();
  gain.set(0.25);
  const std::uint64_t setTo = AudioConvertHostTimeToNanos(AudioGetCurrentHostTime());
  ASSERT_TRUE(waitFor([&] { return savedConfig().devices[0].sources[0].gain == 0.25; }, 10000));
  const QDateTime savedAt =
      QFileInfo(QString::fromStdString(configFile.string())).lastModified().toUTC();
  // The service passes over the saved file twice more while the recording runs.
  for (int pass = 0; pass < 2; ++pass) {
    const auto before = lastServicePass();
    ASSERT_TRUE(eventually([&] { return lastServicePass() > before; })) << "the service made no pass";
  }
  ASSERT_TRUE(deviceRuns(server.socket(), device.uid, 1.0));
  const Heard heard = recording.stop();
  ASSERT_TRUE(heard.ok) << heard.failure();
  EXPECT_EQ(model.statusMessage(), "Saved");

  // Saved after the pause, not before it.
  const double savedAfter = double(setWallClock.msecsTo(savedAt)) / 1000.0;
  RecordProperty("savedAfterMilliseconds", int(savedAfter * 1000));
  EXPECT_GE(savedAfter, 0.25);

  // Heard at once: the tone steps from -6 to -18 dBFS at the cycle the plug-in read the edit
  // in, within two cycles of it either side (an input cycle's frames lie a cycle before it, and
  // the plug-in's cushion may hold a cycle more).
  const std::size_t step = firstBlockBelow(heard, heard.firstJudgedFrame, std::pow(10.0, -12.0 / 20.0));
  ASSERT_LT(step, heard.audio.frames()) << "the new gain was never heard";
  const std::uint64_t stepAt = heard.view().hostNanosOfFrame(step);
  const auto cycles = [&](std::uint64_t n) { return std::uint64_t(n * heard.cycleFrames * 1e9 / 48000); };
  EXPECT_GE(stepAt + cycles(2), setFrom) << "the level fell before the edit";
  EXPECT_LE(stepAt, setTo + cycles(2)) << "the level fell " << double(stepAt - setTo) / 1e6 << " ms after the edit";
  RecordProperty("heardAfterMicroseconds", int((double(stepAt) - double(setFrom)) / 1000));

  // Before the step every frame is the tone at -6 dBFS; from it to the end, over the save and
  // the service's passes, every frame is the tone at the new level: never put back.
  const AudioPath path{{device.uid}, {player}, 0};
  tools::ToneOptions before;
  before.frames = step - heard.firstJudgedFrame;
  EXPECT_TRUE(carriesTone(heard, 0, 997, -6, log, path, before));
  tools::ToneOptions after;
  after.fromFrame = step;
  EXPECT_TRUE(carriesTone(heard, 0, 997, -6 + 20 * std::log10(0.25), log, path, after));
  EXPECT_GT(heard.audio.frames() - step, std::size_t(heard.audio.sampleRate)) << "less than a second after the edit";
}

// Fault mended: the service recreates a missing configuration file, empty, and the window's
// next edit was carried over onto it as another writer's removal of every device, so the
// window's devices, the only copy left, were gone. The edit saves them back, the service plays
// them again, and the status says what happened.
TEST_F(ModelEndToEndTest, AFileDeletedUnderTheWindowAndTheServiceGetsTheWindowsDevicesBack) {
  DeviceConfig device;
  std::unique_ptr<TidewellAppModel> liveModel;
  ASSERT_NO_FATAL_FAILURE(runOneDevice(device, liveModel));
  TidewellAppModel& model = *liveModel;

  std::filesystem::remove(configFile);
  auto fileWithoutDevices = [&] {
    try {
      return savedConfig().devices.empty();
    } catch (const std::exception&) {
      return false;  // not there yet
    }
  };
  ASSERT_TRUE(eventually(fileWithoutDevices)) << readFile(serviceLog);
  ASSERT_TRUE(eventually([&] { return !CoreAudioDeviceRegistry::containsDevice(device.uid); }));

  sourceBinding(model, "V", "V-pt", &SourceConfig::gain, 1.0).set(0.5);
  ASSERT_TRUE(waitFor([&] { return !model.liveSnapshot(); }, 10000));
  const ConfigSnapshot file = savedConfig();
  ASSERT_EQ(file.devices.size(), 1u);
  EXPECT_EQ(file.devices[0].id, "V");
  EXPECT_EQ(file.devices[0].uid, device.uid);
  EXPECT_DOUBLE_EQ(file.devices[0].sources.at(0).gain, 0.5);
  EXPECT_EQ(model.snapshot(), file);
  EXPECT_EQ(model.statusMessage(),
            "Saved (the configuration file had lost every device; the window's devices were saved "
            "to it again)");

  // The service plays the device again and leaves the file as the window saved it.
  ASSERT_TRUE(eventually([&] { return CoreAudioDeviceRegistry::containsDevice(device.uid); }));
  const auto pass = lastServicePass();
  ASSERT_TRUE(eventually([&] { return lastServicePass() > pass; }));
  EXPECT_EQ(savedConfig(), file);
}

}  // namespace
}  // namespace tidewell::testing
