// The runtime region "/twruntime3": derivation of the device controls, the byte layout of a
// publish, and the open/size/map protocol with its failures.
#include "TidewellCore/RuntimeControlStore.h"
#include "TidewellCore/SourceControlStore.h"

#include "RegionOwnerSupport.h"
#include "RuntimeTestSupport.h"
#include "runtime/SharedMemoryRegion.h"
#include "TidewellRuntimeSupport/TidewellShm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace tidewell;
using namespace tidewell::testing_support;

// Name of the region every test here inspects: RuntimeControlStoreV3 publishes under it, and the
// tests read it back or tamper with it directly through this name.
const std::string kRegion = "/twruntime3";

class RuntimeRegionTest : public ::testing::Test {
protected:
    // Each test starts with the real system calls and no region under the name, so the create path
    // is what a first publish takes unless a test builds a region first.
    void SetUp() override
    {
        // The hook table is shared process-wide state that tests overwrite through a reference, so
        // it is reset here before the region is unlinked.
        runtime_region::systemCalls() = runtime_region::realSystemCalls();
        shm_unlink(kRegion.c_str());
    }
    // Put back the real calls so a test that replaced one hook cannot leak its fault into the next
    // test.
    void TearDown() override { runtime_region::systemCalls() = runtime_region::realSystemCalls(); }

    // Reads the whole layout back; on a failed read it records a test failure but still returns
    // TidewellRuntimeSize zero bytes, so later indexing such as b[65535] stays in bounds.
    std::vector<unsigned char> Published()
    {
        auto bytes = readRegion(kRegion, TidewellRuntimeSize);
        EXPECT_TRUE(bytes.has_value());
        return bytes.value_or(std::vector<unsigned char>(TidewellRuntimeSize));
    }
};

// ---------------------------------------------------------------------------------------
// Layout

TEST_F(RuntimeRegionTest, PublishWritesTheHandComputedLayout)
{
    // One device set up as four configured channels with one pass-through source: 0.75 gain,
    // muted, disabled. Its two wires become the slot's two routes.
    DeviceConfig device = makeDevice("d1", 4);
    device.uid = "U1";
    device.name = "Desk";
    device.icon = "mic";
    device.volume = 0.5;
    device.channelGains = std::vector<double>{1.0, 0.25};
    SourceConfig passThru = makeSource("p1", SourceType::passThru, 0.75, /*muted*/ true, /*enabled*/ false);
    device.sources = {passThru};
    device.wires = {sourceWire(device, "p1", 1, 2), sourceWire(device, "p1", 2, 1)};

    // With the umask cleared, the mode checked below is exactly the one the writer sets, not one
    // the process mask has narrowed.
    const mode_t oldMask = umask(0);
    RuntimeControlStoreV3::publish(makeSnapshot({device}), false);
    umask(oldMask);

    struct stat st {};
    int fd = shm_open(kRegion.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    fstat(fd, &st);
    close(fd);
    // The region is sized to the full layout, 65536 bytes, and is writable only by its owner.
    EXPECT_EQ(st.st_size, 65536);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    auto b = Published();
    // The first four bytes are the layout's identifying word, the one later compared with
    // TidewellRuntimeMagic.
    EXPECT_EQ(b[0], 0x52);
    EXPECT_EQ(b[1], 0x42);
    EXPECT_EQ(b[2], 0x56);
    EXPECT_EQ(b[3], 0x5A);
    EXPECT_EQ(u32At(b, 4), 4u);
    // Header words: offset 8 repeats the region size, offset 12 is the write counter (2 after one
    // write to a new region), offset 16 the device count and offset 20 the cushion flag, 0 here
    // because publish got false.
    EXPECT_EQ(u32At(b, 8), 65536u);
    EXPECT_EQ(u32At(b, 12), 2u);
    EXPECT_EQ(u32At(b, 16), 1u);
    EXPECT_EQ(u32At(b, 20), 0u);
    // Slot 0 at 64: present | device enabled | muted (source disabled).
    EXPECT_EQ(u32At(b, 64), 0x1u | 0x2u | 0x8u);
    // Slot fields follow the flags word: channel count at +4, device gain at +8, source gain at
    // +12, route count at +16, then uid at +32, name at +160 and icon at +288.
    EXPECT_EQ(u32At(b, 68), 4u);
    EXPECT_EQ(f32At(b, 72), 0.5f);
    EXPECT_EQ(f32At(b, 76), 0.75f);
    EXPECT_EQ(u32At(b, 80), 2u);
    EXPECT_EQ(textAt(b, 96), "U1");
    EXPECT_EQ(textAt(b, 224), "Desk");
    EXPECT_EQ(textAt(b, 352), "mic");
    // The uid field is 128 bytes; everything after the two written bytes of "U1" must be zero, so
    // shorter text leaves no stale bytes behind.
    for (size_t k = 0; k < 128; ++k) {
        if (k >= 2) {
            EXPECT_EQ(b[96 + k], 0) << k;
        }
    }
    // Channel gains take 64 floats at slot +320. The two configured gains come first and the
    // remaining 62 are filled with 1.0.
    EXPECT_EQ(f32At(b, 384), 1.0f);
    EXPECT_EQ(f32At(b, 388), 0.25f);
    for (size_t k = 2; k < 64; ++k) {
        EXPECT_EQ(f32At(b, 384 + 4 * k), 1.0f) << k;
    }
    // Routes are 128 pairs of 32-bit words at slot +576, in wire order: (1,2) then (2,1). Unused
    // pairs are zero.
    EXPECT_EQ(u32At(b, 640), 1u);
    EXPECT_EQ(u32At(b, 644), 2u);
    EXPECT_EQ(u32At(b, 648), 2u);
    EXPECT_EQ(u32At(b, 652), 1u);
    for (size_t r = 2; r < 128; ++r) {
        EXPECT_EQ(u32At(b, 640 + 8 * r), 0u) << r;
        EXPECT_EQ(u32At(b, 644 + 8 * r), 0u) << r;
    }
    // Slots are 2048 bytes apart from offset 64. With one device, the flags word of slots 1 to 15
    // is zero.
    for (size_t i = 1; i < 16; ++i) {
        EXPECT_EQ(u32At(b, 64 + 2048 * i), 0u) << i;
    }
}

// A true cushion argument puts 2 in the header word at offset 20. An empty configuration gives
// device count 0 and zeroes every slot's flags word.
TEST_F(RuntimeRegionTest, CushionFlagAndEmptyConfiguration)
{
    RuntimeControlStoreV3::publish(makeSnapshot({}), true);
    auto b = Published();
    EXPECT_EQ(u32At(b, 16), 0u);
    EXPECT_EQ(u32At(b, 20), 2u);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(u32At(b, 64 + 2048 * i), 0u) << i;
    }
}

