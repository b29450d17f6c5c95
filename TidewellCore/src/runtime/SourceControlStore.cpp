/*
 * Turns a configuration snapshot into per-owner control values (mute, gain, per-channel gains and
 * channel count) and writes each owner's values into its own shared-memory control region, named
 * from a hash of the owner id. controls gathers the values, and write lays one region out while
 * holding the writers' lock, between the begin and the end of the region's sequence counter.
 * publish and publishSaved both skip owners whose values match what this process already wrote.
 * They share lastWritten and seenSequence under cacheLock. publishSaved also leaves a region alone
 * when another writer has moved its counter since this process last saw it.
 */
#include "TidewellCore/SourceControlStore.h"

#include "TidewellCore/RuntimeControlStore.h"
#include "TidewellRuntimeSupport/TidewellRegions.h"
#include "runtime/SharedMemoryRegion.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace tidewell::SourceControlStore {

namespace {

// Missing gains give an empty list. Present gains are narrowed to float and cut to the first
// TidewellControlMaxChannels entries; with a limit of 32, for example, 40 gains give 32 floats.
std::vector<float> toFloats(const std::optional<std::vector<double>> &gains)
{
    std::vector<float> result;
    if (gains) {
        result.reserve(std::min<size_t>(gains->size(), TidewellControlMaxChannels));
        for (size_t i = 0; i < gains->size() && i < TidewellControlMaxChannels; ++i) {
            result.push_back(static_cast<float>((*gains)[i]));
        }
    }
    return result;
}

// What this process last wrote successfully, per owner. Never shrinks.
std::mutex cacheLock;
// publishSaved also stores values here that it adopted without writing them, because another
// writer had changed the region, so an entry may hold values this process never wrote itself.
std::map<std::string, Values> lastWritten;
// publishSaved: each owner's region sequence counter as this process last left or found it.
std::map<std::string, uint32_t> seenSequence;

// Empty when the owner's region is missing, is not the user's own, is too short, carries another
// magic, version or size, or was left half-written.
std::optional<uint32_t> sequenceOf(const std::string &ownerID)
{
    return runtime_region::regionSequence(sharedMemoryName(ownerID).c_str(), TidewellControlSize, TidewellControlMagic,
                                          TidewellControlVersion);
}

} // namespace

// Gain and channel gains pass through RuntimeControlRules before they are kept. The channel count
// is clamped into 0..maximumChannelCount, so -3 becomes 0.
Values::Values(bool muted, float gain, const std::vector<float> &channelGains, int64_t channelCount)
    : muted(muted), gain(RuntimeControlRules::gain(gain)), channelGains(RuntimeControlRules::gainList(channelGains)),
      channelCount(std::clamp<int64_t>(channelCount, 0, maximumChannelCount))
{
}

// Pass-through sources get no entry, while every monitor does. An id seen twice keeps the values
// of its last occurrence, because insert_or_assign replaces the earlier one.
std::map<std::string, Values> controls(const ConfigSnapshot &snapshot)
{
    std::map<std::string, Values> result;
    auto enter = [&result](const std::string &id, Values values) {
        result.insert_or_assign(id, std::move(values));
    };
    for (const DeviceConfig &device : snapshot.devices) {
        for (const SourceConfig &source : device.sources) {
            if (source.type != SourceType::passThru) {
                enter(source.id, Values(source.muted, static_cast<float>(source.gain), toFloats(source.channelGains),
                                        source.channelCount));
            }
        }
        for (const MonitorConfig &monitor : device.monitors) {
            enter(monitor.id, Values(monitor.muted, static_cast<float>(monitor.gain), toFloats(monitor.channelGains),
                                     monitor.channelCount));
        }
    }
    return result;
}

// The name depends only on the bytes of the owner id, through TidewellOwnerHashBytes, so every
// caller derives the same region name for the same owner.
std::string sharedMemoryName(std::string_view ownerID)
{
    char buffer[TidewellRegionNameCapacity];
    TidewellRegionFormatName(TidewellControlNamePrefix, TidewellOwnerHashBytes(ownerID.data(), ownerID.size()), buffer,
                             sizeof buffer);
    return buffer;
}

