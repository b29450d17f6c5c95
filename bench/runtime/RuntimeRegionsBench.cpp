// Publish and read costs of the runtime shared-memory layer. Regions here use names of
// their own, so a running system's regions are never touched, and are removed at the end.
#include "TidewellCore/RuntimeControlStore.h"
#include "TidewellCore/RuntimeMeterStore.h"
#include "TidewellCore/SourceControlStore.h"
#include "runtime/RuntimeRegionImage.h"

#include "TidewellRuntimeSupport/TidewellRegions.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tidewell;

std::string BenchName(const char *tag)
{
    // The tag plus the process id, for example "/twbench-runtime-1234", keeps concurrent runs and
    // separate benchmarks on distinct shared-memory names.
    return std::string("/twbench-") + tag + "-" + std::to_string(getpid());
}

// 16 devices, 64 channels, 128 routes each, names long enough to need cutting.
std::vector<RuntimeDeviceControls> FullControls()
{
    std::vector<RuntimeDeviceControls> controls;
    for (int d = 0; d < 16; ++d) {
        std::vector<RuntimeChannelRoute> routes;
        for (int r = 0; r < 128; ++r) {
            // Route r connects channel 1 + r % 64 to channel 1 + 7r % 64; for r = 65 that is 2 to
            // 8. Both ends always stay within 1..64.
            routes.emplace_back(1 + r % 64, 1 + (r * 7) % 64);
        }
        controls.emplace_back("app.tidewell.devices." + std::string(150, 'u') + std::to_string(d),
                              "Device " + std::string(140, 'n'), "waveform.circle.fill.and.more.letters", 64, true,
                              0.8, std::vector<double>(64, 0.9), true, false, 0.7, routes);
    }
    return controls;
}

void BM_PublishRuntimeRegion16x128(benchmark::State &state)
{
    const std::string name = BenchName("runtime");
    const auto controls = FullControls();
    for (auto _ : state) {
        // Every iteration republishes the same controls under one name, so after the first pass
        // the loop times repeated publishes to an existing region.
        runtime_region::publishRuntimeRegion(name.c_str(), controls, false);
    }
    shm_unlink(name.c_str());
}
BENCHMARK(BM_PublishRuntimeRegion16x128)->Unit(benchmark::kMicrosecond);

void BM_PublishRuntimeRegion16x128ShortNames(benchmark::State &state)
{
    const std::string name = BenchName("runtime-short");
    auto controls = FullControls();
    // Cutting the uid to 40 characters and the name to 20 gives a baseline without long names,
    // against the run above.
    for (auto &c : controls) {
        c.uid = c.uid.substr(0, 40);
        c.name = c.name.substr(0, 20);
        c.icon = "waveform.circle";
    }
    for (auto _ : state) {
        runtime_region::publishRuntimeRegion(name.c_str(), controls, false);
    }
    shm_unlink(name.c_str());
}
BENCHMARK(BM_PublishRuntimeRegion16x128ShortNames)->Unit(benchmark::kMicrosecond);

void BM_RuntimeRegionStoreOnly(benchmark::State &state)
{
    // The part of a publish inside the odd window: the copy of a prepared image.
    auto image = std::make_unique<runtime_region::RuntimeImage>();
    image->build(FullControls(), false);
    // A plain heap buffer of TidewellRuntimeSize bytes, divided by 4 because its elements are
    // 32-bit words. Storing into it leaves shared memory and the publish path out of the timing.
    std::vector<uint32_t> region(TidewellRuntimeSize / 4);
    for (auto _ : state) {
        image->store(region.data());
        // This makes the compiler treat the stored region as observed, so the store is not
        // optimised away.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RuntimeRegionStoreOnly)->Unit(benchmark::kMicrosecond);

void BM_ReaderCopyRuntimeRegion(benchmark::State &state)
{
    const std::string name = BenchName("runtime-read");
    runtime_region::publishRuntimeRegion(name.c_str(), FullControls(), false);
    int fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0);
    void *map = mmap(nullptr, TidewellRuntimeSize, PROT_READ, MAP_SHARED, fd, 0);
    // Closing the descriptor after mmap leaves the mapping valid until munmap.
    close(fd);
    std::vector<unsigned char> copy(64 + 2048 * 16);
    uint64_t accepted = 0;
    for (auto _ : state) {
        // A sequence-checked read: take the sequence, copy the bytes, then validate. Only copies
        // that validate are counted in accepted. Nothing publishes during the loop.
        const uint32_t begin = TidewellSequenceReadBegin(map);
        TidewellRegionReadBytes(copy.data(), map, 0, copy.size());
        accepted += TidewellSequenceReadValidate(map, begin) ? 1 : 0;
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["accepted"] = static_cast<double>(accepted);
    munmap(map, TidewellRuntimeSize);
    shm_unlink(name.c_str());
}
BENCHMARK(BM_ReaderCopyRuntimeRegion)->Unit(benchmark::kMicrosecond);

void BM_MeterReading(benchmark::State &state)
{
    // One meter region written by hand, then read the way the application's meters do.
    const std::string owner = "bench-meter-" + std::to_string(getpid());
    char name[32];
    // The region's name comes from the prefix and the hash of owner, the same owner string that
    // reading is given below.
    TidewellRegionFormatName(TidewellMeterNamePrefix, RuntimeMeterStore::ownerHash(owner), name, sizeof name);
    int fd = shm_open(name, O_RDWR | O_CREAT, 0644);
    // On failure the benchmark skips, closing the descriptor first, and never maps an unsized
    // region.
    if (ftruncate(fd, TidewellMeterSize) != 0) {
        state.SkipWithError("could not size the meter region");
        close(fd);
        return;
    }
    void *map = mmap(nullptr, TidewellMeterSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    // A hand-written header of words at byte offsets 0, 4, 8, 12 and 16: magic, version and size,
    // then the two further values shown.
    TidewellRegionStoreWord(map, 0, TidewellMeterMagic);
    TidewellRegionStoreWord(map, 4, TidewellMeterVersion);
    TidewellRegionStoreWord(map, 8, TidewellMeterSize);
    TidewellRegionStoreWord(map, 12, 2);
    TidewellRegionStoreWord(map, 16, 64);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RuntimeMeterStore::reading(owner));
    }
    munmap(map, TidewellMeterSize);
    shm_unlink(name);
}
BENCHMARK(BM_MeterReading)->Unit(benchmark::kMicrosecond);

void BM_ControlPublishUnchanged100(benchmark::State &state)
{
    // After the first publish every owner is cached: no system call at all.
    DeviceConfig device;
    device.id = "bench-device";
    const std::string prefix = "bench-source-" + std::to_string(getpid()) + "-";
    for (int i = 0; i < 100; ++i) {
        SourceConfig source;
        source.id = prefix + std::to_string(i);
        source.type = SourceType::application;
        source.channelCount = 2;
        device.sources.push_back(source);
    }
    ConfigSnapshot snapshot = ConfigSnapshot::empty();
    snapshot.devices = {device};
    // This untimed first publish creates each source's region, so only repeat publishes of an
    // unchanged snapshot are timed.
    SourceControlStore::publish(snapshot);
    for (auto _ : state) {
        SourceControlStore::publish(snapshot);
    }
    for (int i = 0; i < 100; ++i) {
        // Each source's region is unlinked under the name the store derives from its id, leaving
        // none behind after the run.
        shm_unlink(SourceControlStore::sharedMemoryName(prefix + std::to_string(i)).c_str());
    }
}
BENCHMARK(BM_ControlPublishUnchanged100)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
