// Control regions "/twc<hash>": owners, layout, the write-only-what-changed cache and the
// open/size protocol's failures.
#include "TidewellCore/RuntimeControlStore.h"
#include "TidewellCore/SourceControlStore.h"

#include "RegionOwnerSupport.h"
#include "RuntimeTestSupport.h"
#include "runtime/SharedMemoryRegion.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <dirent.h>

namespace {

using namespace tidewell;
using namespace tidewell::testing_support;

// Each test uses owner ids of its own: the cache of written values lives for the process.
std::string Unique(const std::string &id)
{
    // The counter lives for the whole process, so successive calls give "app-1", "app-2" and so
    // on, across all tests.
    static int counter = 0;
    return id + "-" + std::to_string(++counter);
}

// Counts every "/dev/shm" entry whose name starts with "twc", whoever made it. Tests therefore
// compare counts before and after, never an absolute number.
int ControlRegionCount()
{
    int count = 0;
    if (DIR *dir = opendir("/dev/shm")) {
        while (dirent *entry = readdir(dir)) {
            // `rfind` with position 0 can only match at the start, so this is a prefix test.
            if (std::string(entry->d_name).rfind("twc", 0) == 0) {
                ++count;
            }
        }
        closedir(dir);
    }
    return count;
}

class ControlRegionTest : public ::testing::Test {
protected:
    // Restoring the real system calls both before and after keeps a fault hook installed by one
    // test from reaching the next.
    void SetUp() override { runtime_region::systemCalls() = runtime_region::realSystemCalls(); }
    void TearDown() override { runtime_region::systemCalls() = runtime_region::realSystemCalls(); }