// Only 16 slots exist, so a seventeenth device is dropped both by controls() and by the publish
// through RuntimePublisher.
TEST_F(RuntimeRegionTest, SeventeenDevicesDescribeOnlyTheFirstSixteen)
{
    std::vector<DeviceConfig> devices;
    for (int i = 0; i < 17; ++i) {
        devices.push_back(makeDevice("d" + std::to_string(i)));
    }
    auto snapshot = makeSnapshot(devices);
    EXPECT_EQ(RuntimeControlStoreV3::controls(snapshot).size(), 16u);
    RuntimePublisher::publish(snapshot);
    auto b = Published();
    EXPECT_EQ(u32At(b, 16), 16u);
    // The last kept device is d15, whose uid sits at slot 15 plus 32, that is 64 + 2048 * 15 + 32.
    EXPECT_EQ(textAt(b, 64 + 2048 * 15 + 32), "uid.d15");
}

TEST_F(RuntimeRegionTest, BytesTheWriterDoesNotOwnKeepTheirValues)
{
    // Every byte starts at 0xAB, so any byte the writer does not own still reads 0xAB after the
    // publish.
    createFilledRegion(kRegion, TidewellRuntimeSize, 0xAB);
    RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("a")}), false);
    auto b = Published();
    for (size_t k = 24; k < 64; ++k) {
        EXPECT_EQ(b[k], 0xAB) << "header reserved " << k;
    }
    for (size_t k = 20; k < 32; ++k) {
        EXPECT_EQ(b[64 + k], 0xAB) << "slot reserved " << k;
    }
    // Slot +1600 to +2047 lies past the route table, which ends at 576 + 128 * 8 = 1600, and is
    // never written.
    for (size_t k = 1600; k < 2048; ++k) {
        EXPECT_EQ(b[64 + k], 0xAB) << "slot tail " << k;
    }
    // Slot 1 is beyond deviceCount: only its flags word is written.
    EXPECT_EQ(u32At(b, 64 + 2048), 0u);
    EXPECT_EQ(b[64 + 2048 + 4], 0xAB);
    EXPECT_EQ(b[65535], 0xAB);
    // The counter found there (0xABABABAB, odd) stays odd for the write and ends even.
    EXPECT_EQ(u32At(b, 12), ((0xABABABABu + 1u) | 1u) + 1u);
}

