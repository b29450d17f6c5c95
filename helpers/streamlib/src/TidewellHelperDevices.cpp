// Needs the audio client library; without it the stream library is built without these.
#if __has_include(<AudioClient/AudioHardware.h>)

#include "TidewellStream/TidewellHelperDevices.h"

#include <AudioClient/AudioHardware.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "TidewellStream/TidewellHelperRuntime.h"

namespace {

// Upper bound for ResolveOutputChannelCount: a larger count from the environment or from the
// device is clamped to 64.
constexpr uint32_t kMaximumOutputChannels = 64;

// Every property query in this file addresses the main element, so only the selector and scope
// vary.
AudioObjectPropertyAddress MainAddress(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

// Lets unique_ptr release malloc and calloc storage with free, so each early return below frees
// the buffer.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Accepts digits only: "8" and "08" give 8, while "", null, " 8" and "-1" fail. "0" stores 0 but
// returns false.
bool WholePositiveDecimal(const char* text, uint32_t* value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t number = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after every digit, so the uint64_t total stays below 10 × UINT32_MAX + 10 and
        // cannot wrap before a too-long number is refused.
        if (number > UINT32_MAX) {
            return false;
        }
    }
    *value = static_cast<uint32_t>(number);
    return number > 0;
}

}  // namespace

// Discards the allocation flag, so a failed allocation reads as 0 channels, the same as a device
// with none.
uint32_t ChannelCountForDevice(AudioObjectID device, AudioObjectPropertyScope scope) {
    bool allocationFailed = false;
    return ChannelCountForDeviceChecked(device, scope, &allocationFailed);
}

// Sums the channels of every buffer in the device's stream configuration for the scope. It returns
// 0 for an unknown device, a failed query or a short reply. Only an allocation failure sets
// *allocationFailed. A null allocate means calloc.
uint32_t ChannelCountForDeviceChecked(AudioObjectID device, AudioObjectPropertyScope scope, bool* allocationFailed,
                                      void* (*allocate)(size_t count, size_t size)) {
    *allocationFailed = false;
    if (device == kAudioObjectUnknown) {
        return 0;
    }
    const AudioObjectPropertyAddress address = MainAddress(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    // A reply smaller than the header cannot even hold mNumberBuffers, so there is nothing to
    // read.
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0 ||
        size < offsetof(AudioBufferList, mBuffers)) {
        return 0;
    }
    // One element of size bytes, passed either to the caller's allocate or to calloc.
    std::unique_ptr<void, FreeDeleter> storage((allocate != nullptr ? allocate : std::calloc)(1, size));
    if (!storage) {
        *allocationFailed = true;
        return 0;
    }
    // The second call may return fewer bytes than the first announced, so the updated size is
    // checked again and bounds the buffers below.
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, storage.get()) != 0 ||
        size < offsetof(AudioBufferList, mBuffers)) {
        return 0;
    }
    const auto* list = static_cast<const AudioBufferList*>(storage.get());
    // Only the buffers the reply really holds, whatever its count says.
    const size_t held = (size - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    // For example, a reply with room for 2 buffers whose header claims 5 is summed over 2.
    const size_t buffers = list->mNumberBuffers < held ? list->mNumberBuffers : held;
    uint32_t channels = 0;
    for (size_t i = 0; i < buffers; ++i) {
        channels += list->mBuffers[i].mNumberChannels;
    }
    return channels;
}

// Returns true only when the property is settable and the write returns status 0. A non-settable
// property is refused before any write is tried.
bool SetDeviceBufferFrameSize(AudioObjectID device, AudioObjectPropertyScope scope, uint32_t frames) {
    const AudioObjectPropertyAddress address = MainAddress(kAudioDevicePropertyBufferFrameSize, scope);
    Boolean settable = false;
    if (AudioObjectIsPropertySettable(device, &address, &settable) != 0 || !settable) {
        return false;
    }
    const UInt32 value = frames;
    return AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof value, &value) == 0;
}

// Returns 0 for an unknown device, a failed query, or a rate that is not positive; !(rate > 0)
// also rejects NaN.
double TidewellDeviceNominalSampleRate(AudioObjectID device) {
    if (device == kAudioObjectUnknown) {
        return 0;
    }
    const AudioObjectPropertyAddress address =
        MainAddress(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate) != 0 || !(rate > 0)) {
        return 0;
    }
    return rate;
}

namespace {

// The system's device list into `storage` (`count` ids); false with the failure in `lookup`.
bool ReadDeviceList(TidewellDeviceLookup* lookup, std::unique_ptr<void, FreeDeleter>* storage, size_t* count) {
    const AudioObjectPropertyAddress devicesAddress =
        MainAddress(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
    UInt32 size = 0;
    lookup->status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size);
    if (lookup->status != 0) {
        lookup->failedCall = "AudioObjectGetPropertyDataSize(kAudioHardwarePropertyDevices)";
        return false;
    }
    // At least one byte, so an empty device list still gets a non-null buffer and is not taken for
    // an allocation failure.
    storage->reset(std::malloc(size > 0 ? size : 1));
    if (!*storage) {
        lookup->allocationFailed = true;
        return false;
    }
    lookup->status =
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &devicesAddress, 0, nullptr, &size, storage->get());
    if (lookup->status != 0) {
        lookup->failedCall = "AudioObjectGetPropertyData(kAudioHardwarePropertyDevices)";
        return false;
    }
    *count = size / sizeof(AudioObjectID);
    return true;
}

}  // namespace

