/*
 * Reads per-owner meter regions in shared memory and keeps a time-stamped view of them. reading()
 * builds the region name from a hash of the owner id, opens it without waiting, checks whose it is
 * and how long it is, maps exactly the meter layout read-only and hands the mapping to
 * copyReading. copyReading copies levels and peaks between the two reads of the region's sequence
 * counter, and tries again when the copy was torn or the header does not match. sourceOwnerID and
 * outputOwnerID turn a device UID into an owner id; the pass-thru device uses fixed ids instead.
 * MeterTap keeps the latest readings under a mutex and reports one only while it keeps changing.
 */
#include "TidewellCore/RuntimeMeterStore.h"

#include "TidewellCore/TidewellConstants.h"
#include "TidewellRuntimeSupport/TidewellRegions.h"
#include "TidewellRuntimeSupport/TidewellShm.h"
#include "TidewellRuntimeSupport/TidewellShmTrust.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tidewell {

namespace RuntimeMeterStore {

namespace {

// copyReading gives up after this many torn or mismatched copies and returns nullopt.
constexpr int kAttempts = 4;
// An entry is reported by MeterTap::reading only while less than this has passed, in the caller's
// time units, since its values last changed.
constexpr double kStaleAfter = 0.3;

// For example, UID "abc" with side "source" gives "tidewell.device.abc.source".
std::string deviceOwnerID(std::string_view deviceUID, std::string_view side)
{
    return "tidewell.device." + std::string(deviceUID) + "." + std::string(side);
}

std::optional<Reading> copyReading(const void *region)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const uint32_t sequence = TidewellSequenceReadBegin(region);
        const uint32_t magic = TidewellRegionLoadWord(region, TidewellRegionMagicOffset);
        const uint32_t version = TidewellRegionLoadWord(region, TidewellRegionVersionOffset);
        const uint32_t size = TidewellRegionLoadWord(region, TidewellRegionSizeOffset);
        const uint32_t count = TidewellRegionLoadWord(region, offsetof(TidewellMeterRegion, channelCount));
        // The count comes from shared memory, so it is capped to the arrays' capacity: a count of
        // 200 copies only TidewellMeterMaxChannels values.
        const uint32_t n = count < TidewellMeterMaxChannels ? count : TidewellMeterMaxChannels;

        // The copy goes into local arrays first and becomes a Reading only after the sequence
        // check, so a write that overlapped it is never returned.
        float levels[TidewellMeterMaxChannels];
        float peaks[TidewellMeterMaxChannels];
        TidewellRegionReadBytes(levels, region, offsetof(TidewellMeterRegion, levels), 4 * n);
        // Peaks are read only from the newer layout; the older version leaves them unread, and
        // below they are filled from the levels.
        const bool hasPeaks = version >= TidewellMeterVersion;
        if (hasPeaks) {
            TidewellRegionReadBytes(peaks, region, offsetof(TidewellMeterRegion, peaks), 4 * n);
        }
        if (!TidewellSequenceReadValidate(region, sequence)) {
            continue;
        }
        // The header is judged only once the copy is known to be consistent, and either of the two
        // layout versions is accepted.
        if (magic != TidewellMeterMagic ||
            (version != TidewellMeterVersion && version != TidewellMeterVersionWithoutPeaks) ||
            size != TidewellMeterSize) {
            continue;
        }
        Reading result;
        result.levels.assign(levels, levels + n);
        if (hasPeaks) {
            result.peaks.assign(peaks, peaks + n);
        } else {
            result.peaks = result.levels; // version 1 regions carry no peaks
        }
        return result;
    }
    return std::nullopt;
}

} // namespace

std::string sourceOwnerID(std::string_view deviceUID)
{
    if (deviceUID == TidewellCore::passThruDeviceUID) {
        return std::string(passThruSourceOwnerID);
    }
    return deviceOwnerID(deviceUID, "source");
}

std::string outputOwnerID(std::string_view deviceUID)
{
    if (deviceUID == TidewellCore::passThruDeviceUID) {
        return std::string(deviceOutputOwnerID);
    }
    return deviceOwnerID(deviceUID, "output");
}

uint64_t ownerHash(std::string_view ownerID)
{
    return TidewellOwnerHashBytes(ownerID.data(), ownerID.size());
}

// The result is nullopt when the name does not fit, the region is missing, not trusted, too short
// or cannot be mapped, or every attempt was torn.
std::optional<Reading> reading(std::string_view ownerID)
{
    char name[TidewellRegionNameCapacity];
    if (!TidewellRegionFormatName(TidewellMeterNamePrefix, ownerHash(ownerID), name, sizeof name)) {
        return std::nullopt;
    }
    // Never waits: a FIFO under the name would hold the window until someone wrote to it.
    const int fd = TidewellShmOpen(name, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    // Another user's region (or one that others may write) is not this user's meter, and a
    // region shorter than its layout is never mapped: reading past its end would kill the
    // application.
    struct stat st {};
    if (TidewellShmCheck(fd, &st) != TidewellShmTrusted || st.st_size < static_cast<off_t>(TidewellMeterSize)) {
        close(fd);
        return std::nullopt;
    }
    void *mapping = mmap(nullptr, TidewellMeterSize, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        close(fd);
        return std::nullopt;
    }
    std::optional<Reading> result = copyReading(mapping);
    munmap(mapping, TidewellMeterSize);
    close(fd);
    return result;
}

std::optional<std::vector<double>> levels(std::string_view ownerID)
{
    if (auto found = reading(ownerID)) {
        return std::move(found->levels);
    }
    return std::nullopt;
}

} // namespace RuntimeMeterStore

// The new map holds only the owners in this update: any owner absent from it is dropped. An owner
// whose reading is equal to the stored one keeps its old time, so a meter that stops moving goes
// stale.
void MeterTap::update(const std::map<std::string, RuntimeMeterStore::Reading, std::less<>> &readings, double time)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::map<std::string, Entry, std::less<>> next;
    for (const auto &[owner, reading] : readings) {
        auto found = entries_.find(owner);
        if (found != entries_.end() && found->second.reading == reading) {
            next.emplace(owner, found->second);
        } else {
            next.emplace(owner, Entry{reading, time});
        }
    }
    entries_ = std::move(next);
}

std::optional<RuntimeMeterStore::Reading> MeterTap::reading(std::string_view ownerID, double time) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = entries_.find(ownerID);
    // For example, values that changed at 10.0 are returned at 10.2 and not at 10.3, even if
    // update was called again at 10.25 with the same values. Written with a negation, the check
    // also returns nullopt when the difference is NaN.
    if (found == entries_.end() || !(time - found->second.lastChanged < RuntimeMeterStore::kStaleAfter)) {
        return std::nullopt;
    }
    return found->second.reading;
}

} // namespace tidewell
