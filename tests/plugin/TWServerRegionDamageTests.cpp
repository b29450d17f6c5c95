// TidewellHAL hosted by audioserverd while another process of the same user cuts the
// shared regions under it: the runtime region it reads and the meter regions it writes.
// The server keeps running, a muted device stays muted until a whole region says
// otherwise, and the plug-in takes the regions up again once they are whole.

#include "TWServerSupport.h"

#include "RegionOwnerSupport.h"

#include <AudioToolsCommon/Judge.h>

#include <sys/stat.h>


using namespace twserver;

namespace {

const std::string kDamagedUID = "tw.e2e.damaged";

// Sets a region's size as any process of the user may; false when it cannot be opened.
bool Resize(const std::string& name, off_t size) {
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    bool done = ftruncate(fd, size) == 0;
    close(fd);
    return done;
}

off_t RegionSize(const std::string& name) {
    int fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct stat st {};
    off_t size = fstat(fd, &st) == 0 ? st.st_size : -1;
    close(fd);
    return size;
}

// Two devices ahead of the one under test put its slot past the first 4096 bytes, so that
// a region cut to 4096 faults on the IO thread's own reads.
void PublishDamagedDevice(bool muted) {
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.first", "First", 2, {{1, 1}}),
                                              Controls("tw.e2e.second", "Second", 2, {{1, 1}}),
                                              Controls(kDamagedUID, "Damaged", 2, {{1, 1}}, 1.0, {}, muted)},
                                             false);
}

class DamagedRegions : public LoopingPlugIn {};

TEST_F(DamagedRegions, ACutRuntimeRegionLeavesTheServerRunningAndTheMutedDeviceMuted) {
    PublishDamagedDevice(true);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID(kDamagedUID)) != 0; }));
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, LoopProc, &loop_, &proc), 0);
    const auto mark = MarkLosses(*server_);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    const size_t start = record(24000);

    // Cut past the header and the first slot, then to nothing, then grown back empty: the
    // device keeps its muted controls through every step, the server its clients.
    ASSERT_TRUE(Resize(TidewellRuntimeRegionName, 4096));
    record(24000);
    ASSERT_TRUE(Resize(TidewellRuntimeRegionName, 0));
    record(24000);
    ASSERT_TRUE(Resize(TidewellRuntimeRegionName, TidewellRuntimeSize));
    record(24000);
    EXPECT_TRUE(ServerRunning(server_->pid()));
    EXPECT_EQ(DeviceByUID(kDamagedUID), dev);

    // Written whole again, still muted; then unmuted, which is heard at once.
    PublishDamagedDevice(true);
    record(24000);
    const size_t mutedUntil = loop_.recording.framesPlaced();
    EXPECT_EQ(peak(start, mutedUntil), 0.0f) << "the muted device played while its region was damaged";
    PublishDamagedDevice(false);
    record(24000);
    const size_t heardFrom = loop_.recording.framesPlaced();
    record(48000);
    const size_t end = loop_.recording.framesPlaced();
    ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
    AudioDeviceDestroyIOProcID(dev, proc);

    // Every frame heard from the unmuting on is the tone, but where the server logged lost cycles.
    EXPECT_TRUE(CarriesTone(Segment(loop_.recording, heardFrom, end), 0,
                            DeviceTone(*server_, mark, kDamagedUID, 997, 20 * std::log10(0.5))));
    // The other devices follow the whole region too.
    EXPECT_NE(DeviceByUID("tw.e2e.first"), 0u);
    EXPECT_TRUE(ServerRunning(server_->pid()));
}

TEST_F(DamagedRegions, MeterRegionsCutUnderTheWriterAreTakenUpAgain) {
    PublishDamagedDevice(false);
    AudioObjectID dev = 0;
    ASSERT_TRUE(Within(2s, [&] { return (dev = DeviceByUID(kDamagedUID)) != 0; }));
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(dev, LoopProc, &loop_, &proc), 0);
    const auto mark = MarkLosses(*server_);
    ASSERT_EQ(AudioDeviceStart(dev, proc), 0);
    record(24000);
    const std::string source = "tidewell.device." + kDamagedUID + ".source";
    const std::string output = "tidewell.device." + kDamagedUID + ".output";
    ASSERT_EQ(RegionSize(MeterRegionName(source)), static_cast<off_t>(TidewellMeterSize));

    // The source meter cut to nothing (its writer's next store faults), the output meter to
    // part of its first page (its stores still land, its readers would fault).
    ASSERT_TRUE(Resize(MeterRegionName(source), 0));
    ASSERT_TRUE(Resize(MeterRegionName(output), 100));
    record(24000);
    EXPECT_TRUE(ServerRunning(server_->pid()));

    // Both come back whole, under the same names, carrying the levels again: a 0.5 sine,
    // played and heard at unit gain.
    for (const auto& owner : {source, output}) {
        EXPECT_TRUE(Within(5s, [&] { return RegionSize(MeterRegionName(owner)) == off_t(TidewellMeterSize); }))
            << owner;
        // (A region shorter than its first page would fault here, in the test.)
        const bool whole = RegionSize(MeterRegionName(owner)) == off_t(TidewellMeterSize);
        EXPECT_TRUE(whole && Within(5s, [&] { return std::fabs(MeterLevel(owner, 0) - 0.5 / std::sqrt(2.0)) < 0.03; }))
            << owner << " reads " << (whole ? MeterLevel(owner, 0) : -1.0f);
    }
    record(24000);
    ASSERT_EQ(AudioDeviceStop(dev, proc), 0);
    AudioDeviceDestroyIOProcID(dev, proc);
    // The audio went on through the cuts: every frame from the second cycle is the tone, but
    // where the server logged lost cycles.
    EXPECT_TRUE(CarriesTone(Segment(loop_.recording, loop_.firstCycle.load(), loop_.recording.frames()), 0,
                            DeviceTone(*server_, mark, kDamagedUID, 997, 20 * std::log10(0.5))));
    EXPECT_TRUE(ServerRunning(server_->pid()));
}

