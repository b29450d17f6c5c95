// audioctl: starts, stops and restarts audioserverd, lists its devices and controls its
// emulated hardware (devices, defaults, input signals, output captures, drift, injected
// failures).
#include <AudioClient/AudioHardware.h>
#include <AudioClient/AudioServerStatus.h>
#include <AudioProtocol/Protocol.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

// Usage text printed by Usage for any unknown command or wrong argument count. The options
// themselves are parsed separately in main, so an option added to one place must also be added to
// the other.
const char* kUsage =
    "usage: audioctl COMMAND [ARGS]\n"
    "  start [--no-default-devices]   start audioserverd unless one answers\n"
    "  stop                           stop the running server\n"
    "  restart                        stop the server and start a new one\n"
    "  status                         say whether a server answers\n"
    "  list                           list the devices with their properties\n"
    "  set-default input|output|system UID\n"
    "  add-device NAME UID [--inputs N[,N...]] [--outputs N[,N...]] [--rate HZ]\n"
    "             [--transport CODE] [--int24|--int16] [--buffer-range MIN:MAX]\n"
    "             [--buffer-frames N] [--drift PPM] [--manufacturer NAME]\n"
    "  remove-device UID\n"
    "  alter-device UID [--name NAME] [--rate HZ] [--drift PPM] [--buffer-frames N]\n"
    "  drift UID PPM\n"
    "  signal UID [--channel N] silence | sine HZ [DBFS] | wav FILE\n"
    "  capture UID FILE [--seconds S] record the device's output mix to a WAV file, from\n"
    "                                 now until capture-stop, or for S seconds: then the\n"
    "                                 command waits and returns with the file complete\n"
    "                                 (play into the device meanwhile from elsewhere)\n"
    "  capture-stop UID               end a capture; both say the host time of its first\n"
    "                                 frame, where losses' host times place them in it\n"
    "  fail CALL STATUS [COUNT]       make CALL fail with STATUS (a number or four\n"
    "                                 characters) COUNT times (0: always; STATUS 0 clears)\n"
    "  counters                       IO cycle counters per device, and late cycles\n"
    "                                 per client (pid and name)\n"
    "  tap-permission allow|deny      how requests to create a process tap are answered\n"
    "  tap-permission prompt SECONDS allow|deny|never\n"
    "                                 hold each request SECONDS, then answer (never:\n"
    "                                 hold it until its client goes away)\n"
    "  tap-rates LABELLED DELIVERED   aggregates made from now on run at DELIVERED Hz\n"
    "                                 while their taps' format says LABELLED Hz (0: the\n"
    "                                 clock device's rate)\n"
    "  hold UID|--all MS              hold the device's IO thread (or every running\n"
    "                                 device's) for MS ms after its next cycle's sleep, as\n"
    "                                 a preempted server is; says the cycles each lost\n"
    "  losses [UID]                   the cycles each device lost (stalled) or gave up on a\n"
    "                                 client (late), with their sample and host times\n";

// Exit status 2 marks a command-line error, apart from 1 for failures reported by the server or
// the system; the lambda bad in main returns the same 2.
int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// One control request on its own connection.
std::optional<json> Control(const json& request) {
    // Each request opens a fresh connection and closes it before returning. The result is nullopt
    // when connecting, sending or receiving fails, or when the reply's string does not parse as
    // JSON, and callers treat nullopt as a missing server. The request travels as one JSON string
    // inside a message whose header carries the Control op.
    int fd = audioproto::ConnectToServer(audioproto::SocketPath());
    if (fd < 0) return std::nullopt;
    audioproto::Writer w;
    w.str(request.dump());
    audioproto::Header h{static_cast<uint32_t>(audioproto::Op::Control), 1, 0, 0};
    std::optional<json> out;
    if (audioproto::SendMessage(fd, h, w.data())) {
        audioproto::Header rh{};
        std::vector<uint8_t> payload;
        int got = -1;
        // Skip notifications the server pushes to every connection.
        bool received;
        // Notify messages can arrive before the reply. Any descriptor passed with one is closed so
        // it is not left open. The loop keeps reading until a message of another op arrives or a
        // receive fails.
        do {
            received = audioproto::ReceiveMessage(fd, rh, payload, &got);
            if (received && rh.op == static_cast<uint32_t>(audioproto::Op::Notify) && got >= 0) close(got);
        } while (received && rh.op == static_cast<uint32_t>(audioproto::Op::Notify));
        if (received) {
            // The reply itself may also carry a descriptor; nothing here uses it, so it is closed
            // as well.
            if (got >= 0) close(got);
            audioproto::Reader r(payload);
            std::string text = r.str();
            json j = json::parse(text, nullptr, false);
            // Both the payload reader and the JSON parse must succeed. The parse runs with
            // exceptions off, so malformed text yields a discarded value instead of throwing, and
            // the result stays nullopt.
            if (r.ok() && !j.is_discarded()) out = j;
        }
    }
    close(fd);
    return out;
}

