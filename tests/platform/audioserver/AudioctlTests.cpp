// audioctl from the command line, as a person or a script uses it.
#include "MachineStalls.h"
#include "OwnLateCycles.h"
#include "TestServer.h"

#include <AudioToolsCommon/Judge.h>
#include <AudioToolsCommon/Wav.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <thread>

using namespace audiotest;
using namespace std::chrono_literals;

namespace {

std::string Ctl(std::initializer_list<std::string> args, int* status = nullptr) {
    std::vector<std::string> argv = {BinDir() + "/audioctl"};
    argv.insert(argv.end(), args);
    std::string out;
    int st = Run(argv, &out);
    if (status) *status = st;
    return out;
}

class Audioctl : public ::testing::Test {
protected:
    // This process never uses the client library itself, so changing the variable between
    // tests races with nothing.
    void SetUp() override { setenv("AUDIOSERVER_SOCKET", Socket().c_str(), 1); }
    void TearDown() override { Ctl({"stop"}); }
    std::string Socket() const { return dir.path() + "/sock/control"; }
    TempDir dir;
};

TEST_F(Audioctl, StartListRestartStop) {
    int st = -1;
    std::string out = Ctl({"status"}, &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("not running"), std::string::npos);

    out = Ctl({"start"}, &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("started"), std::string::npos);
    out = Ctl({"start"}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find("already running"), std::string::npos);

    out = Ctl({"list"}, &st);
    ASSERT_EQ(st, 0) << out;
    for (const char* want : {"Built-in Output", "uid: BuiltInOutputDevice", "Built-in Microphone",
                             "uid: BuiltInMicrophoneDevice", "USB Audio Interface", "uid: USBAudioInterface",
                             "input channels: 4 (streams: 2+2)", "output channels: 4 (streams: 4)", "nominal rate: 44100",
                             "nominal rate: 48000", "transport: 'usb '", "default: output system-output", "default: input"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;

    // Devices added by the tool show up; the defaults move.
    ASSERT_EQ((Ctl({"add-device", "Line Box", "linebox", "--inputs", "2,6", "--outputs", "8", "--rate", "96000", "--int24",
                    "--transport", "pci ", "--buffer-range", "64:2048"}, &st), st), 0);
    ASSERT_EQ((Ctl({"set-default", "output", "linebox"}, &st), st), 0);
    out = Ctl({"list"});
    EXPECT_NE(out.find("Line Box"), std::string::npos);
    EXPECT_NE(out.find("input channels: 8 (streams: 2+6)"), std::string::npos) << out;
    EXPECT_NE(out.find("buffer frames: 512 (range 64-2048)"), std::string::npos) << out;

    out = Ctl({"restart"}, &st);
    ASSERT_EQ(st, 0) << out;
    out = Ctl({"list"});
    EXPECT_EQ(out.find("Line Box"), std::string::npos) << "a restarted server has only its default devices";

    out = Ctl({"stop"}, &st);
    EXPECT_EQ(st, 0);
    Ctl({"status"}, &st);
    EXPECT_EQ(st, 1);
}

TEST_F(Audioctl, BadRequestsAreRefusedWithAReason) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    std::string out = Ctl({"add-device", "X", "x", "--outputs", "0"}, &st);
    EXPECT_EQ(st, 2);
    EXPECT_NE(out.find("channel counts"), std::string::npos) << out;
    out = Ctl({"set-default", "input", "BuiltInOutputDevice"}, &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("no input streams"), std::string::npos) << out;
    out = Ctl({"signal", "NoSuchDevice", "silence"}, &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("no device"), std::string::npos) << out;
    out = Ctl({"signal", "BuiltInMicrophoneDevice", "sine", "30000"}, &st);
    EXPECT_EQ(st, 1);
    out = Ctl({"signal", "BuiltInMicrophoneDevice", "wav", dir.path() + "/missing.wav"}, &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("cannot read"), std::string::npos) << out;
    out = Ctl({"capture", "BuiltInOutputDevice", "/nonexistent-dir/x.wav"}, &st);
    EXPECT_EQ(st, 1);
    out = Ctl({"frobnicate"}, &st);
    EXPECT_EQ(st, 2);
    EXPECT_NE(out.find("usage"), std::string::npos);
}

TEST_F(Audioctl, CaptureOfAnIdleOutputIsSilenceOfTheRequestedLength) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    std::string file = dir.path() + "/idle.wav";
    std::string out = Ctl({"capture", "USBAudioInterface", file, "--seconds", "0.5"}, &st);
    ASSERT_EQ(st, 0) << out;
    auto a = tidewell::tools::readWav(file);
    EXPECT_EQ(a.channels, 4u);
    EXPECT_EQ(a.sampleRate, 44100u);
    EXPECT_GT(a.frames(), 44100u / 4);
    EXPECT_LT(a.frames(), 44100u * 2);
    for (float s : a.samples) ASSERT_EQ(s, 0.0f);
}

// The late cycles of `audioctl counters`, per client line: "client N: pid P "NAME": late
// cycles L". -1 when no line names that pid.
long long LateCyclesOf(const std::string& counters, pid_t pid, const std::string& name) {
    std::string key = ": pid " + std::to_string(pid) + " \"" + name + "\": late cycles ";
    size_t at = counters.find(key);
    if (at == std::string::npos) return -1;
    return std::atoll(counters.c_str() + at + key.size());
}

// A client the machine stopped in a cycle finishes that cycle's work once let go, and may still be
// at it when the next cycle is handed out: that one cycle is the stall's as well, and no more.
TEST(OwnLateCycles, TheCycleAClientIsStillBusyWithAfterAStallIsTheStalls) {
    MachineStallProbe probe;
    probe.stop();
    using tidewell::tools::ServerLoss;
    // Cycles long before the probe ran: only the log itself can explain them.
    auto late = [](int64_t cycle, bool notRun, bool stillBusy) {
        ServerLoss l;
        l.uid = "BuiltInOutputDevice";
        l.rate = 48000;
        l.kind = ServerLoss::Kind::Late;
        l.sampleTime = cycle * 512;
        l.frames = 512;
        l.hostNanos = 1'000'000'000 + static_cast<uint64_t>(cycle) * 10'666'667;
        l.pid = 42;
        l.notRun = notRun;
        l.stillBusy = stillBusy;
        return l;
    };
    const auto judged = LateCyclesAgainstTheMachine(
        {late(10, true, false), late(11, false, true), late(12, false, true),   // a stall, then two cycles still busy
         late(20, false, false), late(21, false, true)},                        // slow, then still busy
        42, "BuiltInOutputDevice", probe);
    ASSERT_EQ(judged.excuses.size(), 2u) << judged.describe();
    EXPECT_EQ(judged.excuses[1].hostNanos, late(11, false, true).hostNanos);
    ASSERT_EQ(judged.unexplained.size(), 3u) << judged.describe();
    EXPECT_EQ(judged.unexplained[0].sampleTime, 12 * 512);
    EXPECT_EQ(judged.unexplained[1].sampleTime, 20 * 512);
    EXPECT_EQ(judged.unexplained[2].sampleTime, 21 * 512);
}

// A client the machine runs only once its cycle is over is not handed that cycle late: the cycle
// is lost already, and run then it would overrun into the next one and lose that as well.
// Stopped while it waits and let go 30 ms later, at another moment of a cycle each time, the
// client's proc is never called for a cycle already over, but where a stall of the machine's
// own came between that cycle's start and the call.
TEST_F(Audioctl, AClientLetGoAfterItsCycleIsOverIsNotHandedThatCycle) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    const MachineStallProbe& probe = MachineProbe();
    Child client({BinDir() + "/audio-test-client", "play", "BuiltInOutputDevice", "440", "-20", "60"},
                 {"AUDIOSERVER_BUNDLE_ID=org.example.stopped"});
    ASSERT_TRUE(client.waitFor("started", 10s)) << client.output();
    std::this_thread::sleep_for(200ms);
    const LossMark mark = MarkLosses(Socket());
    for (int round = 0; round < 12; ++round) {
        client.signal(SIGSTOP);
        std::this_thread::sleep_for(30ms + round * 900us);
        client.signal(SIGCONT);
        std::this_thread::sleep_for(100ms);
    }
    size_t notRun = 0;
    for (const auto& l : LossesSince(Socket(), mark)) notRun += l.pid == client.pid() && l.notRun ? 1 : 0;
    EXPECT_GE(notRun, 12u) << "each stop costs the cycles the machine did not run the client in";
    // What the client printed meanwhile (it prints within a few milliseconds).
    size_t stale = 0;
    while (const auto line = client.readLine(300ms)) {
        unsigned long long host = 0, at = 0;
        if (std::sscanf(line->c_str(), "stale %llu %llu", &host, &at) != 2) continue;
        ++stale;
        EXPECT_TRUE(probe.stalledDuring(host, at))
            << "called at host " << at << " ns for the cycle at " << host << " ns, " << (at - host) / 1000
            << " us later, with no stall of the machine in between";
    }
    std::printf("%zu calls for a cycle already over, each after a stall of the machine\n", stale);
}