// Another user's service published the runtime region before this user's server started
// (the names are the machine's): none of that user's devices becomes this user's, the server
// shows the legacy device, and the region's devices appear once it is this user's own.
TEST_F(HostedPlugIn, AnotherUsersRuntimeRegionPublishesNoDevice) {
    server_.reset();
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.theirs", "Tidewell Demo", 2, {{1, 1}, {2, 2}})},
                                             false);
    ASSERT_TRUE(regiontest::GiveRegionTo(TidewellRuntimeRegionName, regiontest::kOtherUser));
    server_ = std::make_unique<TestServer>();
    ASSERT_TRUE(Within(2s, [] { return DeviceByUID(kLegacyUID) != 0; }));
    // Several reconcile passes (0.5 s apart) go by.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(DeviceByUID("tw.e2e.theirs"), 0u);
    EXPECT_NE(DeviceByUID(kLegacyUID), 0u);

    ASSERT_TRUE(regiontest::GiveRegionTo(TidewellRuntimeRegionName, geteuid()));
    EXPECT_TRUE(Within(2s, [] { return DeviceByUID("tw.e2e.theirs") != 0; }));
    EXPECT_TRUE(ServerRunning(server_->pid()));
}

// Another local user makes the runtime region's name a FIFO (or the user's own tools left one):
// opened for reading without O_NONBLOCK it holds the plug-in's initialisation, and with it the
// whole server, until someone writes to it. The server starts and answers `audioctl list` at
// once with the legacy device, as with no region. A region of the user's own published later
// (the core's writer removes the user's own FIFO to make it) is taken up; another user's FIFO
// stays, and the server keeps answering.
TEST_F(HostedPlugIn, AFifoUnderTheRuntimeRegionsNameLeavesTheServerAnswering) {
    const std::string audioctl = BinDir() + "/audioctl";
    for (uid_t owner : {regiontest::kOtherUser, geteuid()}) {
        SCOPED_TRACE(owner);
        server_.reset();
        ASSERT_TRUE(regiontest::MakeFifo(TidewellRuntimeRegionName, owner));
        bool answered = false;
        const bool started = regiontest::FinishesWithin(30s, TidewellRuntimeRegionName, [&] {
            server_ = std::make_unique<TestServer>();
            answered = server_->control({{"op", "status"}}).has_value();
        });
        ASSERT_TRUE(started && answered) << "the server waits on the FIFO";
        std::string listed;
        int status = -1;
        ASSERT_TRUE(regiontest::FinishesWithin(30s, TidewellRuntimeRegionName,
                                               [&] { status = audiotest::Run({audioctl, "list"}, &listed); }))
            << "audioctl list got no answer";
        EXPECT_EQ(status, 0) << listed;
        EXPECT_NE(listed.find(kLegacyUID), std::string::npos) << listed;
        EXPECT_NE(listed.find("BuiltInOutputDevice"), std::string::npos) << listed;
        EXPECT_TRUE(regiontest::IsFifo(TidewellRuntimeRegionName));
        EXPECT_TRUE(ServerRunning(server_->pid()));
    }

    // The user's own FIFO is replaced by the next publish, and its devices appear.
    tidewell::RuntimeControlStoreV3::publish({Controls("tw.e2e.after-fifo", "After", 2, {{1, 1}, {2, 2}})}, false);
    EXPECT_TRUE(S_ISREG(regiontest::ObjectStatus(TidewellRuntimeRegionName).st_mode));
    EXPECT_TRUE(Within(5s, [] { return DeviceByUID("tw.e2e.after-fifo") != 0; }));
    std::string listed;
    EXPECT_EQ(audiotest::Run({audioctl, "list"}, &listed), 0);
    EXPECT_NE(listed.find("tw.e2e.after-fifo"), std::string::npos) << listed;
    EXPECT_TRUE(ServerRunning(server_->pid()));
}

}  // namespace
