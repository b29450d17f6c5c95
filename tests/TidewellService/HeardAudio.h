#pragma once
// What the user hears, judged strictly: one recording of a virtual device's input (what any
// recording application gets) or one capture of what an output device plays, each placed on the
// host clock, judged by the one judge against the losses the audio server logged meanwhile.
//
// A recording excuses only what the loss log places in it: the server's own stalls on the
// devices of the path, the cycles the machine did not run a client in, and the late cycles of the
// clients that are not under test (the playing applications). The helpers are under test: a
// helper's late cycle is excused only where the machine stalled then; late anywhere else, the
// helper is slow (onTime).

#include <AudioToolsCommon/Analysis.h>
#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <CoreFoundation/HostClock.h>
#include <OwnLateCycles.h>
#include <TestServer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TidewellCore/RuntimeMeterStore.h"

namespace tidewell::testing {

// Runs a program of the build (by name) to its end: its exit status, and what it said into
// `said`. A test world with an environment of its own brings its own runner.
using ToolRunner = std::function<int(const std::vector<std::string>& arguments, std::string& said)>;

inline int runBuildTool(const std::vector<std::string>& arguments, std::string& said) {
  std::vector<std::string> words = arguments;
  words[0] = audiotest::BinDir() + "/" + words[0];
  return audiotest::Run(words, &said);
}

// One recording or capture, as the judge reads it.
struct Heard {
  std::string what;  // for messages: "the recording of <uid>"
  bool ok = false;
  std::string said;  // the tool's words
  tools::AudioData audio;
  uint64_t firstHostNanos = 0;
  uint32_t cycleFrames = 0;  // of the recorded device
  // A recording of a virtual device holds silence in its first cycle (a new reader starts where
  // the writer stands): it is judged from its second.
  size_t firstJudgedFrame = 0;

