// The sources column with everything running (a private audio server with the plug-in, the
// routing service with the build's helpers, applications playing, the editor on top): what
// the user adds from "Add Source" is what a recording application hears on the device, and the
// mute button of a source's card silences it. Each is judged on one recording, strictly.

#include <AudioToolsCommon/Wav.h>

#include <QAction>
#include <QApplication>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

#include "../../TidewellService/HeardAudio.h"
#include "../model/ModelEndToEndFixture.h"
#include "UiTestSupport.h"

#include "TidewellApp/RoutingCanvasView.h"
#include "TidewellApp/SourceAddMenu.h"
#include "TidewellApp/SourceRow.h"
#include "TidewellApp/SourcesColumn.h"
#include "TidewellApp/TidewellMeterModel.h"
#include "TidewellCore/TidewellConstants.h"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;

class SourcesColumnEndToEndTest : public ModelEndToEndTest {
protected:
    const std::string uid = TidewellCore::derivedDeviceUID("V");
    std::unique_ptr<TidewellAppModel> model;
    std::unique_ptr<TidewellMeterModel> meterModel;
    std::unique_ptr<QWidget> window;
    RoutingCanvasView* canvas = nullptr;
    std::vector<pid_t> players;
    int recordings = 0;

    void TearDown() override {
        window.reset();
        meterModel.reset();
        model.reset();
        for (pid_t pid : players) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        ModelEndToEndTest::TearDown();
    }

    // Device V (2 channels) with these sources saved, the service running, the model over it
    // and the editor's canvas shown.
    void startWith(std::vector<SourceConfig> sources, std::vector<Wire> wires) {
        DeviceConfig device = makeDevice("V", "Virtual");
        device.uid = uid;
        device.sources = std::move(sources);
        device.wires = std::move(wires);
        writeConfig({device}, "V");
        startService("0.1");
        model = makeLiveModel();
        meterModel = std::make_unique<TidewellMeterModel>(std::make_shared<MeterTap>(), environment());
        ASSERT_TRUE(eventually([&] { return CoreAudioDeviceRegistry::containsDevice(uid); }));
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        canvas = new RoutingCanvasView(*model, *meterModel, model->snapshot().devices.at(0));
        layout->addWidget(canvas);
        window->resize(1100, 800);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    SourcesColumn* column() { return qobject_cast<SourcesColumn*>(canvas->columns().value(0)); }

    void playApplication(const std::string& bundle, double hz) {
        const pid_t pid = spawnTool({"audio-play", "--bundle-id", bundle, "--sine", std::to_string(hz), "--level",
                                     "-12", "--duration", "120"});
        ASSERT_GT(pid, 0);
        players.push_back(pid);
    }
    // An application that plays a -12 dBFS tone of a whole number of hertz on one of its two
    // channels only: one second of it in a file, looped without a seam.
    void playOnOneChannel(const std::string& bundle, int hz, unsigned channel) {
        tools::AudioData tone;
        tone.sampleRate = 48000;
        tone.channels = 2;
        tone.samples.assign(2 * 48000, 0.0f);
        for (std::size_t i = 0; i < 48000; ++i)
            tone.samples[i * 2 + channel] =
                float(std::pow(10.0, -12.0 / 20.0) * std::sin(2 * std::numbers::pi * hz * double(i) / 48000));
        const auto file = home / (bundle + ".wav");
        tools::writeWav(file.string(), tone);
        const pid_t pid = spawnTool({"audio-play", "--bundle-id", bundle, "--wav", file.string(), "--loop", "yes",
                                     "--duration", "120"});
        ASSERT_GT(pid, 0);
        players.push_back(pid);
    }
    // Chooses an entry of "Add Source" as the user does.
    void choose(const QString& key) {
        SourceAddMenu* menu = column()->addMenu();
        menu->rebuild();
        QAction* action = menu->actionForKey(key);
        ASSERT_NE(action, nullptr) << key.toStdString();
        ASSERT_TRUE(action->isEnabled()) << key.toStdString();
        action->trigger();
        QApplication::processEvents();
    }
    Heard record(double seconds) {
        return recordInput(uid, seconds, home / ("record-" + std::to_string(recordings++) + ".wav"));
    }
    // Once `helper` brought its first sound into the listed channels of the device and settled,
    // one recording.
    Heard recordSettled(const std::vector<unsigned>& channels) {
        EXPECT_TRUE(eventually([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(uid), channels); }))
            << "nothing arrives in the device\n" << readFile(serviceLog);
        EXPECT_TRUE(deviceRuns(server.socket(), uid, kHelperSettleSeconds));
        return record(1.5);
    }
    // The helper of this program the service runs; -1 unless exactly one.
    pid_t helper(const std::string& program) {
        const auto pids = serviceHelpers(servicePid, program);
        return pids.size() == 1 ? pids[0] : -1;
    }
};