// A loss log longer than one message holds is still answered, with its newest entries, the
// ones a recording just made needs. On a machine that stalls, a device of 64-frame cycles fills
// its log within minutes; an answer sent whole past the limit never reached the client, and
// every recording that asked for the log waited for ever.
TEST_F(Audioctl, ALossLogTooLongForOneAnswerGivesItsNewestEntries) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    Child client({BinDir() + "/audio-test-client", "play", "USBAudioInterface", "440", "-20", "60", "--buffer-frames", "64"},
                 {"AUDIOSERVER_BUNDLE_ID=org.example.stopped"});
    ASSERT_TRUE(client.waitFor("started", 10s)) << client.output();
    // Stopped for 4 s, the client is late for about 2,700 cycles of 64 frames at 44.1 kHz:
    // well past what one message carries.
    client.signal(SIGSTOP);
    std::this_thread::sleep_for(4s);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t resumed = uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);  // or later
    client.signal(SIGCONT);
    std::this_thread::sleep_for(200ms);

    std::string out;
    st = audiotest::Run({"/usr/bin/timeout", "20", BinDir() + "/audioctl", "losses", "USBAudioInterface"}, &out);
    ASSERT_EQ(st, 0) << "no answer: " << out.substr(0, 2000);
    std::smatch omitted;
    ASSERT_TRUE(std::regex_search(out, omitted, std::regex("\\((\\d+) older entries left out")))
        << out.substr(0, 2000);
    EXPECT_GT(std::stoull(omitted[1]), 0u);
    // Until the client went on, each cycle was late for it, or lost by the server: the newest
    // entry given ends within a few cycles of that moment.
    constexpr double kCycleNanos = 64 * 1e9 / 44100;
    const std::regex entry("(late|stalled)( \\(held\\))? at sample \\d+ \\(host (\\d+) ns\\): (\\d+) frames");
    double newestEnd = 0;
    size_t given = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it) {
        ++given;
        newestEnd = std::max(newestEnd, std::stod((*it)[3]) + std::stod((*it)[4]) * 1e9 / 44100);
    }
    EXPECT_GT(given, 500u) << "the answer fills its message";
    EXPECT_GE(newestEnd + 3 * kCycleNanos, double(resumed)) << "the newest entries are kept";
}

