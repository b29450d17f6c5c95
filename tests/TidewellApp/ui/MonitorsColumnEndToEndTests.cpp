// The monitors column with everything running (a private audio server with the plug-in, the
// routing service and its helpers, a tone playing into the device): a monitor added from the
// column's "Add Monitor" menu plays the device to Built-in Output, and the card's mute button
// silences it.

#include <QAction>
#include <QApplication>
#include <QToolButton>
#include <QVBoxLayout>

#include "../../TidewellService/HeardAudio.h"
#include "../model/ModelEndToEndFixture.h"
#include "UiTestSupport.h"

#include "TidewellApp/MonitorAddMenu.h"
#include "TidewellApp/MonitorRow.h"
#include "TidewellApp/MonitorsColumn.h"
#include "TidewellApp/TidewellMeterModel.h"
#include "TidewellCore/TidewellConstants.h"

namespace tidewell::testing {
namespace {

using namespace std::chrono_literals;

constexpr double toneHz = 997;
constexpr double toneDbfs = -6;
const std::string builtInOutput = "BuiltInOutputDevice";

class MonitorsColumnEndToEndTest : public ModelEndToEndTest {
protected:
    std::string uid = std::string(TidewellCore::derivedDeviceUID("V"));
    std::unique_ptr<TidewellAppModel> model;
    std::unique_ptr<TidewellMeterModel> meterModel;
    std::unique_ptr<QWidget> window;
    RoutingCanvasView* canvas = nullptr;
    int captures = 0;

    void SetUp() override {
        ModelTest::SetUp();
        DeviceConfig device = makeDevice("V", "Virtual");
        device.uid = uid;
        writeConfig({device}, "V");
        startService();
        model = makeLiveModel();
        meterModel = std::make_unique<TidewellMeterModel>(std::make_shared<MeterTap>(), environment());
        ASSERT_TRUE(eventually([&] { return CoreAudioDeviceRegistry::containsDevice(uid); }));
        player = spawnTool({"audio-play", "--device", uid, "--sine", std::to_string(toneHz), "--level",
                            std::to_string(toneDbfs), "--duration", "120"});
        ASSERT_GT(player, 0);

        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        canvas = new RoutingCanvasView(*model, *meterModel, model->snapshot().devices.at(0));
        layout->addWidget(canvas);
        window->resize(1000, 480);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override {
        window.reset();
        meterModel.reset();
        model.reset();
        ModelEndToEndTest::TearDown();
    }

    MonitorsColumn* column() { return qobject_cast<MonitorsColumn*>(canvas->columns().value(2)); }

    // One capture of what Built-in Output plays.
    Heard hearOutput(double seconds) {
        return captureOutput(builtInOutput, seconds, home / ("capture-" + std::to_string(captures++) + ".wav"));
    }
    // Both channels play the device's tone: every frame, but where the loss log places a loss.
    // The player goes on where it left off: after a cycle it lost, at another phase.
    void expectTone(const Heard& heard, const LossLog& log) {
        const AudioPath path{{uid, builtInOutput}, {player}, 1};
        for (unsigned channel : {0u, 1u}) EXPECT_TRUE(carriesTone(heard, channel, toneHz, toneDbfs, log, path));
    }
    // The meter of the monitor (what it plays) on both channels.
    bool monitorMeterSounds(const std::string& monitorID) { return meterSounds(monitorID, {0, 1}); }
    bool monitorMeterSilent(const std::string& monitorID) { return meterSilent(monitorID, {0, 1}); }
};

TEST_F(MonitorsColumnEndToEndTest, AMonitorAddedFromTheMenuPlaysTheDeviceToBuiltInOutputAndItsMuteSilencesIt) {
    ASSERT_NE(column(), nullptr);
    ASSERT_TRUE(eventually([&] { return meterSounds(RuntimeMeterStore::sourceOwnerID(uid), {0, 1}); }));
    EXPECT_TRUE(silent(hearOutput(1), {0, 1})) << "before any monitor";

    MonitorAddMenu* menu = column()->addMenu();
    menu->rebuild();
    QAction* entry = menu->actionForKey(QString::fromStdString("output:" + builtInOutput));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->isEnabled());
    entry->trigger();
    QApplication::processEvents();
    ASSERT_EQ(model->statusMessage(), "Added monitor");
    ASSERT_EQ(column()->rows().size(), 1);
    MonitorRow* card = column()->rows().front();
    EXPECT_EQ(card->monitor().deviceUID, builtInOutput);
    EXPECT_TRUE(card->outputIsAvailable());
    const std::string monitorID = card->monitor().id;

    ASSERT_TRUE(eventually([&] { return serviceLogHas("Started monitor 'Built-in Output' (Virtual)"); }))
        << readFile(serviceLog);
    const auto monitors = serviceHelpers(servicePid, "tidewell-monitor");
    ASSERT_EQ(monitors.size(), 1u);
    // Its first sound; once it settled, one capture.
    ASSERT_TRUE(eventually([&] { return monitorMeterSounds(monitorID); })) << "the monitor plays nothing";
    ASSERT_TRUE(deviceRuns(server.socket(), builtInOutput, kHelperSettleSeconds));
    {
        const LossLog log(server.socket());
        expectTone(hearOutput(1.5), log);
        EXPECT_TRUE(onTime(log, monitors[0], {uid, builtInOutput}, "the monitor"));
    }

    // The card's mute: a live edit the running monitor follows without a save. Once its meter
    // shows it plays silence, one capture holds nothing.
    QTest::mouseClick(card->muteButton(), Qt::LeftButton);
    ASSERT_TRUE(model->liveSnapshot().has_value());
    ASSERT_TRUE(eventually([&] { return monitorMeterSilent(monitorID); })) << "the monitor's meter stays up";
    EXPECT_TRUE(silent(hearOutput(1), {0, 1})) << "muted";
    QTest::mouseClick(card->muteButton(), Qt::LeftButton);
    ASSERT_TRUE(eventually([&] { return monitorMeterSounds(monitorID); })) << "the monitor's meter stays down";
    {
        const LossLog log(server.socket());
        expectTone(hearOutput(1.5), log);
    }
}

}  // namespace
}  // namespace tidewell::testing