TEST_F(RuntimeRegionTest, ACounterLeftOddByADeadWriterEndsEven)
{
    // Builds a zeroed region, then stores 5 in the counter word as a writer that died mid-write
    // would leave it.
    createFilledRegion(kRegion, TidewellRuntimeSize, 0);
    {
        int fd = shm_open(kRegion.c_str(), O_RDWR, 0);
        // The descriptor can be closed right after mmap; the shared mapping stays valid until
        // munmap.
        void *map = mmap(nullptr, TidewellRuntimeSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        TidewellRegionStoreWord(map, 12, 5);
        munmap(map, TidewellRuntimeSize);
    }
    RuntimeControlStoreV3::publish(makeSnapshot({}), false);
    // Same rule as above, starting from 5: (5 + 1) | 1 = 7 during the write, then 8. From 8 the
    // next write gives (8 + 1) | 1 = 9, then 10.
    EXPECT_EQ(u32At(Published(), 12), 8u);
    RuntimeControlStoreV3::publish(makeSnapshot({}), false);
    EXPECT_EQ(u32At(Published(), 12), 10u); // unchanged controls still advance the counter
}

TEST_F(RuntimeRegionTest, TextFieldsKeepWholeCharactersOnly)
{
    DeviceConfig device = makeDevice("t");
    // A 200-byte uid is cut to the 127 bytes the 128-byte field can hold before its NUL.
    device.uid = std::string(200, 'u');
    device.name = std::string(126, 'n') + "\xC3\xA9";           // 128 bytes: the é goes
    // 29 + 1 + 2 + 1 = 33 bytes into a 32-byte field with 31 usable bytes. The combining mark
    // would be split, and because it joins the e into one character, the e is dropped too, leaving
    // 29 i's.
    device.icon = std::string(29, 'i') + "e\xCC\x81" + "x";     // e + combining acute is one character
    RuntimeControlStoreV3::publish(makeSnapshot({device}), false);
    auto b = Published();
    EXPECT_EQ(textAt(b, 96), std::string(127, 'u'));
    EXPECT_EQ(b[96 + 127], 0);
    EXPECT_EQ(textAt(b, 224), std::string(126, 'n'));
    EXPECT_EQ(b[224 + 126], 0);
    EXPECT_EQ(b[224 + 127], 0);
    EXPECT_EQ(textAt(b, 352), std::string(29, 'i'));

    // 30 + 2 = 32 bytes. The two-byte é would need bytes 31 and 32 but only 31 fit, so it goes and
    // 30 i's remain.
    device.icon = std::string(30, 'i') + "\xC3\xA9"; // bytes 31 and 32 are one character
    RuntimeControlStoreV3::publish(makeSnapshot({device}), false);
    EXPECT_EQ(textAt(Published(), 352), std::string(30, 'i'));

    // Bytes that are not UTF-8 still never overrun the field or its terminating NUL.
    device.uid = std::string(125, 'u') + "\xFF\xFE\xFD\xFC";
    // Continuation bytes with no lead byte: whatever is kept, the text must stay within 31 bytes
    // and the byte at 352 + 31 must stay NUL.
    device.icon = std::string(200, '\x80');
    RuntimeControlStoreV3::publish(makeSnapshot({device}), false);
    b = Published();
    EXPECT_LE(textAt(b, 96).size(), 127u);
    EXPECT_EQ(textAt(b, 96).substr(0, 125), std::string(125, 'u'));
    EXPECT_EQ(b[96 + 127], 0);
    EXPECT_LE(textAt(b, 352).size(), 31u);
    EXPECT_EQ(b[352 + 31], 0);
    EXPECT_EQ(textAt(b, 224), std::string(126, 'n')); // the neighbouring field is intact
}

TEST_F(RuntimeRegionTest, RouteChannelsOutsideTheFieldAreStoredAsZero)
{
    DeviceConfig device = makeDevice("r", 2);
    device.sources = {makeSource("p", SourceType::passThru)};
    // 2^32 + 1 does not fit a 32-bit word, so that channel is stored as 0 rather than wrapped to
    // 1. 4294967295 is the largest value that fits and is stored as given.
    const int64_t huge = (int64_t{1} << 32) + 1;
    device.wires = {sourceWire(device, "p", huge, 1), sourceWire(device, "p", 4294967295LL, 2)};
    RuntimeControlStoreV3::publish(makeSnapshot({device}), false);
    auto b = Published();
    EXPECT_EQ(u32At(b, 80), 2u);
    EXPECT_EQ(u32At(b, 640), 0u); // not 1
    EXPECT_EQ(u32At(b, 644), 1u);
    EXPECT_EQ(u32At(b, 648), 4294967295u);
    EXPECT_EQ(u32At(b, 652), 2u);

    // Controls built directly. Their three routes are stored in full (route count 3) even though
    // the channel count is 2, and the negative channels -5 and -2 become 0.
    RuntimeDeviceControls controls("u", "n", "i", 2, true, 1.0, {}, true, false, 1.0,
                                   {{-5, 1}, {1, -2}, {0, 0}});
    RuntimeControlStoreV3::publish(std::vector<RuntimeDeviceControls>{controls}, false);
    b = Published();
    EXPECT_EQ(u32At(b, 80), 3u);
    EXPECT_EQ(u32At(b, 640), 0u);
    EXPECT_EQ(u32At(b, 652), 0u);
}

// ---------------------------------------------------------------------------------------
// Derivation and normalising rules

TEST(RuntimeDeviceControlsDerivation, ChannelCountRuleAndIdentityRoutes)
{
    // Derives the controls of a single device configured with the given channel count and returns
    // the first, and only, entry.
    auto countFor = [](int64_t configured) {
        return RuntimeControlStoreV3::controls(makeSnapshot({makeDevice("c", configured)}))[0];
    };
    // The published count is the configured count rounded down to even and held within 2 to 64: 3
    // gives 2, 7 gives 6, and -3, 0 and 1 give 2. Identity routes, however, follow the configured
    // count itself.
    EXPECT_EQ(countFor(3).channelCount, 2);
    EXPECT_EQ(countFor(3).routes, (std::vector<RuntimeChannelRoute>{{1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(countFor(7).channelCount, 6);
    EXPECT_EQ(countFor(-3).channelCount, 2);
    EXPECT_EQ(countFor(0).channelCount, 2);
    EXPECT_TRUE(countFor(0).routes.empty());
    EXPECT_EQ(countFor(1).channelCount, 2);
    EXPECT_EQ(countFor(100).channelCount, 64);
    EXPECT_EQ(countFor(100).routes.size(), 100u);
    // 300 configured channels give identity routes only up to the 128 pairs the region holds,
    // ending at (128,128).
    EXPECT_EQ(countFor(300).routes.size(), 128u); // the region keeps 128
    EXPECT_EQ(countFor(300).routes.back(), RuntimeChannelRoute(128, 128));
}

TEST(RuntimeDeviceControlsDerivation, GainRuleAtItsEdges)
{
    using RuntimeControlRules::gain;
    // The gain rule maps NaN to 1.0, clamps to the range 0 to 2, turns any value that becomes
    // infinite as a float (1e300, infinity) into 1.0, and gives +0 rather than -0.
    EXPECT_EQ(gain(std::nan("")), 1.0f);
    EXPECT_EQ(gain(-0.5), 0.0f);
    EXPECT_EQ(gain(7.0), 2.0f);
    EXPECT_EQ(gain(1e300), 1.0f); // too large for 32 bits: infinite, then 1.0
    EXPECT_EQ(gain(2.0000001), 2.0f);
    EXPECT_EQ(gain(2.0000001f), 2.0f);
    EXPECT_EQ(gain(std::numeric_limits<double>::infinity()), 1.0f);
    EXPECT_FALSE(std::signbit(gain(-0.0)));
    EXPECT_EQ(gain(0.3), 0.3f);
}

TEST(RuntimeDeviceControlsDerivation, GainListRule)
{
    // The list rule applies the gain rule to each entry and pads to 64 with 1.0: 3.0 becomes 2.0,
    // NaN becomes 1.0 and index 63 is padding.
    auto three = RuntimeControlRules::gainList(std::vector<double>{0.5, 3.0, std::nan("")});
    ASSERT_EQ(three.size(), 64u);
    EXPECT_EQ(three[0], 0.5f);
    EXPECT_EQ(three[1], 2.0f);
    EXPECT_EQ(three[2], 1.0f);
    EXPECT_EQ(three[63], 1.0f);
    // Entries past index 63 are dropped, so the 0.0 at index 64 never shows, and a 65-entry list
    // also comes out at 64.
    std::vector<double> seventy(70, 0.25);
    seventy[64] = 0.0;
    auto kept = RuntimeControlRules::gainList(seventy);
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept[63], 0.25f);
    EXPECT_EQ(RuntimeControlRules::gainList(std::vector<double>(65, 0.5)).size(), 64u);
    EXPECT_EQ(RuntimeControlRules::gainList(std::vector<double>{}), std::vector<float>(64, 1.0f));
}

TEST(RuntimeDeviceControlsDerivation, FirstPassThruSourceDecides)
{
    DeviceConfig device = makeDevice("d", 2);
    // The first pass-through source in list order (p1) decides gain, mute and enabled, even though
    // p2 comes first in the wire list. Routes come only from p1's wires, so here (2,2).
    device.sources = {makeSource("app", SourceType::application, 0.1),
                      makeSource("p1", SourceType::passThru, 0.5, true, false),
                      makeSource("p2", SourceType::passThru, 1.5, false, true)};
    device.wires = {sourceWire(device, "p2", 1, 1), sourceWire(device, "p1", 2, 2), sourceWire(device, "app", 1, 1)};
    auto controls = RuntimeControlStoreV3::controls(makeSnapshot({device}))[0];
    EXPECT_EQ(controls.sourceGain, 0.5f);
    EXPECT_TRUE(controls.muted);
    EXPECT_FALSE(controls.sourceEnabled);
    EXPECT_EQ(controls.routes, (std::vector<RuntimeChannelRoute>{{2, 2}}));

    // When the deciding source has no wires, the route list is empty; identity routes are not
    // filled in.
    device.wires.clear();
    EXPECT_TRUE(RuntimeControlStoreV3::controls(makeSnapshot({device}))[0].routes.empty());

    // With no pass-through source at all, the defaults apply: enabled, not muted, gain 1.0, and
    // identity routes for the two configured channels.
    device.sources = {makeSource("app", SourceType::application)};
    controls = RuntimeControlStoreV3::controls(makeSnapshot({device}))[0];
    EXPECT_TRUE(controls.sourceEnabled);
    EXPECT_FALSE(controls.muted);
    EXPECT_EQ(controls.sourceGain, 1.0f);
    EXPECT_EQ(controls.routes, RuntimeRouteMap::identityRoutes(2));
}

TEST(RuntimeDeviceControlsDerivation, InitialiserNormalisesAnyValues)
{
    // The constructor runs the same rules as derivation: channel count 65 becomes 64, device gain
    // 2.5 becomes 2.0, gains of -1 become 0 and are cut to 64, NaN source gain becomes 1.0, and
    // 200 routes become 128.
    RuntimeDeviceControls controls("u", "n", "i", 65, false, 2.5, std::vector<double>(65, -1.0), true, true,
                                   std::nan(""), std::vector<RuntimeChannelRoute>(200, {1, 1}));
    EXPECT_EQ(controls.channelCount, 64);
    EXPECT_EQ(controls.deviceGain, 2.0f);
    EXPECT_EQ(controls.channelGains, std::vector<float>(64, 0.0f));
    EXPECT_EQ(controls.sourceGain, 1.0f);
    EXPECT_EQ(controls.routes.size(), 128u);
    EXPECT_EQ(controls, RuntimeDeviceControls("u", "n", "i", 64, false, 2.0, std::vector<double>(64, 0.0), true, true,
                                              1.0, std::vector<RuntimeChannelRoute>(128, {1, 1})));
}

// ---------------------------------------------------------------------------------------
// Open, size and map

TEST_F(RuntimeRegionTest, AnExistingRegionIsGrownButNeverShrunk)
{
    // A region larger than the layout keeps its 100000 bytes. A 1000-byte one is grown to 65536
    // and gets a valid header.
    createFilledRegion(kRegion, 100000, 0);
    RuntimeControlStoreV3::publish(makeSnapshot({}), false);
    EXPECT_EQ(regionSize(kRegion), 100000);

    createFilledRegion(kRegion, 1000, 0);
    RuntimeControlStoreV3::publish(makeSnapshot({}), false);
    EXPECT_EQ(regionSize(kRegion), 65536);
    EXPECT_EQ(u32At(Published(), 0), TidewellRuntimeMagic);
}

namespace fault {
// Number of sized calls still to fail. Each failure sets errno to truncateErrno and counts down;
// at zero the real ftruncate runs.
int truncateFailures = 0;
int truncateErrno = EINVAL;
int failingTruncate(int fd, off_t length)
{
    if (truncateFailures > 0) {
        --truncateFailures;
        errno = truncateErrno;
        return -1;
    }
    return ftruncate(fd, length);
}
// Counts unlink calls so a test can tell whether a region was removed and recreated.
int unlinkCalls = 0;
int countingUnlink(const char *name)
{
    ++unlinkCalls;
    return shm_unlink(name);
}
int openErrno = EACCES;
int failingOpen(const char *, int, uint16_t)
{
    errno = openErrno;
    return -1;
}
int failingStatus(int, struct stat *)
{
    errno = EIO;
    return -1;
}
// Reports ENOSPC as its return value rather than through errno, the way posix_fallocate reports
// errors.
int fullAllocate(int, off_t, off_t)
{
    return ENOSPC;
}
void *failingMap(void *, size_t, int, int, int, off_t)
{
    errno = ENOMEM;
    return MAP_FAILED;
}
} // namespace fault

TEST_F(RuntimeRegionTest, ARegionThatRefusesToGrowWithEinvalIsRecreatedOnce)
{
    // A 1000-byte region whose first sizing fails with EINVAL: the writer unlinks it once, creates
    // a new one (a new inode) and publishes the device into it.
    createFilledRegion(kRegion, 1000, 0);
    const ino_t before = regionInode(kRegion);
    auto &sys = runtime_region::systemCalls();
    sys.truncate = fault::failingTruncate;
    sys.unlink = fault::countingUnlink;
    fault::truncateFailures = 1;
    fault::truncateErrno = EINVAL;
    fault::unlinkCalls = 0;
    RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("x")}), false);
    EXPECT_EQ(fault::unlinkCalls, 1);
    EXPECT_EQ(regionSize(kRegion), 65536);
    EXPECT_NE(regionInode(kRegion), before);
    EXPECT_EQ(u32At(Published(), 16), 1u);

    // When the new region fails too, that error reaches the caller.
    createFilledRegion(kRegion, 1000, 0);
    // Both sizing calls fail this time. The writer recreates only once, so the second EINVAL is
    // thrown as resizeFailed and unlink runs just once.
    fault::truncateFailures = 2;
    fault::unlinkCalls = 0;
    EXPECT_EQ((
                  [] {
                      try {
                          RuntimeControlStoreV3::publish(makeSnapshot({}), false);
                      } catch (const RuntimeControlStoreError &error) {
                          return error;
                      }
                      // Reached only when publish did not throw; invalidState can never equal the
                      // expected error, so that outcome fails the comparison.
                      return RuntimeControlStoreError::invalidState();
                  })(),
              RuntimeControlStoreError::resizeFailed(EINVAL));
    EXPECT_EQ(fault::unlinkCalls, 1);
}

TEST_F(RuntimeRegionTest, OtherResizeFailuresAreReportedAndNothingIsUnlinked)
{
    createFilledRegion(kRegion, 1000, 0);
    auto &sys = runtime_region::systemCalls();
    sys.truncate = fault::failingTruncate;
    sys.unlink = fault::countingUnlink;
    fault::truncateFailures = 1;
    // EPERM is not the errno that triggers recreation: the error is thrown as is, no unlink
    // happens and the region keeps its 1000 bytes.
    fault::truncateErrno = EPERM;
    fault::unlinkCalls = 0;
    try {
        RuntimeControlStoreV3::publish(makeSnapshot({}), false);
        FAIL() << "publish succeeded";
    } catch (const RuntimeControlStoreError &error) {
        EXPECT_EQ(error, RuntimeControlStoreError::resizeFailed(EPERM));
        EXPECT_STREQ(error.what(), ("Could not size Tidewell runtime shared memory: errno " +
                                    std::to_string(EPERM) + ".").c_str());
    }
    EXPECT_EQ(fault::unlinkCalls, 0);
    EXPECT_EQ(regionSize(kRegion), 1000);
}

TEST_F(RuntimeRegionTest, OpenStatusBackingAndMapFailuresAreTyped)
{
    auto &sys = runtime_region::systemCalls();
    auto expectError = [](const RuntimeControlStoreError &expected, const char *text) {
        try {
            RuntimeControlStoreV3::publish(makeSnapshot({}), false);
            ADD_FAILURE() << "publish succeeded";
        } catch (const RuntimeControlStoreError &error) {
            EXPECT_EQ(error, expected);
            EXPECT_STREQ(error.what(), text);
        }
    };
    sys.open = fault::failingOpen;
    fault::openErrno = EACCES;
    expectError(RuntimeControlStoreError::openFailed(EACCES),
                ("Could not open Tidewell runtime shared memory: errno " + std::to_string(EACCES) + ".").c_str());
    // Hooks go back to the real calls between cases, so each case exercises exactly one fault.
    sys = runtime_region::realSystemCalls();

    // A failing status call is reported as invalidState, not as an open or size error.
    sys.status = fault::failingStatus;
    expectError(RuntimeControlStoreError::invalidState(),
                "Tidewell runtime shared memory did not contain a valid control state.");
    sys = runtime_region::realSystemCalls();

    // A full /dev/shm is an error, not a crash on the first store.
    sys.allocate = fault::fullAllocate;
    expectError(RuntimeControlStoreError::resizeFailed(ENOSPC),
                ("Could not size Tidewell runtime shared memory: errno " + std::to_string(ENOSPC) + ".").c_str());
    sys = runtime_region::realSystemCalls();

    sys.map = fault::failingMap;
    expectError(RuntimeControlStoreError::mapFailed(ENOMEM),
                ("Could not map Tidewell runtime shared memory: errno " + std::to_string(ENOMEM) + ".").c_str());
}

namespace race {
// Another writer creates the region between this writer's failed open and its exclusive create.
bool otherWriterCreates = false;
// Flags of every open passed through the hook, in call order.
std::vector<int> openFlags;
int openLosingTheRace(const char *name, int flags, uint16_t mode)
{
    openFlags.push_back(flags);
    // Only on an exclusive create, and only once, another writer's region is created first, so the
    // caller's O_EXCL open fails because the name already exists.
    if ((flags & O_EXCL) != 0 && otherWriterCreates) {
        otherWriterCreates = false;
        int other = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0644);
        if (other >= 0) {
            close(other);
        }
    }
    // Then the open goes ahead through the ordinary path with the caller's own flags.
    return TidewellShmOpen(name, flags, mode);
}
} // namespace race

