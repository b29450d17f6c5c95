// Control requests (audioctl): emulated devices, test signals, captures, injected faults
// and counters.
#include "Server.h"

#include <AudioToolsCommon/Wav.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <unistd.h>

namespace audioserver {

using nlohmann::json;

namespace {

uint32_t ParseFourCC(const std::string& s, uint32_t fallback) {
    if (s.size() != 4) return fallback;
    return AUDIO_FOUR_CC(s[0], s[1], s[2], s[3]);
}

// A whole-number field of a request as T, or the fallback when the field is absent. A number T
// cannot hold (out of its range, or with a fraction) is a malformed field: converting it would
// be undefined, or silently another number.
template <typename T>
T WholeField(const json& req, const char* key, T fallback) {
    // Only integral types no wider than 64 bits, so the int64 and uint64 checks below cover every
    // value of T.
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(int64_t));
    const auto it = req.find(key);
    if (it == req.end()) return fallback;
    auto refuse = [key] { return std::invalid_argument(std::string(key) + " must be a whole number in range"); };
    // A number parsed as unsigned needs only an upper bound: for T = int32_t, 3000000000 exceeds
    // 2147483647 and is refused.
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) throw refuse();
        return static_cast<T>(v);
    }
    // Unsigned numbers were taken above, so this branch sees signed ones. Negative values meet T's
    // minimum (0 for unsigned T, so -1 is refused), and positive values are compared as uint64 so
    // a uint64_t T needs no signed conversion of its maximum.
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
            throw refuse();
        return static_cast<T>(v);
    }
    // A float must be whole and lie in [min, 2^digits). For uint32_t, digits is 32, so 4096.0
    // becomes 4096 while 4096.5 and 4294967296.0 are refused. NaN fails the v == floor(v) test.
    if (it->is_number_float()) {
        // 2^63 bounds what a double can name below int64's largest value.
        const double v = it->get<double>();
        if (!(v == std::floor(v) && v >= static_cast<double>(std::numeric_limits<T>::min()) &&
              v < std::ldexp(1.0, std::numeric_limits<T>::digits)))
            throw refuse();
        return static_cast<T>(v);
    }
    // Strings, booleans, null, arrays and objects under the key are refused, not treated as
    // absent.
    throw refuse();
}

}  // namespace

// ---- control requests (audioctl) ---------------------------------------------------------

static bool ParseStreams(const json& j, const char* key, SampleFormat fmt, std::vector<StreamSpec>& out) {
    // An absent key is a valid empty list. Each entry must be an unsigned whole number from 1 to
    // 64; negatives and fractions fail is_number_unsigned. Every stream of the list gets the same
    // sample format.
    if (!j.contains(key)) return true;
    if (!j[key].is_array()) return false;
    for (const auto& v : j[key]) {
        if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > 64) return false;
        out.push_back({static_cast<uint32_t>(v.get<uint64_t>()), fmt});
    }
    return true;
}