// Used wherever Control returns nothing. The wording of the message comes from the client
// library's AudioServerMissingMessage, and the exit status is 1.
int NoServer() {
    std::fprintf(stderr, "audioctl: %s\n", AudioServerMissingMessage().c_str());
    return 1;
}

// A server counts as answering when a status request gets any parsable reply, whatever its "ok"
// field says.
bool Answers() {
    auto r = Control({{"op", "status"}});
    return r.has_value();
}

// Runner for commands whose reply carries only success or an error. It exits 0 when "ok" is true.
// Otherwise it prints the server's "error" text, or "failed" if none is sent, and exits 1. A reply
// with no "ok" field counts as a failure.
int Run(const json& request) {
    auto r = Control(request);
    if (!r) return NoServer();
    if (!r->value("ok", false)) {
        std::fprintf(stderr, "audioctl: %s\n", r->value("error", std::string("failed")).c_str());
        return 1;
    }
    return 0;
}

// Ends a capture and says where its first frame lies on the host clock, so that a loss the
// server logs ("losses", with its host time) can be found in the file.
int CaptureStop(const std::string& uid) {
    auto r = Control({{"op", "captureStop"}, {"uid", uid}});
    if (!r) return NoServer();
    if (!r->value("ok", false)) {
        std::fprintf(stderr, "audioctl: %s\n", r->value("error", std::string("failed")).c_str());
        return 1;
    }
    // Nothing is printed when firstHostNanos is absent or 0, since the value then converts to
    // false in the if.
    if (const auto first = r->value("firstHostNanos", uint64_t(0)))
        std::printf("audioctl: first frame captured at host time %llu ns\n", static_cast<unsigned long long>(first));
    return 0;
}

// Looks for an executable audioserverd in the directory of this binary, found through
// /proc/self/exe. For example, /opt/x/bin/audioctl gives /opt/x/bin/audioserverd. Failing that,
// the bare name leaves the lookup to execvp's PATH search. readlink writes no terminator, hence
// the read of size minus one and the explicit 0.
std::string ServerPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n > 0) {
        buf[n] = 0;
        std::string dir(buf);
        dir = dir.substr(0, dir.rfind('/'));
        std::string candidate = dir + "/audioserverd";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "audioserverd";  // from PATH
}