    // When the region is missing, the failure is recorded and a zero-filled buffer of full size is
    // returned, so the offset reads that follow stay in range.
    std::vector<unsigned char> Region(const std::string &owner)
    {
        auto bytes = readRegion(SourceControlStore::sharedMemoryName(owner), TidewellControlSize);
        EXPECT_TRUE(bytes.has_value()) << owner;
        return bytes.value_or(std::vector<unsigned char>(TidewellControlSize));
    }
};

TEST(SourceControlStoreNames, NameIsPrefixAndOwnerHash)
{
    // Each name is the "/twc" prefix followed by a hash of the owner id. An empty owner still gets
    // a name.
    EXPECT_EQ(SourceControlStore::sharedMemoryName("abc"), "/twce71fa2190541574b");
    EXPECT_EQ(SourceControlStore::sharedMemoryName(""), "/twccbf29ce484222325");
}

TEST(SourceControlStoreValues, NormaliseAtTheEdges)
{
    using Values = SourceControlStore::Values;
    // Gain is clamped to at most 2.0 and NaN becomes 1.0. Missing channel gains are padded to 64
    // entries of 1.0, and extra ones are cut at 64. The count is clamped to 0..64. Muted takes
    // part in equality.
    EXPECT_EQ(Values(false, 3.0f, {}, 2).gain, 2.0f);
    EXPECT_EQ(Values(false, NAN, {}, 2).gain, 1.0f);
    EXPECT_EQ(Values(false, 1.0f, {}, 2).channelGains, std::vector<float>(64, 1.0f));
    EXPECT_EQ(Values(false, 1.0f, {}, -1).channelCount, 0);
    EXPECT_EQ(Values(false, 1.0f, {}, 128).channelCount, 64);
    EXPECT_EQ(Values(false, 1.0f, std::vector<float>(65, 0.5f), 2).channelGains, std::vector<float>(64, 0.5f));
    EXPECT_NE(Values(true, 1.0f, {}, 2), Values(false, 1.0f, {}, 2));
}

TEST_F(ControlRegionTest, SourceRegionHasTheHandComputedLayout)
{
    const std::string id = Unique("app");
    DeviceConfig device = makeDevice("d");
    SourceConfig source = makeSource(id, SourceType::application, 0.8, true);
    source.channelGains = std::vector<double>{1.0, 0.5};
    device.sources = {makeSource("pt", SourceType::passThru), source};
    // With the umask cleared, the mode checked at the end is the one the store asks for, not one
    // reduced by the process umask.
    const mode_t oldMask = umask(0);
    SourceControlStore::publish(makeSnapshot({device}));
    umask(oldMask);

    const std::string name = SourceControlStore::sharedMemoryName(id);
    EXPECT_EQ(regionSize(name), 4096);
    auto b = Region(id);
    // The first four bytes are the control magic, checked here byte by byte so that the byte order
    // is fixed too.
    EXPECT_EQ(b[0], 0x43);
    EXPECT_EQ(b[1], 0x42);
    EXPECT_EQ(b[2], 0x56);
    EXPECT_EQ(b[3], 0x5A);
    // The word at 8 equals the region size. The word at 12 is 2 after one write. The muted flag is
    // at 16, the gain at 20 and the channel count at 24. Channel gains start at 32, 4 bytes each.
    EXPECT_EQ(u32At(b, 4), 1u);
    EXPECT_EQ(u32At(b, 8), 4096u);
    EXPECT_EQ(u32At(b, 12), 2u);
    EXPECT_EQ(u32At(b, 16), 1u);
    EXPECT_EQ(f32At(b, 20), 0.8f);
    EXPECT_EQ(u32At(b, 24), 2u);
    EXPECT_EQ(f32At(b, 32), 1.0f);
    EXPECT_EQ(f32At(b, 36), 0.5f);
    // The last of the 64 gain slots, at offset 32 + 4 * 63 = 284, holds the 1.0 padding.
    EXPECT_EQ(f32At(b, 32 + 4 * 63), 1.0f);

    struct stat st {};
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    fstat(fd, &st);
    close(fd);
    // 0644 lets other users read the region but not write it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ControlRegionTest, OnlyCapturedSourcesAndMonitorsAreOwners)
{
    const int before = ControlRegionCount();
    DeviceConfig device = makeDevice("only-pass-thru");
    device.sources = {makeSource(Unique("pt"), SourceType::passThru)};
    SourceControlStore::publish(makeSnapshot({device}));
    // A pass-thru source gets no control region: the count is unchanged.
    EXPECT_EQ(ControlRegionCount(), before);

    const std::string monitor = Unique("mon");
    device.monitors = {makeMonitor(monitor, 0.25, 6)};
    device.monitors[0].muted = true;
    SourceControlStore::publish(makeSnapshot({device}));
    EXPECT_EQ(ControlRegionCount(), before + 1);
    auto b = Region(monitor);
    EXPECT_EQ(u32At(b, 16), 1u);
    EXPECT_EQ(f32At(b, 20), 0.25f);
    EXPECT_EQ(u32At(b, 24), 6u);

    // `controls` lists the owners without writing anything. The pass-thru source is again absent,
    // so the monitor is the only owner.
    auto owners = SourceControlStore::controls(makeSnapshot({device}));
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners.begin()->first, monitor);
}

TEST_F(ControlRegionTest, OnlyChangedOwnersAreWrittenAgain)
{
    const std::string a = Unique("a");
    const std::string b = Unique("b");
    DeviceConfig device = makeDevice("d");
    device.sources = {makeSource(a, SourceType::application, 0.5), makeSource(b, SourceType::system, 0.5)};
    SourceControlStore::publish(makeSnapshot({device}));
    // The word at 12 is 2 after the first write of each owner.
    EXPECT_EQ(u32At(Region(a), 12), 2u);
    EXPECT_EQ(u32At(Region(b), 12), 2u);

    // An identical snapshot finds both owners' values cached, so neither is written and the word
    // stays 2.
    SourceControlStore::publish(makeSnapshot({device}));
    EXPECT_EQ(u32At(Region(a), 12), 2u);
    EXPECT_EQ(u32At(Region(b), 12), 2u);

    device.sources[0].gain = 0.6;
    SourceControlStore::publish(makeSnapshot({device}));
    // Only `a` changed, so only `a` is rewritten and its word goes from 2 to 4. `b` stays at 2.
    EXPECT_EQ(u32At(Region(a), 12), 4u);
    EXPECT_EQ(f32At(Region(a), 20), 0.6f);
    EXPECT_EQ(u32At(Region(b), 12), 2u);
}

// The service publishes what it read from the saved file. Where the application wrote an
// owner's region since (a control being dragged: it publishes each step before saving it), the
// saved value is older than the region's and is not written back; a saved change with nobody
// writing meanwhile is, and so is a region that went away.
TEST_F(ControlRegionTest, ASavedValueIsNotWrittenOverANewerOneOfAnotherWriter)
{
    const std::string a = Unique("saved");
    DeviceConfig device = makeDevice("d");
    device.sources = {makeSource(a, SourceType::application, 1.0)};
    SourceControlStore::publishSaved(makeSnapshot({device}));
    EXPECT_EQ(u32At(Region(a), 12), 2u);

    // The application publishes 50% and 49% (as another process: not through this cache).
    SourceControlStore::write(SourceControlStore::Values(false, 0.5f, {}, 2), a);
    SourceControlStore::write(SourceControlStore::Values(false, 0.49f, {}, 2), a);
    device.sources[0].gain = 0.5;   // the service reads the 50% save only now
    SourceControlStore::publishSaved(makeSnapshot({device}));
    EXPECT_EQ(f32At(Region(a), 20), 0.49f) << "the saved 50% undid the published 49%";

    device.sources[0].gain = 0.49;   // its next save, nobody writing meanwhile
    SourceControlStore::publishSaved(makeSnapshot({device}));
    // The 0.49 save arrives with nothing written since the previous publish. It is written, taking
    // the word from 6 to 8.
    EXPECT_EQ(u32At(Region(a), 12), 8u);
    device.sources[0].gain = 0.25;   // an edit of the file by other means
    SourceControlStore::publishSaved(makeSnapshot({device}));
    EXPECT_EQ(f32At(Region(a), 20), 0.25f);

    // After the unlink, the unchanged value 0.25 is still written again, into a newly created
    // region.
    shm_unlink(SourceControlStore::sharedMemoryName(a).c_str());   // removed by someone else
    SourceControlStore::publishSaved(makeSnapshot({device}));
    EXPECT_EQ(f32At(Region(a), 20), 0.25f);
}

TEST_F(ControlRegionTest, GainsAndCountsAreNormalisedWhenWritten)
{
    const std::string id = Unique("n");
    DeviceConfig device = makeDevice("d");
    SourceConfig source = makeSource(id, SourceType::hardwareInput, 3.0);
    // Gain 3.0 is written as 2.0 and a count of 128 as 64.
    source.channelCount = 128;
    device.sources = {source};
    SourceControlStore::publish(makeSnapshot({device}));
    auto bytes = Region(id);
    EXPECT_EQ(f32At(bytes, 20), 2.0f);
    EXPECT_EQ(u32At(bytes, 24), 64u);

    // NaN is written as gain 1.0 and a count of -1 as 0.
    device.sources[0].gain = std::nan("");
    device.sources[0].channelCount = -1;
    SourceControlStore::publish(makeSnapshot({device}));
    bytes = Region(id);
    EXPECT_EQ(f32At(bytes, 20), 1.0f);
    EXPECT_EQ(u32At(bytes, 24), 0u);
}

TEST_F(ControlRegionTest, TheLastOccurrenceOfAnIdWins)
{
    const std::string id = Unique("dup");
    DeviceConfig first = makeDevice("d1");
    first.sources = {makeSource(id, SourceType::application, 0.25)};
    DeviceConfig second = makeDevice("d2");
    second.sources = {makeSource(id, SourceType::application, 0.75)};
    SourceControlStore::publish(makeSnapshot({first, second}));
    EXPECT_EQ(f32At(Region(id), 20), 0.75f);
    // Word 2 means the region was written once, with the last device's value, not once per
    // occurrence of the id.
    EXPECT_EQ(u32At(Region(id), 12), 2u);
}

TEST_F(ControlRegionTest, ExistingRegionsAreReusedOrGrownNeverReplaced)
{
    const std::string id = Unique("existing");
    const std::string name = SourceControlStore::sharedMemoryName(id);
    // A 4096-byte region filled with 0xAB exists before the write. An unchanged inode afterwards
    // shows it was opened in place, not recreated.
    createFilledRegion(name, 4096, 0xAB);
    const ino_t inode = regionInode(name);
    SourceControlStore::write(SourceControlStore::Values(false, 1.0f, {}, 2), id);
    EXPECT_EQ(regionInode(name), inode);
    auto b = Region(id);
    EXPECT_EQ(u32At(b, 0), TidewellControlMagic);
    // Byte 288 is just past the last gain slot (32 + 64 * 4). Like the reserved word at 28, it
    // keeps the old fill, so the write touches only its own fields.
    EXPECT_EQ(b[28], 0xAB); // reserved word untouched
    EXPECT_EQ(b[288], 0xAB);

    // A region of only 100 bytes is grown to 4096 by the next write.
    createFilledRegion(name, 100, 0);
    SourceControlStore::write(SourceControlStore::Values(false, 1.0f, {}, 2), id);
    EXPECT_EQ(regionSize(name), 4096);
}

namespace fault {
// Both hooks share this count. `refusingTruncate` fails whenever it is positive and never lowers
// it. `flakyOpen` lowers it by one for each failure it returns.
int failures = 0;
int refusingTruncate(int fd, off_t length)
{
    if (failures > 0) {
        errno = EINVAL;
        return -1;
    }
    return ftruncate(fd, length);
}
int openCalls = 0;
int flakyOpen(const char *name, int flags, uint16_t mode)
{
    ++openCalls;
    if (failures > 0) {
        --failures;
        errno = EACCES;
        return -1;
    }
    return shm_open(name, flags, mode);
}
} // namespace fault

TEST_F(ControlRegionTest, ARegionThatCannotGrowKeepsFailingAndIsNeverReplaced)
{
    const std::string id = Unique("short");
    const std::string name = SourceControlStore::sharedMemoryName(id);
    createFilledRegion(name, 100, 0);
    const ino_t inode = regionInode(name);
    // Since `failures` stays 1, every resize fails, and the write throws `resizeFailed` carrying
    // `EINVAL`.
    runtime_region::systemCalls().truncate = fault::refusingTruncate;
    fault::failures = 1;
    try {
        SourceControlStore::write(SourceControlStore::Values(false, 1.0f, {}, 2), id);
        FAIL() << "write succeeded";
    } catch (const RuntimeControlStoreError &error) {
        EXPECT_EQ(error, RuntimeControlStoreError::resizeFailed(EINVAL));
    }
    DeviceConfig device = makeDevice("d");
    device.sources = {makeSource(id, SourceType::application)};
    // `publish` does not throw. Across both publishes the region keeps its inode and its 100
    // bytes.
    SourceControlStore::publish(makeSnapshot({device})); // swallowed
    SourceControlStore::publish(makeSnapshot({device}));
    EXPECT_EQ(regionInode(name), inode);
    EXPECT_EQ(regionSize(name), 100);
    // `TearDown` restores the system calls but not this global, so it is reset here for later
    // tests.
    fault::failures = 0;
}

TEST_F(ControlRegionTest, AFailedWriteIsTriedAgainOnTheNextPublish)
{
    const std::string id = Unique("retry");
    DeviceConfig device = makeDevice("d");
    device.sources = {makeSource(id, SourceType::application, 0.5)};
    runtime_region::systemCalls().open = fault::flakyOpen;
    // Exactly one open fails. The first publish therefore leaves no region and caches nothing, so
    // the second publish writes the region.
    fault::failures = 1;
    fault::openCalls = 0;
    SourceControlStore::publish(makeSnapshot({device}));
    EXPECT_FALSE(readRegion(SourceControlStore::sharedMemoryName(id), TidewellControlSize).has_value());
    SourceControlStore::publish(makeSnapshot({device}));
    EXPECT_EQ(f32At(Region(id), 20), 0.5f);
    const int calls = fault::openCalls;
    SourceControlStore::publish(makeSnapshot({device}));
    // The third publish finds the value cached and makes no open at all.
    EXPECT_EQ(fault::openCalls, calls); // cached now: no system call at all
}

// Another user's control region would carry this user's gains into that user's helper, and
// root can write any: nothing is written over it, the owners beside it are written, and the
// refusal is said once however often the values change.
TEST_F(ControlRegionTest, AnotherUsersRegionIsNotWrittenAndTheOtherOwnersAre)
{
    // Constructed before any write, so that every refusal line from this test is collected.
    regiontest::Refusals refusals;
    const std::string theirs = Unique("theirs");
    const std::string mine = Unique("mine");
    const std::string theirName = SourceControlStore::sharedMemoryName(theirs);
    createFilledRegion(theirName, TidewellControlSize, 0x33);
    // The region now belongs to `kOtherUser` with mode 0644. It stays filled with 0x33 so the test
    // can see whether anything wrote over it.
    ASSERT_TRUE(regiontest::GiveRegionTo(theirName, regiontest::kOtherUser));

    try {
        SourceControlStore::write(SourceControlStore::Values(true, 0.5f, {}, 2), theirs);
        ADD_FAILURE() << "written over another user's region";
    } catch (const RegionRefusedError &refused) {
        EXPECT_NE(std::string(refused.what()).find(theirName), std::string::npos) << refused.what();
    }

    DeviceConfig device = makeDevice("d");
    device.sources = {makeSource(theirs, SourceType::application, 0.5), makeSource(mine, SourceType::application, 0.5)};
    // The gain changes on every pass, so each pass writes `mine` again. Over the three passes, the
    // refusal of `theirs` is still reported once.
    for (double gain : {0.5, 0.25, 0.125}) {
        device.sources[0].gain = gain;
        device.sources[1].gain = gain;
        SourceControlStore::publish(makeSnapshot({device}));
        EXPECT_EQ(f32At(Region(mine), 20), static_cast<float>(gain));
    }
    EXPECT_EQ(refusals.take().size(), 1u);
    // The other user's region keeps its 0x33 fill and its owner.
    EXPECT_EQ(regiontest::RegionBytes(theirName, TidewellControlSize),
              std::vector<unsigned char>(TidewellControlSize, 0x33));
    EXPECT_EQ(regiontest::RegionStatus(theirName).st_uid, regiontest::kOtherUser);
    // Shared-memory objects outlive the process, so the test removes the regions it made.
    shm_unlink(theirName.c_str());
    shm_unlink(SourceControlStore::sharedMemoryName(mine).c_str());
}

// A FIFO under a control region's name: one of the user's own is removed and the region
// written in its place; another user's stays, refused, while the owners beside it are written.
// No write waits on either.
TEST_F(ControlRegionTest, AFifoOfTheUsersOwnIsReplacedAndAnotherUsersIsRefused)
{
    regiontest::Refusals refusals;
    const std::string mine = Unique("fifo-mine");
    const std::string theirs = Unique("fifo-theirs");
    const std::string myName = SourceControlStore::sharedMemoryName(mine);
    const std::string theirName = SourceControlStore::sharedMemoryName(theirs);
    // One FIFO is owned by the user running the test, the other by `kOtherUser`.
    ASSERT_TRUE(regiontest::MakeFifo(myName, geteuid()));
    ASSERT_TRUE(regiontest::MakeFifo(theirName, regiontest::kOtherUser));

    DeviceConfig device = makeDevice("d");
    device.sources = {makeSource(theirs, SourceType::application, 0.5), makeSource(mine, SourceType::application, 0.5)};
    for (double gain : {0.5, 0.25}) {
        device.sources[0].gain = gain;
        device.sources[1].gain = gain;
        for (const std::string &name : {myName, theirName}) {
            // Each gain is published twice, each time watched against a different FIFO. If a
            // publish blocks in an open, `FinishesWithin` releases it and the assertion fails
            // instead of the test hanging.
            ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), name,
                                                   [&] { SourceControlStore::publish(makeSnapshot({device})); }))
                << name;
        }
        EXPECT_EQ(f32At(Region(mine), 20), static_cast<float>(gain));
    }
    // The user's own FIFO was replaced by a regular object that the user owns. The other user's
    // FIFO is still there, unchanged.
    EXPECT_TRUE(S_ISREG(regiontest::ObjectStatus(myName).st_mode));
    EXPECT_EQ(regiontest::ObjectStatus(myName).st_uid, geteuid());
    EXPECT_TRUE(regiontest::IsFifo(theirName));
    EXPECT_EQ(regiontest::ObjectStatus(theirName).st_uid, regiontest::kOtherUser);
    const std::vector<std::string> said = refusals.take();
    // Over both gains and four publishes, the replacement and the refusal are each reported
    // exactly once, and nothing else is reported.
    EXPECT_EQ(std::count(said.begin(), said.end(),
                         "Replaced shared memory \"" + myName + "\": it was not a regular shared-memory object."),
              1);
    EXPECT_EQ(std::count(said.begin(), said.end(),
                         "Not using shared memory \"" + theirName +
                             "\": it is not a regular shared-memory object."),
              1);
    EXPECT_EQ(said.size(), 2u);
    shm_unlink(myName.c_str());
    shm_unlink(theirName.c_str());
}

} // namespace
