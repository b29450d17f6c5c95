/*
 * Checks the meter writer, which creates or adopts a per-owner shared region of 4096 bytes and
 * publishes per-channel levels and peaks into it, and the function that computes those levels from
 * interleaved samples. A publish stores each new value when it beats the old one decayed, by 0.82
 * for levels and 0.95 for peaks as the expected values show. It clamps to 0..1 and advances the
 * header sequence by two. Fixture tests read results back through a separate read-only mapping, as
 * any reader would, and inspect the object's size, mode and owner directly. The ownership and FIFO
 * tests check what the writer refuses, replaces or repairs, and what it reports.
 */
#include "TidewellStream/TidewellMeterWriter.h"

#include "TidewellRuntimeSupport/TidewellRegions.h"

#include "RegionOwnerSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <random>
#include <vector>

namespace {

class MeterWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Owner names differ per test and per process, and the region name is derived from their
        // hash the same way the writer derives it.
        static int counter = 0;
        owner = "meter-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        char buffer[32];
        ASSERT_TRUE(TidewellMeterName(TidewellMeterHash(owner.c_str()), buffer, sizeof buffer));
        name = buffer;
        // Leftovers from a crashed run are removed so each test starts with no region, which
        // CreateRegionOfSize's O_EXCL also needs.
        shm_unlink(name.c_str());
    }
    void TearDown() override
    {
        // Close runs before unlink; closing a writer that never opened is allowed.
        TidewellMeterWriterClose(&writer);
        shm_unlink(name.c_str());
    }

    // Reads the region as any reader would, through its own read-only mapping.
    TidewellMeterRegion ReadRegion()
    {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros need a function that
        // returns void.
        TidewellMeterRegion copy{};
        int fd = shm_open(name.c_str(), O_RDONLY, 0);
        EXPECT_GE(fd, 0);
        void *map = mmap(nullptr, sizeof copy, PROT_READ, MAP_SHARED, fd, 0);
        EXPECT_NE(map, MAP_FAILED);
        TidewellRegionReadBytes(&copy, map, 0, sizeof copy);
        munmap(map, sizeof copy);
        close(fd);
        return copy;
    }

    off_t RegionSize()
    {
        struct stat st {};
        int fd = shm_open(name.c_str(), O_RDONLY, 0);
        fstat(fd, &st);
        close(fd);
        return st.st_size;
    }

    void CreateRegionOfSize(off_t size)
    {
        // O_EXCL makes creation fail if the name already exists, so each test gets an object of
        // exactly the size it asks for, owned by the user with mode 0600.
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }

    std::string owner;
    std::string name;
    TidewellMeterWriter writer{nullptr, -1, 0};
};

TEST_F(MeterWriterTest, OpenCreatesAZeroedOwnerWritableRegion)
{
    // With the umask cleared, the 0644 seen below is the mode the writer sets itself, not one
    // narrowed by the process mask.
    mode_t oldMask = umask(0);
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 2));
    umask(oldMask);
    EXPECT_NE(writer.mapping, nullptr);
    EXPECT_GE(writer.descriptor, 0);
    EXPECT_EQ(writer.channelCount, 2u);

    struct stat st {};
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    // Even for two channels the region is 4096 bytes.
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    TidewellMeterRegion region = ReadRegion();
    EXPECT_EQ(region.header.magic, 0u); // untouched until the first publish
    EXPECT_EQ(region.header.sequence, 0u);
}

TEST_F(MeterWriterTest, OpenKeepsALargerRegionAndGrowsAShortOne)
{
    // An existing 8192-byte region keeps its size; only a region shorter than 4096 bytes is
    // extended.
    CreateRegionOfSize(8192);
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 2));
    EXPECT_EQ(RegionSize(), 8192);
    TidewellMeterWriterClose(&writer);
    shm_unlink(name.c_str());

    // After unlinking, a 100-byte region is grown to 4096 bytes on open.
    CreateRegionOfSize(100);
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 2));
    EXPECT_EQ(RegionSize(), 4096);
}

