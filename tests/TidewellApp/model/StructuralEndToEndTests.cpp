// Structural edits with everything running: what an added monitor plays, what an added hardware
// input brings into the device, a deleted source's helper stopping, a channel count change
// under a running recording, and a deleted device leaving the audio server. What is heard is
// judged on one recording each, strictly (HeardAudio.h).

#include <AudioClient/AudioHardware.h>
#include <AudioToolsCommon/Judge.h>

#include "../../TidewellService/HeardAudio.h"
#include "ModelEndToEndFixture.h"
#include "TidewellCore/TidewellConstants.h"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;

class StructuralEndToEndTest : public ModelEndToEndTest {
 protected:
  const std::string uid = TidewellCore::derivedDeviceUID("V");
  std::unique_ptr<TidewellAppModel> model;
  int recordings = 0;

  // Device V (2 channels, pass-thru) saved, the service running, the model over it, and the
  // device present in the audio server.
  void startWith(std::vector<DeviceConfig> devices = {}, const std::string& pollSeconds = "0.05") {
    if (devices.empty()) devices.push_back(makeDevice("V", "Virtual"));
    for (auto& device : devices) device.uid = TidewellCore::derivedDeviceUID(device.id);
    writeConfig(devices);
    startService(pollSeconds);
    model = makeLiveModel();
    ASSERT_TRUE(eventually([&] { return CoreAudioDeviceRegistry::containsDevice(uid); }));
  }

  void play(double hz, double dbfs) {
    player = spawnTool({"audio-play", "--device", uid, "--sine", std::to_string(hz), "--level",
                        std::to_string(dbfs), "--duration", "120"});
    ASSERT_GT(player, 0);
  }

  std::filesystem::path file(const std::string& name) {
    return home / (name + "-" + std::to_string(recordings++) + ".wav");
  }
};

// Records a device's input in this process, each cycle at its sample time, for as long as it
// runs: a cycle in a layout other than two channels is left out (a hole), and a clock that goes
// back (the device restarted) begins a new timeline where the recording stands.
class PlacedInputRecorder {
 public:
  PlacedInputRecorder(const std::string& uid, double seconds)
      : recording_(2, 48000, std::size_t(seconds * 48000), 0, tools::PlacedRecording::OnJumpBack::NewTimeline) {
    device_ = CoreAudioDeviceRegistry::containsDevice(uid) ? deviceByUID(uid) : 0;
    if (device_ != 0 && AudioDeviceCreateIOProcID(device_, &PlacedInputRecorder::record, this, &proc_) == 0)
      started_ = AudioDeviceStart(device_, proc_) == 0;
  }
  ~PlacedInputRecorder() { stop(); }
  bool started() const { return started_; }
  void stop() {
    if (!proc_) return;
    AudioDeviceStop(device_, proc_);
    AudioDeviceDestroyIOProcID(device_, proc_);
    proc_ = nullptr;
  }
  const tools::PlacedRecording& recording() const { return recording_; }
  std::uint64_t otherLayouts() const { return otherLayouts_.load(); }

  // The latest timeline, from its second cycle on (a reader of a device that began again starts
  // where the writer stands), as the judge reads it.
  tools::RecordingView lastTimeline(std::size_t cycleFrames) const {
    const auto starts = recording_.timelineStarts();
    const std::size_t start = (starts.empty() ? 0 : std::size_t(starts.back())) + cycleFrames;
    tools::RecordingView view = tools::RecordingView::of(recording_);
    if (start >= view.frames) return {};
    view.samples += start * view.channels;
    view.delivered += start;
    view.frames -= start;
    view.firstHostNanos = recording_.hostNanosOfFrame(start);
    return view;
  }

