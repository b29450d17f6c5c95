// Test harness: a private audioserverd per test, child processes with captured output,
// and small helpers over the client library.
#pragma once

#include <AudioClient/AudioHardware.h>
#include <AudioProtocol/Protocol.h>
#include <nlohmann/json.hpp>

#include <AudioToolsCommon/Excuses.h>
#include <AudioToolsCommon/Wav.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace audiotest {

std::string BinDir();

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A child process whose standard output (and error) is read line by line.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The next line of output, waiting at most `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Waits for the line that starts with `prefix`, skipping others.
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout);
    // Exit status (or 128 + signal), waiting at most `timeout`; nullopt if still running.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    pid_t pid() const { return pid_; }
    std::string output() const { return all_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::string all_;
    std::optional<int> status_;
};

// Runs a program to its end; returns exit status and collects its output.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

// A connection to a server that speaks the protocol itself, as a client that does without
// the client library may: for requests the library never sends.
class RawClient {
public:
    explicit RawClient(const std::string& socketPath);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return fd_ >= 0; }

    struct Reply {
        bool received = false;  // false: the connection ended, or 10 s passed, first
        int32_t status = 0;
        std::vector<uint8_t> payload;
        int fd = -1;  // a descriptor that came with it; the caller's to close
    };
    // One request and its reply; the notifications the server pushes meanwhile are skipped.
    Reply call(audioproto::Op op, const std::vector<uint8_t>& payload);
    // A property request (GetSize, GetData, HasProperty, IsSettable) with any qualifier.
    Reply property(audioproto::Op op, AudioObjectID object, const AudioObjectPropertyAddress& address,
                   const audioproto::WireValue& qualifier, uint32_t dataSize = 0);

private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};

// One control request to the server on `socket`, on a connection of its own.
std::optional<nlohmann::json> ControlAt(const std::string& socket, const nlohmann::json& request);

// audioserverd on this test process's private socket (AUDIOSERVER_SOCKET, set for this
// process and inherited by its children). dir() is a fresh folder for the test's files.
class TestServer {
public:
    explicit TestServer(bool defaultDevices = true);
    ~TestServer();
    void start();
    void stop();  // SIGTERM and wait
    std::optional<nlohmann::json> control(const nlohmann::json& request);
    const std::string& dir() const { return dir_.path(); }
    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }

private:
    TempDir dir_;
    std::string socket_;
    bool defaults_;
    pid_t pid_ = -1;
};

// The server's loss log ("losses" request): every cycle a device lost, at its place. A test
// excuses a fault of its recording only where one of these losses places it.

// Where each device's log stood: its next entry's number.
class MachineStallProbe;
// The process's probe of the machine's stalls, started on first use and running until the
// process ends: a test that places a late cycle against the machine's stalls starts it before it
// records (its threads are load of their own, so no other test runs it).
const MachineStallProbe& MachineProbe();

struct LossMark {
    std::map<std::string, uint64_t> next;
};
// Each takes the server's socket, or the test's own server.
LossMark MarkLosses(const std::string& socket);
// The entries logged since the mark (every one still kept, for a device the mark does not know).
std::vector<tidewell::tools::ServerLoss> LossesSince(const std::string& socket, const LossMark& mark = {});
// Those of them a recording may excuse: by default the server's own stalls on every device; a
// client's late cycles only for the processes the filter names.
std::vector<tidewell::tools::Excuse> ExcusesSince(const std::string& socket, const LossMark& mark,
                                                  const tidewell::tools::LossFilter& filter = {});

// A process's late cycles against the machine's stalls over the same devices and the same run.
// A cycle the machine did not run the process in at all (it had not begun it when its time was
// up) is the machine's, excused at its place like a stall, and not counted here. A cycle it began
// and overran is its own: the machine may have taken its processor away in the middle of it, as
// it does before a cycle, but far less often. The server counts how often the machine held
// threads up: its own stalls, and every client's runs of cycles it was not run in. A component
// under test that overran more often than that is slow, not unlucky: a fault to report, not a
// loss to excuse.
struct LateAgainstStalls {
    uint64_t lateCycles = 0;  // begun and overran
    uint64_t notRun = 0;      // not begun: the machine's
    uint64_t stalls = 0;      // the machine's stall events (each may span several cycles)
    bool lateMoreOften() const { return lateCycles > stalls; }
    std::string describe() const;
};
LateAgainstStalls LateCyclesAgainstStalls(const std::string& socket, const LossMark& mark, int pid,
                                          const std::vector<std::string>& uids = {});
LateAgainstStalls LateCyclesAgainstStalls(const std::vector<tidewell::tools::ServerLoss>& losses, int pid,
                                          const std::vector<std::string>& uids = {});

inline LossMark MarkLosses(TestServer& server) { return MarkLosses(server.socket()); }
inline std::vector<tidewell::tools::ServerLoss> LossesSince(TestServer& server, const LossMark& mark = {}) {
    return LossesSince(server.socket(), mark);
}
inline std::vector<tidewell::tools::Excuse> ExcusesSince(TestServer& server, const LossMark& mark,
                                                         const tidewell::tools::LossFilter& filter = {}) {
    return ExcusesSince(server.socket(), mark, filter);
}
inline LateAgainstStalls LateCyclesAgainstStalls(TestServer& server, const LossMark& mark, int pid,
                                                 const std::vector<std::string>& uids = {}) {
    return LateCyclesAgainstStalls(server.socket(), mark, pid, uids);
}

// The first and the latest of a proc's cycle time stamps, written by its IO thread: how far host
// time and sample time went between them.
struct CycleStamps {
    std::atomic<uint64_t> calls{0};
    std::atomic<double> firstSample{0}, lastSample{0};
    std::atomic<uint64_t> firstHost{0}, lastHost{0};
    void keep(const AudioTimeStamp* time) {
        if (time != nullptr) {
            if (calls.load() == 0) {
                firstSample.store(time->mSampleTime);
                firstHost.store(time->mHostTime);
            }
            lastSample.store(time->mSampleTime);
            lastHost.store(time->mHostTime);
        }
        calls.fetch_add(1);
    }
    double samplesSpanned() const { return lastSample.load() - firstSample.load(); }
    // Host time spanned, in frames at `rate`.
    double hostSpanned(double rate) const {
        return double(AudioConvertHostTimeToNanos(lastHost.load()) - AudioConvertHostTimeToNanos(firstHost.load())) *
               rate * 1e-9;
    }
};

// Waiting on events instead of asserting how long something took.

// How long a call may take and still count as answering at once: well under the client
// library's 10 s request timeout, which is what a call that hangs would wait for.
constexpr std::chrono::seconds kAtOnce{5};

// Waits until `condition` holds, checking every `every`, for at most `limit` (generous: a
// loaded machine or a sanitizer build is slow, not wrong). True when it held.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(every);
    }
    return true;
}

// Waits until a counter stops moving: unchanged for `quiet`, within `limit`. True when it
// settled. For "nothing more happens" after something was stopped: a call already in
// flight may still end, but nothing may follow it.
template <class Counter>
bool Settles(const Counter& counter, std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    auto seen = counter.load();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto now = counter.load();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

// The server's IO cycle counters of one device ("counters" request): cycles run, client cycles
// that were late or that the held-up server never served, and of those the ones it never
// served. All 0 when the device or the server is unknown.
struct DeviceCycles {
    uint64_t cycles = 0;
    uint64_t late = 0;
    uint64_t stalled = 0;
};
DeviceCycles CyclesOf(TestServer& server, const std::string& uid);

// Captures a device's output mix through the server for at least `frames` frames of its
// cycles (waiting on the server's cycle counter, not the wall clock) and reads the file;
// `firstHostNanos` (when given) gets the host time of its first frame.
tidewell::tools::AudioData CaptureFrames(TestServer& server, const std::string& uid, size_t frames, const std::string& file,
                                         uint64_t* firstHostNanos = nullptr);

// Client-library helpers.
AudioObjectPropertyAddress Address(AudioObjectPropertySelector s, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                   AudioObjectPropertyElement element = kAudioObjectPropertyElementMain);
std::vector<AudioObjectID> DeviceIDs();
std::string StringProperty(AudioObjectID obj, AudioObjectPropertySelector sel);
AudioObjectID DeviceByUID(const std::string& uid);
uint32_t U32Property(AudioObjectID obj, AudioObjectPropertyAddress a, OSStatus* status = nullptr);

}  // namespace audiotest