TEST_F(MeterWriterTest, OpenRejectsMissingArgumentsAndLimitsTheChannelCount)
{
    EXPECT_FALSE(TidewellMeterWriterOpen(nullptr, owner.c_str(), 2));
    // An empty owner fails and leaves the record closed, as it was.
    EXPECT_FALSE(TidewellMeterWriterOpen(&writer, "", 2));
    EXPECT_EQ(writer.mapping, nullptr);
    EXPECT_EQ(writer.descriptor, -1);
    EXPECT_FALSE(TidewellMeterWriterOpen(&writer, nullptr, 2));

    // Channel counts above 64 are capped at 64; -1 cast to uint32_t is 4294967295 and is capped
    // the same way.
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 200));
    EXPECT_EQ(writer.channelCount, 64u);
    TidewellMeterWriterClose(&writer);
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), static_cast<uint32_t>(-1)));
    EXPECT_EQ(writer.channelCount, 64u);
}

TEST_F(MeterWriterTest, PublishStoresNewValuesAndDecaysTheRest)
{
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 64));
    std::vector<float> full(64, 0.5f);
    std::vector<float> fullPeaks(64, 0.8f);
    // The first publish sets all 64 channels to level 0.5 and peak 0.8, the baseline that the
    // second publish decays.
    TidewellMeterWriterPublishWithPeaks(&writer, full.data(), fullPeaks.data(), 64);

    const float levels[2] = {0.25f, 1.5f};
    const float peaks[2] = {0.9f, NAN};
    // The second publish names only two channels, yet the other 62 are still decayed by it.
    TidewellMeterWriterPublishWithPeaks(&writer, levels, peaks, 2);

    TidewellMeterRegion region = ReadRegion();
    EXPECT_EQ(region.header.magic, TidewellMeterMagic);
    EXPECT_EQ(region.header.version, 2u);
    EXPECT_EQ(region.header.size, 4096u);
    // Each publish advances the sequence by two, so two publishes take it from 0 to 4.
    EXPECT_EQ(region.header.sequence, 4u);
    // channelCount records the count of the latest publish, 2, even though all 64 entries changed.
    EXPECT_EQ(region.channelCount, 2u);
    // Channel 0: 0.25 is below 0.5 * 0.82, so the decayed old level wins.
    EXPECT_FLOAT_EQ(region.levels[0], 0.5f * 0.82f);
    EXPECT_FLOAT_EQ(region.peaks[0], 0.9f);
    // Channel 1: 1.5 is clamped to 1; a NaN peak falls back to the level candidate.
    EXPECT_FLOAT_EQ(region.levels[1], 1.0f);
    // The peak candidate of 1.0 exceeds the decayed 0.8 * 0.95 = 0.76, so it is stored.
    EXPECT_FLOAT_EQ(region.peaks[1], 1.0f);
    for (int i = 2; i < 64; ++i) {
        // Channels 2..63 got no new value: level 0.5 becomes 0.41 and peak 0.8 becomes 0.76.
        EXPECT_FLOAT_EQ(region.levels[i], 0.5f * 0.82f) << i;
        EXPECT_FLOAT_EQ(region.peaks[i], 0.8f * 0.95f) << i;
    }
}

TEST_F(MeterWriterTest, NanLevelsDecayAndMissingPeaksFollowTheLevels)
{
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 2));
    const float first[2] = {0.6f, 0.1f};
    const float firstPeaks[2] = {0.7f, 0.9f};
    TidewellMeterWriterPublishWithPeaks(&writer, first, firstPeaks, 2);
    const float second[2] = {NAN, 0.5f};
    // A null peaks array makes each channel's level candidate its peak candidate.
    TidewellMeterWriterPublishWithPeaks(&writer, second, nullptr, 2);

    TidewellMeterRegion region = ReadRegion();
    // A NaN level offers no candidate, so channel 0 decays: level 0.6 to 0.492 and peak 0.7 to
    // 0.665.
    EXPECT_FLOAT_EQ(region.levels[0], 0.6f * 0.82f);
    EXPECT_FLOAT_EQ(region.peaks[0], 0.7f * 0.95f);
    EXPECT_FLOAT_EQ(region.levels[1], 0.5f);
    // Channel 1 takes the new level 0.5 over 0.1 * 0.82, and its peak candidate of 0.5 loses to
    // 0.9 * 0.95 = 0.855.
    EXPECT_FLOAT_EQ(region.peaks[1], 0.9f * 0.95f);
}