 private:
  static AudioObjectID deviceByUID(const std::string& uid) {
    CFStringRef text = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
    AudioObjectPropertyAddress address = {kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                          0};
    AudioObjectID device = 0;
    UInt32 size = sizeof device;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof text, &text, &size, &device);
    CFRelease(text);
    return device;
  }
  // The IO proc: no allocation, lock or I/O.
  static OSStatus record(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp* inputTime,
                         AudioBufferList*, const AudioTimeStamp*, void* data) {
    auto* self = static_cast<PlacedInputRecorder*>(data);
    if (!in || !inputTime || (inputTime->mFlags & kAudioTimeStampSampleTimeValid) == 0) return 0;
    if (in->mNumberBuffers != 1 || in->mBuffers[0].mNumberChannels != 2 || !in->mBuffers[0].mData) {
      self->otherLayouts_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    const auto frames = std::uint32_t(in->mBuffers[0].mDataByteSize / (2 * sizeof(float)));
    const std::uint64_t host =
        (inputTime->mFlags & kAudioTimeStampHostTimeValid) ? AudioConvertHostTimeToNanos(inputTime->mHostTime) : 0;
    self->recording_.place(inputTime->mSampleTime, static_cast<const float*>(in->mBuffers[0].mData), frames, host);
    return 0;
  }

  tools::PlacedRecording recording_;
  AudioObjectID device_ = 0;
  AudioDeviceIOProcID proc_ = nullptr;
  bool started_ = false;
  std::atomic<std::uint64_t> otherLayouts_{0};
};

TEST_F(StructuralEndToEndTest, AnAddedMonitorPlaysTheDeviceToBuiltInOutput) {
  startWith();
  play(997, -6);
  model->setSelectedMonitorOutputUID("BuiltInOutputDevice");
  model->addMonitor("V");
  ASSERT_EQ(model->statusMessage(), "Added monitor");
  const std::string monitorID = model->snapshot().devices.at(0).monitors.back().id;
  ASSERT_TRUE(eventually([&] {
    return serviceLogHas("Started monitor 'Built-in Output' (Virtual)");
  })) << readFile(serviceLog);
  const auto monitors = serviceHelpers(servicePid, "tidewell-monitor");
  ASSERT_EQ(monitors.size(), 1u);

  // The monitor's first sound (its meter shows what it plays); once it settled, one capture of
  // the output: the device's tone on both channels.
  ASSERT_TRUE(eventually([&] { return meterSounds(monitorID, {0, 1}); })) << "the monitor plays nothing";
  ASSERT_TRUE(deviceRuns(server.socket(), "BuiltInOutputDevice", kHelperSettleSeconds));
  const LossLog log(server.socket());
  const Heard heard = captureOutput("BuiltInOutputDevice", 1.5, file("capture"));
  const AudioPath path{{uid, "BuiltInOutputDevice"}, {player}, 1};
  EXPECT_TRUE(carriesTone(heard, 0, 997, -6, log, path));
  EXPECT_TRUE(carriesTone(heard, 1, 997, -6, log, path));
  EXPECT_TRUE(onTime(log, monitors[0], path.devices, "the monitor"));
}

TEST_F(StructuralEndToEndTest,
       AnAddedHardwareInputIsHeardOnItsWiredChannelsAndItsHelperStopsWhenDeleted) {
  ASSERT_EQ(
      runTool({"audioctl", "signal", "USBAudioInterface", "--channel", "1", "sine", "440", "-12"}),
      0);
  ASSERT_EQ(
      runTool({"audioctl", "signal", "USBAudioInterface", "--channel", "2", "sine", "1000", "-12"}),
      0);
  DeviceConfig device = makeDevice("V", "Virtual");
  device.sources.clear();
  device.wires.clear();
  startWith({device}, "0.25");

  model->setSelectedHardwareInputUID("USBAudioInterface");
  model->addHardwareInputSource("V");
  ASSERT_EQ(model->statusMessage(), "Added hardware input");
  const SourceConfig source = model->snapshot().devices[0].sources.back();
  EXPECT_EQ(source.channelCount, 4);
  ASSERT_TRUE(eventually([&] {
    return serviceLogHas("Started hardware input 'USB Audio Interface' (Virtual)");
  })) << readFile(serviceLog);
  // Its first sound in the device; once it settled, one recording. Input channel 1 on output
  // 1 and 2 on 2, as the default wires say, converted from 44.1 kHz.
  ASSERT_TRUE(eventually([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(uid), {0, 1}); }))
      << "nothing arrives in the device";
  ASSERT_TRUE(deviceRuns(server.socket(), uid, kHelperSettleSeconds));
  const LossLog log(server.socket());
  const Heard heard = recordInput(uid, 1.5, file("record"));
  const AudioPath path{{"USBAudioInterface", uid}, {}, 1, true};
  EXPECT_TRUE(carriesTone(heard, 0, 440, -12, log, path));
  EXPECT_TRUE(carriesTone(heard, 1, 1000, -12, log, path));

  const auto helpers = serviceHelpers(servicePid, "tidewell-hardware-source");
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_TRUE(onTime(log, helpers[0], path.devices, "the hardware source"));
  // Count the service's passes from the delete until it stops the helper: the pass under way
  // may have read the file before the save, the next one reads it after.
  auto pass = lastServicePass();
  int passes = 0;
  model->deleteSource("V", source.id);
  ASSERT_EQ(model->statusMessage(), "Deleted source");
  ASSERT_TRUE(eventually(
      [&] {
        if (lastServicePass() != pass) {
          pass = lastServicePass();
          ++passes;
        }
        return serviceLogHas("Stopping hardware input 'USB Audio Interface' (Virtual)");
      },
      10s))
      << readFile(serviceLog);
  RecordProperty("servicePassesBeforeStop", passes);
  EXPECT_LE(passes, 2) << "the service passed " << passes << " times before stopping the helper";
  EXPECT_TRUE(eventually([&] {
    return ::kill(helpers[0], 0) != 0 ||
           serviceHelpers(servicePid, "tidewell-hardware-source").empty();
  }));
  EXPECT_TRUE(serviceHelpers(servicePid, "tidewell-hardware-source").empty());
}