  tools::RecordingView view() const { return tools::RecordingView::of(audio, firstHostNanos); }
  std::string failure() const { return what + " failed: " + said; }
};

// A device as `audioctl list` gives it: its nominal rate and buffer frames; zeros when it lists
// no such device.
struct ListedClock {
  double rate = 0;
  uint32_t bufferFrames = 0;
};
inline ListedClock listedClock(const std::string& uid, const ToolRunner& run = runBuildTool) {
  std::string listing;
  ListedClock clock;
  if (run({"audioctl", "list"}, listing) != 0) return clock;
  const auto at = listing.find("  uid: " + uid + "\n");
  if (at == std::string::npos) return clock;
  const auto next = listing.find("\n  uid: ", at + 1);
  auto value = [&](const std::string& key) -> double {
    const auto line = listing.find("  " + key + ": ", at);
    if (line == std::string::npos || (next != std::string::npos && line > next)) return 0;
    return std::strtod(listing.c_str() + line + key.size() + 4, nullptr);
  };
  clock.rate = value("nominal rate");
  clock.bufferFrames = uint32_t(value("buffer frames"));
  return clock;
}

// The cycles the server has run on the device (its "counters"); nothing when it does not know
// the device.
inline std::optional<uint64_t> deviceCycles(const std::string& socket, const std::string& uid) {
  const auto answer = audiotest::ControlAt(socket, {{"op", "counters"}});
  if (!answer || !answer->contains("devices")) return std::nullopt;
  for (const auto& d : (*answer)["devices"])
    if (d.value("uid", "") == uid) return d.value("cycles", uint64_t(0));
  return std::nullopt;
}

// Waits until the device has run `seconds` of its cycles from now: time on the audio's own
// clock, as long as the machine takes to run it. False when the device stopped running.
inline bool deviceRuns(const std::string& socket, const std::string& uid, double seconds,
                       const ToolRunner& run = runBuildTool) {
  const ListedClock clock = listedClock(uid, run);
  const auto from = deviceCycles(socket, uid);
  if (!from || clock.rate <= 0 || clock.bufferFrames == 0) return false;
  const auto cycles = uint64_t(std::ceil(seconds * clock.rate / clock.bufferFrames));
  return audiotest::WaitUntil(
      [&] {
        const auto now = deviceCycles(socket, uid);
        return now && *now >= *from + cycles;
      },
      std::chrono::milliseconds(int64_t(seconds * 1000) + 60000), std::chrono::milliseconds(20));
}

// The devices on which the process has IO now (the server's counters): for a process tap, the
// private device it reads the tapped sound through, which is on the tapped sound's path.
inline std::vector<std::string> devicesServing(const std::string& socket, int pid) {
  std::vector<std::string> uids;
  const auto answer = audiotest::ControlAt(socket, {{"op", "counters"}});
  if (!answer || !answer->contains("devices")) return uids;
  for (const auto& d : (*answer)["devices"])
    for (const auto& c : d["clients"])
      if (c.value("pid", 0) == pid && c.value("present", false)) uids.push_back(d.value("uid", ""));
  return uids;
}

// A helper's ring adapts its fill for 3 s after its first sound and may step while it does:
// what a helper carries is judged once it has run that long.
inline constexpr double kHelperSettleSeconds = 3.0;

namespace heard_detail {

inline Heard finish(Heard heard, int status, const std::filesystem::path& file) {
  std::smatch m;
  if (std::regex_search(heard.said, m, std::regex("first frame captured at host time (\\d+) ns")))
    heard.firstHostNanos = std::stoull(m[1]);
  if (status != 0 || heard.firstHostNanos == 0) return heard;
  try {
    heard.audio = tools::readWav(file.string());
  } catch (const tools::WavError& e) {
    heard.said += std::string("\n") + e.what();
    return heard;
  }
  heard.ok = heard.audio.frames() > 0 && heard.cycleFrames > 0;
  return heard;
}

}  // namespace heard_detail

// What a recording application hears on the device's input for `seconds` (audio-record: each
// cycle at its sample time, a cycle the device lost silent where it was).
inline Heard recordInput(const std::string& uid, double seconds, const std::filesystem::path& file,
                         const ToolRunner& run = runBuildTool) {
  Heard heard;
  heard.what = "the recording of " + uid;
  heard.cycleFrames = listedClock(uid, run).bufferFrames;
  std::ostringstream duration;
  duration << seconds;
  const int status =
      run({"audio-record", "--device", uid, "--duration", duration.str(), "--output", file.string()}, heard.said);
  heard.firstJudgedFrame = heard.cycleFrames;
  return heard_detail::finish(std::move(heard), status, file);
}

// What the output device plays for `seconds` (the server's capture of its mix, a lost cycle
// silent where it was).
inline Heard captureOutput(const std::string& uid, double seconds, const std::filesystem::path& file,
                           const ToolRunner& run = runBuildTool) {
  Heard heard;
  heard.what = "the capture of " + uid;
  heard.cycleFrames = listedClock(uid, run).bufferFrames;
  std::ostringstream duration;
  duration << seconds;
  const int status = run({"audioctl", "capture", uid, file.string(), "--seconds", duration.str()}, heard.said);
  return heard_detail::finish(std::move(heard), status, file);
}

// A recording of a device's input that runs from its making until stop(): one file across
// events, such as an edit, the save after it and the service's passes.
class InputRecording {
 public:
  InputRecording(const std::string& uid, std::filesystem::path file)
      : file_(std::move(file)),
        child_({audiotest::BinDir() + "/audio-record", "--device", uid, "--duration", "3600", "--output",
                file_.string()}) {
    heard_.what = "the recording of " + uid;
    heard_.cycleFrames = listedClock(uid).bufferFrames;
    heard_.firstJudgedFrame = heard_.cycleFrames;
    started_ = child_.waitFor("audio-record: recording", std::chrono::seconds(30)).has_value();
  }
  bool started() const { return started_; }
  pid_t pid() const { return child_.pid(); }

  Heard stop() {
    child_.signal(SIGTERM);
    const int status = child_.wait(std::chrono::seconds(60)).value_or(-1);
    heard_.said = child_.output();
    return heard_detail::finish(heard_, status, file_);
  }

 private:
  std::filesystem::path file_;
  audiotest::Child child_;
  Heard heard_;
  bool started_ = false;
};

// A capture of what an output device plays, from its making until stop(): one file that holds
// the device before and after an event, such as a helper's first sound.
class OutputCapture {
 public:
  OutputCapture(std::string uid, std::filesystem::path file, ToolRunner run = runBuildTool)
      : run_(std::move(run)), file_(std::move(file)) {
    heard_.what = "the capture of " + uid;
    started_ = run_({"audioctl", "capture", uid, file_.string()}, heard_.said) == 0;
    uid_ = std::move(uid);
  }
  ~OutputCapture() {
    if (started_ && !stopped_) stop();
  }
  bool started() const { return started_; }