TEST_F(MeterWriterTest, ValuesOutOfRangeLeftInTheRegionDecayFromFullScale)
{
    // The region is made first and damaged directly, so the writer adopts it with those contents
    // instead of a zeroed one.
    CreateRegionOfSize(4096);
    {
        int fd = shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        void *map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(map, MAP_FAILED);
        auto *damaged = static_cast<TidewellMeterRegion *>(map);
        damaged->levels[0] = 5.0f;
        damaged->levels[1] = 3e38f;
        damaged->peaks[0] = 2.0f;
        damaged->peaks[1] = -4.0f;
        munmap(map, 4096);
    }
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 2));
    const float silent[2] = {0.0f, 0.0f};
    TidewellMeterWriterPublishWithPeaks(&writer, silent, silent, 2);

    TidewellMeterRegion region = ReadRegion();
    // Old values are clamped to 0..1 before decay: levels 5 and 3e38 become 1 and then 0.82, peak
    // 2 becomes 0.95, and peak -4 becomes 0, which the silent candidates do not exceed.
    EXPECT_FLOAT_EQ(region.levels[0], 0.82f);
    EXPECT_FLOAT_EQ(region.levels[1], 0.82f);
    EXPECT_FLOAT_EQ(region.peaks[0], 0.95f);
    EXPECT_FLOAT_EQ(region.peaks[1], 0.0f);
}

TEST_F(MeterWriterTest, PublishIsLimitedByTheWriterChannelCount)
{
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 1));
    const float levels[3] = {0.3f, 0.4f, 0.5f};
    // The count of 1 given at open bounds the publish, so only the first of the three levels is
    // stored.
    TidewellMeterWriterPublishWithPeaks(&writer, levels, nullptr, 3);
    TidewellMeterRegion region = ReadRegion();
    EXPECT_EQ(region.channelCount, 1u);
    EXPECT_FLOAT_EQ(region.levels[0], 0.3f);
    // Channel 1 is never written, so it keeps the zero of a fresh region.
    EXPECT_FLOAT_EQ(region.levels[1], 0.0f);
}

TEST_F(MeterWriterTest, ClosedWriterPublishesNothingAndReopeningKeepsTheLevels)
{
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 1));
    const float levels[1] = {0.5f};
    TidewellMeterWriterPublishWithPeaks(&writer, levels, nullptr, 1);
    TidewellMeterWriterClose(&writer);
    EXPECT_EQ(writer.mapping, nullptr);
    EXPECT_EQ(writer.descriptor, -1);
    // A closed record and a null writer both publish nothing, so the sequence stays at the 2 from
    // the one real publish.
    TidewellMeterWriterPublishWithPeaks(&writer, levels, nullptr, 1);
    TidewellMeterWriterPublishWithPeaks(nullptr, levels, nullptr, 1);
    TidewellMeterWriterClose(nullptr);
    EXPECT_EQ(ReadRegion().header.sequence, 2u);

    // Reopening adopts the existing region without clearing it: the sequence continues from 2 to
    // 4, and the stored 0.5 decays to 0.41 against silence.
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 1));
    const float silent[1] = {0.0f};
    TidewellMeterWriterPublishWithPeaks(&writer, silent, nullptr, 1);
    TidewellMeterRegion region = ReadRegion();
    EXPECT_EQ(region.header.sequence, 4u);
    EXPECT_FLOAT_EQ(region.levels[0], 0.5f * 0.82f);
}

