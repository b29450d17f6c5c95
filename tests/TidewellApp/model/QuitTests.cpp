// A pending live edit survives the end of the application: a normal quit, SIGTERM, SIGINT and
// SIGHUP; and a SIGHUP ignored at start (nohup) stays ignored.

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ModelTestSupport.h"
#include "TidewellApp/Bindings.h"
#include "TidewellApp/QuitSignals.h"

namespace tidewell::testing {
namespace {

class QuitTest : public ModelTest {
 protected:
  // Edits a gain live, then ends the event loop with `end` well within the commit pause.
  void editThenEnd(double gain, const std::function<void()>& end) {
    writeConfig({makeDevice("D", "Desk")});
    auto model = makeModel();
    sourceBinding(*model, "D", "D-pt", &SourceConfig::gain, 1.0).set(gain);
    ASSERT_TRUE(model->liveCommitWorkItem());
    QTimer::singleShot(0, end);
    // A stuck loop fails the test instead of hanging it.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(savedConfig().devices[0].sources[0].gain, gain);
    EXPECT_FALSE(model->liveSnapshot());
    EXPECT_EQ(model->statusMessage(), "Saved");
  }
};

TEST_F(QuitTest, QuittingFlushesAPendingEditBeforeTheLoopEnds) {
  editThenEnd(0.4, [] { QCoreApplication::quit(); });
}

TEST_F(QuitTest, SigtermSigintAndSighupQuitNormallyAndSoFlushToo) {
  ASSERT_TRUE(QuitSignals::install());
  editThenEnd(0.6, [] { ::raise(SIGTERM); });
  editThenEnd(0.7, [] { ::raise(SIGINT); });
  // The terminal the application was started from closes.
  editThenEnd(0.8, [] { ::raise(SIGHUP); });
}

// Runs the probe program (QuitSignalsProbe.cpp) with `signal`, under nohup or with every
// signal at its default; its exit status: 0 when the signal quit it, 3 when it ran on.
int probe(int signal, bool underNohup) {
  std::vector<std::string> arguments;
  if (underNohup) arguments.push_back("/usr/bin/nohup");
  arguments.push_back(TIDEWELL_QUIT_SIGNALS_PROBE);
  arguments.push_back(std::to_string(signal));
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Whatever this test program inherited, the probe starts with the signals at their default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Fault mended: the quit signals replaced an inherited SIG_IGN for SIGHUP, so a window started
// with nohup (as scripts/run.sh starts it) quit when its terminal hung up.
TEST(QuitSignalsProbe, AHangUpIgnoredAtStartStaysIgnoredWhileTheOtherSignalsStillQuit) {
  EXPECT_EQ(probe(SIGHUP, false), 0) << "a hang-up quits normally";
  EXPECT_EQ(probe(SIGHUP, true), 3) << "started under nohup, a hang-up leaves it running";
  EXPECT_EQ(probe(SIGTERM, true), 0) << "SIGTERM still quits under nohup";
}

}  // namespace
}  // namespace tidewell::testing