int Start(bool defaults) {
    // A server that already answers is reported and counted as success, so start can be repeated
    // without harm.
    if (auto r = Control({{"op", "status"}})) {
        std::printf("audioserverd already running (pid %d)\n", r->value("pid", 0));
        return 0;
    }
    std::string socket = audioproto::SocketPath();
    // Creates the socket's directory and each of its ancestors in turn, with mode 0700, ignoring
    // the errors for those that already exist. For example, socket /run/u/audio/sock gives dir
    // /run/u/audio, and the loop tries /run, /run/u, then /run/u/audio.
    std::string dir = socket.substr(0, socket.rfind('/'));
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0700);
    // Server output goes to a file named after the socket with ".log" appended, and this path is
    // quoted if the server never answers.
    std::string log = socket + ".log";
    std::string server = ServerPath();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("audioctl: fork");
        return 1;
    }
    if (pid == 0) {
        // Detach: own session, no terminal, output to the log beside the socket.
        setsid();
        // The second fork leaves the server as the child of a process that exits at once, so the
        // server is not a session leader and gets reparented. The intermediate child's _exit also
        // lets the waitpid below return promptly.
        if (fork() != 0) _exit(0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // The server's argv passes the socket path explicitly, and --no-default-devices only when
        // start was given that flag. execvp needs the list to end in nullptr.
        std::vector<const char*> args = {server.c_str(), "--socket", socket.c_str()};
        if (!defaults) args.push_back("--no-default-devices");
        args.push_back(nullptr);
        execvp(server.c_str(), const_cast<char* const*>(args.data()));
        // Reached only if execvp fails. 127 is the shell's status for a command that cannot run,
        // and _exit skips the atexit handlers and stdio buffers copied by fork.
        _exit(127);
    }
    int status = 0;
    // Reaps only the intermediate child, which exits right after the second fork; the server
    // itself is never waited for.
    waitpid(pid, &status, 0);
    // Polls status every 20 ms for up to 10 s, about 500 attempts, until the new server answers on
    // its socket.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (auto r = Control({{"op", "status"}})) {
            std::printf("audioserverd started (pid %d)\n", r->value("pid", 0));
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "audioctl: audioserverd did not answer within 10 s (see %s)\n", log.c_str());
    return 1;
}

int Stop() {
    auto r = Control({{"op", "status"}});
    if (!r) {
        std::printf("audioserverd is not running\n");
        return 0;
    }
    // The pid is 0 when the reply has none, and then only the socket is watched.
    int pid = r->value("pid", 0);
    // The reply to shutdown is ignored. Whether the server really went away is judged by the
    // polling below.
    Control({{"op", "shutdown"}});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        // The server counts as gone when the socket no longer answers and, if the pid is known,
        // kill with signal 0 fails for that pid.
        bool gone = !Answers() && (pid <= 0 || kill(pid, 0) != 0);
        if (gone) {
            std::printf("audioserverd stopped\n");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After 10 s the known pid gets SIGKILL, and the command still exits 1.
    if (pid > 0) kill(pid, SIGKILL);
    std::fprintf(stderr, "audioctl: audioserverd did not stop within 10 s; killed it\n");
    return 1;
}

// ---- list, through the client library --------------------------------------------------

AudioObjectPropertyAddress Addr(AudioObjectPropertySelector s, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    // Addresses the main element. Scope defaults to global, and StreamChannels passes input or
    // output scope instead.
    return {s, scope, kAudioObjectPropertyElementMain};
}

// Returns an empty string on any failure: a failing call, a null string, or a UTF-8 conversion
// that does not fit in 1023 bytes plus terminator. The CFString handed back by the property call
// is released once it has been copied.
std::string StringProp(AudioObjectID obj, AudioObjectPropertySelector sel) {
    auto a = Addr(sel);
    CFStringRef s = nullptr;
    UInt32 size = sizeof(s);
    if (AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &s) != 0 || !s) return "";
    char buf[1024];
    std::string out = CFStringGetCString(s, buf, sizeof(buf), kCFStringEncodingUTF8) ? buf : "";
    CFRelease(s);
    return out;
}

template <typename T>
std::optional<T> Value(AudioObjectID obj, AudioObjectPropertyAddress a) {
    T v{};
    UInt32 size = sizeof(v);
    if (AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &v) != 0 || size != sizeof(v)) return std::nullopt;
    return v;
}

// Reads the stream configuration as a variable-length AudioBufferList and returns each buffer's
// channel count. A size under 8 bytes means no streams. The loop also stops at the first buffer
// whose end would lie beyond the returned size, so an mNumberBuffers larger than the data is cut
// short.
std::vector<uint32_t> StreamChannels(AudioObjectID dev, AudioObjectPropertyScope scope) {
    auto a = Addr(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    std::vector<uint32_t> out;
    if (AudioObjectGetPropertyDataSize(dev, &a, 0, nullptr, &size) != 0 || size < 8) return out;
    std::vector<uint8_t> buf(size);
    if (AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, buf.data()) != 0) return out;
    auto* list = reinterpret_cast<AudioBufferList*>(buf.data());
    for (UInt32 i = 0; i < list->mNumberBuffers && AUDIO_BUFFER_LIST_SIZE(i + 1) <= size; ++i)
        out.push_back(list->mBuffers[i].mNumberChannels);
    return out;
}