TEST(TidewellMeterLevels, ComputesRmsAndPeakPerChannelWithGain)
{
    // 4800 frames at 48 kHz hold 100 whole cycles of 1 kHz, so the sine's RMS is its amplitude
    // over root two with no partial-cycle error.
    constexpr uint32_t frames = 4800;
    std::vector<float> block(frames * 3);
    for (uint32_t j = 0; j < frames; ++j) {
        block[j * 3 + 0] = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 1000.0f * j / 48000.0f);
        block[j * 3 + 1] = -0.25f;
        block[j * 3 + 2] = 0.0f;
    }
    float levels[4] = {9, 9, 9, 9};
    float peaks[4] = {9, 9, 9, 9};
    // Gain 2 is applied to the samples before squaring, so the 0.5 sine reaches amplitude 1, RMS
    // 0.7071 and peak 1. The constant -0.25 gives 0.5 for both, and the output count of 4 exceeds
    // the 3 channels, so the extra entry is zeroed.
    TidewellMeterComputeInterleavedLevels(block.data(), frames, 3, levels, peaks, 4, 2.0f);
    EXPECT_NEAR(levels[0], 1.0 / std::sqrt(2.0), 1e-4);
    EXPECT_NEAR(peaks[0], 1.0, 1e-4);
    EXPECT_FLOAT_EQ(levels[1], 0.5f);
    EXPECT_FLOAT_EQ(peaks[1], 0.5f);
    EXPECT_EQ(levels[2], 0.0f);
    EXPECT_EQ(levels[3], 0.0f); // beyond the block's channels
    EXPECT_EQ(peaks[3], 0.0f);
}

TEST(TidewellMeterLevels, EveryWidthMatchesAPerChannelFusedMultiplyAddSumBitForBit)
{
    // Reference: each channel on its own, its squares summed by fused multiply-add in frame
    // order, as the levels are defined.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.5f, 1.5f);
    // Widths around 16, 32 and 64, and one beyond 64, are compared against the reference.
    for (uint32_t channels : {1u, 2u, 3u, 15u, 16u, 17u, 33u, 64u, 70u}) {
        // Each width runs with an output count equal to it, one below it (1 for a single channel)
        // and two above it, so outputs past the block's channels must come back as zero.
        for (uint32_t count : {channels, channels > 1 ? channels - 1 : 1u, channels + 2}) {
            const uint32_t frames = 517;
            const float gain = 0.7f;
            std::vector<float> block(size_t(frames) * channels);
            for (auto &v : block) {
                v = sample(random);
            }
            block[5] = 1e-40f;  // a subnormal squares exactly in double too
            std::vector<float> levels(count, 9.0f), peaks(count, 9.0f);
            TidewellMeterComputeInterleavedLevels(block.data(), frames, channels, levels.data(), peaks.data(), count,
                                                  gain);
            for (uint32_t c = 0; c < count; ++c) {
                double sum = 0.0;
                float peak = 0.0f;
                // For channels past the block the loop does not run, leaving sum and peak at 0.
                for (uint32_t j = 0; c < channels && j < frames; ++j) {
                    const float v = block[size_t(j) * channels + c] * gain;
                    peak = std::max(peak, std::fabs(v));
                    sum = std::fma(static_cast<double>(v), static_cast<double>(v), sum);
                }
                // The reference divides the double sum by the frame count, takes the root in
                // double and narrows to float once; the EXPECT_EQs then demand exact equality.
                const float level = c < channels ? static_cast<float>(std::sqrt(sum / frames)) : 0.0f;
                EXPECT_EQ(levels[c], level) << channels << " channels, channel " << c;
                EXPECT_EQ(peaks[c], peak) << channels << " channels, channel " << c;
            }
        }
    }
}

TEST(TidewellMeterLevels, EmptyInputClearsAndNoOutputIsLeftAlone)
{
    float levels[2] = {9, 9};
    float peaks[2] = {9, 9};
    // Null samples clear the requested levels and peaks to 0 even though the frame count is 10.
    TidewellMeterComputeInterleavedLevels(nullptr, 10, 2, levels, peaks, 2, 1.0f);
    EXPECT_EQ(levels[0], 0.0f);
    EXPECT_EQ(peaks[1], 0.0f);

    levels[0] = 9;
    // With an output count of 0 nothing is written, and a null peaks array is accepted.
    TidewellMeterComputeInterleavedLevels(nullptr, 10, 2, levels, nullptr, 0, 1.0f);
    EXPECT_EQ(levels[0], 9.0f);

    const float one[2] = {0.5f, 0.5f};
    // One frame of 0.5 gives an RMS of 0.5; peaks may be null when samples are given.
    TidewellMeterComputeInterleavedLevels(one, 1, 2, levels, nullptr, 2, 1.0f);
    EXPECT_FLOAT_EQ(levels[0], 0.5f);
}