TEST_F(RuntimeRegionTest, AWriterThatLosesTheCreateRaceOpensTheOthersRegion)
{
    race::otherWriterCreates = true;
    race::openFlags.clear();
    runtime_region::systemCalls().open = race::openLosingTheRace;
    // The writer that loses the create must reopen the existing region and publish into it instead
    // of failing.
    EXPECT_NO_THROW(RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("raced")}), false));
    EXPECT_EQ(u32At(Published(), 16), 1u);
    EXPECT_EQ(regionSize(kRegion), 65536);
    // Open, lost create, reopen: every descriptor close-on-exec, so no child keeps the lock.
    ASSERT_EQ(race::openFlags.size(), 3u);
    for (int flags : race::openFlags) {
        EXPECT_NE(flags & O_CLOEXEC, 0) << flags;
    }
}

// A helper started while a write is in progress must not inherit the descriptor, and with it the
// writers' lock, whatever the C library's own default is. No open waits: an object under the
// name may be a FIFO.
TEST_F(RuntimeRegionTest, RegionDescriptorsAreAskedForCloseOnExecAndNeverToWait)
{
    race::otherWriterCreates = false;
    race::openFlags.clear();
    runtime_region::systemCalls().open = race::openLosingTheRace;
    // The first publish takes the create path (open, then exclusive create) and the second a
    // single open; the source store write that follows may open as well.
    RuntimeControlStoreV3::publish(makeSnapshot({}), false); // creates
    RuntimeControlStoreV3::publish(makeSnapshot({}), false); // opens
    SourceControlStore::write(SourceControlStore::Values(false, 1.0f, {}, 2), "cloexec-owner");
    // Removes the source control region that the write created, so it does not outlive the test.
    shm_unlink(SourceControlStore::sharedMemoryName("cloexec-owner").c_str());
    ASSERT_GE(race::openFlags.size(), 4u);
    for (int flags : race::openFlags) {
        EXPECT_NE(flags & O_CLOEXEC, 0) << flags;
        EXPECT_NE(flags & O_NONBLOCK, 0) << flags;
    }
    race::openFlags.clear();
    // The state check opens the region once, and that open asks for O_NONBLOCK too.
    EXPECT_TRUE(RuntimeControlStoreV3::regionIsIntact());
    ASSERT_EQ(race::openFlags.size(), 1u);
    EXPECT_NE(race::openFlags[0] & O_NONBLOCK, 0);
}

