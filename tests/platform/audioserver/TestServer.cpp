/*
 * Runs test processes and talks to them. It starts a private audioserverd on a socket shared by
 * the whole process, runs child programs whose merged stdout and stderr are read line by line, and
 * sends JSON control requests over a raw protocol connection. TestServer::start spawns the daemon
 * and retries the "status" request until it answers. It then waits until the client library can
 * see the device list again. ControlAt opens a new RawClient for each request. The loss helpers
 * record each device's next log number as a LossMark, later fetch only the entries from that mark
 * on, and weigh one process's late cycles against the machine's stalls.
 */
#include "TestServer.h"

#include "MachineStalls.h"

#include <AudioToolsCommon/LossLogJson.h>

#include <AudioProtocol/Protocol.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace audiotest {

// When TIDEWELL_BIN_DIR is unset, binaries are looked up in the current directory.
std::string BinDir() {
    const char* d = std::getenv("TIDEWELL_BIN_DIR");
    return d ? d : ".";
}

TempDir::TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a mutable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "audioserver-test-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int pipeFds[2];
    // Both pipe ends are close-on-exec. Copies made by dup2 do not carry that flag, so in the
    // child only descriptors 1 and 2 survive exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    // Entries from extraEnv are appended after the inherited environment, so a duplicate name is
    // added again rather than replacing the old entry.
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    for (const auto& e : extraEnv) envStore.push_back(e);
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    // posix_spawn does no PATH search, so argv[0] must be a path to the executable.
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or read would never see end-of-file after the child
    // exits.
    close(pipeFds[1]);
    fd_ = pipeFds[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Child::~Child() {
    // Only a child whose status wait() has not already collected is killed. It is then reaped, so
    // no zombie remains.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) close(fd_);
}

// Complete lines already buffered are returned first. Otherwise it polls for the time left and
// appends what it reads; buffer "a\nb" returns "a" and keeps "b". all_ keeps every byte ever read,
// whether or not its line was consumed.
std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        // The time left is recomputed on each pass, so several partial reads together still stay
        // within the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        // A signal that interrupts poll retries with the recomputed time left instead of ending
        // the wait.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof(buf));
        // Zero means every writer has closed the pipe. An unterminated tail is returned once as a
        // last line, and later calls return nullopt.
        if (n <= 0) {
            if (buffer_.empty()) return std::nullopt;
            std::string line = buffer_;
            buffer_.clear();
            return line;
        }
        buffer_.append(buf, size_t(n));
        all_.append(buf, size_t(n));
    }
}

// Each readLine gets only the time left, so the whole search, skipped lines included, is bounded
// by the timeout. rfind(prefix, 0) == 0 is a starts-with test. Skipped lines leave the buffer but
// stay in all_.
std::optional<std::string> Child::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    // Once collected, the status is cached, because the pid has been reaped and must not be waited
    // on again.
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A normal exit gives its exit code, and a signal gives 128 plus its number: SIGKILL
            // (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Keep the rest of the output.
            while (readLine(std::chrono::milliseconds(50))) {
            }
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        // Read meanwhile: a child with more to say than the pipe holds would wait for ever.
        pollfd p{fd_, POLLIN, 0};
        char buf[4096];
        // poll waits at most 10 ms, and read runs only after poll reported the descriptor ready,
        // so this loop never blocks for long.
        ssize_t n = poll(&p, 1, 10) > 0 ? read(fd_, buf, sizeof(buf)) : 0;
        if (n > 0) {
            buffer_.append(buf, size_t(n));
            all_.append(buf, size_t(n));
        } else if (p.revents) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));   // the pipe is closed
        }
    }
}

