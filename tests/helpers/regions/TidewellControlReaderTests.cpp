/*
 * Drives the control reader against a region the test writes itself. The tests check which regions
 * it will open, when a poll takes a new copy of the values, how it clamps what it reads, and how
 * the gain rule and the apply step behave on their own. Each fixture test names its region from an
 * owner string unique to the process and the test. It writes through the same sequence protocol
 * the reader checks, and tears down in the order reader, own mapping, region. The reader never
 * creates or removes the region; every region here is made, resized, re-owned or unlinked by the
 * test.
 */
#include "TidewellStream/TidewellControlReader.h"
#include "TidewellStream/TidewellMeterWriter.h"

#include "TidewellRuntimeSupport/TidewellRegions.h"

#include "RegionOwnerSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Values for one write, with defaults that give an unmuted, unity-gain, two-channel state; the 64
// channel gains match the 64 entries the reader keeps, and Write copies them whole.
struct ControlValues {
    bool muted = false;
    float gain = 1.0f;
    uint32_t channelCount = 2;
    float channelGains[64];
    // Tests overwrite this to check that a poll refuses a region of another version: 2 is refused
    // and 1 is taken.
    uint32_t version = TidewellControlVersion;
    ControlValues()
    {
        for (float &g : channelGains) {
            g = 1.0f;
        }
    }
};

class ControlReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter keeps owners distinct between the tests of one process, and the pid keeps
        // them distinct between concurrent runs, so no two tests share a region name.
        static int counter = 0;
        owner = "control-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        char buffer[32];
        // The name comes from a hash of the owner, the same derivation the reader uses on open; a
        // name that does not fit the buffer fails the test here.
        ASSERT_TRUE(TidewellControlName(TidewellMeterHash(owner.c_str()), buffer, sizeof buffer));
        name = buffer;
        // Clears a region left by an earlier run that died before TearDown.
        shm_unlink(name.c_str());
    }
    void TearDown() override
    {
        // The reader is closed before the test's own mapping is dropped and the name unlinked;
        // closing is harmless when the reader never opened.
        TidewellControlReaderClose(&reader);
        if (mapping != nullptr) {
            munmap(mapping, TidewellControlSize);
        }
        shm_unlink(name.c_str());
    }

    void CreateRegion(off_t size = TidewellControlSize)
    {
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        // A region shorter than the full size is made but not mapped, so mapping stays null and
        // Write must not be called on it.
        if (size >= static_cast<off_t>(TidewellControlSize)) {
            mapping = mmap(nullptr, TidewellControlSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(mapping, MAP_FAILED);
        }
        close(fd);
    }

    // A minimal stand-in for the core's control writer, following the same protocol.
    void Write(const ControlValues &values)
    {
        // Begin makes the counter odd and returns it, and end makes it even again, so one whole
        // write advances the counter by two; that is why lastSequence reads 2 after the first
        // write.
        uint32_t odd = TidewellSequenceBeginWrite(mapping);
        TidewellRegionStoreWord(mapping, 0, TidewellControlMagic);
        TidewellRegionStoreWord(mapping, 4, values.version);
        // Offsets follow the layout the reader decodes: header words at 0, 4 and 8, muted at 16,
        // gain at 20, channel count at 24, and 64 channel gains from 32.
        TidewellRegionStoreWord(mapping, 8, TidewellControlSize);
        TidewellRegionStoreWord(mapping, 16, values.muted ? 1u : 0u);
        TidewellRegionStoreFloat(mapping, 20, values.gain);
        TidewellRegionStoreWord(mapping, 24, values.channelCount);
        TidewellRegionWriteBytes(mapping, 32, values.channelGains, sizeof values.channelGains);
        TidewellSequenceEndWrite(mapping, odd);
    }

    std::string owner;
    std::string name;
    void *mapping = nullptr;
    TidewellControlReader reader{nullptr, -1, 0};
    TidewellControlState state{};
};