// Two stereo streams give "2+2"; no streams give "none".
std::string Join(const std::vector<uint32_t>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "+" : "") + std::to_string(v[i]);
    return s.empty() ? "none" : s;
}

int List() {
    auto a = Addr(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    OSStatus st = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
    // A status that marks a missing server is reported as in the other commands. Any other error
    // is printed both as a number and as four characters.
    if (AudioServerIsMissing(st)) return NoServer();
    if (st != 0) {
        std::fprintf(stderr, "audioctl: cannot read the device list: %d ('%s')\n", st, audioproto::FourCCString(uint32_t(st)).c_str());
        return 1;
    }
    // Device IDs take 4 bytes each. The vector is resized again after the read because the second
    // call writes back the number of bytes it actually returned.
    std::vector<AudioObjectID> ids(size / 4);
    if (size && AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return 1;
    ids.resize(size / 4);
    // A default that cannot be read becomes 0, the unknown object ID, which no listed device
    // carries.
    auto defIn = Value<AudioObjectID>(kAudioObjectSystemObject, Addr(kAudioHardwarePropertyDefaultInputDevice)).value_or(0);
    auto defOut = Value<AudioObjectID>(kAudioObjectSystemObject, Addr(kAudioHardwarePropertyDefaultOutputDevice)).value_or(0);
    auto defSys = Value<AudioObjectID>(kAudioObjectSystemObject, Addr(kAudioHardwarePropertyDefaultSystemOutputDevice)).value_or(0);
    for (AudioObjectID id : ids) {
        auto in = StreamChannels(id, kAudioObjectPropertyScopeInput);
        auto out = StreamChannels(id, kAudioObjectPropertyScopeOutput);
        uint32_t inCh = 0, outCh = 0;
        // Channels are totalled across streams: streams of 2 and 2 print as "4 (streams: 2+2)".
        for (auto c : in) inCh += c;
        for (auto c : out) outCh += c;
        auto rate = Value<Float64>(id, Addr(kAudioDevicePropertyNominalSampleRate)).value_or(0);
        auto frames = Value<UInt32>(id, Addr(kAudioDevicePropertyBufferFrameSize)).value_or(0);
        auto range = Value<AudioValueRange>(id, Addr(kAudioDevicePropertyBufferFrameSizeRange));
        auto transport = Value<UInt32>(id, Addr(kAudioDevicePropertyTransportType)).value_or(0);
        std::string defaults;
        if (id == defIn) defaults += " input";
        if (id == defOut) defaults += " output";
        if (id == defSys) defaults += " system-output";
        std::printf("%s\n", StringProp(id, kAudioObjectPropertyName).c_str());
        std::printf("  id: %u\n", id);
        std::printf("  uid: %s\n", StringProp(id, kAudioDevicePropertyDeviceUID).c_str());
        std::printf("  manufacturer: %s\n", StringProp(id, kAudioObjectPropertyManufacturer).c_str());
        std::printf("  transport: '%s'\n", audioproto::FourCCString(transport).c_str());
        std::printf("  input channels: %u (streams: %s)\n", inCh, Join(in).c_str());
        std::printf("  output channels: %u (streams: %s)\n", outCh, Join(out).c_str());
        std::printf("  nominal rate: %g\n", rate);
        // The buffer-frames line appears only if the range could be read; frames then shows 0 if
        // reading the size itself failed.
        if (range) std::printf("  buffer frames: %u (range %g-%g)\n", frames, range->mMinimum, range->mMaximum);
        // Names each default role the device holds, or "-" when it holds none.
        std::printf("  default:%s\n", defaults.empty() ? " -" : defaults.c_str());
    }
    return 0;
}

// Parses the whole string or nothing. Empty input, trailing characters, values out of range
// (strtod sets errno) and infinities or NaN are all rejected. "12", "1e3" and "-3.5" pass, while
// "12Hz" fails.
std::optional<double> Number(const char* s) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    if (!s[0] || *end || errno || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Splits on commas, and every piece must be a whole number from 1 to 64. "2,2" gives [2,2].
// "2,,2", "0" or a trailing comma such as "2," (whose last piece is empty) reject the whole list.
std::optional<json> ChannelList(const char* s) {
    json list = json::array();
    std::string text(s);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        auto n = Number(part.c_str());
        if (!n || *n < 1 || *n > 64 || *n != std::floor(*n)) return std::nullopt;
        list.push_back(static_cast<uint32_t>(*n));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return list;
}

// Relative paths are joined to this process's working directory before being sent, so the path in
// the request does not depend on the receiving process's own directory. If getcwd fails, the path
// is sent unchanged.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof(buf))) return path;
    return std::string(buf) + "/" + path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string cmd = argv[1];
    // args holds everything after the command, and each branch checks its own count.
    std::vector<std::string> args(argv + 2, argv + argc);
    // bad reports a bad value with the command name and exits 2, as Usage does.
    auto bad = [&](const std::string& why) {
        std::fprintf(stderr, "audioctl %s: %s\n", cmd.c_str(), why.c_str());
        return 2;
    };

    if (cmd == "start") {
        bool defaults = true;
        for (auto& a : args) {
            if (a == "--no-default-devices") defaults = false;
            else return Usage();
        }
        return Start(defaults);
    }
    if (cmd == "stop") return args.empty() ? Stop() : Usage();
    if (cmd == "restart") {
        if (!args.empty()) return Usage();
        int r = Stop();
        // Start runs only when Stop succeeded, and always with default devices, so a
        // --no-default-devices given to an earlier start is not carried over.
        return r != 0 ? r : Start(true);
    }
    if (cmd == "status") {
        auto r = Control({{"op", "status"}});
        if (!r) {
            std::printf("audioserverd is not running: %s\n", AudioServerMissingMessage().c_str());
            return 1;
        }
        std::printf("audioserverd running (pid %d) on %s\n", r->value("pid", 0), audioproto::SocketPath().c_str());
        return 0;
    }
    if (cmd == "list") return args.empty() ? List() : Usage();
    if (cmd == "set-default") {
        if (args.size() != 2) return Usage();
        return Run({{"op", "setDefault"}, {"which", args[0]}, {"uid", args[1]}});
    }
    if (cmd == "add-device") {
        if (args.size() < 2) return Usage();
        // inputs and outputs are sent as empty arrays unless --inputs or --outputs replaces them.
        json req = {{"op", "addDevice"}, {"name", args[0]}, {"uid", args[1]}, {"inputs", json::array()}, {"outputs", json::array()}};
        for (size_t i = 2; i < args.size(); ++i) {
            const std::string& o = args[i];
            bool hasValue = i + 1 < args.size();
            // The two flags that take no value are checked first, so any other option that comes
            // last is reported as missing its value.
            if (o == "--int24") req["inputFormat"] = "int24";
            else if (o == "--int16") req["inputFormat"] = "int16";
            else if (!hasValue) return bad("missing value for " + o);
            else if (o == "--inputs" || o == "--outputs") {
                auto l = ChannelList(args[++i].c_str());
                if (!l) return bad("channel counts are numbers from 1 to 64, separated by commas");
                req[o == "--inputs" ? "inputs" : "outputs"] = *l;
            } else if (o == "--rate" || o == "--drift" || o == "--buffer-frames") {
                auto n = Number(args[++i].c_str());
                if (!n) return bad(o + " needs a number");
                // --rate and --drift accept any finite number here. Only --buffer-frames is
                // range-checked, from 1 to 4096, and a fractional value is truncated, so 256.7
                // becomes 256.
                if (o == "--rate") req["rate"] = *n;
                else if (o == "--drift") req["driftPpm"] = *n;
                else if (*n < 1 || *n > 4096) return bad("buffer frames lie within 1 to 4096");
                else req["bufferFrames"] = static_cast<uint32_t>(*n);
            } else if (o == "--transport") {
                req["transport"] = args[++i];
            } else if (o == "--manufacturer") {
                req["manufacturer"] = args[++i];
            } else if (o == "--buffer-range") {
                unsigned lo = 0, hi = 0;
                char extra;
                // The trailing %c makes sscanf return 3 whenever anything follows MAX. "64:512"
                // gives 2 and passes, while "64:512x" or "64" are rejected.
                if (std::sscanf(args[++i].c_str(), "%u:%u%c", &lo, &hi, &extra) != 2) return bad("--buffer-range takes MIN:MAX");
                req["bufferMin"] = lo;
                req["bufferMax"] = hi;
            } else {
                return bad("unknown option " + o);
            }
        }
        return Run(req);
    }
    if (cmd == "remove-device") {
        if (args.size() != 1) return Usage();
        return Run({{"op", "removeDevice"}, {"uid", args[0]}});
    }
    // drift is a shortcut that sends the same alterDevice request carrying only driftPpm.
    if (cmd == "alter-device" || cmd == "drift") {
        if (args.empty()) return Usage();
        json req = {{"op", "alterDevice"}, {"uid", args[0]}};
        if (cmd == "drift") {
            if (args.size() != 2) return Usage();
            auto n = Number(args[1].c_str());
            if (!n) return bad("drift is a number of ppm");
            req["driftPpm"] = *n;
            return Run(req);
        }
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& o = args[i];
            // In alter-device every option takes a value, so an option name left last is rejected
            // before any value is read.
            if (i + 1 >= args.size()) return bad("missing value for " + o);
            if (o == "--name") {
                req["name"] = args[++i];
                continue;
            }
            auto n = Number(args[++i].c_str());
            if (!n) return bad(o + " needs a number");
            if (o == "--rate") req["rate"] = *n;
            else if (o == "--drift") req["driftPpm"] = *n;
            else if (o == "--buffer-frames" && *n >= 1 && *n <= 4096) req["bufferFrames"] = static_cast<uint32_t>(*n);
            else return bad("unknown option or value " + o);
        }
        return Run(req);
    }
    if (cmd == "signal") {
        if (args.size() < 2) return Usage();
        json req = {{"op", "signal"}, {"uid", args[0]}};
        size_t i = 1;
        // --channel is recognised only directly after UID, and it must be followed by both a
        // channel number and a signal type.
        if (args[i] == "--channel") {
            if (i + 2 >= args.size()) return Usage();
            auto n = Number(args[i + 1].c_str());
            if (!n || *n < 1 || *n != std::floor(*n)) return bad("channels are numbered from 1");
            req["channel"] = static_cast<int>(*n);
            i += 2;
        }
        std::string type = args[i];
        // Each signal type demands an exact number of remaining arguments: none for silence, a
        // frequency and an optional level for sine, and one path for wav. Any other shape prints
        // usage.
        if (type == "silence" && i + 1 == args.size()) {
            req["type"] = "silence";
        } else if (type == "sine" && (i + 2 == args.size() || i + 3 == args.size())) {
            auto f = Number(args[i + 1].c_str());
            if (!f) return bad("sine needs a frequency in Hz");
            req["type"] = "sine";
            req["frequency"] = *f;
            if (i + 3 == args.size()) {
                auto l = Number(args[i + 2].c_str());
                if (!l) return bad("the level is in dBFS");
                req["level"] = *l;
            }
        } else if (type == "wav" && i + 2 == args.size()) {
            req["type"] = "wav";
            req["path"] = Absolute(args[i + 1]);
        } else {
            return Usage();
        }
        return Run(req);
    }
    if (cmd == "capture") {
        // Takes UID FILE, optionally followed by --seconds S in exactly that position.
        if (args.size() != 2 && args.size() != 4) return Usage();
        std::optional<double> seconds;
        if (args.size() == 4) {
            if (args[2] != "--seconds") return Usage();
            seconds = Number(args[3].c_str());
            if (!seconds || *seconds <= 0) return bad("--seconds needs a positive number");
        }
        int r = Run({{"op", "captureStart"}, {"uid", args[0]}, {"path", Absolute(args[1])}});
        // Without --seconds the command returns once the capture has started, and capture-stop
        // ends it later. A failed start returns its status before any waiting.
        if (r != 0 || !seconds) return r;
        // This command holds the shell for the window: say so, since what plays into the
        // device must start elsewhere meanwhile.
        std::printf("audioctl: capturing %s into %s for %g s\n", args[0].c_str(), Absolute(args[1]).c_str(), *seconds);
        std::fflush(stdout);
        // Sleeps for the whole window, fractions of a second included, then ends the capture
        // through the same path as capture-stop.
        std::this_thread::sleep_for(std::chrono::duration<double>(*seconds));
        return CaptureStop(args[0]);
    }
    if (cmd == "capture-stop") {
        if (args.size() != 1) return Usage();
        return CaptureStop(args[0]);
    }
    if (cmd == "fail") {
        if (args.size() != 2 && args.size() != 3) return Usage();
        int64_t status;
        // A four-character argument that is not a number is packed as a four-character code.
        // "1234" parses as a number and takes the numeric branch instead.
        if (args[1].size() == 4 && !Number(args[1].c_str())) {
            const std::string& c = args[1];
            // Kept as its signed 32-bit value, so codes with the top bit set come out negative, as
            // OSStatus values do.
            status = int32_t(AUDIO_FOUR_CC(c[0], c[1], c[2], c[3]));
        } else {
            auto n = Number(args[1].c_str());
            if (!n || *n != std::floor(*n) || *n < INT32_MIN || *n > INT32_MAX) return bad("STATUS is a 32-bit number or four characters");
            status = static_cast<int64_t>(*n);
        }
        // COUNT defaults to 1, and 0 is passed through unchanged.
        int64_t count = 1;
        if (args.size() == 3) {
            auto n = Number(args[2].c_str());
            if (!n || *n < 0 || *n != std::floor(*n)) return bad("COUNT is a whole number (0: always)");
            count = static_cast<int64_t>(*n);
        }
        return Run({{"op", "fail"}, {"call", args[0]}, {"status", status}, {"count", count}});
    }
    if (cmd == "tap-permission") {
        if (args.size() == 1 && (args[0] == "allow" || args[0] == "deny")) return Run({{"op", "tapPermission"}, {"mode", args[0]}});
        if (args.size() != 3 || args[0] != "prompt") return Usage();
        auto n = Number(args[1].c_str());
        // SECONDS may be fractional, from 0 up to 86400, one day.
        if (!n || !(*n >= 0 && *n <= 86400)) return bad("SECONDS is a number from 0 to 86400");
        if (args[2] != "allow" && args[2] != "deny" && args[2] != "never") return Usage();
        return Run({{"op", "tapPermission"}, {"mode", "prompt"}, {"seconds", *n}, {"answer", args[2]}});
    }
    if (cmd == "tap-rates") {
        if (args.size() != 2) return Usage();
        auto labelled = Number(args[0].c_str()), delivered = Number(args[1].c_str());
        // Each rate is either 0, meaning the clock device's rate, or from 8000 to 384000 Hz.
        auto valid = [](const std::optional<double>& r) { return r && (*r == 0 || (*r >= 8000 && *r <= 384000)); };
        if (!valid(labelled) || !valid(delivered)) return bad("rates are 0 (the clock's) or 8000 to 384000 Hz");
        return Run({{"op", "tapRates"}, {"labelled", *labelled}, {"delivered", *delivered}});
    }
    if (cmd == "hold") {
        if (args.size() != 2) return Usage();
        auto ms = Number(args[1].c_str());
        // MS must be a whole number from 1 to 10000 before it is narrowed to uint32_t.
        if (!ms || *ms < 1 || *ms > 10000 || *ms != std::floor(*ms)) return bad("MS is a whole number from 1 to 10000");
        json req = {{"op", "hold"}, {"ms", static_cast<uint32_t>(*ms)}};
        if (args[0] == "--all") req["all"] = true;
        else req["uid"] = args[0];
        auto r = Control(req);
        if (!r) return NoServer();
        if (!r->value("ok", false)) {
            std::fprintf(stderr, "audioctl: %s\n", r->value("error", std::string("failed")).c_str());
            return 1;
        }
        // A device whose entry has "served" false is reported as stopped before its next cycle.
        // Missing fields print an empty uid or 0 lost cycles.
        for (const auto& d : (*r)["devices"]) {
            if (d.value("served", false))
                std::printf("%s: held %g ms, lost %llu cycles\n", d.value("uid", "").c_str(), *ms,
                            static_cast<unsigned long long>(d.value("lostCycles", 0ull)));
            else
                std::printf("%s: held %g ms, stopped before its next cycle\n", d.value("uid", "").c_str(), *ms);
        }
        return 0;
    }
    if (cmd == "losses") {
        if (args.size() > 1) return Usage();
        json req = {{"op", "losses"}};
        if (!args.empty()) req["uid"] = args[0];
        auto r = Control(req);
        if (!r) return NoServer();
        if (!r->value("ok", false)) {
            std::fprintf(stderr, "audioctl: %s\n", r->value("error", std::string("failed")).c_str());
            return 1;
        }
        for (const auto& d : (*r)["devices"]) {
            const auto& list = d["losses"];
            // Without a UID, devices with no losses are skipped. With one, that device is printed
            // even when empty, as "UID: none".
            if (list.empty() && args.empty()) continue;
            std::printf("%s:%s\n", d.value("uid", "").c_str(), list.empty() ? " none" : "");
            // omitted counts the older entries the server left out of its answer.
            if (const auto omitted = d.value("omitted", 0ull))
                std::printf("  (%llu older entries left out: the answer holds the newest)\n", omitted);
            for (const auto& l : list) {
                std::printf("  %s%s at sample %lld (host %llu ns): %llu frames", l.value("kind", "").c_str(),
                            l.value("held", false) ? " (held)" : "", static_cast<long long>(l.value("sampleTime", 0ll)),
                            static_cast<unsigned long long>(l.value("hostTime", 0ull)),
                            static_cast<unsigned long long>(l.value("frames", 0ull)));
                // Entries that carry a pid also get the client's ID, pid and name, and "(not run)"
                // when notRun is set.
                if (l.contains("pid"))
                    std::printf(", client %u: pid %d \"%s\"%s", l.value("clientID", 0u), l.value("pid", 0),
                                l.value("name", "").c_str(), l.value("notRun", false) ? " (not run)" : "");
                std::printf("\n");
            }
        }
        return 0;
    }
    if (cmd == "counters") {
        auto r = Control({{"op", "counters"}});
        if (!r) return NoServer();
        // Unlike hold and losses, counters takes no arguments of its own and prints whatever
        // devices the reply holds, without checking "ok".
        for (const auto& d : (*r)["devices"]) {
            std::printf("%s: cycles %llu, late client cycles %llu, stalled cycles %llu, %s\n", d.value("uid", "").c_str(),
                        static_cast<unsigned long long>(d.value("cycles", 0ull)),
                        static_cast<unsigned long long>(d.value("lateClientCycles", 0ull)),
                        static_cast<unsigned long long>(d.value("stalledCycles", 0ull)),
                        d.value("running", false) ? "running" : "idle");
            // present defaults to true, so only a client explicitly marked absent gets "(left)".
            for (const auto& c : d.value("clients", json::array()))
                std::printf("  client %u: pid %d \"%s\": late cycles %llu%s\n", c.value("clientID", 0u), c.value("pid", 0),
                            c.value("name", "").c_str(), static_cast<unsigned long long>(c.value("lateCycles", 0ull)),
                            c.value("present", true) ? "" : " (left)");
        }
        return 0;
    }
    // Any unrecognised command prints usage and exits 2.
    return Usage();
}