void Child::signal(int sig) {
    // Once the child is reaped its pid may be reused, so it is no longer signalled.
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

// On the 60 s timeout this returns -1, and the Child destructor kills the program. output still
// gets whatever was read.
int Run(const std::vector<std::string>& argv, std::string* output) {
    Child c(argv);
    auto st = c.wait(std::chrono::seconds(60));
    if (output) *output = c.output();
    return st.value_or(-1);
}

namespace {
// One socket path for the whole test process, set before any thread of the client library
// exists: the library reads it whenever it (re)connects. Each server of the process
// serves on it in turn.
const std::string& ProcessSocket() {
    // The lambda runs once, on first call. The static TempDir lives until process exit. setenv
    // overwrites any inherited AUDIOSERVER_SOCKET, and processes spawned with environ afterwards
    // inherit the value.
    static const std::string path = [] {
        static TempDir dir;
        std::string p = dir.path() + "/control";
        setenv("AUDIOSERVER_SOCKET", p.c_str(), 1);
        return p;
    }();
    return path;
}
}  // namespace

// Members are initialized in declaration order (dir_, socket_, defaults_, pid_), and start() runs
// only after all of them exist.
TestServer::TestServer(bool defaultDevices) : socket_(ProcessSocket()), defaults_(defaultDevices) { start(); }

TestServer::~TestServer() { stop(); }

void TestServer::start() {
    std::vector<std::string> argv = {BinDir() + "/audioserverd", "--socket", socket_};
    if (!defaults_) argv.push_back("--no-default-devices");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // With no file actions, the daemon shares this process's stdout and stderr. Passing environ
    // hands it AUDIOSERVER_SOCKET too.
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
        // A non-fatal failure: the test continues with pid_ at -1, which makes stop() do nothing.
        ADD_FAILURE() << "cannot start audioserverd";
        return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        // Each attempt opens a new connection. Until the daemon listens, connecting fails and
        // control returns nullopt.
        if (control({{"op", "status"}})) {
            // Let this process's client library find the new server before the test runs:
            // until it has noticed that its previous server left, its calls fail.
            auto a = Address(kAudioHardwarePropertyDevices);
            // This wait shares the 20 s deadline. If the property never appears, start returns
            // without reporting a failure.
            while (!AudioObjectHasProperty(kAudioObjectSystemObject, &a) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ still holds the spawned process, so stop() will still terminate it.
    ADD_FAILURE() << "audioserverd did not answer";
}

void TestServer::stop() {
    // The guard makes stop safe to call twice and after a failed start. The destructor relies on
    // this.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With WNOHANG, waitpid returns 0 while the daemon runs. Any other result, including an error,
    // ends the loop.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "audioserverd did not stop on SIGTERM";
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

std::optional<nlohmann::json> TestServer::control(const nlohmann::json& request) { return ControlAt(socket_, request); }

// The request travels as one protocol string. The reply is parsed with exceptions off, so
// malformed JSON yields nullopt. reply.status is not checked: any reply that parses is returned.
// An attached descriptor is closed here.
std::optional<nlohmann::json> ControlAt(const std::string& socket, const nlohmann::json& request) {
    RawClient client(socket);
    if (!client.connected()) return std::nullopt;
    audioproto::Writer w;
    w.str(request.dump());
    RawClient::Reply reply = client.call(audioproto::Op::Control, w.data());
    if (reply.fd >= 0) close(reply.fd);
    if (!reply.received) return std::nullopt;
    audioproto::Reader r(reply.payload);
    auto j = nlohmann::json::parse(r.str(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

RawClient::RawClient(const std::string& socketPath) : fd_(audioproto::ConnectToServer(socketPath)) {
    // A server that stops answering ends the wait instead of the test.
    timeval limit{10, 0};
    // The receive timeout is set only on a connected socket. A blocked ReceiveMessage then fails
    // after 10 s instead of hanging.
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RawClient::~RawClient() {
    if (fd_ >= 0) close(fd_);
}

RawClient::Reply RawClient::call(audioproto::Op op, const std::vector<uint8_t>& payload) {
    Reply reply;
    // seq_ is pre-incremented, so the first request carries 1.
    audioproto::Header h{static_cast<uint32_t>(op), ++seq_, 0, 0};
    if (fd_ < 0 || !audioproto::SendMessage(fd_, h, payload)) return reply;
    audioproto::Header rh{};
    for (;;) {
        int got = -1;
        if (!audioproto::ReceiveMessage(fd_, rh, reply.payload, &got)) return reply;
        // The first message that is not Notify is taken as the reply, without comparing its
        // sequence number. Descriptors that come with notifications are closed.
        if (rh.op != static_cast<uint32_t>(audioproto::Op::Notify)) {
            reply.fd = got;
            break;
        }
        if (got >= 0) close(got);
    }
    reply.received = true;
    reply.status = rh.status;
    return reply;
}

// Fields are written in the order object, address, qualifier, dataSize.
RawClient::Reply RawClient::property(audioproto::Op op, AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     const audioproto::WireValue& qualifier, uint32_t dataSize) {
    audioproto::Writer w;
    w.u32(object);
    w.address(address);
    qualifier.write(w);
    w.u32(dataSize);
    return call(op, w.data());
}

AudioObjectPropertyAddress Address(AudioObjectPropertySelector s, AudioObjectPropertyScope scope,
                                   AudioObjectPropertyElement element) {
    return {s, scope, element};
}

std::vector<AudioObjectID> DeviceIDs() {
    auto a = Address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return {};
    // The byte size is divided by 4 to get a count, so 12 bytes gives 3 ids. The vector is then
    // resized to what the second call reports.
    std::vector<AudioObjectID> ids(size / 4);
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return {};
    ids.resize(size / 4);
    return ids;
}

std::string StringProperty(AudioObjectID obj, AudioObjectPropertySelector sel) {
    auto a = Address(sel);
    CFStringRef s = nullptr;
    UInt32 size = sizeof(s);
    // An empty string is returned when the call fails, when it yields no string, or when the UTF-8
    // form does not fit in 512 bytes with its terminator.
    if (AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &s) != 0 || !s) return "";
    char buf[512];
    std::string out = CFStringGetCString(s, buf, sizeof(buf), kCFStringEncodingUTF8) ? buf : "";
    CFRelease(s);
    return out;
}

// The first match wins. 0 means no device had the UID. Each device costs one property request.
AudioObjectID DeviceByUID(const std::string& uid) {
    for (AudioObjectID id : DeviceIDs())
        if (StringProperty(id, kAudioDevicePropertyDeviceUID) == uid) return id;
    return 0;
}

// The value is 0 whenever the call fails, so a caller that must tell failure from a real 0 passes
// status.
uint32_t U32Property(AudioObjectID obj, AudioObjectPropertyAddress a, OSStatus* status) {
    uint32_t v = 0;
    UInt32 size = 4;
    OSStatus st = AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &v);
    if (status) *status = st;
    return v;
}

}  // namespace audiotest

namespace audiotest {

DeviceCycles CyclesOf(TestServer& server, const std::string& uid) {
    DeviceCycles out;
    auto r = server.control({{"op", "counters"}});
    if (!r || !r->contains("devices")) return out;
    for (const auto& d : (*r)["devices"])
        if (d.value("uid", "") == uid) {
            out.cycles = d.value("cycles", uint64_t(0));
            // late already includes stalled cycles: 3 late client cycles and 2 stalled give late 5
            // and stalled 2. If the uid appears twice, the last entry wins.
            out.late = d.value("lateClientCycles", uint64_t(0)) + d.value("stalledCycles", uint64_t(0));
            out.stalled = d.value("stalledCycles", uint64_t(0));
        }
    return out;
}

tidewell::tools::AudioData CaptureFrames(TestServer& server, const std::string& uid, size_t frames, const std::string& file,
                                         uint64_t* firstHostNanos) {
    auto r = server.control({{"op", "captureStart"}, {"uid", uid}, {"path", file}});
    EXPECT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
    // The minimum of 1 keeps the division below valid when the property read fails or no device
    // has the UID, since both return 0.
    uint32_t cycleFrames = std::max(1u, U32Property(DeviceByUID(uid), Address(kAudioDevicePropertyBufferFrameSize)));
    // One cycle more than the frames need: the capture may begin within a cycle.
    uint64_t until = CyclesOf(server, uid).cycles + (frames + cycleFrames - 1) / cycleFrames + 1;
    EXPECT_TRUE(WaitUntil([&] { return CyclesOf(server, uid).cycles >= until; }, std::chrono::seconds(30),
                          std::chrono::milliseconds(20)))
        << uid << " ran too few cycles for " << frames << " frames";
    r = server.control({{"op", "captureStop"}, {"uid", uid}});
    EXPECT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
    // The value is 0 when there was no answer or the key is absent. The file is read even if the
    // stop failed.
    if (firstHostNanos) *firstHostNanos = r ? r->value("firstHostNanos", uint64_t(0)) : 0;
    return tidewell::tools::readWav(file);
}

}  // namespace audiotest

namespace audiotest {

namespace {
// Beyond any log's end: the answer lists the devices and their next numbers, no entry.
constexpr uint64_t kPastEveryEntry = uint64_t(1) << 62;
}  // namespace

// The probe is constructed on first call and lives until the process exits.
const MachineStallProbe& MachineProbe() {
    static MachineStallProbe probe;
    return probe;
}

LossMark MarkLosses(const std::string& socket) {
    LossMark mark;
    auto r = ControlAt(socket, {{"op", "losses"}, {"from", kPastEveryEntry}});
    EXPECT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
    if (!r || !r->contains("devices")) return mark;
    // Devices missing from the answer are left out of the mark. An entry without a uid is stored
    // under the empty key.
    for (const auto& d : (*r)["devices"]) mark.next[d.value("uid", "")] = d.value("next", uint64_t(0));
    return mark;
}

std::vector<tidewell::tools::ServerLoss> LossesSince(const std::string& socket, const LossMark& mark) {
    std::vector<tidewell::tools::ServerLoss> out;
    // Only devices present now are queried. For one the mark lacks, from is 0 and every kept entry
    // is fetched. With a mark of 10 and next at 14, entries are requested from 10.
    for (const auto& [uid, next] : MarkLosses(socket).next) {
        const auto it = mark.next.find(uid);
        const uint64_t from = it == mark.next.end() ? 0 : it->second;
        if (from >= next) continue;
        auto r = ControlAt(socket, {{"op", "losses"}, {"uid", uid}, {"from", from}});
        EXPECT_TRUE(r && r->value("ok", false)) << (r ? r->dump() : "no answer");
        if (!r) continue;
        for (auto& l : tidewell::tools::lossesFromJson(*r)) out.push_back(std::move(l));
    }
    return out;
}

std::vector<tidewell::tools::Excuse> ExcusesSince(const std::string& socket, const LossMark& mark,
                                                  const tidewell::tools::LossFilter& filter) {
    return tidewell::tools::excusesFrom(LossesSince(socket, mark), filter);
}

std::string LateAgainstStalls::describe() const {
    return std::to_string(lateCycles) + " late cycles of its own against " + std::to_string(stalls) +
           " stalls of the machine (and " + std::to_string(notRun) + " cycles the machine did not run it in)";
}

LateAgainstStalls LateCyclesAgainstStalls(const std::string& socket, const LossMark& mark, int pid,
                                          const std::vector<std::string>& uids) {
    return LateCyclesAgainstStalls(LossesSince(socket, mark), pid, uids);
}

LateAgainstStalls LateCyclesAgainstStalls(const std::vector<tidewell::tools::ServerLoss>& losses, int pid,
                                          const std::vector<std::string>& uids) {
    LateAgainstStalls out;
    // Where each client's run of cycles not run ended: the next cycle continues the same stall.
    std::map<std::pair<std::string, int>, int64_t> notRunEnds;
    for (const auto& l : losses) {
        // An empty uids list accepts every device. Stalled entries count once each, whatever their
        // pid.
        if (!uids.empty() && std::find(uids.begin(), uids.end(), l.uid) == uids.end()) continue;
        if (l.kind == tidewell::tools::ServerLoss::Kind::Stalled) {
            ++out.stalls;
            continue;
        }
        if (l.notRun) {
            // A client the machine did not run: a stall of the machine's as well, seen by the
            // server whoever the client was.
            auto [end, fresh] = notRunEnds.try_emplace({l.uid, l.pid}, l.sampleTime);
            if (fresh || end->second != l.sampleTime) ++out.stalls;
            end->second = l.sampleTime + static_cast<int64_t>(l.frames);
        }
        // Other processes' entries still add to stalls above but never to this process's counts.
        if (l.pid == pid) ++(l.notRun ? out.notRun : out.lateCycles);
    }
    return out;
}

}  // namespace audiotest