TEST_F(StructuralEndToEndTest, TheChannelCountChangesUnderARunningRecording) {
  startWith();
  play(997, -6);
  ASSERT_TRUE(eventually([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(uid), {0, 1}); }));
  const LossLog log(server.socket());
  PlacedInputRecorder recorder(uid, 30);
  ASSERT_TRUE(recorder.started());
  ASSERT_TRUE(deviceRuns(server.socket(), uid, 0.5));

  for (int count : {8, 2}) {
    model->setChannelCount("V", count);
    ASSERT_EQ(model->statusMessage(), "Updated channel count");
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return listedInputChannels(uid) == count; }, 1s))
        << "audioctl lists " << listedInputChannels(uid) << " channels";
    RecordProperty("listedAfterMilliseconds" + std::to_string(count),
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - changed)
                           .count()));
    ASSERT_TRUE(deviceRuns(server.socket(), uid, count == 8 ? 0.5 : 1.5));
  }

  // The recording ran on across both changes: it left out the cycles in the 8-channel layout
  // (they do not fit the 2 channels it opened), and after the change back every frame of it is
  // the tone again on both channels.
  recorder.stop();
  RecordProperty("cyclesInOtherLayouts", int(recorder.otherLayouts()));
  EXPECT_GT(recorder.otherLayouts(), 0u) << "the recording never saw the 8-channel layout";
  EXPECT_FALSE(recorder.recording().ended()) << "the recording ended during the changes";
  const std::uint32_t cycle = listedClock(uid).bufferFrames;
  ASSERT_GT(cycle, 0u);
  const tools::RecordingView after = recorder.lastTimeline(cycle);
  EXPECT_GE(after.frames, std::size_t(48000)) << "less than a second recorded after the changes";
  tools::ToneOptions tone;
  tone.hz = 997;
  tone.dbfs = -6;
  tone.cycleFrames = cycle;
  // The player goes on where it left off: after a cycle it lost, at another phase. This
  // process is the recording client, not under test.
  tone.excuses = log.excuses({{uid}, {player, getpid()}, 0});
  tone.phaseStepsPerExcuse = 1;
  for (unsigned channel : {0u, 1u}) {
    const auto judged = tools::judgeTone(after, channel, tone);
    EXPECT_TRUE(judged.passed) << "channel " << channel + 1 << ": " << judged.describe() << log.describe();
  }
}

TEST_F(StructuralEndToEndTest, ADeletedDeviceLeavesTheAudioServer) {
  startWith({makeDevice("V", "Virtual"), makeDevice("W", "Other")});
  ASSERT_EQ(listedInputChannels(uid), 2);
  model->setSelectedDeviceID(std::string("V"));
  model->deleteSelectedDevice();
  ASSERT_EQ(model->statusMessage(), "Deleted device");
  EXPECT_EQ(model->selectedDeviceID(), "W");
  EXPECT_TRUE(eventually([&] { return listedInputChannels(uid) == -1; }, 5s));
  EXPECT_EQ(listedInputChannels(TidewellCore::derivedDeviceUID("W")), 2);
}

}  // namespace
}  // namespace tidewell::testing
