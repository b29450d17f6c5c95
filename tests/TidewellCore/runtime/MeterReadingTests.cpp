// Meter reading: crafted regions at the edges, a round trip through the stream library's
// writer, and MeterTap's staleness rule.
#include "TidewellCore/RuntimeMeterStore.h"
#include "TidewellCore/TidewellConstants.h"
#include "TidewellStream/TidewellMeterWriter.h"

#include "RegionOwnerSupport.h"
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {

using namespace tidewell;
using namespace tidewell::testing_support;
using Reading = RuntimeMeterStore::Reading;

// Each test gets its own owner and region name, so tests in one run or in parallel processes never
// share a region; `map` and `mappedSize` describe the mapping `Craft` made, which `TearDown`
// releases.
class MeterRegionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        // The process id plus a counter that only grows keeps each owner string distinct, so each
        // test starts from its own region name.
        owner = "meter-read-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        char buffer[32];
        // The region name is built from the owner's hash, not from the owner string, and fits the
        // 32-byte buffer.
        TidewellMeterName(RuntimeMeterStore::ownerHash(owner), buffer, sizeof buffer);
        name = buffer;
        // Removes any region left under this name by an earlier run, so each test starts with no
        // region.
        shm_unlink(name.c_str());
    }
    void TearDown() override
    {
        if (map != nullptr) {
            munmap(map, mappedSize);
        }
        shm_unlink(name.c_str());
    }

    // A region of `size` bytes with the given header and levels[i] = 0.01 * (i + 1),
    // peaks[i] = 0.02 * (i + 1).
    void Craft(size_t size, uint32_t version, uint32_t channelCount, uint32_t sequence = 2,
               uint32_t magic = TidewellMeterMagic, uint32_t sizeWord = TidewellMeterSize)
    {
        createFilledRegion(name, size, 0);
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        // Maps at most `TidewellMeterSize` bytes: for an 8192-byte region only the head is mapped,
        // for a 2048-byte one the whole region.
        mappedSize = std::min<size_t>(size, TidewellMeterSize);
        map = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // The mapping stays valid after the descriptor is closed, so later tests can still edit
        // the region through `map`.
        close(fd);
        ASSERT_NE(map, MAP_FAILED);
        // A region shorter than the meter size stays all zero, with no header or values.
        if (size < TidewellMeterSize) {
            return;
        }
        // Header words sit at offsets 0, 4, 8, 12 and 16; levels start at 20 and peaks at 276,
        // which is 20 + 4 * 64. For example, i = 2 stores 0.03 at offset 28 and 0.06 at offset
        // 284.
        TidewellRegionStoreWord(map, 0, magic);
        TidewellRegionStoreWord(map, 4, version);
        TidewellRegionStoreWord(map, 8, sizeWord);
        TidewellRegionStoreWord(map, 12, sequence);
        TidewellRegionStoreWord(map, 16, channelCount);
        for (uint32_t i = 0; i < 64; ++i) {
            TidewellRegionStoreFloat(map, 20 + 4 * i, 0.01f * static_cast<float>(i + 1));
            TidewellRegionStoreFloat(map, 276 + 4 * i, 0.02f * static_cast<float>(i + 1));
        }
    }

    std::string owner;
    std::string name;
    void *map = nullptr;
    size_t mappedSize = 0;
};

TEST(RuntimeMeterOwners, DeviceMeterIdsAndTheLegacyPassThruIds)
{
    const std::string passThru(TidewellCore::passThruDeviceUID);
    EXPECT_EQ(RuntimeMeterStore::sourceOwnerID(passThru), "zellvane.passThru.source");
    EXPECT_EQ(RuntimeMeterStore::outputOwnerID(passThru), "zellvane.device.output");
    EXPECT_EQ(RuntimeMeterStore::sourceOwnerID("X"), "tidewell.device.X.source");
    EXPECT_EQ(RuntimeMeterStore::outputOwnerID("X"), "tidewell.device.X.output");
    EXPECT_EQ(RuntimeMeterStore::sourceOwnerID(" " + passThru), "tidewell.device. " + passThru + ".source");
    EXPECT_EQ(RuntimeMeterStore::ownerHash("abc"), 0xe71fa2190541574bull);
    EXPECT_EQ(RuntimeMeterStore::ownerHash(""), 0xcbf29ce484222325ull);
}