// Answers one control request with a JSON string carrying "ok", and "error" on failure. Property
// changes gather in notes, and notify sends them only when a request reaches the end, or the wav
// signal's early return; every failing return drops them. shutdownAfter is only ever set, by
// "shutdown".
std::string Server::control(const std::string& request, bool& shutdownAfter) {
    // Parsing is called without exceptions, so bad JSON yields a discarded value that the next
    // check turns into a failure.
    json req = json::parse(request, nullptr, false);
    auto fail = [](const std::string& msg) { return json{{"ok", false}, {"error", msg}}.dump(); };
    if (req.is_discarded() || !req.is_object() || !req.contains("op") || !req["op"].is_string())
        return fail("malformed request");
    const std::string op = req["op"];
    Notes notes;
    json answer = {{"ok", true}};
    // Wrong JSON types in value() calls raise json exceptions, and WholeField raises
    // invalid_argument. Both become "bad request" answers below.
    try {
        if (op == "status") {
            answer["pid"] = getpid();
            answer["instance"] = instanceID_;
        } else if (op == "shutdown") {
            shutdownAfter = true;
        } else if (op == "addDevice") {
            // Every field is validated before mutex_ is taken. The UID check and the insertion
            // share one lock, so two requests with the same UID cannot both add a device.
            DeviceDescription s;
            s.name = req.value("name", "");
            s.uid = req.value("uid", "");
            if (s.name.empty() || s.uid.empty()) return fail("a device needs a name and a UID");
            // Without the field, the manufacturer keeps DeviceDescription's default.
            s.manufacturer = req.value("manufacturer", s.manufacturer);
            // The transport defaults to "bltn"; a string of any other length gives 0, which is
            // refused next.
            s.transport = ParseFourCC(req.value("transport", "bltn"), 0);
            if (!s.transport) return fail("transport must be four characters");
            s.rate = req.value("rate", 48000.0);
            // Written as a negated range test, so any value that fails the comparison is refused.
            if (!(s.rate >= 8000.0 && s.rate <= 384000.0)) return fail("rate out of range");
            std::string fmt = req.value("inputFormat", "float32");
            // An unknown name maps to Float32 here but is refused on the next line.
            SampleFormat inFmt = fmt == "int24" ? SampleFormat::Int24 : fmt == "int16" ? SampleFormat::Int16 : SampleFormat::Float32;
            if (fmt != "int24" && fmt != "int16" && fmt != "float32") return fail("input format must be float32, int24 or int16");
            // Output streams are always Float32; only inputs take the requested format.
            if (!ParseStreams(req, "inputs", inFmt, s.inputs) || !ParseStreams(req, "outputs", SampleFormat::Float32, s.outputs))
                return fail("streams are lists of channel counts from 1 to 64");
            if (s.inputs.empty() && s.outputs.empty()) return fail("a device needs at least one stream");
            if (s.inputs.size() > audioproto::kMaxIOStreams || s.outputs.size() > audioproto::kMaxIOStreams)
                return fail("too many streams");
            // Defaults: 32, 4096 and 512 frames. A number outside uint32_t raises
            // invalid_argument.
            s.bufferMin = WholeField(req, "bufferMin", 32u);
            s.bufferMax = WholeField(req, "bufferMax", 4096u);
            s.bufferFrames = WholeField(req, "bufferFrames", 512u);
            if (s.bufferMin < 1 || s.bufferMax > audioproto::kMaxIOFrames || s.bufferMin > s.bufferMax)
                return fail("buffer range must lie within 1 to 4096");
            s.driftPpm = req.value("driftPpm", 0.0);
            // The drift is limited to ±100000 ppm, the same bound alterDevice applies.
            if (!(std::fabs(s.driftPpm) <= 100000.0)) return fail("drift out of range");
            std::lock_guard<std::mutex> lock(mutex_);
            if (deviceByUID(s.uid)) return fail("a device with UID " + s.uid + " exists");
            answer["id"] = addDevice(s, notes)->id;
        } else if (op == "removeDevice") {
            // The shared_ptr keeps the device alive after removeDevice drops it from the server.
            // Its clients and capture are ended outside mutex_.
            std::shared_ptr<Device> d;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                d = deviceByUID(req.value("uid", ""));
                if (!d) return fail("no device with that UID");
                removeDevice(d, notes);
            }
            d->engine->removeAllClients();
            d->engine->stopCapture();
        } else if (op == "alterDevice") {
            std::lock_guard<std::mutex> lock(mutex_);
            auto d = deviceByUID(req.value("uid", ""));
            if (!d) return fail("no device with that UID");
            if (req.contains("name")) {
                d->desc.name = req.value("name", d->desc.name);
                // A name given in the request always sends a name note, even when it is unchanged.
                notes.push_back({d->id, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, 0}});
            }
            if (req.contains("driftPpm")) {
                double ppm = req.value("driftPpm", 0.0);
                if (!(std::fabs(ppm) <= 100000.0)) return fail("drift out of range");
                // A drift change sends no property note.
                d->io.driftPpm.store(ppm);
            }
            if (req.contains("rate")) {
                double rate = req.value("rate", 0.0);
                if (!(rate >= 8000.0 && rate <= 384000.0)) return fail("rate out of range");
                // exchange returns the previous rate, so notes go out only on a real change. A
                // rate change notes nominal and actual rate and the stream format of both scopes.
                if (d->io.nominalRate.exchange(rate) != rate) {
                    notes.push_back({d->id, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0}});
                    notes.push_back({d->id, {kAudioDevicePropertyActualSampleRate, kAudioObjectPropertyScopeGlobal, 0}});
                    notes.push_back({d->id, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput, 0}});
                    notes.push_back({d->id, {kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput, 0}});
                }
            }
            if (req.contains("bufferFrames")) {
                // The buffer size must lie within the bufferMin and bufferMax fixed when the
                // device was added. The 0 fallback is never used, since the field is known to be
                // present.
                uint32_t f = WholeField(req, "bufferFrames", 0u);
                if (f < d->desc.bufferMin || f > d->desc.bufferMax) return fail("buffer frame size out of the device's range");
                if (d->io.bufferFrames.exchange(f) != f)
                    notes.push_back({d->id, {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0}});
            }
        } else if (op == "setDefault") {
            std::lock_guard<std::mutex> lock(mutex_);
            auto d = deviceByUID(req.value("uid", ""));
            if (!d) return fail("no device with that UID");
            std::string which = req.value("which", "");
            // Points at the default slot to change. The system default, like the output default,
            // needs output streams.
            AudioObjectID* target = which == "input"    ? &defaultInput_
                                    : which == "output" ? &defaultOutput_
                                    : which == "system" ? &defaultSystemOutput_
                                                        : nullptr;
            if (!target) return fail("which must be input, output or system");
            if ((which == "input" ? d->desc.inputs : d->desc.outputs).empty())
                return fail("the device has no " + std::string(which == "input" ? "input" : "output") + " streams");
            AudioObjectPropertySelector sel = which == "input"    ? kAudioHardwarePropertyDefaultInputDevice
                                              : which == "output" ? kAudioHardwarePropertyDefaultOutputDevice
                                                                  : kAudioHardwarePropertyDefaultSystemOutputDevice;
            // The system object is noted only when the default actually moves to another device.
            if (*target != d->id) {
                *target = d->id;
                notes.push_back({kAudioObjectSystemObject, {sel, kAudioObjectPropertyScopeGlobal, 0}});
            }
        } else if (op == "signal") {
            // The device is looked up under mutex_ and used after the lock is released; the
            // shared_ptr keeps it alive.
            std::shared_ptr<Device> d;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                d = deviceByUID(req.value("uid", ""));
            }
            if (!d) return fail("no device with that UID");
            uint32_t inCh = d->io.inputChannels();
            if (inCh == 0) return fail("the device has no inputs");
            // The channel counts from 1; 0 names no single channel. Silence, sine and samples pass
            // channel - 1 to setSignal, so 0 reaches it as -1.
            int channel = WholeField(req, "channel", 0);
            if (channel < 0 || channel > int(inCh)) return fail("channel out of range");
            ChannelSignal sig;
            std::string type = req.value("type", "");
            if (type == "silence") {
                sig.type = SignalType::Silence;
            } else if (type == "sine") {
                sig.type = SignalType::Sine;
                sig.frequency = req.value("frequency", 0.0);
                double level = req.value("level", -20.0);
                // The frequency must stay below half the nominal rate: at 48000 Hz, under 24000
                // Hz.
                if (!(sig.frequency > 0 && sig.frequency < d->io.nominalRate.load() / 2)) return fail("frequency out of range");
                if (!(level <= 0.0 && level > -200.0)) return fail("level must be a dBFS value at most 0");
                // dBFS to linear gain: the default -20 dB gives 10^(-1) = 0.1, and 0 dB gives 1.0.
                sig.amplitude = std::pow(10.0, level / 20.0);
            } else if (type == "samples") {
                if (!req.contains("samples") || !req["samples"].is_array() || req["samples"].empty())
                    return fail("samples must be a non-empty list");
                // A shared vector, handed to the signal without another copy.
                auto v = std::make_shared<std::vector<float>>();
                for (const auto& s : req["samples"]) {
                    if (!s.is_number()) return fail("samples must be numbers");
                    // Clamped as a double: a number beyond a float's range has no float.
                    v->push_back(static_cast<float>(std::clamp(s.get<double>(), -1.0, 1.0)));
                }
                sig.type = SignalType::Samples;
                sig.samples = v;
            } else if (type == "wav") {
                tidewell::tools::AudioData audio;
                try {
                    // readWav reports failure by throwing. The message is passed back with the
                    // path.
                    audio = tidewell::tools::readWav(req.value("path", ""));
                } catch (const std::exception& e) {
                    return fail("cannot read " + req.value("path", "") + ": " + e.what());
                }
                if (audio.channels == 0 || audio.frames() == 0) return fail("the file holds no audio");
                // File channel k plays on device channel k (wrapping round the file's
                // channels); a single chosen channel gets the file's first channel.
                for (uint32_t ch = 0; ch < inCh; ++ch) {
                    // With channel 0, a 4-input device playing a 2-channel file takes file
                    // channels 0,1,0,1. With channel 3, only device channel 2 is set, from file
                    // channel 0.
                    if (channel != 0 && ch != uint32_t(channel - 1)) continue;
                    uint32_t from = channel != 0 ? 0 : ch % audio.channels;
                    auto v = std::make_shared<std::vector<float>>();
                    v->reserve(audio.frames());
                    // The file's samples are interleaved, so frame i of channel `from` sits at i *
                    // channels + from.
                    for (size_t i = 0; i < audio.frames(); ++i) v->push_back(audio.samples[i * audio.channels + from]);
                    ChannelSignal one;
                    one.type = SignalType::Samples;
                    one.samples = v;
                    d->engine->setSignal(int(ch), one);
                }
                // The wav case has set its signals channel by channel and returns here, skipping
                // the single setSignal below.
                notify(notes);
                return answer.dump();
            } else {
                return fail("signal type must be silence, sine, samples or wav");
            }
            d->engine->setSignal(channel - 1, sig);
        } else if (op == "captureStart") {
            std::shared_ptr<Device> d;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                d = deviceByUID(req.value("uid", ""));
            }
            if (!d) return fail("no device with that UID");
            if (d->io.outputChannels() == 0) return fail("the device has no outputs");
            std::string error;
            // Read before the capture starts, so a capture that starts a stopped engine sends a
            // DeviceIsRunning note.
            bool wasRunning = d->engine->running();
            if (!d->engine->startCapture(req.value("path", ""), error)) return fail(error);
            if (!wasRunning) notes.push_back({d->id, {kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0}});
        } else if (op == "captureStop") {
            std::shared_ptr<Device> d;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                d = deviceByUID(req.value("uid", ""));
            }
            if (!d) return fail("no device with that UID");
            uint64_t first = 0;
            // stopCapture returns false when no capture runs; otherwise it stores the first
            // frame's host time in first.
            if (!d->engine->stopCapture(&first)) return fail("no capture runs on that device");
            // Where the capture sits on the host clock (0: it caught no frame).
            answer["firstHostNanos"] = first;
        } else if (op == "fail") {
            std::string call = req.value("call", "");
            if (call.empty()) return fail("name the call to fail");
            // status 0 removes the fault for that call. A count of 0 is stored as -1; the count
            // defaults to 1.
            int32_t status = WholeField<int32_t>(req, "status", 0);
            int64_t count = WholeField<int64_t>(req, "count", 1);
            // Faults have their own mutex, separate from mutex_.
            std::lock_guard<std::mutex> lock(faultMutex_);
            if (status == 0) faults_.erase(call);
            else faults_[call] = Fault{status, count == 0 ? -1 : count};
        } else if (op == "tapPermission") {
            // Delegated requests build their own answers and send no notes.
            return controlTapPermission(req);
        } else if (op == "tapRates") {
            return controlTapRates(req);
        } else if (op == "counters") {
            // Lock order: mutex_ first, then connMutex_, as in controlLosses. The connection list
            // is copied so connMutex_ is held only for the copy.
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<std::shared_ptr<Connection>> conns;
            {
                std::lock_guard<std::mutex> connLock(connMutex_);
                conns = connections_;
            }
            auto entry = [](const ClientLateCount& k, bool present) {
                return json{{"pid", k.pid}, {"name", k.name}, {"clientID", k.clientID}, {"lateCycles", k.lateCycles},
                            {"present", present}};
            };
            json devs = json::array();
            for (const auto& d : devices_) {
                EngineCounters k = d->engine->counters();
                // Per client: those with an IO block on the device now, then those that
                // left after being late.
                std::vector<ClientLateCount> present;
                // A connection's io map is keyed by device id; a hit means the client has an IO
                // block on this device now.
                for (const auto& c : conns)
                    if (auto it = c->io.find(d->id); it != c->io.end())
                        present.push_back({c->pid, c->bundleID, it->second->clientID, it->second->lateCycles.load()});
                // Present clients are ordered by clientID; departed late clients follow in their
                // stored order.
                std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) { return a.clientID < b.clientID; });
                json clients = json::array();
                for (const auto& p : present) clients.push_back(entry(p, true));
                for (const auto& p : d->departedLate) clients.push_back(entry(p, false));
                devs.push_back({{"uid", d->desc.uid}, {"cycles", k.cycles}, {"lateClientCycles", k.lateClientCycles},
                                {"stalledCycles", k.stalledCycles}, {"running", d->engine->running()}, {"clients", clients}});
            }
            answer["devices"] = devs;
        } else if (op == "hold") {
            return controlHold(req);
        } else if (op == "losses") {
            return controlLosses(req);
        } else {
            return fail("unknown request " + op);
        }
    } catch (const json::exception& e) {
        return fail(std::string("bad request: ") + e.what());
    } catch (const std::invalid_argument& e) {
        return fail(std::string("bad request: ") + e.what());
    }
    notify(notes);
    return answer.dump();
}