TEST_F(ControlReaderTest, OpenNeedsAnExistingWholeRegion)
{
    // With no region under the name the open fails and leaves the record closed.
    EXPECT_FALSE(TidewellControlReaderOpen(&reader, owner.c_str()));
    EXPECT_EQ(reader.descriptor, -1);
    errno = 0;
    EXPECT_EQ(shm_open(name.c_str(), O_RDONLY, 0), -1); // the reader never creates it

    // A 100-byte object is shorter than the control layout, so the open refuses it and maps
    // nothing.
    CreateRegion(100);
    EXPECT_FALSE(TidewellControlReaderOpen(&reader, owner.c_str()));
    EXPECT_EQ(reader.mapping, nullptr);
    shm_unlink(name.c_str());

    CreateRegion();
    EXPECT_FALSE(TidewellControlReaderOpen(&reader, ""));
    EXPECT_FALSE(TidewellControlReaderOpen(&reader, nullptr));
    EXPECT_FALSE(TidewellControlReaderOpen(nullptr, owner.c_str()));
    EXPECT_TRUE(TidewellControlReaderOpen(&reader, owner.c_str()));
    // A fresh open has seen no write, so the first even counter above 0 will count as new.
    EXPECT_EQ(reader.lastSequence, 0u);
}

TEST_F(ControlReaderTest, PollReadsOnlyNewConsistentWrites)
{
    CreateRegion();
    ASSERT_TRUE(TidewellControlReaderOpen(&reader, owner.c_str()));
    EXPECT_FALSE(TidewellControlReaderPoll(&reader, &state)); // never written

    ControlValues values;
    values.gain = 0.5f;
    values.channelCount = 4;
    values.channelGains[1] = 0.25f;
    Write(values);
    ASSERT_TRUE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_FLOAT_EQ(state.gain, 0.5f);
    EXPECT_FALSE(state.muted);
    EXPECT_EQ(state.channelGainCount, 4u);
    EXPECT_FLOAT_EQ(state.channelGains[1], 0.25f);
    EXPECT_EQ(reader.lastSequence, 2u);
    EXPECT_FALSE(TidewellControlReaderPoll(&reader, &state)); // unchanged

    values.muted = true;
    Write(values);
    ASSERT_TRUE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_TRUE(state.muted);

    // A write in progress (odd counter) is never taken.
    TidewellSequenceBeginWrite(mapping);
    // After two writes the counter is 4; begin alone makes it 5, and an odd counter marks a write
    // in progress, so the poll declines even though 5 differs from lastSequence.
    EXPECT_FALSE(TidewellControlReaderPoll(&reader, &state));
}

TEST_F(ControlReaderTest, PollRejectsAnotherVersionWithoutForgettingTheLastCopy)
{
    CreateRegion();
    ASSERT_TRUE(TidewellControlReaderOpen(&reader, owner.c_str()));
    ControlValues values;
    values.version = 2;
    Write(values);
    // The version check rejects the copy as a whole: lastSequence stays 0 rather than taking this
    // write's counter of 2, so the earlier state is kept.
    EXPECT_FALSE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_EQ(reader.lastSequence, 0u);
    values.version = 1;
    Write(values);
    // The next write brings the counter to 4, which is new against 0, and version 1 is accepted.
    EXPECT_TRUE(TidewellControlReaderPoll(&reader, &state));
}

TEST_F(ControlReaderTest, PollClampsGainsAndChannelCount)
{
    CreateRegion();
    ASSERT_TRUE(TidewellControlReaderOpen(&reader, owner.c_str()));
    ControlValues values;
    values.gain = std::numeric_limits<float>::infinity();
    values.channelCount = 100;
    values.channelGains[0] = -3.0f;
    values.channelGains[1] = 5.0f;
    values.channelGains[2] = NAN;
    Write(values);
    ASSERT_TRUE(TidewellControlReaderPoll(&reader, &state));
    // Gain is clamped to 0..2, with non-finite values falling back to 1, so infinity reads as 1.
    // The count of 100 is capped at 64, and each channel gain follows the same rule: -3 to 0, 5 to
    // 2, NaN to 1.
    EXPECT_EQ(state.gain, 1.0f);
    EXPECT_EQ(state.channelGainCount, 64u);
    EXPECT_EQ(state.channelGains[0], 0.0f);
    EXPECT_EQ(state.channelGains[1], 2.0f);
    EXPECT_EQ(state.channelGains[2], 1.0f);

    // Finite gains outside the range go to the nearer bound.
    values.gain = -3.0f;
    Write(values);
    ASSERT_TRUE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_EQ(state.gain, 0.0f);
    values.gain = 5.0f;
    Write(values);
    ASSERT_TRUE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_EQ(state.gain, 2.0f);
}