  // What the server has written of the capture so far (the file grows as it runs).
  tools::AudioData sofar() const {
    try {
      return tools::readWav(file_.string());
    } catch (const tools::WavError&) {
      return {};
    }
  }
  // The first frame of the capture so far that is not silence on the channel.
  std::optional<size_t> firstSound(unsigned channel) const {
    const tools::AudioData audio = sofar();
    for (size_t i = 0; channel < audio.channels && i < audio.frames(); ++i)
      if (audio.samples[i * audio.channels + channel] != 0.0f) return i;
    return std::nullopt;
  }
  size_t frames() const { return sofar().frames(); }

  Heard stop() {
    stopped_ = true;
    // The cycle the device runs at by now: a client may have changed it since the start.
    heard_.cycleFrames = listedClock(uid_, run_).bufferFrames;
    std::string said;
    const int status = run_({"audioctl", "capture-stop", uid_}, said);
    heard_.said += said;
    return heard_detail::finish(heard_, started_ ? status : -1, file_);
  }

 private:
  ToolRunner run_;
  std::filesystem::path file_;
  std::string uid_;
  Heard heard_;
  bool started_ = false, stopped_ = false;
};

// A helper delays what passes through it by its ring's fill (at most 960 frames as it adapts),
// the plug-in device's cushion (at most 512) and one cycle (512), all at 48 kHz: a loss upstream
// of a helper reaches the recording that much later.
inline constexpr uint64_t kHelperHopNanos = uint64_t((960 + 512 + 512) * 1e9 / 48000);

// The way from the sound to the recording: the devices whose stalls it may show, the players
// (not under test) whose late cycles it may show, and the helpers it passes through.
struct AudioPath {
  std::vector<std::string> devices;
  std::vector<int> players;
  unsigned helpers = 0;
  // Converted from 44.1 kHz on the way: such a path carries its source within 20 ppm of its
  // rate, and each of its blocks correlates with the source by 0.9999 or more, which for a tone
  // is a THD+N of 37 dB (1 - 0.9999^2 of its power left over). A path at 48 kHz only copies and
  // scales: its tone is exact, within the judge's own 1 ppm and 80 dB.
  bool resampled = false;
  // How much later than through its helpers a loss upstream reaches the recording (a tap's window).
  uint64_t extraLatencyNanos = 0;
};

// A process tap reads its tapped device behind that device's newest frames: the tap's cycle and
// the device's (512 frames at most here), a frame to interpolate and a margin of 256 frames.
inline constexpr uint64_t kTapWindowNanos = uint64_t((512 + 512 + 2 + 256) * 1e9 / 48000);

// The path through a process tap (while it runs): the tap's private device is on it too, and a
// loss of the tapped device reaches the helper a tap's window later.
inline AudioPath throughTap(AudioPath path, const std::string& socket, int tap) {
  for (auto& uid : devicesServing(socket, tap))
    if (std::find(path.devices.begin(), path.devices.end(), uid) == path.devices.end()) path.devices.push_back(uid);
  path.extraLatencyNanos = kTapWindowNanos;
  return path;
}

// The server's loss log from the moment this is made, and the machine's own stalls meanwhile,
// seen by the probe of every processor (audiotest::MachineProbe()): what places a late cycle of a
// helper as the machine's.
//
// A loss logged a little before the log was made still reaches a recording made after it: a
// device upstream lost the cycles, and their hole arrives through the path's latency (a helper's
// ring, a tap's window). Those are kept for the excuses, each at its own place, which the judge
// maps through the path: a loss whose place ends before the recording begins excuses nothing.
// A helper's own late cycles are weighed only from the mark on, the stretch the probe watched.
class LossLog {
 public:
  // Longer than any judged path's latency, with the lost cycles' own length.
  static constexpr uint64_t kReachNanos = 1'000'000'000;

  explicit LossLog(std::string socket)
      : socket_(std::move(socket)),
        markedAtNanos_(HostClockConvertToNanoseconds(HostClockGetTime())),
        mark_(audiotest::MarkLosses(socket_)) {
    audiotest::MachineProbe();
  }