// Holds running devices for 1 to 10000 ms and reports how many cycles each lost. The devices are
// collected under mutex_, and the holds run after it is released.
std::string Server::controlHold(const json& req) {
    auto fail = [](const std::string& msg) { return json{{"ok", false}, {"error", msg}}.dump(); };
    const uint32_t ms = WholeField(req, "ms", 0u);
    if (ms == 0 || ms > 10000) return fail("a hold lasts 1 to 10000 ms");
    const bool all = req.value("all", false);
    // Where the hold lands: after the IO thread's sleep, or in the middle of a cycle, once its
    // clients are done and before it is delivered.
    const bool midCycle = req.value("midCycle", false);
    std::vector<std::shared_ptr<Device>> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With "all", devices not running are skipped without error, so no running device gives ok
        // with an empty list.
        if (all) {
            for (const auto& d : devices_)
                if (d->engine->running()) held.push_back(d);
        } else {
            auto d = deviceByUID(req.value("uid", ""));
            if (!d) return fail("no device with that UID");
            if (!d->engine->running()) return fail("the device does not run");
            held.push_back(d);
        }
    }
    // Every device held from its next cycle's start on, as when the whole server is stopped: they
    // begin within one cycle of each other.
    std::vector<uint64_t> tickets;
    // Every hold is started before any result is awaited, so the holds overlap. 250 ms becomes
    // 250000000 ns.
    for (const auto& d : held) tickets.push_back(d->engine->holdStart(uint64_t(ms) * 1000000ull, midCycle));
    json devices = json::array();
    for (size_t i = 0; i < held.size(); ++i) {
        // A device that stops meanwhile serves no cycle after the hold: it cost nothing then.
        const auto cost = held[i]->engine->holdResult(tickets[i], uint64_t(ms) * 1000000ull + 2000000000ull);
        json entry = {{"uid", held[i]->desc.uid}, {"served", cost.has_value()}, {"lostCycles", cost.value_or(0)}};
        devices.push_back(entry);
    }
    return json{{"ok", true}, {"devices", devices}}.dump();
}