TEST_F(ControlReaderTest, ARegionCutShortAfterOpenIsRejectedNotRead)
{
    CreateRegion();
    ASSERT_TRUE(TidewellControlReaderOpen(&reader, owner.c_str()));
    ControlValues values;
    Write(values);
    // The test drops its own mapping, so only the reader's mapping of the object remains.
    munmap(mapping, TidewellControlSize);
    mapping = nullptr;

    int fd = shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // ftruncate acts on the shared object itself, so the reader's mapping now covers bytes the
    // object no longer has.
    ASSERT_EQ(ftruncate(fd, 100), 0);
    // Touching the mapping now would raise SIGBUS; the poll must notice and decline.
    EXPECT_FALSE(TidewellControlReaderPoll(&reader, &state));

    // Restoring the full size makes the reader's existing mapping usable again, and the next poll
    // takes a new write, so one refusal does not close the reader.
    ASSERT_EQ(ftruncate(fd, TidewellControlSize), 0);
    mapping = mmap(nullptr, TidewellControlSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapping, MAP_FAILED);
    Write(values);
    EXPECT_TRUE(TidewellControlReaderPoll(&reader, &state));
}

TEST_F(ControlReaderTest, ClosedOrNullRecordsPollNothing)
{
    // A record initialised as closed, with a null mapping and descriptor -1, polls nothing.
    EXPECT_FALSE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_FALSE(TidewellControlReaderPoll(nullptr, &state));
    CreateRegion();
    ASSERT_TRUE(TidewellControlReaderOpen(&reader, owner.c_str()));
    // A null state is refused even on an open reader.
    EXPECT_FALSE(TidewellControlReaderPoll(&reader, nullptr));
    TidewellControlReaderClose(&reader);
    EXPECT_EQ(reader.mapping, nullptr);
    EXPECT_EQ(reader.descriptor, -1);
    // Closing twice and closing null are both tolerated, so TearDown may close a reader that a
    // test already closed.
    TidewellControlReaderClose(&reader);
    TidewellControlReaderClose(nullptr);
}

