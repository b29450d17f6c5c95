/*
 * Lets the audio tools find a device and read its layout, decode its samples, start IO procs, and
 * send one control request to the audio server. findDevice resolves a UID (or the default device)
 * to an object ID and builds a DeviceInfo. It reads the nominal rate, then each buffer's channel
 * count, then each stream's sample format where the device tells it. Failures come back as text
 * from failure(), which uses statusText() unless no audio server answers.
 */
#include "ToolClient.h"

#include <AudioClient/AudioServerStatus.h>
#include <AudioProtocol/Protocol.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tidewell::tools {

namespace {

AudioObjectPropertyAddress address(AudioObjectPropertySelector s, AudioObjectPropertyScope scope) {
    return AudioObjectPropertyAddress{s, scope, kAudioObjectPropertyElementMain};
}

// An empty string means the UID could not be read or did not fit the 512-byte buffer as UTF-8.
std::string uidOf(AudioObjectID id) {
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    auto a = address(kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal);
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &s) != 0 || s == nullptr) return "";
    char buffer[512];
    std::string out = CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "";
    CFRelease(s);
    return out;
}

}  // namespace

uint32_t DeviceInfo::totalChannels() const {
    uint32_t n = 0;
    for (const auto& s : streams) n += s.channels;
    return n;
}

// On success the result has a nonzero id, a positive sample rate and at least one channel in the
// asked direction.
std::optional<DeviceInfo> findDevice(const std::string& uid, bool input, std::string& error) {
    DeviceInfo info;
    if (uid.empty()) {
        auto a = address(input ? kAudioHardwarePropertyDefaultInputDevice : kAudioHardwarePropertyDefaultOutputDevice,
                         kAudioObjectPropertyScopeGlobal);
        UInt32 size = sizeof info.id;
        OSStatus st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &info.id);
        if (st != 0) {
            error = failure("cannot read the default " + std::string(input ? "input" : "output") + " device", st);
            return std::nullopt;
        }
        if (info.id == 0) {
            error = std::string("there is no default ") + (input ? "input" : "output") + " device";
            return std::nullopt;
        }
        info.uid = uidOf(info.id);
    } else {
        auto a = address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
        UInt32 size = 0;
        OSStatus st = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size);
        // A size of zero leaves the list empty and skips the read, so no device matches.
        std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
        if (st == 0 && !ids.empty()) st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
        if (st != 0) {
            error = failure("cannot list the audio devices", st);
            return std::nullopt;
        }
        // The read may return fewer IDs than the size query reported, so the list is cut to what
        // was actually written.
        ids.resize(size / sizeof(AudioObjectID));
        // A device whose UID cannot be read yields an empty string, which never equals the
        // non-empty uid asked for; if several match, the last one wins.
        for (AudioObjectID id : ids)
            if (uidOf(id) == uid) info.id = id;
        if (info.id == 0) {
            error = "no audio device has the UID \"" + uid + "\"";
            return std::nullopt;
        }
        info.uid = uid;
    }

    AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    auto rateAddress = address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
    UInt32 size = sizeof info.sampleRate;
    OSStatus st = AudioObjectGetPropertyData(info.id, &rateAddress, 0, nullptr, &size, &info.sampleRate);
    // The negated test also rejects NaN; the status passed on may then be 0.
    if (st != 0 || !(info.sampleRate > 0)) {
        error = failure("cannot read the sample rate of \"" + info.uid + "\"", st);
        return std::nullopt;
    }

    auto config = address(kAudioDevicePropertyStreamConfiguration, scope);
    size = 0;
    st = AudioObjectGetPropertyDataSize(info.id, &config, 0, nullptr, &size);
    // At least one whole AudioBufferList, so mNumberBuffers can be read even when the reported
    // size is zero.
    std::vector<uint8_t> raw(std::max<size_t>(size, sizeof(AudioBufferList)));
    if (st == 0) st = AudioObjectGetPropertyData(info.id, &config, 0, nullptr, &size, raw.data());
    if (st != 0) {
        error = failure("cannot read the stream configuration of \"" + info.uid + "\"", st);
        return std::nullopt;
    }
    auto* list = reinterpret_cast<const AudioBufferList*>(raw.data());
    // Bounds the loop to the buffers the returned bytes really hold, whatever mNumberBuffers
    // claims.
    size_t fit = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    for (UInt32 i = 0; i < list->mNumberBuffers && i < fit; ++i)
        info.streams.push_back(StreamLayout{list->mBuffers[i].mNumberChannels, 4, true});

    // The sample format of each stream, where the device tells it.
    auto streamsAddress = address(kAudioDevicePropertyStreams, scope);
    size = 0;
    if (AudioObjectGetPropertyDataSize(info.id, &streamsAddress, 0, nullptr, &size) == 0 && size > 0) {
        std::vector<AudioObjectID> streamIDs(size / sizeof(AudioObjectID));
        // Formats are applied only when there is one stream per buffer, matched by index;
        // otherwise every stream keeps the 32-bit float default.
        if (AudioObjectGetPropertyData(info.id, &streamsAddress, 0, nullptr, &size, streamIDs.data()) == 0 &&
            streamIDs.size() == info.streams.size()) {
            for (size_t i = 0; i < streamIDs.size(); ++i) {
                AudioStreamBasicDescription f{};
                UInt32 fsize = sizeof f;
                auto fa = address(kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeGlobal);
                if (AudioObjectGetPropertyData(streamIDs[i], &fa, 0, nullptr, &fsize, &f) != 0) continue;
                bool isFloat = (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
                uint32_t bytes = f.mBitsPerChannel / 8;
                // Only 32-bit float, 16-bit and 24-bit integer are accepted; any other format
                // leaves that stream at its default.
                if ((isFloat && bytes == 4) || (!isFloat && (bytes == 2 || bytes == 3)))
                    info.streams[i] = StreamLayout{info.streams[i].channels, bytes, isFloat};
            }
        }
    }
    if (info.totalChannels() == 0) {
        error = "\"" + info.uid + "\" has no " + (input ? "input" : "output") + " channels";
        return std::nullopt;
    }
    return info;
}

