/*
 * Listeners registered with the audio system only raise atomic flags, and all the work happens in
 * TidewellDeviceFollowerTick on the main loop. The flags cover the system's device list, its
 * default output and the followed device's nominal rate. The tick takes the flags and looks up the
 * listed device when the list changed or no device runs. It stops the side when the device or its
 * rate differs, then starts it on the listed device, waiting longer between attempts after each
 * failed start. Start (or StartOnDefaultOutput) must come before the first tick, and Stop removes
 * every listener, since each one holds the follower as its client data.
 */
#include "TidewellHelpers/TidewellDeviceFollower.h"

#include <cstdio>

#include "TidewellHelpers/TidewellHelperStartup.h"
#include "TidewellStream/TidewellHelperDevices.h"

namespace {

// The wait, in ticks, after the first failed start on a device; each further failure on the same
// device doubles it, but only while it is still below kLongestRetryTicks.
constexpr uint32_t kFirstRetryTicks = 2;     // 0.2 s
constexpr uint32_t kLongestRetryTicks = 100; // 10 s

const AudioObjectPropertyAddress kDevicesAddress{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kDefaultOutputAddress{kAudioHardwarePropertyDefaultOutputDevice,
                                                       kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
const AudioObjectPropertyAddress kRateAddress{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};

// Runs on the audio system's notification thread, so it only sets the flag; the tick clears it
// with an exchange. Both the device-list and the default-output listeners use this one callback.
OSStatus DeviceListChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    static_cast<TidewellDeviceFollower*>(clientData)->listChanged.store(true, std::memory_order_relaxed);
    return 0;
}

// Same scheme as the list callback: the tick consumes this flag, and the rate itself is read
// there, not here.
OSStatus DeviceRateChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* clientData) {
    static_cast<TidewellDeviceFollower*>(clientData)->rateChanged.store(true, std::memory_order_relaxed);
    return 0;
}

// The running flag makes a second stop do nothing, so the follower can stop a bridge the helper
// already stopped.
void StopOutput(void* context) {
    auto* output = static_cast<TidewellFollowedOutput*>(context);
    if (*output->running) {
        TidewellOutputBridgeStop(output->bridge);
        *output->running = false;
    }
}

// The device id is ignored: the bridge starts on its configuration. The ring's reader side is
// restarted before the bridge starts, so it reads from a restarted side rather than the old
// position. A failure returns false, and the tick retries with its backoff.
bool StartOutput(void* context, AudioObjectID) {
    auto* output = static_cast<TidewellFollowedOutput*>(context);
    TidewellHelperRingRestartSide(output->ring, TidewellHelperRingReaderSide);
    if (!TidewellOutputBridgeStart(output->bridge, output->config)) {
        std::fprintf(stderr, "Could not start output bridge: %s\n", TidewellOutputBridgeError(output->bridge));
        std::fflush(stderr);
        return false;
    }
    *output->running = true;
    // The backend lines go to standard output, flushed so they appear together with the restart
    // message on standard error.
    TidewellHelperPrintOutputBackend(output->bridge);
    std::fflush(stdout);
    return true;
}

// The name used in messages: the followed UID, or when following the default output, the UID
// recorded for the device the side last started on.
const char* Named(const TidewellDeviceFollower* follower) {
    if (follower->uid != nullptr) {
        return follower->uid;
    }
    return follower->deviceUID[0] != '\0' ? follower->deviceUID : "(default)";
}

// Listens to the rate of the device the side is about to run on (and no longer to the one before),
// then reads it: a change after the read is heard.
void WatchRateOf(TidewellDeviceFollower* follower, AudioObjectID device) {
    // With no rate to follow or no device, the listener and the recorded rate are left as they
    // are.
    if (!follower->side.followsRate || device == kAudioObjectUnknown) {
        return;
    }
    // The listener moves only when the device differs. If adding it fails, rateDevice stays
    // unknown and no rate change on that device is heard.
    if (follower->rateDevice != device) {
        if (follower->rateDevice != kAudioObjectUnknown) {
            AudioObjectRemovePropertyListener(follower->rateDevice, &kRateAddress, DeviceRateChanged, follower);
            follower->rateDevice = kAudioObjectUnknown;
        }
        if (AudioObjectAddPropertyListener(device, &kRateAddress, DeviceRateChanged, follower) == 0) {
            follower->rateDevice = device;
        }
    }
    // Clearing the flag before the read means a change arriving during or after the read still
    // sets it for the next tick.
    follower->rateChanged.store(false, std::memory_order_relaxed);
    follower->rate = TidewellDeviceNominalSampleRate(device);
}

}  // namespace

TidewellFollowedSide TidewellFollowedOutputSide(TidewellFollowedOutput* output) {
    // followsRate is false, so a nominal-rate change never restarts the output bridge; only its
    // device going away does.
    return TidewellFollowedSide{StopOutput, StartOutput, output, false};
}