// A lost frame can be traced to its hop: the counters name each client on a device, by pid
// and name, with its own late cycles, and keep a late client's count after it left.
TEST_F(Audioctl, CountersTellLateCyclesPerClient) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    Child steady({BinDir() + "/audio-test-client", "play", "BuiltInOutputDevice", "440", "-20", "60"},
                 {"AUDIOSERVER_BUNDLE_ID=org.example.steady"});
    Child stalled({BinDir() + "/audio-test-client", "play", "BuiltInOutputDevice", "660", "-20", "60"},
                  {"AUDIOSERVER_BUNDLE_ID=org.example.stalled"});
    ASSERT_TRUE(steady.waitFor("started", 10s)) << steady.output();
    ASSERT_TRUE(stalled.waitFor("started", 10s)) << stalled.output();

    // A stopped process answers no cycle: every cycle while it is stopped is late for it
    // alone (about 47 in half a second of 512-frame cycles at 48 kHz).
    stalled.signal(SIGSTOP);
    std::this_thread::sleep_for(500ms);
    stalled.signal(SIGCONT);
    std::string out;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (LateCyclesOf(out, stalled.pid(), "org.example.stalled") < 20 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        out = Ctl({"counters"}, &st);
        ASSERT_EQ(st, 0) << out;
    }
    long long stalledLate = LateCyclesOf(out, stalled.pid(), "org.example.stalled");
    long long steadyLate = LateCyclesOf(out, steady.pid(), "org.example.steady");
    EXPECT_GE(stalledLate, 20) << out;
    ASSERT_GE(steadyLate, 0) << "every client on the device has its line\n" << out;
    EXPECT_LT(steadyLate, stalledLate) << out;
    // The loss log has each of those cycles, a cycle of frames for that client at its place.
    const std::string losses = Ctl({"losses", "BuiltInOutputDevice"}, &st);
    ASSERT_EQ(st, 0) << losses;
    // A stopped process waits on its block: the server sees it never began those cycles (the
    // machine did not run it), except the one cycle the stop may have landed in.
    std::regex lateLine("late at sample \\d+ \\(host \\d+ ns\\): (\\d+) frames, client \\d+: pid " +
                        std::to_string(stalled.pid()) + " \"org.example.stalled\"( \\(not run\\))?");
    long long logged = 0, notRun = 0;
    for (std::sregex_iterator it(losses.begin(), losses.end(), lateLine), end; it != end; ++it) {
        ++logged;
        notRun += (*it)[2].matched ? 1 : 0;
        EXPECT_EQ((*it)[1], "512") << losses;
    }
    EXPECT_GE(logged, stalledLate) << losses;
    EXPECT_GE(notRun, logged - 1) << losses;

    // A client that leaves keeps its line, marked as gone.
    stalled.signal(SIGTERM);
    ASSERT_TRUE(stalled.wait(10s).has_value());
    until = std::chrono::steady_clock::now() + 20s;
    while (out.find("(left)") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        out = Ctl({"counters"});
    }
    EXPECT_GE(LateCyclesOf(out, stalled.pid(), "org.example.stalled"), stalledLate) << out;
    EXPECT_NE(out.find("(left)"), std::string::npos) << out;
}