std::string failure(const std::string& what, OSStatus status) {
    if (AudioServerIsMissing(status)) return AudioServerMissingMessage();
    return what + " (" + statusText(status) + ")";
}

std::optional<double> parseNumber(const char* text) {
    // Leading whitespace is rejected because strtod would silently skip it.
    if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text))) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Any trailing text fails, and so do infinities and NaN, including overflow such as "1e999".
    if (*end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

float sampleAt(const uint8_t* p, const StreamLayout& layout) {
    if (layout.isFloat) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    if (layout.bytesPerSample == 3) {
        // Packed little-endian 24-bit: the bytes go into the top three bytes, and the signed right
        // shift sign-extends them. For example FF FF 7F gives 8388607, which scales to just under
        // 1.0.
        int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                         static_cast<uint32_t>(p[2]) << 24) >> 8;
        return static_cast<float>(v / 8388608.0);
    }
    int16_t v;
    std::memcpy(&v, p, 2);
    // Native byte order; -32768 maps to exactly -1.0.
    return static_cast<float>(v / 32768.0);
}

std::string statusText(OSStatus status) {
    uint32_t u = static_cast<uint32_t>(status);
    // The most significant byte comes first. A status like -50 has non-printable 0xFF bytes, so it
    // prints as the number "-50".
    char c[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
    bool printable = true;
    for (char ch : c) printable = printable && std::isprint(static_cast<unsigned char>(ch));
    if (printable) return "'" + std::string(c, 4) + "'";
    return std::to_string(status);
}

bool startIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* context, AudioDeviceIOProcID& procID,
                 std::string& error) {
    // Cleared first, so the caller sees null on every failure path.
    procID = nullptr;
    OSStatus st = AudioDeviceCreateIOProcID(device, proc, context, &procID);
    if (st != 0) {
        error = failure("AudioDeviceCreateIOProcID failed", st);
        return false;
    }
    st = AudioDeviceStart(device, procID);
    if (st != 0) {
        // The proc is destroyed when start fails, so nothing stays registered on the device.
        AudioDeviceDestroyIOProcID(device, procID);
        procID = nullptr;
        error = failure("AudioDeviceStart failed", st);
        return false;
    }
    return true;
}

std::optional<std::string> serverControl(const std::string& request) {
    const int fd = audioproto::ConnectToServer(audioproto::SocketPath());
    // No server is listening, or the socket could not be reached.
    if (fd < 0) return std::nullopt;
    audioproto::Writer w;
    w.str(request);
    audioproto::Header h{static_cast<uint32_t>(audioproto::Op::Control), 1, 0, 0};
    std::optional<std::string> out;
    if (audioproto::SendMessage(fd, h, w.data())) {
        audioproto::Header rh{};
        std::vector<uint8_t> payload;
        int got = -1;
        // Skip the notifications the server pushes to every connection.
        bool received;
        // Any file descriptor that a message hands back in `got` is closed at once, so none leak
        // while notifications are skipped.
        do {
            received = audioproto::ReceiveMessage(fd, rh, payload, &got);
            if (got >= 0) close(got);
            got = -1;
        } while (received && rh.op == static_cast<uint32_t>(audioproto::Op::Notify));
        // The answer's payload must hold one well-formed string; otherwise the result stays
        // nullopt, just as when no message arrived.
        if (received) {
            audioproto::Reader r(payload);
            std::string text = r.str();
            if (r.ok()) out = std::move(text);
        }
    }
    // The connection is closed on every path once it was opened.
    close(fd);
    return out;
}

}  // namespace tidewell::tools