// Compares each device's UID with uid and stops at the first match through the loop condition. The
// device stays unknown when uid is null, its CFString cannot be made, or nothing matches. Only a
// failed list read sets status and failedCall.
TidewellDeviceLookup TidewellLookUpDeviceByUID(const char* uid) {
    TidewellDeviceLookup lookup{kAudioObjectUnknown, 0, nullptr, false};
    std::unique_ptr<void, FreeDeleter> storage;
    size_t count = 0;
    if (!ReadDeviceList(&lookup, &storage, &count)) {
        return lookup;
    }
    const auto* devices = static_cast<const AudioObjectID*>(storage.get());

    CFStringRef wanted = uid != nullptr ? CFStringCreateWithCString(nullptr, uid, kCFStringEncodingUTF8) : nullptr;
    const AudioObjectPropertyAddress uidAddress =
        MainAddress(kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal);
    for (size_t i = 0; i < count && wanted != nullptr && lookup.device == kAudioObjectUnknown; ++i) {
        CFStringRef deviceUID = nullptr;
        UInt32 uidSize = sizeof deviceUID;
        if (AudioObjectGetPropertyData(devices[i], &uidAddress, 0, nullptr, &uidSize, &deviceUID) != 0 ||
            deviceUID == nullptr) {
            // A device whose UID cannot be read is skipped rather than failing the whole lookup.
            continue;
        }
        if (CFStringCompare(deviceUID, wanted, 0) == kCFCompareEqualTo) {
            lookup.device = devices[i];
        }
        // The UID copy is released whether or not it matched.
        CFRelease(deviceUID);
    }
    if (wanted != nullptr) {
        CFRelease(wanted);
    }
    return lookup;
}

// Reads the default output device, then keeps it only if it also appears in the current device
// list.
TidewellDeviceLookup TidewellLookUpDefaultOutputDevice() {
    TidewellDeviceLookup lookup{kAudioObjectUnknown, 0, nullptr, false};
    const AudioObjectPropertyAddress address =
        MainAddress(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
    AudioObjectID device = kAudioObjectUnknown;
    UInt32 size = sizeof device;
    lookup.status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device);
    if (lookup.status != 0) {
        lookup.failedCall = "AudioObjectGetPropertyData(kAudioHardwarePropertyDefaultOutputDevice)";
        return lookup;
    }
    // Having no default is not an error: failedCall stays null and device stays unknown.
    if (device == kAudioObjectUnknown) {
        return lookup;
    }
    std::unique_ptr<void, FreeDeleter> storage;
    size_t count = 0;
    if (!ReadDeviceList(&lookup, &storage, &count)) {
        return lookup;
    }
    const auto* devices = static_cast<const AudioObjectID*>(storage.get());
    for (size_t i = 0; i < count; ++i) {
        if (devices[i] == device) {
            lookup.device = device;
            break;
        }
    }
    return lookup;
}

// On any failure after the size check, buffer holds an empty string, so the caller never sees
// stale or partial text.
bool TidewellDeviceUIDText(AudioObjectID device, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return false;
    }
    buffer[0] = '\0';
    if (device == kAudioObjectUnknown) {
        return false;
    }
    const AudioObjectPropertyAddress address =
        MainAddress(kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal);
    CFStringRef uid = nullptr;
    UInt32 uidSize = sizeof uid;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &uidSize, &uid) != 0 || uid == nullptr) {
        return false;
    }
    // Fails when the UTF-8 text plus its terminator does not fit in size bytes.
    const bool copied = CFStringGetCString(uid, buffer, static_cast<CFIndex>(size), kCFStringEncodingUTF8);
    CFRelease(uid);
    if (!copied) {
        buffer[0] = '\0';
    }
    return copied;
}

// Turns each lookup failure into process termination. The status goes through Check, then an
// allocation failure and an unknown UID each print a message and exit with 1.
AudioObjectID FindDeviceByUID(const char* uid) {
    const TidewellDeviceLookup lookup = TidewellLookUpDeviceByUID(uid);
    if (lookup.failedCall != nullptr) {
        Check(lookup.status, lookup.failedCall);
    }
    if (lookup.allocationFailed) {
        std::fputs("Could not allocate device list.\n", stderr);
        std::exit(1);
    }
    if (lookup.device == kAudioObjectUnknown) {
        std::fprintf(stderr, "Audio device UID %s is not registered with Core Audio.\n", uid != nullptr ? uid : "");
        std::exit(1);
    }
    return lookup.device;
}

// A whole positive decimal in the named environment variable overrides the device's output channel
// count. Zero from the device falls back to 2, and the result is clamped to
// kMaximumOutputChannels. For example, "128" gives 64, and an unset variable with a device
// reporting 0 gives 2.
uint32_t ResolveOutputChannelCount(const char* variableName, AudioObjectID device) {
    uint32_t channels = 0;
    if (!WholePositiveDecimal(variableName != nullptr ? std::getenv(variableName) : nullptr, &channels)) {
        channels = ChannelCountForDevice(device, kAudioObjectPropertyScopeOutput);
    }
    if (channels == 0) {
        return 2;
    }
    return channels > kMaximumOutputChannels ? kMaximumOutputChannels : channels;
}

// Only raises gStopRequested and returns 0; the stop happens wherever that flag is polled.
OSStatus ServiceRestartedListener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*) {
    std::fputs("Core Audio server restarted; exiting to reattach cleanly.\n", stderr);
    gStopRequested.store(1, std::memory_order_relaxed);
    return 0;
}

// Registers on the system object with no client data, so the listener relies on the global flag
// rather than a context pointer.
void InstallServiceRestartedListener() {
    const AudioObjectPropertyAddress address =
        MainAddress(kAudioHardwarePropertyServiceRestarted, kAudioObjectPropertyScopeGlobal);
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &address, ServiceRestartedListener, nullptr);
}

#endif