// A capture started on an idle device holds what a client plays into the device later in
// its window, with silence only before the client began.
TEST_F(Audioctl, CaptureStartedOnAnIdleOutputHoldsWhatIsPlayedLater) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    std::string file = dir.path() + "/later.wav";
    const auto mark = MarkLosses(Socket());
    // The command as a person runs it: it holds its shell for the window, and the tone is
    // played from another one once the capture has begun.
    Child capture({BinDir() + "/audioctl", "capture", "BuiltInOutputDevice", file, "--seconds", "5"});
    ASSERT_TRUE(capture.waitFor("audioctl: capturing BuiltInOutputDevice into " + file + " for 5 s", 20s))
        << capture.output();
    Child player({BinDir() + "/audio-play", "--sine", "997", "--level", "-12", "--duration", "1"});
    ASSERT_TRUE(player.waitFor("audio-play: playing", 20s)) << player.output();
    // A loss at a known moment within the tone, as a preempted server has one.
    std::this_thread::sleep_for(200ms);
    int held = -1;
    const std::string holding = Ctl({"hold", "BuiltInOutputDevice", "50"}, &held);
    ASSERT_EQ(held, 0) << holding;
    ASSERT_EQ(player.wait(20s), 0) << player.output();
    ASSERT_EQ(capture.wait(20s), 0) << capture.output();
    std::smatch m;
    const std::string said = capture.output();
    ASSERT_TRUE(std::regex_search(said, m, std::regex("first frame captured at host time (\\d+) ns"))) << said;
    const uint64_t firstHost = std::stoull(m[1]);

    auto a = tidewell::tools::readWav(file);
    ASSERT_EQ(a.channels, 2u);
    ASSERT_EQ(a.sampleRate, 48000u);
    // Where the tone lies: every frame from its first sound to its last is part of it.
    size_t first = a.frames(), last = 0;
    for (size_t i = 0; i < a.frames(); ++i)
        if (a.samples[i * 2] != 0.0f || a.samples[i * 2 + 1] != 0.0f) first = std::min(first, i), last = i;
    ASSERT_LT(first, a.frames()) << "the capture holds only silence";
    // What may be excused: the cycles the device lost and those the player was late for, each
    // where it was. The player goes on where it left off, so a cycle it was never given moves
    // the rest of its second of tone later (and its phase on), one it was late for is silence.
    tidewell::tools::ToneOptions o;
    o.hz = 997;
    o.dbfs = -12;
    o.excuses = ExcusesSince(Socket(), mark, {{"BuiltInOutputDevice"}, true, {player.pid()}});
    o.phaseStepsPerExcuse = 1;
    uint64_t lost = 0, heldFrames = 0;
    for (const auto& e : o.excuses) lost += e.frames;
    for (const auto& l : LossesSince(Socket(), mark)) heldFrames += l.held ? l.frames : 0;
    EXPECT_GE(heldFrames, 3u * 512);
    // A second of tone, its first sample sin(0) silent, and the held cycles it was not given.
    const size_t toneFrames = last - first + 1;
    EXPECT_GE(toneFrames, 47999u + heldFrames);
    EXPECT_LE(toneFrames, 47999u + lost) << lost << " frames lost";
    o.fromFrame = first;
    o.frames = toneFrames;
    for (unsigned ch = 0; ch < 2; ++ch) {
        const auto j = tidewell::tools::judgeTone(tidewell::tools::RecordingView::of(a, firstHost), ch, o);
        EXPECT_TRUE(j.passed) << j.describe();
    }
}