// A writer that hangs while it holds the lock must not hang every other writer with it.
TEST_F(RuntimeRegionTest, ALockHeldFarTooLongIsReportedInsteadOfWaitedForForever)
{
    RuntimeControlStoreV3::publish(makeSnapshot({}), false);
    // A second descriptor of the test's own holds the exclusive flock, so the publish started
    // below must wait for it or give up.
    int holder = shm_open(kRegion.c_str(), O_RDWR, 0);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    // The publish runs on another thread so the test can bound how long it waits; it returns the
    // error it threw, if any.
    auto attempt = std::async(std::launch::async, [] {
        try {
            RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("late")}), false);
        } catch (const RuntimeControlStoreError &error) {
            return std::optional<RuntimeControlStoreError>(error);
        }
        return std::optional<RuntimeControlStoreError>();
    });
    const bool answered = attempt.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The holder is closed before the assertion because the std::async future blocks in its
    // destructor until the task ends; a writer still waiting could otherwise hang the test.
    close(holder); // lets a writer that still waits finish
    ASSERT_TRUE(answered) << "the writer still waits for the lock";
    const auto error = attempt.get();
    ASSERT_TRUE(error.has_value());
    // Giving up on the lock is reported as openFailed with ETIMEDOUT.
    EXPECT_EQ(*error, RuntimeControlStoreError::openFailed(ETIMEDOUT));
    // The device count is still 0 from the first publish, so nothing was written while the lock
    // was held.
    EXPECT_EQ(u32At(Published(), 16), 0u); // nothing was written meanwhile
    // Once the holder is gone, writes go through again.
    RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("late")}), false);
    EXPECT_EQ(u32At(Published(), 16), 1u);
}