// Each application plays on one channel, so that each channel of the device carries one tone
// to judge: both are captured, once each, at their level.
TEST_F(SourcesColumnEndToEndTest, SystemAudioAddedFromTheMenuHearsEveryPlayingApplication) {
    playOnOneChannel("org.example.first", 500, 0);
    playOnOneChannel("org.example.second", 1300, 1);
    ASSERT_NO_FATAL_FAILURE(startWith({}, {}));
    EXPECT_TRUE(silent(record(1), {0, 1})) << "before";

    choose(QStringLiteral("system"));
    ASSERT_EQ(model->statusMessage(), "Added system audio");
    ASSERT_EQ(column()->rows().size(), 1);
    EXPECT_EQ(column()->rows()[0]->source().type, SourceType::system);
    ASSERT_TRUE(eventually([&] { return serviceLogHas("Started system capture 'System Audio'"); }))
        << readFile(serviceLog);

    const LossLog log(server.socket());
    const Heard heard = recordSettled({0, 1});
    const pid_t tap = helper("tidewell-process-tap");
    ASSERT_GT(tap, 0) << readFile(serviceLog);
    // The players go on where they left off: after a cycle one lost, its tone at another phase.
    const AudioPath path =
        throughTap({{"BuiltInOutputDevice", uid}, {players[0], players[1]}, 1}, server.socket(), tap);
    EXPECT_TRUE(carriesTone(heard, 0, 500, -12, log, path)) << readFile(serviceLog);
    EXPECT_TRUE(carriesTone(heard, 1, 1300, -12, log, path)) << readFile(serviceLog);
    EXPECT_TRUE(onTime(log, tap, path.devices, "the system capture"));
}

TEST_F(SourcesColumnEndToEndTest, TheUsbInputAddedFromTheMenuBringsItsSignalIn) {
    ASSERT_EQ(runTool({"audioctl", "signal", "USBAudioInterface", "--channel", "1", "sine", "440", "-12"}), 0);
    ASSERT_EQ(runTool({"audioctl", "signal", "USBAudioInterface", "--channel", "2", "sine", "1000", "-12"}), 0);
    ASSERT_NO_FATAL_FAILURE(startWith({}, {}));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& input : model->hardwareInputDevices())
            if (input.uid == "USBAudioInterface") return true;
        return false;
    }));

    choose(QStringLiteral("input:USBAudioInterface"));
    ASSERT_EQ(model->statusMessage(), "Added hardware input");
    ASSERT_EQ(column()->rows().size(), 1);
    SourceRow* card = column()->rows()[0];
    EXPECT_EQ(card->source().metadata.deviceUID, "USBAudioInterface");
    ASSERT_TRUE(eventually([&] { return serviceLogHas("Started hardware input 'USB Audio Interface'"); }))
        << readFile(serviceLog);

    const LossLog log(server.socket());
    const Heard heard = recordSettled({0, 1});
    const pid_t source = helper("tidewell-hardware-source");
    ASSERT_GT(source, 0) << readFile(serviceLog);
    // Converted from the interface's 44.1 kHz.
    const AudioPath path{{"USBAudioInterface", uid}, {}, 1, true};
    EXPECT_TRUE(carriesTone(heard, 0, 440, -12, log, path)) << readFile(serviceLog);
    EXPECT_TRUE(carriesTone(heard, 1, 1000, -12, log, path)) << readFile(serviceLog);
    EXPECT_TRUE(onTime(log, source, path.devices, "the hardware source"));
}

TEST_F(SourcesColumnEndToEndTest, TheMuteButtonOfASourcesCardSilencesItAndBringsItBack) {
    playApplication("org.example.player", 997);
    SourceConfig application = makeSource("A", SourceType::application, "Player");
    application.metadata.bundleIdentifier = "org.example.player";
    ASSERT_NO_FATAL_FAILURE(
        startWith({application}, {Wire{"w1", {EndpointKind::source, "A", 1}, {EndpointKind::deviceOutput, "V", 1}},
                                  Wire{"w2", {EndpointKind::source, "A", 2}, {EndpointKind::deviceOutput, "V", 2}}}));
    const std::string sourceMeter = RuntimeMeterStore::sourceOwnerID(uid);
    AudioPath path{{"BuiltInOutputDevice", uid}, {players[0]}, 1};
    {
        const LossLog log(server.socket());
        const Heard heard = recordSettled({0, 1});
        path = throughTap(path, server.socket(), helper("tidewell-process-tap"));
        for (unsigned channel : {0u, 1u})
            ASSERT_TRUE(carriesTone(heard, channel, 997, -12, log, path))
                << "the playing application is not heard\n" << readFile(serviceLog);
    }

    // Muted: once the capture brings silence into the device, one recording holds nothing.
    SourceRow* card = column()->row("A");
    ASSERT_NE(card, nullptr);
    QTest::mouseClick(card->muteButton(), Qt::LeftButton);
    EXPECT_EQ(card->muteSymbol(), "speaker.slash.fill");
    ASSERT_TRUE(eventually([&] { return meterSilent(sourceMeter, {0, 1}); })) << "the device's meter stays up";
    EXPECT_TRUE(silent(record(1), {0, 1})) << "the muted source is still heard";

    // Unmuted: once its sound is back in the device, one recording holds the tone again.
    QTest::mouseClick(card->muteButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return meterSounds(sourceMeter, {0, 1}); })) << "the device's meter stays down";
    const LossLog log(server.socket());
    const Heard heard = record(1.5);
    for (unsigned channel : {0u, 1u})
        EXPECT_TRUE(carriesTone(heard, channel, 997, -12, log, path)) << "the unmuted source\n" << readFile(serviceLog);
}

}  // namespace
}  // namespace tidewell::testing