// A hold of a device's IO thread is a loss the server logs like any other, with its place:
// `audioctl hold` says the cycles it cost, and `audioctl losses` lists them where they were.
TEST_F(Audioctl, AHoldLosesItsCyclesAndTheLossLogShowsThemWhereTheyWere) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    std::string out = Ctl({"hold", "BuiltInOutputDevice", "50"}, &st);
    EXPECT_EQ(st, 1) << "an idle device has no cycle to hold\n" << out;
    EXPECT_NE(out.find("does not run"), std::string::npos) << out;
    Child player({BinDir() + "/audio-test-client", "play", "BuiltInOutputDevice", "440", "-20", "60"});
    ASSERT_TRUE(player.waitFor("started", 10s)) << player.output();

    out = Ctl({"hold", "BuiltInOutputDevice", "50"}, &st);
    ASSERT_EQ(st, 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("BuiltInOutputDevice: held 50 ms, lost (\\d+) cycles"))) << out;
    const unsigned long long cycles = std::stoull(m[1]);
    // From the end of the thread's next sleep to 50 ms after the request: three or four cycles.
    EXPECT_GE(cycles, 3u);
    EXPECT_LE(cycles, 4u);
    const std::string losses = Ctl({"losses", "BuiltInOutputDevice"}, &st);
    ASSERT_EQ(st, 0) << losses;
    std::regex heldLine("stalled \\(held\\) at sample (\\d+) \\(host (\\d+) ns\\): (\\d+) frames");
    size_t held = 0;
    for (std::sregex_iterator it(losses.begin(), losses.end(), heldLine), end; it != end; ++it) {
        ++held;
        EXPECT_EQ(std::stoull((*it)[3]), cycles * 512) << losses;
        EXPECT_EQ(std::stoull((*it)[1]) % 512, 0u) << "a loss begins at a cycle of the device's grid\n" << losses;
        EXPECT_GT(std::stoull((*it)[2]), 0u) << losses;
    }
    EXPECT_EQ(held, 1u) << losses;

    // Every running device at once; an idle one is left out.
    out = Ctl({"hold", "--all", "30"}, &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_NE(out.find("BuiltInOutputDevice: held 30 ms, lost "), std::string::npos) << out;
    EXPECT_EQ(out.find("USBAudioInterface"), std::string::npos) << out;

    EXPECT_EQ((Ctl({"hold", "BuiltInOutputDevice", "0"}, &st), st), 2);
    EXPECT_EQ((Ctl({"hold", "BuiltInOutputDevice", "10001"}, &st), st), 2);
    out = Ctl({"hold", "NoSuchDevice", "10"}, &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("no device"), std::string::npos) << out;
    out = Ctl({"losses", "NoSuchDevice"}, &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("no device"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(Audioctl, RestartFiresTheRestartListenersOfRunningClientsOnce) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    Child listener({BinDir() + "/audio-test-client", "listen", "system", "srst", "60"});
    ASSERT_TRUE(listener.waitFor("ready", 10s)) << listener.output();
    std::string out = Ctl({"restart"}, &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(listener.waitFor("fired srst", 10s)) << listener.output();
    EXPECT_FALSE(listener.waitFor("fired", 1s)) << "fired more than once";
}

TEST_F(Audioctl, ASecondServerOnTheSameSocketRefusesToStart) {
    int st = -1;
    ASSERT_EQ((Ctl({"start"}, &st), st), 0);
    std::string out;
    st = audiotest::Run({BinDir() + "/audioserverd", "--socket", dir.path() + "/sock/control"}, &out);
    EXPECT_EQ(st, 1);
    EXPECT_NE(out.find("another server"), std::string::npos) << out;
    Ctl({"status"}, &st);
    EXPECT_EQ(st, 0) << "the first server still answers";
}

}  // namespace