  // What the server logged from the mark on.
  std::vector<tools::ServerLoss> losses() const { return audiotest::LossesSince(socket_, mark_); }
  // Those, and the ones logged up to kReachNanos before the mark: every kept entry that lasted
  // into that stretch (one logged after the mark always does).
  std::vector<tools::ServerLoss> reaching() const {
    const uint64_t from = markedAtNanos_ > kReachNanos ? markedAtNanos_ - kReachNanos : 0;
    auto out = audiotest::LossesSince(socket_);
    std::erase_if(out, [&](const tools::ServerLoss& l) {
      const double rate = l.rate > 0 ? l.rate : 48000;
      return double(l.hostNanos) + double(l.frames) * 1e9 / rate < double(from);
    });
    return out;
  }
  // What a recording over the path may excuse: the machine's losses on its devices, its players'
  // late cycles, and each late cycle of any other client on its devices (a helper) where the
  // machine stalled then (which onTime() checks).
  std::vector<tools::Excuse> excuses(const AudioPath& path) const {
    const auto all = reaching();
    auto excuses = tools::excusesFrom(all, tools::LossFilter{path.devices, true, path.players});
    std::set<int> weighed;
    for (const auto& l : all) {
      if (l.kind != tools::ServerLoss::Kind::Late || l.notRun || !weighed.insert(l.pid).second) continue;
      if (std::find(path.players.begin(), path.players.end(), l.pid) != path.players.end()) continue;
      const auto own = audiotest::LateCyclesAgainstTheMachine(all, l.pid, path.devices, audiotest::MachineProbe());
      excuses.insert(excuses.end(), own.excuses.begin(), own.excuses.end());
    }
    return excuses;
  }
  audiotest::OwnLateCycles lateAgainstTheMachine(int pid, const std::vector<std::string>& devices) const {
    return audiotest::LateCyclesAgainstTheMachine(losses(), pid, devices, audiotest::MachineProbe());
  }
  std::string probeSaw() const { return audiotest::MachineProbe().describe(); }
  // Every entry that may excuse, for a message.
  std::string describe() const {
    std::string text;
    for (const auto& l : reaching()) text += "\n  " + tools::describeLoss(l);
    return text.empty() ? "\n  (no loss logged)" : text;
  }