TEST_F(RuntimeRegionTest, AFailedRuntimeWriteLeavesTheControlRegionsAlone)
{
    DeviceConfig device = makeDevice("pub");
    // An application source, whose control region is written under sharedMemoryName("order-app").
    device.sources = {makeSource("order-app", SourceType::application, 0.5)};
    const std::string control = SourceControlStore::sharedMemoryName("order-app");
    shm_unlink(control.c_str());

    auto &sys = runtime_region::systemCalls();
    // When mapping the runtime region fails, the publish throws before any control region is
    // written, so the source's region does not exist afterwards.
    sys.map = fault::failingMap;
    EXPECT_THROW(RuntimePublisher::publish(makeSnapshot({device})), RuntimeControlStoreError);
    EXPECT_FALSE(readRegion(control, TidewellControlSize).has_value());

    sys = runtime_region::realSystemCalls();
    RuntimePublisher::publish(makeSnapshot({device}));
    auto bytes = readRegion(control, TidewellControlSize);
    ASSERT_TRUE(bytes.has_value());
    // Once the runtime write succeeds, the source's control region exists and holds its 0.5 gain
    // at offset 20.
    EXPECT_EQ(f32At(*bytes, 20), 0.5f);
}

// ---------------------------------------------------------------------------------------
// Regions that are not the user's own

using regiontest::kOtherUser;

// The refusal a publish ends in; fails the test when the publish goes through or fails
// otherwise.
std::string PublishRefusal(const ConfigSnapshot &snapshot)
{
    // A RegionRefusedError compares equal to openFailed(EACCES); its message is returned. Success
    // and any other exception add a failure and return an empty string.
    try {
        RuntimeControlStoreV3::publish(snapshot, false);
        ADD_FAILURE() << "published over a region that is not the user's own";
    } catch (const RegionRefusedError &refused) {
        EXPECT_EQ(refused, RuntimeControlStoreError::openFailed(EACCES));
        return refused.what();
    } catch (const std::exception &other) {
        ADD_FAILURE() << "failed otherwise: " << other.what();
    }
    return {};
}