TEST_F(MeterRegionTest, ReadsWhatTheStreamLibraryWriterPublishes)
{
    // Before `TidewellMeterWriterOpen` there is no region, and right after it the magic word is
    // not yet set, so both reads come back empty.
    EXPECT_FALSE(RuntimeMeterStore::reading(owner)); // no region yet
    TidewellMeterWriter writer{};
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 2));
    EXPECT_FALSE(RuntimeMeterStore::reading(owner)); // opened, never published: no magic
    const float levels[2] = {0.5f, 0.25f};
    const float peaks[2] = {0.75f, 0.5f};
    TidewellMeterWriterPublishWithPeaks(&writer, levels, peaks, 2);
    // The reading below comes after `Close`, so the published values stay readable once the writer
    // is closed.
    TidewellMeterWriterClose(&writer);

    auto reading = RuntimeMeterStore::reading(owner);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->levels, (std::vector<double>{0.5, 0.25}));
    EXPECT_EQ(reading->peaks, (std::vector<double>{0.75, 0.5}));
    EXPECT_EQ(RuntimeMeterStore::levels(owner), (std::vector<double>{0.5, 0.25}));
}

TEST_F(MeterRegionTest, VersionOneCarriesNoPeaksAndOtherVersionsAreRefused)
{
    Craft(4096, 1, 3);
    auto reading = RuntimeMeterStore::reading(owner);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->levels.size(), 3u);
    // A version-1 region has no peak block, so the reader fills the peaks with copies of the
    // levels.
    EXPECT_EQ(reading->peaks, reading->levels);
    // The stored value is the float 0.03f widened to a double, not the double 0.03, which is why
    // the expected value is cast.
    EXPECT_DOUBLE_EQ(reading->levels[2], static_cast<double>(0.03f));

    // These reads fail in turn on a version of 3, on the control magic in place of the meter
    // magic, and on a size word of 8192.
    Craft(4096, 3, 3);
    EXPECT_FALSE(RuntimeMeterStore::reading(owner));
    Craft(4096, 2, 3, 2, TidewellControlMagic);
    EXPECT_FALSE(RuntimeMeterStore::reading(owner));
    Craft(4096, 2, 3, 2, TidewellMeterMagic, 8192);
    EXPECT_FALSE(RuntimeMeterStore::reading(owner));
}

TEST_F(MeterRegionTest, ChannelCountIsLimitedTo64AndMayBeZero)
{
    // A channel count of 200 is cut to 64, so the last peak is 0.02f * 64.
    Craft(4096, 2, 200);
    auto reading = RuntimeMeterStore::reading(owner);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->levels.size(), 64u);
    EXPECT_EQ(reading->peaks.size(), 64u);
    EXPECT_DOUBLE_EQ(reading->peaks[63], static_cast<double>(0.02f * 64));

    // Zero channels still gives a reading, with empty levels and peaks, rather than no reading.
    Craft(4096, 2, 0);
    reading = RuntimeMeterStore::reading(owner);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->levels.empty());
    EXPECT_TRUE(reading->peaks.empty());
}

TEST_F(MeterRegionTest, AnOddCounterYieldsNothing)
{
    // Sequence 7 is odd, so the read yields nothing. Writing 8 straight into the mapped word makes
    // the same region readable, without crafting it again.
    Craft(4096, 2, 2, 7);
    EXPECT_FALSE(RuntimeMeterStore::reading(owner));
    TidewellRegionStoreWord(map, 12, 8);
    EXPECT_TRUE(RuntimeMeterStore::reading(owner));
}

TEST_F(MeterRegionTest, ShortRegionsAreRefusedAndLongOnesReadFromTheStart)
{
    Craft(2048, 2, 2);
    EXPECT_FALSE(RuntimeMeterStore::reading(owner));
    // The mapping is released before `Craft` maps the next region.
    munmap(map, mappedSize);
    map = nullptr;

    Craft(8192, 2, 2);
    auto reading = RuntimeMeterStore::reading(owner);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->levels.size(), 2u);
}

// ---------------------------------------------------------------------------------------

Reading R(double level)
{
    return Reading{{level}, {level}};
}

