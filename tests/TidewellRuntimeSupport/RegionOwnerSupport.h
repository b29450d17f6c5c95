// Regions that are not the user's own, as the tests (which run as root) make them: a region
// handed to another user, or opened to the writes of others, a FIFO left under a region's name,
// and the refusals that writers say through the shared-memory reporter.
#pragma once

#include "TidewellRuntimeSupport/TidewellShmTrust.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace regiontest {

// The user "nobody" on the machines we run on; the tests need only a uid that is not theirs.
inline constexpr uid_t kOtherUser = 65534;

// Gives the existing region `name` to `owner` (group likewise) and sets its mode, as that
// user's own writer would have left it. False when the region cannot be opened or changed.
inline bool SetRegionOwnerAndMode(const std::string &name, uid_t owner, mode_t mode)
{
    int fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    const bool done = fchown(fd, owner, static_cast<gid_t>(owner)) == 0 && fchmod(fd, mode) == 0;
    close(fd);
    return done;
}

inline bool GiveRegionTo(const std::string &name, uid_t owner)
{
    return SetRegionOwnerAndMode(name, owner, 0644);
}

// The region's status; st_size is -1 when it cannot be opened.
inline struct stat RegionStatus(const std::string &name)
{
    struct stat st {};
    st.st_size = -1;
    int fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd >= 0) {
        if (fstat(fd, &st) != 0) {
            st.st_size = -1;
        }
        close(fd);
    }
    return st;
}

// The region's first `size` bytes, read through the descriptor; empty when it cannot be read.
inline std::vector<unsigned char> RegionBytes(const std::string &name, size_t size)
{
    std::vector<unsigned char> bytes(size);
    int fd = shm_open(name.c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        return {};
    }
    const bool read = pread(fd, bytes.data(), size, 0) == static_cast<ssize_t>(size);
    close(fd);
    return read ? bytes : std::vector<unsigned char>{};
}

// The object's path: POSIX shared memory lives in /dev/shm on Linux.
inline std::string RegionPath(const std::string &name)
{
    return "/dev/shm" + name;
}

// Puts a FIFO of `owner` (group likewise) under the region's name in place of whatever was
// there, as a local user may. False when it cannot be made or given.
inline bool MakeFifo(const std::string &name, uid_t owner)
{
    const std::string path = RegionPath(name);
    shm_unlink(name.c_str());
    if (mkfifo(path.c_str(), 0644) != 0) {
        return false;
    }
    return chown(path.c_str(), owner, static_cast<gid_t>(owner)) == 0 && chmod(path.c_str(), 0644) == 0;
}

// What is under the name, not followed: its status, st_mode 0 when there is nothing.
inline struct stat ObjectStatus(const std::string &name)
{
    struct stat st {};
    if (lstat(RegionPath(name).c_str(), &st) != 0) {
        st = {};
    }
    return st;
}

inline bool IsFifo(const std::string &name)
{
    return S_ISFIFO(ObjectStatus(name).st_mode);
}

// Runs `work` on a thread and tells whether it finished within `limit`. One that is still held
// in the open of a FIFO under `name` is let go (a writer opens the FIFO, which ends a reader's
// wait) and waited for, so that a test fails instead of hanging.
inline bool FinishesWithin(std::chrono::milliseconds limit, const std::string &name, std::function<void()> work)
{
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    std::thread runner([state, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> guard(state->lock);
        state->done = true;
        state->changed.notify_all();
    });
    bool inTime = false;
    {
        std::unique_lock<std::mutex> guard(state->lock);
        inTime = state->changed.wait_for(guard, limit, [&] { return state->done; });
    }
    if (!inTime) {
        // Keeps opening it until the runner is through: it may not have reached its open yet.
        for (;;) {
            const int writer = open(RegionPath(name).c_str(), O_WRONLY | O_NONBLOCK);
            {
                std::unique_lock<std::mutex> guard(state->lock);
                state->changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return state->done; });
                if (writer >= 0) {
                    close(writer);
                }
                if (state->done) {
                    break;
                }
            }
        }
    }
    runner.join();
    return inTime;
}

// Collects what the writers of this process say about refused regions while it lives.
class Refusals {
public:
    Refusals()
    {
        take();
        TidewellShmSetReporter(&Refusals::record);
    }
    ~Refusals() { TidewellShmSetReporter(nullptr); }
    Refusals(const Refusals &) = delete;
    Refusals &operator=(const Refusals &) = delete;

    // The lines said since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(lock());
        std::vector<std::string> said;
        said.swap(lines());
        return said;
    }

private:
    static std::mutex &lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> said;
        return said;
    }
    static void record(const char *words)
    {
        std::lock_guard<std::mutex> guard(lock());
        lines().emplace_back(words);
    }
};

} // namespace regiontest