// Returns the loss log of one device, or of all devices when the uid is empty, from the cursor
// "from" on. Each device's "next" is what losses() returns, the cursor to send back on the next
// request.
std::string Server::controlLosses(const json& req) {
    auto fail = [](const std::string& msg) { return json{{"ok", false}, {"error", msg}}.dump(); };
    const std::string uid = req.value("uid", "");
    const uint64_t from = WholeField<uint64_t>(req, "from", 0);
    std::vector<std::shared_ptr<Device>> devices;
    // Process names by pid from the connections now open. A late client that has since
    // disconnected gets no name.
    std::map<pid_t, std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& d : devices_)
            if (uid.empty() || d->desc.uid == uid) devices.push_back(d);
        if (!uid.empty() && devices.empty()) return fail("no device with that UID");
        std::lock_guard<std::mutex> connLock(connMutex_);
        for (const auto& c : connections_) names[c->pid] = c->bundleID;
    }
    struct DeviceLosses {
        std::shared_ptr<Device> device;
        uint64_t next;
        std::vector<json> entries;
    };
    std::vector<DeviceLosses> found;
    for (const auto& d : devices) {
        std::vector<EngineLoss> losses;
        // losses() fills the list from the cursor and returns the cursor for the following read.
        const uint64_t next = d->engine->losses(from, losses);
        std::vector<json> entries;
        entries.reserve(losses.size());
        for (const auto& l : losses) {
            json e = {{"kind", l.kind == EngineLoss::Kind::Stalled ? "stalled" : "late"},
                      {"held", l.held},
                      {"sampleTime", l.sampleTime},
                      {"frames", l.frames},
                      {"hostTime", l.hostTime}};
            // Only late entries carry client fields; stalled entries have just the common ones.
            if (l.kind == EngineLoss::Kind::Late) {
                e["clientID"] = l.clientID;
                e["pid"] = l.pid;
                e["notRun"] = l.notRun;
                e["stillBusy"] = l.stillBusy;
                if (auto it = names.find(l.pid); it != names.end()) e["name"] = it->second;
            }
            entries.push_back(std::move(e));
        }
        found.push_back({d, next, std::move(entries)});
    }
    // The answer goes back in one message, and a local socket takes no more in one than its
    // send buffer (208 KiB by default). Logs too long for it keep each device's newest entries,
    // the ones a recording just made needs, and say how many older ones were left out.
    constexpr size_t kAnswerLimit = 160 * 1024;
    // No limit at first; each pass that is too long halves the count of entries kept per device.
    size_t keep = std::numeric_limits<size_t>::max();
    for (;;) {
        json out = json::array();
        size_t longest = 0;
        for (const auto& f : found) {
            const size_t kept = std::min(keep, f.entries.size());
            longest = std::max(longest, kept);
            json list = json::array();
            // Keeps the last `kept` entries, the newest; "omitted" counts the older ones left out.
            for (size_t i = f.entries.size() - kept; i < f.entries.size(); ++i) list.push_back(f.entries[i]);
            out.push_back({{"uid", f.device->desc.uid},
                           {"rate", f.device->io.nominalRate.load()},
                           {"bufferFrames", f.device->io.bufferFrames.load()},
                           {"next", f.next},
                           {"omitted", f.entries.size() - kept},
                           {"losses", std::move(list)}});
        }
        std::string answer = json{{"ok", true}, {"devices", out}}.dump();
        // longest == 0 ends the loop even if the answer is still over the limit, since nothing is
        // left to drop.
        if (answer.size() <= kAnswerLimit || longest == 0) return answer;
        // Example: if the longest kept list held 1000 entries and the answer was too big, each
        // device keeps at most 500, then 250, and so on.
        keep = longest / 2;
    }
}

}  // namespace audioserver