// Another user's meter region is left as it is (root could otherwise resize and write any),
// and the writer says so once; a region of the user's own left open to the writes of others
// by an older build loses that right and is used.
TEST_F(MeterWriterTest, AnotherUsersRegionIsNotWrittenAndTheRefusalIsSaidOnce)
{
    regiontest::Refusals refusals;
    CreateRegionOfSize(100);
    ASSERT_TRUE(regiontest::GiveRegionTo(name, regiontest::kOtherUser));
    // Three attempts on another user's region all fail, but only one message is said across them.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(TidewellMeterWriterOpen(&writer, owner.c_str(), 2));
        EXPECT_EQ(writer.mapping, nullptr);
        EXPECT_EQ(writer.descriptor, -1);
    }
    const std::vector<std::string> said = refusals.take();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(name), std::string::npos) << said[0];
    // The message names both the region and the owning uid.
    EXPECT_NE(said[0].find("uid " + std::to_string(regiontest::kOtherUser)), std::string::npos) << said[0];
    const struct stat st = regiontest::RegionStatus(name);
    // The refused region keeps its 100 bytes and its owner; the writer neither grows nor takes it.
    EXPECT_EQ(st.st_size, 100);
    EXPECT_EQ(st.st_uid, regiontest::kOtherUser);

    // A region of the user's own that anyone may write is accepted. The open drops the group and
    // other write bits to leave 0644, grows it to 4096 bytes, and reports nothing.
    ASSERT_TRUE(regiontest::SetRegionOwnerAndMode(name, geteuid(), 0666));
    ASSERT_TRUE(TidewellMeterWriterOpen(&writer, owner.c_str(), 2));
    EXPECT_EQ(regiontest::RegionStatus(name).st_mode & 07777, 0644u);
    EXPECT_EQ(RegionSize(), 4096);
    EXPECT_TRUE(refusals.take().empty());
}

// A FIFO of the user's own under the region's name is a damaged region: the writer removes it,
// says so and makes the region anew. Another user's FIFO is refused and left; no open waits.
TEST_F(MeterWriterTest, AFifoOfTheUsersOwnIsReplacedAndAnotherUsersIsRefused)
{
    regiontest::Refusals refusals;
    ASSERT_TRUE(regiontest::MakeFifo(name, regiontest::kOtherUser));
    // Both attempts at another user's FIFO fail within the 10-second bound, and the FIFO stays.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool opened = true;
        ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), name,
                                               [&] { opened = TidewellMeterWriterOpen(&writer, owner.c_str(), 2); }));
        EXPECT_FALSE(opened);
        EXPECT_EQ(writer.descriptor, -1);
    }
    EXPECT_TRUE(regiontest::IsFifo(name));
    std::vector<std::string> said = refusals.take();
    ASSERT_EQ(said.size(), 1u);
    // The refusal is said once across the two attempts, in exactly this wording.
    EXPECT_EQ(said[0], "Not using shared memory \"" + name + "\": it is not a regular shared-memory object.");

    // A FIFO owned by the user under the same name is replaced with a regular 4096-byte object,
    // which the open then uses.
    ASSERT_TRUE(regiontest::MakeFifo(name, geteuid()));
    bool opened = false;
    ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), name,
                                           [&] { opened = TidewellMeterWriterOpen(&writer, owner.c_str(), 2); }));
    ASSERT_TRUE(opened);
    const struct stat st = regiontest::ObjectStatus(name);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(RegionSize(), 4096);
    said = refusals.take();
    ASSERT_EQ(said.size(), 1u);
    // Replacement is reported with its own message, distinct from the refusal.
    EXPECT_EQ(said[0], "Replaced shared memory \"" + name + "\": it was not a regular shared-memory object.");

    // The region carries what is published, as any reader sees it.
    const float levels[2] = {0.5f, 0.25f};
    TidewellMeterWriterPublishWithPeaks(&writer, levels, nullptr, 2);
    const TidewellMeterRegion region = ReadRegion();
    // The magic appears only after this first publish, as with a freshly made region.
    EXPECT_EQ(region.header.magic, TidewellMeterMagic);
    EXPECT_FLOAT_EQ(region.levels[0], 0.5f);
    EXPECT_FLOAT_EQ(region.levels[1], 0.25f);
}

} // namespace