void TidewellDeviceFollowerStart(TidewellDeviceFollower* follower, const char* uid, AudioObjectID device,
                                 const TidewellFollowedSide& side) {
    follower->uid = uid;
    follower->followsDefaultOutput = false;
    follower->deviceUID[0] = '\0';
    follower->side = side;
    follower->device = device;
    follower->fixedDevice = device;
    follower->lastDevice = device;
    follower->rate = 0;
    follower->rateDevice = kAudioObjectUnknown;
    follower->listChanged.store(false, std::memory_order_relaxed);
    follower->rateChanged.store(false, std::memory_order_relaxed);
    follower->failedDevice = kAudioObjectUnknown;
    follower->retryTicks = 0;
    follower->retryDelay = kFirstRetryTicks;
    // Without a UID there is no list to watch, so listening is true and the list flag is never
    // forced.
    follower->listening =
        uid == nullptr ||
        AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevicesAddress, DeviceListChanged, follower) == 0;
    // Without the listener the list is looked at on every tick.
    if (!follower->listening) {
        // The tick's exchange(!listening) puts this flag back to true on every tick, so the lookup
        // runs each time.
        follower->listChanged.store(true, std::memory_order_relaxed);
    }
    WatchRateOf(follower, device);
}

void TidewellDeviceFollowerStartOnDefaultOutput(TidewellDeviceFollower* follower, AudioObjectID device,
                                                const TidewellFollowedSide& side) {
    // Passing a null UID skips the device-list listener here; this function registers its own pair
    // below.
    TidewellDeviceFollowerStart(follower, nullptr, device, side);
    follower->followsDefaultOutput = true;
    TidewellDeviceUIDText(device, follower->deviceUID, sizeof follower->deviceUID);
    // A new default and a default device that goes away (its device list changes) are heard alike.
    const bool list =
        AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDevicesAddress, DeviceListChanged, follower) == 0;
    // Both listeners share DeviceListChanged, so a new default and a vanished device raise the
    // same flag.
    const bool defaultOutput = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &kDefaultOutputAddress,
                                                              DeviceListChanged, follower) == 0;
    follower->listening = list && defaultOutput;
    // Without both listeners the default is looked at on every tick.
    if (!follower->listening) {
        follower->listChanged.store(true, std::memory_order_relaxed);
    }
}

// The side itself is not stopped here; only the listeners are removed.
void TidewellDeviceFollowerStop(TidewellDeviceFollower* follower) {
    if (follower->followsDefaultOutput) {
        // Removing a listener that never registered changes nothing.
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevicesAddress, DeviceListChanged, follower);
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDefaultOutputAddress, DeviceListChanged,
                                          follower);
    } else if (follower->listening && follower->uid != nullptr) {
        // A UID follower's listener is removed only when it was registered; with no UID none was
        // added.
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kDevicesAddress, DeviceListChanged, follower);
    }
    follower->listening = false;
    if (follower->rateDevice != kAudioObjectUnknown) {
        AudioObjectRemovePropertyListener(follower->rateDevice, &kRateAddress, DeviceRateChanged, follower);
        follower->rateDevice = kAudioObjectUnknown;
    }
}

void TidewellDeviceFollowersStop(TidewellDeviceFollower* followers, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        TidewellDeviceFollowerStop(&followers[i]);
    }
}