 private:
  std::string socket_;
  uint64_t markedAtNanos_;
  audiotest::LossMark mark_;
};

// The options every judgement of a path shares: the excuses the log places in it.
template <class Options>
Options pathOptions(const Heard& heard, const LossLog& log, const AudioPath& path) {
  Options o;
  o.excuses = log.excuses(path);
  o.pathLatencyNanos = kHelperHopNanos * path.helpers + path.extraLatencyNanos;
  o.cycleFrames = heard.cycleFrames;
  return o;
}

// Every judged frame of the channel is the tone `hz` at `dbfs` (a sine's peak), in pitch, level
// and phase, but where the loss log places a loss on the path.
inline ::testing::AssertionResult carriesTone(const Heard& heard, unsigned channel, double hz, double dbfs,
                                              const LossLog& log, const AudioPath& path,
                                              tools::ToneOptions tone = {}) {
  if (!heard.ok) return ::testing::AssertionFailure() << heard.failure();
  if (channel >= heard.audio.channels)
    return ::testing::AssertionFailure() << heard.what << " has " << heard.audio.channels << " channels";
  tools::ToneOptions o = pathOptions<tools::ToneOptions>(heard, log, path);
  o.hz = hz;
  o.dbfs = dbfs;
  if (path.resampled) {
    o.maxPpm = 20;
    o.minThdnDb = 37;
  }
  o.fromFrame = std::max(tone.fromFrame, heard.firstJudgedFrame);
  o.frames = tone.frames;
  // One step of phase per loss: a player goes on where it left off, so after a cycle it lost its
  // sound continues at another phase; and a path may step its delay once where its source's
  // device lost a cycle.
  o.phaseStepsPerExcuse = 1;
  const tools::ToneJudgement j = tools::judgeTone(heard.view(), channel, o);
  if (j.passed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << heard.what << ", channel " << channel + 1 << ": " << j.describe()
                                       << "\nlosses:" << log.describe();
}

// The channel against a known non-periodic source (mono, at sourceRate), block by block: at a
// 48 kHz path every block is the source at a whole-frame delay, sample for sample, at one of
// `copy.gains`; at a resampled one, within 20 ppm and at a correlation of 0.9999. Faults are
// excused only where the loss log places a loss on the path, each with one step of the delay.
inline tools::CopyJudgement judgeCopyOf(const Heard& heard, unsigned channel, const std::vector<float>& source,
                                        double sourceRate, const LossLog& log, const AudioPath& path,
                                        const tools::CopyOptions& copy = {}) {
  tools::CopyOptions o = pathOptions<tools::CopyOptions>(heard, log, path);
  o.exact = !path.resampled;
  o.gains = copy.gains;
  o.sourceLoops = copy.sourceLoops;
  o.fromFrame = std::max(copy.fromFrame, heard.firstJudgedFrame);
  o.frames = copy.frames;
  return tools::judgeCopy(heard.view(), channel, source, sourceRate, o);
}

inline ::testing::AssertionResult carriesCopy(const Heard& heard, unsigned channel, const std::vector<float>& source,
                                              double sourceRate, const LossLog& log, const AudioPath& path,
                                              const tools::CopyOptions& copy = {}) {
  if (!heard.ok) return ::testing::AssertionFailure() << heard.failure();
  if (channel >= heard.audio.channels)
    return ::testing::AssertionFailure() << heard.what << " has " << heard.audio.channels << " channels";
  const tools::CopyJudgement j = judgeCopyOf(heard, channel, source, sourceRate, log, path, copy);
  if (j.passed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << heard.what << ", channel " << channel + 1 << ": " << j.describe()
                                       << "\nlosses:" << log.describe();
}

// Every frame of these channels is exactly zero.
inline ::testing::AssertionResult silent(const Heard& heard, const std::vector<unsigned>& channels) {
  if (!heard.ok) return ::testing::AssertionFailure() << heard.failure();
  for (unsigned c : channels) {
    if (c >= heard.audio.channels)
      return ::testing::AssertionFailure() << heard.what << " has " << heard.audio.channels << " channels";
    size_t first = heard.audio.frames(), last = 0, sounding = 0;
    double peak = 0;
    for (size_t i = 0; i < heard.audio.frames(); ++i) {
      const float v = heard.audio.samples[i * heard.audio.channels + c];
      if (v == 0.0f) continue;
      first = std::min(first, i), last = i, ++sounding;
      peak = std::max(peak, double(std::fabs(v)));
    }
    if (sounding > 0)
      return ::testing::AssertionFailure()
             << heard.what << ", channel " << c + 1 << ": " << sounding << " frames not silent, from frame " << first
             << " to " << last << " of " << heard.audio.frames() << ", peak " << tools::amplitudeToDbfs(peak)
             << " dBFS";
  }
  return ::testing::AssertionSuccess();
}

// A helper (under test) was late on its devices only in cycles where the machine stalled: it did
// not run them at all, the probe saw a processor taken, or the server itself stalled.
inline ::testing::AssertionResult onTime(const LossLog& log, int pid, const std::vector<std::string>& devices,
                                         const std::string& helper) {
  const auto late = log.lateAgainstTheMachine(pid, devices);
  if (late.unexplained.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << helper << " (pid " << pid << "): " << late.describe() << "\n"
                                       << log.probeSaw() << "\nlosses:" << log.describe();
}

// The levels the owner's meter region shows now, one per channel; empty when it shows none.
inline std::vector<double> meterLevels(std::string_view owner) {
  return RuntimeMeterStore::levels(owner).value_or(std::vector<double>{});
}
// A meter holds the higher of each new level and its last one decayed (by 0.82 a publish):
// silence reads as a level that falls away, sound as one that stands. Above -60 dB (RMS) it
// sounds; below it, it has played silence for a good many cycles.
inline constexpr double kMeterSilence = 1e-3;
// The meter sounds on each listed channel (from 0): above silence, and standing. A level left by
// sound that has stopped (a helper just replaced) still reads above silence for a third of a
// second while it falls away; 60 ms later it has fallen to a third or less (five publishes at the
// slowest meter's rate), where a sound that goes on stands.
inline bool meterSounds(std::string_view owner, const std::vector<unsigned>& channels) {
  const auto first = meterLevels(owner);
  for (unsigned c : channels)
    if (c >= first.size() || !(first[c] >= kMeterSilence)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const auto then = meterLevels(owner);
  for (unsigned c : channels)
    if (c >= then.size() || !(then[c] >= kMeterSilence) || !(then[c] >= 0.5 * first[c])) return false;
  return true;
}
// The meter has fallen silent on each listed channel.
inline bool meterSilent(std::string_view owner, const std::vector<unsigned>& channels) {
  const auto levels = meterLevels(owner);
  for (unsigned c : channels)
    if (c >= levels.size() || !(levels[c] < kMeterSilence)) return false;
  return true;
}

}  // namespace tidewell::testing