TEST(MeterTap, AReadingGoesBlank300msAfterItLastChanged)
{
    MeterTap tap;
    const double t = 1000.0;
    tap.update({{"a", R(0.5)}}, t);
    tap.update({{"a", R(0.5)}}, t + 0.25);
    // The value last changed at t. The repeat at t + 0.25 does not restart the clock, so t + 0.29
    // is still within 300 ms of that change.
    EXPECT_EQ(tap.reading("a", t + 0.29), R(0.5));
    tap.update({{"a", R(0.5)}}, t + 0.35);
    // The repeat at t + 0.35 again leaves the change time at t. At t + 0.31, more than 300 ms have
    // passed since then, so the reading is blank.
    EXPECT_FALSE(tap.reading("a", t + 0.31));
    tap.update({{"a", R(0.6)}}, t + 0.35);
    EXPECT_EQ(tap.reading("a", t + 0.64), R(0.6));
    // The change to 0.6 at t + 0.35 restarts the clock: t + 0.64 is 0.29 s after it and t + 0.66
    // is 0.31 s after it.
    EXPECT_FALSE(tap.reading("a", t + 0.66));
    EXPECT_FALSE(tap.reading("nobody", t));
}

TEST(MeterTap, AnOmittedOwnerIsDroppedAtOnce)
{
    MeterTap tap;
    tap.update({{"a", R(0.5)}, {"b", R(0.1)}}, 10.0);
    tap.update({{"b", R(0.1)}}, 10.01);
    // Owner `a` is missing from the second update, so its reading is gone 10 ms later, well before
    // the 300 ms limit.
    EXPECT_FALSE(tap.reading("a", 10.02));
    EXPECT_TRUE(tap.reading("b", 10.02));
}

TEST(MeterTap, AReadingWithNanNeverCountsAsUnchanged)
{
    MeterTap tap;
    const Reading withNan{{NAN}, {0.0}};
    EXPECT_NE(withNan, withNan);
    tap.update({{"a", withNan}}, 0.0);
    tap.update({{"a", withNan}}, 0.2);
    tap.update({{"a", withNan}}, 0.4);
    // NaN never compares equal, so each update counts as a change. At 0.45 the last change is only
    // 0.05 s old, although the first update was 0.45 s ago.
    EXPECT_TRUE(tap.reading("a", 0.45));
    // Readings with different channel counts compare unequal.
    EXPECT_NE(Reading({{0.5}, {0.5}}), Reading({{0.5, 0.5}, {0.5, 0.5}}));
}

// The names are the machine's: another user's meter region, or one that others may write, is
// not this user's meter and reads as absent.
TEST_F(MeterRegionTest, ARegionThatIsNotTheUsersOwnReadsAsAbsent)
{
    Craft(TidewellMeterSize, TidewellMeterVersion, 2);
    ASSERT_TRUE(RuntimeMeterStore::reading(owner).has_value());
    // 0664 lets the group write, 0646 lets others write and 0666 lets both. Each mode makes the
    // region read as absent even though this user owns it.
    for (mode_t mode : {0664, 0646, 0666}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(regiontest::SetRegionOwnerAndMode(name, geteuid(), mode));
        EXPECT_FALSE(RuntimeMeterStore::reading(owner).has_value());
        EXPECT_FALSE(RuntimeMeterStore::levels(owner).has_value());
    }
    ASSERT_TRUE(regiontest::GiveRegionTo(name, regiontest::kOtherUser));
    EXPECT_FALSE(RuntimeMeterStore::reading(owner).has_value());
    // Handed back to this user, the same region reads again.
    ASSERT_TRUE(regiontest::GiveRegionTo(name, geteuid()));
    EXPECT_TRUE(RuntimeMeterStore::reading(owner).has_value());
}

// A FIFO under a meter region's name would hold the window's meter refresh (on its main thread)
// in the open until someone wrote to it. It reads as absent at once, whoever made it.
TEST_F(MeterRegionTest, AFifoUnderTheNameReadsAsAbsentWithoutWaiting)
{
    for (uid_t fifoOwner : {regiontest::kOtherUser, geteuid()}) {
        SCOPED_TRACE(fifoOwner);
        ASSERT_TRUE(regiontest::MakeFifo(name, fifoOwner));
        std::optional<Reading> found;
        std::optional<std::vector<double>> levels;
        // The reads are bounded by 10 seconds. They must return nothing and leave the FIFO in
        // place.
        ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), name, [&] {
            found = RuntimeMeterStore::reading(owner);
            levels = RuntimeMeterStore::levels(owner);
        })) << "the reading waits on the FIFO";
        EXPECT_FALSE(found.has_value());
        EXPECT_FALSE(levels.has_value());
        EXPECT_TRUE(regiontest::IsFifo(name));
    }
}

} // namespace