bool TidewellDeviceFollowerTick(TidewellDeviceFollower* follower) {
    const TidewellFollowedSide& side = follower->side;
    // Exchanging with !listening clears the flag when a listener is in place, and re-arms it
    // otherwise.
    const bool changed = follower->listChanged.exchange(!follower->listening, std::memory_order_relaxed);
    // A rate is read only after it was said to change; one that cannot be read changes nothing.
    bool rateMoved = false;
    // A rate change counts only when the new rate can be read (above 0) and differs from the rate
    // recorded at start.
    if (follower->rateChanged.exchange(false, std::memory_order_relaxed) && follower->device != kAudioObjectUnknown) {
        const double rate = TidewellDeviceNominalSampleRate(follower->device);
        rateMoved = rate > 0 && rate != follower->rate;
    }
    // Nothing changed and the side is running: the common tick ends here.
    if (!changed && !rateMoved && follower->device != kAudioObjectUnknown) {
        return false;
    }
    const bool followed = follower->uid != nullptr || follower->followsDefaultOutput;
    // A fixed device (no UID, no default output) is always the one listed. A side whose start
    // failed on it is therefore retried on the same device.
    AudioObjectID listed = follower->fixedDevice;
    if (followed && (changed || follower->device == kAudioObjectUnknown)) {
        const TidewellDeviceLookup lookup = follower->followsDefaultOutput ? TidewellLookUpDefaultOutputDevice()
                                                                           : TidewellLookUpDeviceByUID(follower->uid);
        // The side keeps running on its current device. Both flags are re-armed so the next tick
        // repeats the lookup and the rate check.
        if (lookup.failedCall != nullptr || lookup.allocationFailed) {
            follower->listChanged.store(true, std::memory_order_relaxed);
            follower->rateChanged.store(rateMoved, std::memory_order_relaxed);
            return false;
        }
        listed = lookup.device;
    } else if (followed) {
        listed = follower->device;
    }
    // The default output's UID, for the lines; a device whose UID cannot be read went away.
    char listedUID[kTidewellFollowedUIDCapacity] = "";
    // A default device whose UID cannot be read is treated as gone, so the side waits for another
    // default.
    if (follower->followsDefaultOutput && listed != kAudioObjectUnknown &&
        !TidewellDeviceUIDText(listed, listedUID, sizeof listedUID)) {
        listed = kAudioObjectUnknown;
    }
    // Same device and same rate: nothing to do, including when a list change left the UID on its
    // device.
    if (listed == follower->device && !rateMoved) {
        return false;
    }
    // On the same device at another rate, or on another device (or none): the side stops here.
    if (follower->device != kAudioObjectUnknown) {
        side.stop(side.context);
        follower->lastDevice = follower->device;
        // With device unknown, every later tick takes the lookup path even without a list change,
        // until a start succeeds.
        follower->device = kAudioObjectUnknown;
        // The messages print only when the device differs. A rate-only stop says nothing here; its
        // message comes once the side runs again.
        if (listed != follower->lastDevice && follower->followsDefaultOutput) {
            if (listed == kAudioObjectUnknown) {
                std::fprintf(stderr,
                             "Default output device %s went away; waiting for a default output device.\n",
                             Named(follower));
            } else {
                // Named still gives the old device's UID here, since deviceUID changes only after
                // a successful start.
                std::fprintf(stderr, "Default output device changed from %s to %s.\n", Named(follower), listedUID);
            }
            std::fflush(stderr);
        } else if (listed != follower->lastDevice) {
            std::fprintf(stderr, "Audio device UID %s went away; waiting for it to come back.\n", Named(follower));
            std::fflush(stderr);
        }
    }
    // Nothing listed: the side stays stopped and the next tick looks up again.
    if (listed == kAudioObjectUnknown) {
        return false;
    }
    // A count-down on the device that failed last. For example, after the first failure retryTicks
    // is 2, so two ticks are skipped and the third tick tries again. Any other listed device is
    // tried at once.
    if (listed == follower->failedDevice && follower->retryTicks > 0) {
        --follower->retryTicks;
        return false;
    }
    // Watching and reading the rate before the start records the rate the side starts at. A change
    // during the start is then heard.
    WatchRateOf(follower, listed);
    if (!side.start(side.context, listed)) {
        // A new failing device starts the wait again at 2 ticks; the same device doubles it, as
        // long as it is below the longest wait.
        if (listed != follower->failedDevice) {
            follower->failedDevice = listed;
            follower->retryDelay = kFirstRetryTicks;
        } else if (follower->retryDelay < kLongestRetryTicks) {
            follower->retryDelay *= 2;
        }
        follower->retryTicks = follower->retryDelay;
        return false;
    }
    follower->device = listed;
    // Clearing failedDevice means a later failure on this device starts the wait again from the
    // first delay.
    follower->failedDevice = kAudioObjectUnknown;
    if (follower->followsDefaultOutput) {
        std::snprintf(follower->deviceUID, sizeof follower->deviceUID, "%s", listedUID);
    }
    // The default output may also come back to the very device it left (set elsewhere and back):
    // only a rate heard to move makes it a rate change.
    if (follower->followsDefaultOutput && !(rateMoved && listed == follower->lastDevice)) {
        std::fprintf(stderr, "Default output device is %s; running on it.\n", Named(follower));
    } else if (listed == follower->lastDevice) {
        std::fprintf(stderr, "Audio device UID %s changed its sample rate to %.0f Hz; running on it again.\n",
                     Named(follower), follower->rate);
    } else {
        std::fprintf(stderr, "Audio device UID %s is back; running on it again.\n", Named(follower));
    }
    std::fflush(stderr);
    // True tells the caller the side started again, for example so the helper can restart its
    // fill.
    return true;
}

bool TidewellDeviceFollowersTick(TidewellDeviceFollower* followers, size_t count) {
    bool restarted = false;
    for (size_t i = 0; i < count; ++i) {
        // The tick comes before the ||, so every follower ticks even after an earlier one returned
        // true.
        restarted = TidewellDeviceFollowerTick(&followers[i]) || restarted;
    }
    return restarted;
}