TEST(TidewellControl, ClampGainFollowsTheGainRule)
{
    // Every non-finite input gives unity gain rather than a bound.
    EXPECT_EQ(TidewellControlClampGain(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(TidewellControlClampGain(-std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(TidewellControlClampGain(NAN), 1.0f);
    EXPECT_EQ(TidewellControlClampGain(-3.0f), 0.0f);
    // Negative zero comes back as positive zero, not as a zero carrying a sign.
    EXPECT_FALSE(std::signbit(TidewellControlClampGain(-0.0f)));
    EXPECT_EQ(TidewellControlClampGain(2.5f), 2.0f);
    EXPECT_EQ(TidewellControlClampGain(0.75f), 0.75f);
}

TEST(TidewellControl, ApplySilencesWhenMutedAndCopiesTheCallersChannels)
{
    TidewellControlState state{};
    state.gain = 1.5f;
    state.muted = true;
    state.channelGainCount = 2;
    for (int i = 0; i < 64; ++i) {
        state.channelGains[i] = 0.1f * static_cast<float>(i % 10);
    }
    float gain = 9.0f;
    float gains[66];
    for (float &g : gains) {
        g = 9.0f;
    }
    // Muted forces gain 0 whatever state.gain holds. The caller's count of 3 copies entries 0..2
    // from state.channelGains, so gains[2] is 0.1 * 2 and gains[3] keeps the caller's 9.
    TidewellControlApply(&state, &gain, gains, 3);
    EXPECT_EQ(gain, 0.0f);
    EXPECT_FLOAT_EQ(gains[2], 0.2f); // the caller's count decides, not channelGainCount
    EXPECT_EQ(gains[3], 9.0f);

    state.muted = false;
    // A null gains array skips the copy and only the gain is written; unmuted, it is the stored
    // 1.5 unchanged.
    TidewellControlApply(&state, &gain, nullptr, 3);
    EXPECT_EQ(gain, 1.5f);
    // A count of 100 is capped at 64: gains[63] becomes 0.1 * (63 % 10) = 0.3 and gains[64] is
    // untouched, while the null gain pointer is skipped.
    TidewellControlApply(&state, nullptr, gains, 100);
    EXPECT_FLOAT_EQ(gains[63], 0.3f);
    EXPECT_EQ(gains[64], 9.0f);
    // A null state writes nothing and must not crash.
    TidewellControlApply(nullptr, &gain, gains, 2);
}

// Region names are the machine's: another user's region would carry that user's gains, and
// one that others may write lets them set ours. Neither is opened, and a region that stops
// being the user's own after the open is no longer read.
TEST_F(ControlReaderTest, OnlyTheUsersOwnRegionThatNobodyElseMayWriteIsRead)
{
    // The region is written while it is still the user's, so after each refusal the values were
    // there to be read.
    CreateRegion();
    ControlValues values;
    values.gain = 0.5f;
    Write(values);
    ASSERT_TRUE(regiontest::GiveRegionTo(name, regiontest::kOtherUser));
    EXPECT_FALSE(TidewellControlReaderOpen(&reader, owner.c_str()));
    EXPECT_EQ(reader.mapping, nullptr);
    EXPECT_EQ(reader.descriptor, -1);
    // Each mode gives write access to the group, to others, or to both; any of these bits refuses
    // the open even though the user owns the region.
    for (mode_t mode : {0664, 0646, 0666}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(regiontest::SetRegionOwnerAndMode(name, geteuid(), mode));
        EXPECT_FALSE(TidewellControlReaderOpen(&reader, owner.c_str()));
    }

    // 0644 lets only the owner write, and both the open and the first poll succeed.
    ASSERT_TRUE(regiontest::SetRegionOwnerAndMode(name, geteuid(), 0644));
    ASSERT_TRUE(TidewellControlReaderOpen(&reader, owner.c_str()));
    ASSERT_TRUE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_EQ(state.gain, 0.5f);
    values.gain = 0.25f;
    Write(values);
    ASSERT_TRUE(regiontest::GiveRegionTo(name, regiontest::kOtherUser));
    // Ownership is checked again at each poll, not only at open. With the region given away, the
    // new write of 0.25 is not taken; giving it back lets the same write be read, because the
    // refusal did not advance lastSequence.
    EXPECT_FALSE(TidewellControlReaderPoll(&reader, &state));
    ASSERT_TRUE(regiontest::GiveRegionTo(name, geteuid()));
    ASSERT_TRUE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_EQ(state.gain, 0.25f);
}

// A FIFO under the region's name, another user's or the user's own: opening one for reading
// without O_NONBLOCK waits for a writer, for good, and the helper with it. The reader opens it
// at once and refuses it; once a region of the user's own is written in its place, it is read.
TEST_F(ControlReaderTest, AFifoUnderTheNameIsRefusedWithoutWaiting)
{
    // The loop's owner is a uid and hides the fixture's owner string, which is why the lambda
    // names this->owner.
    for (uid_t owner : {regiontest::kOtherUser, geteuid()}) {
        SCOPED_TRACE(owner);
        ASSERT_TRUE(regiontest::MakeFifo(name, owner));
        bool opened = true;
        // The open runs under a 10-second bound, so a reader that blocks on the FIFO fails the
        // test instead of hanging it.
        ASSERT_TRUE(regiontest::FinishesWithin(std::chrono::seconds(10), name,
                                               [&] { opened = TidewellControlReaderOpen(&reader, this->owner.c_str()); }))
            << "the reader waits on the FIFO";
        EXPECT_FALSE(opened);
        EXPECT_EQ(reader.mapping, nullptr);
        EXPECT_EQ(reader.descriptor, -1);
        EXPECT_TRUE(regiontest::IsFifo(name)) << "a reader removes nothing";
    }
    // The reader left the FIFO in place, so the test removes it before making a regular region
    // under the same name.
    shm_unlink(name.c_str());
    CreateRegion();
    ControlValues values;
    values.gain = 0.5f;
    Write(values);
    ASSERT_TRUE(TidewellControlReaderOpen(&reader, owner.c_str()));
    ASSERT_TRUE(TidewellControlReaderPoll(&reader, &state));
    EXPECT_EQ(state.gain, 0.5f);
}

} // namespace