TEST_F(RuntimeRegionTest, AnotherUsersRegionIsNeitherResizedNorWrittenAndTheRefusalIsSaidOnce)
{
    regiontest::Refusals refusals;
    // Shorter than the layout, so a writer that took it would grow it.
    createFilledRegion(kRegion, 1000, 0x5a);
    ASSERT_TRUE(regiontest::GiveRegionTo(kRegion, kOtherUser));
    const ConfigSnapshot snapshot = makeSnapshot({makeDevice("mine")});
    // Three refused publishes. Each message names the region in quotes and the owner's uid, yet
    // the Refusals collector below gets one report only.
    for (int pass = 0; pass < 3; ++pass) {
        const std::string words = PublishRefusal(snapshot);
        EXPECT_NE(words.find("\"/twruntime3\""), std::string::npos) << words;
        EXPECT_NE(words.find("uid " + std::to_string(kOtherUser)), std::string::npos) << words;
    }
    const std::vector<std::string> said = refusals.take();
    ASSERT_EQ(said.size(), 1u) << "the refusal is said once";
    EXPECT_NE(said[0].find("/twruntime3"), std::string::npos);
    // The refused region keeps its size, owner, exact mode (checked with the special bits too) and
    // every byte.
    const struct stat st = regiontest::RegionStatus(kRegion);
    EXPECT_EQ(st.st_size, 1000);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(regiontest::RegionBytes(kRegion, 1000), std::vector<unsigned char>(1000, 0x5a));

    // The user's own again: written. Another user's once more: said again.
    ASSERT_TRUE(regiontest::GiveRegionTo(kRegion, geteuid()));
    RuntimeControlStoreV3::publish(snapshot, false);
    EXPECT_EQ(u32At(Published(), 16), 1u);
    ASSERT_TRUE(regiontest::GiveRegionTo(kRegion, kOtherUser));
    PublishRefusal(makeSnapshot({}));
    EXPECT_EQ(refusals.take().size(), 1u);
    // Only the 64 header bytes are read. The device count is still 1 from the user's own write, so
    // the refused publish wrote nothing.
    EXPECT_EQ(u32At(regiontest::RegionBytes(kRegion, 64), 16), 1u);
}

TEST_F(RuntimeRegionTest, ARegionOfTheUsersOwnThatOthersMayWriteIsTightenedAndWritten)
{
    createFilledRegion(kRegion, TidewellRuntimeSize, 0);
    // The region is the user's own but writable by group and others; the publish narrows it to
    // 0644 and writes it.
    ASSERT_TRUE(regiontest::SetRegionOwnerAndMode(kRegion, geteuid(), 0666));
    RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("tight")}), false);
    EXPECT_EQ(regiontest::RegionStatus(kRegion).st_mode & 07777, 0644u);
    EXPECT_EQ(u32At(Published(), 16), 1u);
}

// Another user runs the writer: its open is refused (EACCES) by the region's mode, and the
// refusal names the region's owner all the same.
TEST_F(RuntimeRegionTest, AWriterThatMayNotEvenOpenTheRegionNamesItsOwner)
{
    // The region is published first as the test's own user, so the child, running as another user,
    // meets a 0644 region that it may not open for writing.
    RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("root's")}), false);
    const std::vector<unsigned char> before = Published();
    int words[2];
    ASSERT_EQ(pipe(words), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(words[0]);
        // Changing to kOtherUser needs privileges; exit code 3 reports that this failed rather
        // than a publish result.
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) {
            _exit(3);
        }
        try {
            RuntimeControlStoreV3::publish(makeSnapshot({}), false);
            _exit(4);
        } catch (const RegionRefusedError &refused) {
            const std::string text = refused.what();
            // The refusal text goes to the parent through the pipe, and the exit code says whether
            // all of it was written.
            _exit(write(words[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 5);
        } catch (...) {
            _exit(6);
        }
    }
    // The parent closes its write end, so its read loop sees end of file once the child exits.
    close(words[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(words[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(words[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3: cannot change user, 4: published, 5: no words, 6: failed otherwise";
    // The refusal names the region and its real owner (the test's uid) even though the child could
    // not open it.
    EXPECT_NE(text.find("\"/twruntime3\": it belongs to "), std::string::npos) << text;
    EXPECT_NE(text.find("(uid " + std::to_string(geteuid()) + "), not to "), std::string::npos) << text;
    EXPECT_EQ(Published(), before);
}

// A FIFO of the user's own under the region's name (a damaged region, or one a mistaken tool
// left): the check of the region's state neither waits on it nor finds it intact, and the
// writer removes it and publishes a region in its place, saying so, instead of refusing it for
// good.
TEST_F(RuntimeRegionTest, AFifoOfTheUsersOwnIsReplacedByTheRegion)
{
    regiontest::Refusals refusals;
    // A FIFO owned by the user stands under the region's name. The checks below must finish within
    // 10 seconds instead of blocking on it.
    ASSERT_TRUE(regiontest::MakeFifo(kRegion, geteuid()));
    bool intact = true;
    ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), kRegion,
                                           [&] { intact = RuntimeControlStoreV3::regionIsIntact(); }))
        << "the check waits on the FIFO";
    EXPECT_FALSE(intact);
    // The state check only reports; the FIFO is still there afterwards.
    ASSERT_TRUE(regiontest::IsFifo(kRegion));

    std::string failure;
    // The publish removes the FIFO, creates a regular region of the user's own with mode 0644 and
    // writes the device, without throwing.
    ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), kRegion, [&] {
        try {
            RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("mended")}), false);
        } catch (const std::exception &error) {
            failure = error.what();
        }
    }));
    EXPECT_EQ(failure, "");
    const struct stat st = regiontest::ObjectStatus(kRegion);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::vector<unsigned char> published = Published();
    EXPECT_EQ(u32At(published, 0), TidewellRuntimeMagic);
    EXPECT_EQ(u32At(published, 16), 1u);
    EXPECT_EQ(textAt(published, 64 + 32), "uid.mended");
    EXPECT_TRUE(RuntimeControlStoreV3::regionIsIntact());
    const std::vector<std::string> said = refusals.take();
    ASSERT_EQ(said.size(), 1u);
    // Replacing the object is reported exactly once, with these words.
    EXPECT_EQ(said[0], "Replaced shared memory \"/twruntime3\": it was not a regular shared-memory object.");

    // The next publish writes the region as it is.
    const ino_t inode = regionInode(kRegion);
    RuntimeControlStoreV3::publish(makeSnapshot({}), false);
    EXPECT_EQ(regionInode(kRegion), inode);
    EXPECT_TRUE(refusals.take().empty());
}