// The whole image is built before the region is opened, so only copying happens while the writers'
// lock is held. Channels beyond the supplied gains are filled with 1.0f. If opening the region
// throws RuntimeControlStoreError, nothing has been written and the error reaches the caller. The
// value returned, odd + 1, is what publishSaved remembers as the counter this process left.
uint32_t write(const Values &values, const std::string &ownerID)
{
    TidewellControlRegion image{};
    image.flags = values.muted ? TidewellControlFlagMuted : 0u;
    image.gain = values.gain;
    image.channelCount = static_cast<uint32_t>(values.channelCount);
    for (size_t k = 0; k < TidewellControlMaxChannels; ++k) {
        image.channelGains[k] = k < values.channelGains.size() ? values.channelGains[k] : 1.0f;
    }

    const std::string name = sharedMemoryName(ownerID);
    runtime_region::WritableRegion region(name.c_str(), TidewellControlSize);
    void *bytes = region.bytes();
    // Marks a write as in progress before any field changes, so the counter reads odd to
    // regionIsIntact and regionSequence until the end of the write.
    const uint32_t odd = TidewellSequenceBeginWrite(bytes);
    TidewellRegionStoreWord(bytes, TidewellRegionMagicOffset, TidewellControlMagic);
    TidewellRegionStoreWord(bytes, TidewellRegionVersionOffset, TidewellControlVersion);
    TidewellRegionStoreWord(bytes, TidewellRegionSizeOffset, TidewellControlSize);
    // Copies the image in one block, from flags up to but not including reserved0.
    TidewellRegionWriteBytes(bytes, offsetof(TidewellControlRegion, flags), &image.flags,
                             offsetof(TidewellControlRegion, reserved0) - offsetof(TidewellControlRegion, flags));
    TidewellRegionWriteBytes(bytes, offsetof(TidewellControlRegion, channelGains), image.channelGains,
                             sizeof image.channelGains);
    TidewellSequenceEndWrite(bytes, odd);
    return odd + 1u;
}

// Writes every owner whose values differ from what this process last wrote. cacheLock is released
// around write, so opening a region, which can wait up to lockWaitLimit, does not hold other users
// of the cache. A failed write leaves the cache unchanged, so that owner is tried again on the
// next call.
void publish(const ConfigSnapshot &snapshot)
{
    for (const auto &[ownerID, values] : controls(snapshot)) {
        {
            std::lock_guard<std::mutex> guard(cacheLock);
            auto found = lastWritten.find(ownerID);
            if (found != lastWritten.end() && found->second == values) {
                continue;
            }
        }
        try {
            write(values, ownerID);
        } catch (const RuntimeControlStoreError &) {
            continue; // tried again on the next publish
        }
        std::lock_guard<std::mutex> guard(cacheLock);
        lastWritten.insert_or_assign(ownerID, values);
    }
}

// Skips an owner when its region is intact and either matches what was last written or has been
// written by another writer since this process last saw its counter. In that second case the
// values are adopted as if written, so the other writer's change stands. Example: seen is 8, the
// region is now at 12 and the values differ; nothing is written, the cache takes the values and
// seen becomes 12. A missing or damaged region, or an owner never written, is always written.
void publishSaved(const ConfigSnapshot &snapshot)
{
    for (const auto &[ownerID, values] : controls(snapshot)) {
        const std::optional<uint32_t> sequence = sequenceOf(ownerID);
        {
            std::lock_guard<std::mutex> guard(cacheLock);
            const auto found = lastWritten.find(ownerID);
            const auto seen = seenSequence.find(ownerID);
            const bool writtenElsewhere = sequence && seen != seenSequence.end() && *sequence != seen->second;
            if (found != lastWritten.end() && sequence && (found->second == values || writtenElsewhere)) {
                found->second = values;
                seenSequence.insert_or_assign(ownerID, *sequence);
                continue;
            }
        }
        uint32_t written = 0;
        try {
            written = write(values, ownerID);
        } catch (const RuntimeControlStoreError &) {
            continue; // tried again on the next publish
        }
        std::lock_guard<std::mutex> guard(cacheLock);
        lastWritten.insert_or_assign(ownerID, values);
        seenSequence.insert_or_assign(ownerID, written);
    }
}

} // namespace tidewell::SourceControlStore