// Another user's FIFO under the name is refused, with the words a refusal of an object that is
// not a regular one has always had, and left where it is; nothing waits on it.
TEST_F(RuntimeRegionTest, AnotherUsersFifoIsRefusedWithoutWaitingAndLeftAlone)
{
    regiontest::Refusals refusals;
    ASSERT_TRUE(regiontest::MakeFifo(kRegion, kOtherUser));
    bool intact = true;
    ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), kRegion,
                                           [&] { intact = RuntimeControlStoreV3::regionIsIntact(); }))
        << "the check waits on the FIFO";
    EXPECT_FALSE(intact);
    // Two refused publishes give the same fixed message but a single report. The FIFO keeps its
    // type and owner, and the test removes it itself.
    for (int pass = 0; pass < 2; ++pass) {
        std::string words;
        ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), kRegion,
                                               [&] { words = PublishRefusal(makeSnapshot({makeDevice("no")})); }));
        EXPECT_EQ(words, "Not using shared memory \"/twruntime3\": it is not a regular shared-memory object.");
    }
    EXPECT_EQ(refusals.take().size(), 1u) << "said once";
    const struct stat st = regiontest::ObjectStatus(kRegion);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_uid, kOtherUser);
    shm_unlink(kRegion.c_str());
}

// A read-write mapping of the region under test, for leaving it as a dead writer would.
struct WritableMapping {
    // Maps the full layout read-write. On a failed open or map, bytes stays null, which the test
    // checks before use.
    explicit WritableMapping(const std::string &name)
    {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        if (fd >= 0) {
            void *m = mmap(nullptr, TidewellRuntimeSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            bytes = m == MAP_FAILED ? nullptr : m;
            close(fd);
        }
    }
    // Unmaps only a mapping that succeeded.
    ~WritableMapping()
    {
        if (bytes != nullptr) {
            munmap(bytes, TidewellRuntimeSize);
        }
    }
    void *bytes = nullptr;
};

TEST_F(RuntimeRegionTest, ARegionIsIntactWhenItIsTheUsersOwnWithItsHeaderAndNoWriteLeftHalfDone)
{
    // No region under the name counts as not intact.
    EXPECT_FALSE(RuntimeControlStoreV3::regionIsIntact()) << "missing";
    RuntimeControlStoreV3::publish(makeSnapshot({makeDevice("intact")}), false);
    EXPECT_TRUE(RuntimeControlStoreV3::regionIsIntact());

    WritableMapping region(kRegion);
    ASSERT_NE(region.bytes, nullptr);
    // A writer killed between its two counter stores.
    const uint32_t odd = TidewellSequenceBeginWrite(region.bytes);
    EXPECT_FALSE(RuntimeControlStoreV3::regionIsIntact());
    // The same counter while a writer holds the region: a write in progress.
    int holder = shm_open(kRegion.c_str(), O_RDWR, 0);
    ASSERT_GE(holder, 0);
    // With the lock held elsewhere, the same odd counter reads as a write in progress and the
    // region counts as intact; once the holder closes, it no longer does.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    EXPECT_TRUE(RuntimeControlStoreV3::regionIsIntact());
    close(holder);
    EXPECT_FALSE(RuntimeControlStoreV3::regionIsIntact());
    // Finishing the write with the value begin returned makes the counter even again.
    TidewellSequenceEndWrite(region.bytes, odd);
    EXPECT_TRUE(RuntimeControlStoreV3::regionIsIntact());

    // A header of another layout or build.
    TidewellRegionStoreWord(region.bytes, TidewellRegionVersionOffset, TidewellRuntimeVersion + 1);
    EXPECT_FALSE(RuntimeControlStoreV3::regionIsIntact());
    TidewellRegionStoreWord(region.bytes, TidewellRegionVersionOffset, TidewellRuntimeVersion);
    EXPECT_TRUE(RuntimeControlStoreV3::regionIsIntact());

    // Not the user's own, or open to the writes of others.
    ASSERT_TRUE(regiontest::GiveRegionTo(kRegion, kOtherUser));
    EXPECT_FALSE(RuntimeControlStoreV3::regionIsIntact());
    ASSERT_TRUE(regiontest::SetRegionOwnerAndMode(kRegion, geteuid(), 0664));
    EXPECT_FALSE(RuntimeControlStoreV3::regionIsIntact());
    ASSERT_TRUE(regiontest::SetRegionOwnerAndMode(kRegion, geteuid(), 0644));
    EXPECT_TRUE(RuntimeControlStoreV3::regionIsIntact());
}

} // namespace
