// The developer diagnostics panel: each row's texts, symbols and enable rules driven from the
// model's states, the buttons' operations, and the pickers' choices.

#include "DesktopEntryFolders.h"
#include "MainWindowTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>

#include "TidewellApp/ApplicationIcon.h"
#include "TidewellApp/DeveloperDiagnosticsPanel.h"
#include "TidewellApp/DriverHealthView.h"
#include "TidewellApp/ElidingLabel.h"
#include "TidewellApp/LineLimitedLabel.h"
#include "TidewellApp/Theme.h"

using namespace tidewell;
using namespace tidewell::test;

namespace {

// Each test gets a panel over a model whose operations do nothing but push their own name onto
// `calls`, so a test checks which button reached which operation, and in what order, by comparing
// `calls` with the expected sequence.
class DiagnosticsTest : public MainWindowTest {
 protected:
  std::unique_ptr<TidewellAppModel> model;
  std::unique_ptr<DeveloperDiagnosticsPanel> panel;
  // Names of the operations the panel invoked, in the order they were called; it starts empty
  // because each test runs on a new fixture object.
  std::vector<std::string> calls;

  // Each test calls this first. It writes the three-device configuration, builds the model, wires
  // all thirteen operations to `record`, and shows the panel 246 pixels wide, the width the
  // text-fitting tests below check against.
  void build() {
    writeThreeDevices("desk");
    model = makeModel();
    DeveloperDiagnosticsPanel::Operations operations;
    // The outer lambda takes the name by value and the inner one keeps its own copy, so
    // record("uninstall") yields an operation that pushes "uninstall" each time it is called.
    auto record = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
    operations.runPassThruSelfTest = record("passThru");
    operations.installOrRestartService = record("installOrRestart");
    operations.uninstallService = record("uninstall");
    operations.refreshServiceStatus = record("refreshService");
    operations.startMonitor = record("startMonitor");
    operations.stopMonitor = record("stopMonitor");
    operations.restartMonitor = record("restartMonitor");
    operations.startHardwareSource = record("startInput");
    operations.stopHardwareSource = record("stopInput");
    operations.restartHardwareSource = record("restartInput");
    operations.startProcessTap = record("startCapture");
    operations.stopProcessTap = record("stopCapture");
    operations.restartProcessTap = record("restartCapture");
    panel = std::make_unique<DeveloperDiagnosticsPanel>(*model, operations);
    panel->resize(246, 560);
    panel->show();
    // A fatal assertion here only returns from build(), so a test goes on even if the panel was
    // never exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  }

  // The fixed order is monitor, hardware input, then capture; the arrays of expected texts in the
  // tests are indexed in this same order.
  std::vector<const DeveloperDiagnosticsPanel::HelperControls*> helpers() {
    return {&panel->monitor(), &panel->hardwareInput(), &panel->capture()};
  }
};

TEST_F(DiagnosticsTest, TheDriverRowFollowsThePlugInAndThePassThruTest) {
  build();
  // With the driver marked missing, the pass-thru test cannot be started, but the refresh button
  // stays enabled so the driver can be checked again.
  model->setHalDriverLoaded(false);
  EXPECT_EQ(panel->driverTitle()->text(), "Driver Missing");
  EXPECT_EQ(panel->driverDotColor(), Theme::red(ColorSchemeSource::instance().scheme()));
  EXPECT_FALSE(panel->passThruTestButton()->isEnabled());
  EXPECT_TRUE(panel->driverRefreshButton()->isEnabled());
  EXPECT_EQ(panel->driverRefreshButton()->toolTip(), "Refresh");

  // The refresh re-checks at once; the pass-thru device alone also counts as loaded.
  registry->pluginLoaded = false;
  // The refresh reads these registry fields: the plug-in is reported absent, but the pass-thru
  // device alone is enough for the model to count the driver as loaded.
  registry->passThruLoaded = true;
  click(panel->driverRefreshButton());
  EXPECT_TRUE(model->halDriverLoaded());
  EXPECT_EQ(panel->driverTitle()->text(), "Driver Loaded");
  EXPECT_EQ(panel->driverDotColor(), Theme::green(ColorSchemeSource::instance().scheme()));
  EXPECT_TRUE(panel->passThruTestButton()->isEnabled());
  EXPECT_EQ(panel->passThruTestButton()->toolTip(), "Run Pass-Thru Test");
  EXPECT_EQ(panel->passThruTestSymbol(), "waveform.path.ecg.rectangle");
  // The click is only recorded; the running state comes from the model setter below, not from the
  // recorded operation.
  click(panel->passThruTestButton());
  EXPECT_EQ(calls, std::vector<std::string>{"passThru"});

  // While the test runs, the symbol switches to its filled form and the button disables, so a
  // second run cannot be started by clicking.
  model->setPassThruTestRunning(true);
  EXPECT_EQ(panel->passThruTestSymbol(), "waveform.path.ecg.rectangle.fill");
  EXPECT_EQ(panel->passThruTestButton()->toolTip(), "Pass-Thru Test Running");
  EXPECT_FALSE(panel->passThruTestButton()->isEnabled());

  // The status line shows the message both as its text and as its tooltip.
  model->setStatusMessage("Saved");
  EXPECT_EQ(panel->statusLine()->text(), "Saved");
  EXPECT_EQ(panel->statusLine()->toolTip(), "Saved");
}

TEST_F(DiagnosticsTest, TheServiceRowsButtonsFollowInstalledAndBusy) {
  build();
  // Neither installed nor running: the install button offers to install, and the stop button is
  // disabled.
  model->setServiceInstalled(false);
  model->setServiceRunning(false);
  EXPECT_EQ(panel->serviceTitle()->text(), "Service Off");
  EXPECT_EQ(panel->serviceIconSymbol(), "gearshape.2");
  EXPECT_EQ(panel->serviceInstallSymbol(), "arrow.down.circle");
  EXPECT_EQ(panel->serviceInstallButton()->toolTip(), "Install Service");
  EXPECT_TRUE(panel->serviceInstallButton()->isEnabled());
  EXPECT_FALSE(panel->serviceStopButton()->isEnabled());
  EXPECT_EQ(panel->serviceRefreshButton()->toolTip(), "Refresh Service");

  model->setServiceInstalled(true);
  model->setServiceRunning(true);
  // The service is running but not responsive, and the title still reads "Service On", so the
  // title follows the running state here.
  model->setServiceResponsive(false);
  EXPECT_EQ(panel->serviceTitle()->text(), "Service On");
  EXPECT_EQ(panel->serviceIconSymbol(), "gearshape.2.fill");
  EXPECT_EQ(panel->serviceInstallSymbol(), "arrow.clockwise");
  EXPECT_EQ(panel->serviceInstallButton()->toolTip(), "Restart Service");
  EXPECT_TRUE(panel->serviceStopButton()->isEnabled());
  // The clicks are recorded in order; the stop button invokes the uninstall operation and the
  // install button invokes install-or-restart.
  click(panel->serviceInstallButton());
  click(panel->serviceStopButton());
  click(panel->serviceRefreshButton());
  EXPECT_EQ(calls, (std::vector<std::string>{"installOrRestart", "uninstall", "refreshService"}));

  // A service action under way disables all three service buttons, even though the service is
  // installed and running.
  model->setServiceActionRunning(true);
  EXPECT_FALSE(panel->serviceInstallButton()->isEnabled());
  EXPECT_FALSE(panel->serviceStopButton()->isEnabled());
  EXPECT_FALSE(panel->serviceRefreshButton()->isEnabled());
}

// A stopped helper can start only when the driver is loaded and the service is not running; a
// running helper stays stoppable in every case.
TEST_F(DiagnosticsTest, HelperRowsStartOnlyWithThePlugInAndWithoutTheService) {
  build();
  // Each array holds one entry per row, indexed like helpers(): 0 is the monitor, 1 the hardware
  // input, 2 the capture.
  const char* stoppedHelp[] = {"Start Monitor", "Start Hardware Input", "Start Capture"};
  const char* serviceHelp[] = {"Service controls saved monitors", "Service controls saved hardware inputs",
                               "Service controls saved capture sources"};
  const char* stoppedTitles[] = {"Monitor Off", "Input Off", "Capture Off"};
  const char* stoppedIcons[] = {"headphones.circle", "mic.circle", "desktopcomputer.and.arrow.down"};
  model->setHalDriverLoaded(true);
  model->setServiceRunning(false);
  for (std::size_t index = 0; index < 3; ++index) {
    const auto& row = *helpers()[index];
    EXPECT_TRUE(row.startStop->isEnabled()) << index;
    EXPECT_EQ(row.startStop->toolTip(), stoppedHelp[index]);
    EXPECT_EQ(row.title->text(), stoppedTitles[index]);
    EXPECT_EQ(row.iconSymbol, stoppedIcons[index]);
    EXPECT_EQ(row.buttonSymbol, "play.fill");
  }
  // With the driver missing, every stopped row's start button disables.
  model->setHalDriverLoaded(false);
  for (const auto* row : helpers()) EXPECT_FALSE(row->startStop->isEnabled());
  model->setHalDriverLoaded(true);
  // With the driver loaded but the service running, the stopped rows still disable, and their
  // tooltips say the service is in control.
  model->setServiceRunning(true);
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_FALSE(helpers()[index]->startStop->isEnabled());
    EXPECT_EQ(helpers()[index]->startStop->toolTip(), serviceHelp[index]);
  }

  // Running in the application, each can still be stopped, whatever the service does.
  model->setMonitorRunning(true);
  model->setHardwareSourceRunning(true);
  model->setProcessTapRunning(true);
  // The driver is now also missing, yet each running row stays enabled with the stop symbol; its
  // tooltip keeps the service text while the service runs.
  model->setHalDriverLoaded(false);
  EXPECT_EQ(panel->monitor().title->text(), "Monitor On");
  EXPECT_EQ(panel->capture().iconSymbol, "desktopcomputer.and.arrow.down.circle.fill");
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_TRUE(helpers()[index]->startStop->isEnabled());
    EXPECT_EQ(helpers()[index]->buttonSymbol, "stop.fill");
    EXPECT_EQ(helpers()[index]->startStop->toolTip(), serviceHelp[index]);
    // Clicking a running row stops it, so the three clicks record stopMonitor, stopInput and
    // stopCapture in row order.
    click(helpers()[index]->startStop);
  }
  // Once the service is off, a running row's tooltip returns to its own stop text.
  model->setServiceRunning(false);
  EXPECT_EQ(panel->hardwareInput().startStop->toolTip(), "Stop Hardware Input");
  model->setProcessTapRunning(false);
  model->setHalDriverLoaded(true);
  // The capture is stopped again and the driver is loaded, so this click starts it and appends
  // startCapture.
  click(panel->capture().startStop);
  EXPECT_EQ(calls, (std::vector<std::string>{"stopMonitor", "stopInput", "stopCapture", "startCapture"}));
}

TEST_F(DiagnosticsTest, DevicePickersStoreTheChoiceAndRestartARunningHelper) {
  build();
  QComboBox* outputs = panel->monitor().picker;
  QComboBox* inputs = panel->hardwareInput().picker;
  // An empty device inventory disables the output and input pickers; the capture picker stays
  // enabled.
  model->setAudioDeviceInventory({});
  EXPECT_FALSE(outputs->isEnabled());
  EXPECT_FALSE(inputs->isEnabled());
  EXPECT_TRUE(panel->capture().picker->isEnabled());

  AudioDeviceInventory inventory;
  inventory.outputs = {{"spk", "Speakers", 2, true, std::nullopt}, {"phones", "Phones", 2, false, std::nullopt}};
  inventory.inputs = {{"mic", "Desk Mic", 1, true, std::nullopt}};
  // The refresh reads registry->inventory. The output list gains a leading "System Default" entry,
  // so two outputs give three items, and the default device gets " (Default)" appended; the input
  // list starts with "Select Input".
  registry->inventory = inventory;
  click(panel->monitor().pickerRefresh);
  EXPECT_EQ(panel->monitor().pickerRefresh->toolTip(), "Refresh Audio Devices");
  ASSERT_EQ(outputs->count(), 3);
  EXPECT_EQ(outputs->itemText(0), "System Default");
  EXPECT_EQ(outputs->itemText(1), "Speakers (Default)");
  EXPECT_EQ(outputs->itemText(2), "Phones");
  EXPECT_EQ(inputs->itemText(0), "Select Input");
  EXPECT_TRUE(outputs->isEnabled());

  // Stopped: only stored.
  outputs->activated(2);
  // Index 2 is Phones: its uid "phones" is stored in the model and under
  // Tidewell.monitorOutputUID. The monitor is stopped, so no operation runs.
  EXPECT_EQ(model->selectedMonitorOutputUID(), "phones");
  EXPECT_EQ(model->environment().preferences->string("Tidewell.monitorOutputUID"), QString("phones"));
  EXPECT_TRUE(calls.empty());
  // Running: restarted once with the new output.
  model->setMonitorRunning(true);
  // With the monitor running, picking "System Default" at index 0 stores an empty uid and restarts
  // the monitor exactly once.
  outputs->activated(0);
  EXPECT_EQ(model->selectedMonitorOutputUID(), "");
  EXPECT_EQ(model->environment().preferences->string("Tidewell.monitorOutputUID"), QString(""));
  EXPECT_EQ(calls, std::vector<std::string>{"restartMonitor"});
  EXPECT_EQ(outputs->currentIndex(), 0);

  // A stored pick that matches nothing is left alone.
  model->setSelectedHardwareInputUID("unplugged");
  // A stored uid that is in no entry leaves the picker with no current item (-1), and the model
  // keeps "unplugged" instead of clearing it.
  EXPECT_EQ(inputs->currentIndex(), -1);
  EXPECT_EQ(model->selectedHardwareInputUID(), "unplugged");

  // Fault mended: the panel wrote the pick to the preferences file itself, past the model's
  // guard, so a file the uninstaller had removed came back.
  model->prepareForUninstall();
  ASSERT_TRUE(QFile::remove(preferencesFile));
  outputs->activated(2);
  EXPECT_EQ(model->selectedMonitorOutputUID(), "phones");
  EXPECT_FALSE(QFileInfo::exists(preferencesFile));
}

TEST_F(DiagnosticsTest, TheCapturePickerKeepsThePickedApplicationWhenSeveralHaveNoProcessID) {
  build();
  // The two helpers have no process id, so both get item data "0"; the picker must follow the
  // picked position, not the data, to tell them apart.
  registry->candidates = {tidewell::testing::candidate("org.example.player", 410, 4100),
                          {"Helper A", std::nullopt, std::nullopt, 7001},
                          {"Helper B", std::nullopt, std::nullopt, 7002}};
  click(panel->capture().pickerRefresh);
  EXPECT_EQ(panel->capture().pickerRefresh->toolTip(), "Refresh Applications");
  QComboBox* picker = panel->capture().picker;
  // There are four items: "System Audio" at index 0, then the three candidates in the order given.
  ASSERT_EQ(picker->count(), 4);
  EXPECT_EQ(picker->itemText(0), "System Audio");
  EXPECT_EQ(picker->itemData(2).toString(), "0");
  EXPECT_EQ(picker->itemData(3).toString(), "0");

  // Picking index 3 stores "0" but keeps Helper B current, not Helper A, the first item at index 2
  // with the same data.
  picker->activated(3);
  EXPECT_EQ(model->selectedApplicationPID(), "0");
  EXPECT_EQ(picker->currentIndex(), 3);
  EXPECT_EQ(picker->currentText(), "Helper B");
  // Still the one picked after the list is read again.
  click(panel->capture().pickerRefresh);
  EXPECT_EQ(picker->currentText(), "Helper B");
  // Index 1 is the candidate with process id 410; that id is stored in the model and under
  // Tidewell.applicationPID.
  picker->activated(1);
  EXPECT_EQ(model->selectedApplicationPID(), "410");
  EXPECT_EQ(model->environment().preferences->string("Tidewell.applicationPID"), QString("410"));
}

TEST_F(DiagnosticsTest, TheCapturePickerShowsEachApplicationsOwnIcon) {
  // Each installed entry carries a solid-colour icon, so each picker item can be identified by the
  // colour at the centre of its icon.
  test::DesktopEntryFolders folders;
  folders.installApplication("org.example.Painter", Qt::red);
  folders.installApplication("org.example.Mixer", Qt::blue);
  build();
  registry->candidates = {{"Painter", "org.example.Painter", std::nullopt, 7001},
                          {"Mixer", "org.example.Mixer", std::nullopt, 7002},
                          {"Helper", std::nullopt, std::nullopt, 7003}};
  click(panel->capture().pickerRefresh);
  QComboBox* picker = panel->capture().picker;
  ASSERT_EQ(picker->count(), 4);
  // Takes the colour at the centre of an item's icon, which should match the colour installed for
  // Painter (red) or Mixer (blue).
  const auto centre = [&](int option) {
    return test::DesktopEntryFolders::centre(picker->itemIcon(option));
  };
  EXPECT_EQ(centre(1), QColor(Qt::red));
  EXPECT_EQ(centre(2), QColor(Qt::blue));
  // An application the desktop knows nothing of gets the generic application icon.
  EXPECT_EQ(picker->itemIcon(3).pixmap(15).toImage(),
            ApplicationIcon::menuIcon(std::nullopt, std::nullopt, 15).pixmap(15).toImage());
}

TEST_F(DiagnosticsTest, TheRunningPassThruTestShowsAnotherSymbolThanTheIdleOne) {
  build();
  registry->passThruLoaded = true;
  click(panel->driverRefreshButton());
  // Renders the button's current icon at 26 pixels, so the idle and running images come out the
  // same size.
  const auto picture = [&] { return panel->passThruTestButton()->icon().pixmap(26).toImage(); };
  const QImage idle = picture();
  model->setPassThruTestRunning(true);
  const QImage running = picture();
  EXPECT_NE(idle, running);
  // Told apart by their shape, not only by their tint: many pixels inked in one are clear in
  // the other.
  ASSERT_EQ(idle.size(), running.size());
  // A pixel counts as inked when its alpha is above 128. The test requires more differing pixels
  // than a third of the idle icon's inked ones: with 300 inked, more than 100 must differ (integer
  // division).
  int inkedInIdle = 0, different = 0;
  for (int y = 0; y < idle.height(); ++y)
    for (int x = 0; x < idle.width(); ++x) {
      const bool a = qAlpha(idle.pixel(x, y)) > 128, b = qAlpha(running.pixel(x, y)) > 128;
      inkedInIdle += a;
      different += a != b;
    }
  EXPECT_GT(different, inkedInIdle / 3);
}

// The self-test's verdict is read in the panel's two status lines whole: the longest the tool
// says (64 channels far off the mark, or a failing channel of a device with a long name, which
// the tool shortens to 16 characters) is not cut.
TEST_F(DiagnosticsTest, TheLongestSelfTestVerdictsAreShownWhole) {
  build();
  for (const char* verdict :
       {"Pass-thru test passed, Captured RMS: -120.0 dBFS, expected -18.0, 64 channels",
        "Pass-thru test failed: My Long …uesdays channel 64 at -120.0 dBFS, not -18.0",
        "Pass-thru test failed: Nothing to test: every device is off, muted or unwired",
        "Pass-thru test failed: My Long …uesdays is not in the audio server's device list",
        "Pass-thru test failed: Could not open My Long …uesdays"}) {
    model->setStatusMessage(verdict);
    // Pending events run before each check, so the label has taken in the new message when its
    // truncation is read.
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel->statusLine()->isTruncated())
        << verdict << " shows as: " << panel->statusLine()->displayedLines().join(" | ").toStdString();
  }
}

// A helper refused while the service is installed or removed says so in its row, on the one
// line the row shows.
TEST_F(DiagnosticsTest, AStartRefusedDuringAServiceInstallSaysWhyInFull) {
  // A service action under way makes all three starts fail; each row then shows the same reason
  // and must fit it on a single line.
  build();
  model->setHalDriverLoaded(true);
  model->setServiceActionRunning(true);
  model->startMonitor();
  model->startHardwareSource();
  model->startProcessTap();
  QCoreApplication::processEvents();
  for (const auto* controls : helpers()) {
    EXPECT_EQ(controls->status->text(), "Service install or removal under way");
    // The row has room for one line.
    EXPECT_EQ(controls->status->displayedLines().size(), 1)
        << "shows as: " << controls->status->displayedLines().join(" | ").toStdString();
  }
  // The panel is sized to its own size hint before the grab, so the saved image shows the whole
  // panel.
  panel->resize(246, panel->sizeHint().height());
  saveArtifact(grabShown(*panel), "diagnostics-panel-refused-during-service-install");
}

TEST_F(DiagnosticsTest, TheConfigurationPathIsShownAndSelectable) {
  build();
  panel->resize(246, panel->sizeHint().height());
  // With line breaks removed, the displayed text equals the full path at 246 pixels, so a path
  // this short is not shortened.
  EXPECT_EQ(panel->configurationPath()->path().toStdString(), configFile.string());
  EXPECT_EQ(panel->configurationPath()->displayedText().remove(QLatin1Char('\n')).toStdString(), configFile.string())
      << "a short path is shown whole";
  EXPECT_TRUE(panel->configurationPath()->textInteractionFlags() & Qt::TextSelectableByMouse);
  // A screenshot is saved for each scheme; the loop ends by setting the light scheme again.
  for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
    useScheme(scheme);
    model->setHalDriverLoaded(true);
    model->setStatusMessage("Loaded");
    panel->resize(246, panel->sizeHint().height());
    saveArtifact(grabShown(*panel), "diagnostics-panel-" + schemeName(scheme));
  }
  useScheme(ColorScheme::light);
}

// Names from other programs reach the status lines and their tooltips (an application's name
// in "Added ...", helper output, launchctl output). A tooltip is read as markup when it starts
// like markup: an image tag there loads a file when the tooltip shows.
TEST_F(DiagnosticsTest, OutsideNamesInStatusLinesAndTooltipsShowLiterally) {
  build();
  // The footer is built on the same model; its summary tooltip joins the status and service status
  // messages with a newline.
  DriverHealthView footer(*model, MainWindowHooks{});
  for (const QString& name : {QStringLiteral("<img src=\"/dev/zero\">"), QStringLiteral("<b>x</b>"),
                             QStringLiteral("&lt;b&gt; & more")}) {
    const QString status = name + QStringLiteral(" added");
    model->setStatusMessage(status);
    model->setServiceStatusMessage(QStringLiteral("launchctl: ") + name);
    model->setMonitorStatusMessage(name);
    model->setHardwareSourceStatusMessage(name + QStringLiteral("\nsecond line"));
    model->setProcessTapStatusMessage(name);
    const auto label = name.toStdString();
    EXPECT_EQ(panel->statusLine()->text(), status) << label;
    EXPECT_EQ(shownToolTip(*panel->statusLine()), status) << label;
    EXPECT_EQ(shownToolTip(*panel->serviceStatusLine()), QStringLiteral("launchctl: ") + name) << label;
    EXPECT_EQ(shownToolTip(*panel->monitor().status), name) << label;
    EXPECT_EQ(shownToolTip(*panel->hardwareInput().status), name + QStringLiteral("\nsecond line")) << label;
    EXPECT_EQ(shownToolTip(*panel->capture().status), name) << label;
    EXPECT_EQ(shownToolTip(*footer.compactView()->summaryLabel()),
              status + QStringLiteral("\nlaunchctl: ") + name)
        << label;
  }
  // Texts of our own that do not look like markup stay as they are.
  model->setStatusMessage("Saved");
  EXPECT_EQ(panel->statusLine()->toolTip(), "Saved");
}

// A path longer than two lines of the panel keeps its start and its file's name, with "…" where
// the middle was left out, in two lines; copying it copies the whole path.
TEST(PathLabel, ALongPathKeepsItsStartAndItsFileNameAndCopiesWhole) {
  // The path is 14 + 8 × 21 + 20 = 202 characters long, far more than two 220-pixel lines of a
  // 10-point monospaced font can hold.
  const QString path = QStringLiteral("/home/someone/") + QString(QStringLiteral("a-rather-long-folder/")).repeated(8) +
                       QStringLiteral("Tidewell/config.json");
  PathLabel label;
  label.setFont(Theme::monospacedFont(10));
  label.setPath(path);
  // At 60 pixels high the label has room for two lines, which forces the middle of the path to be
  // cut.
  label.resize(220, 60);
  label.show();
  const QStringList lines = label.displayedText().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(label.isShortened());
  EXPECT_TRUE(path.startsWith(lines[0])) << lines[0].toStdString();
  // The second line starts with U+2026, the single ellipsis character, not three dots.
  EXPECT_TRUE(lines[1].startsWith(QChar(0x2026))) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("/Tidewell/config.json"))) << lines[1].toStdString();
  const QFontMetrics metrics(label.font());
  // Each shown line must fit inside the contents rectangle, so no line is clipped at the right
  // edge.
  for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), label.contentsRect().width());

  // Selected and copied from the keyboard: the whole path, without the break or the "…".
  label.setSelection(0, int(label.text().size()));
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
  QApplication::sendEvent(&label, &copy);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), path.toStdString());

  // Wide enough again, it is whole.
  label.resize(2000, 60);
  EXPECT_FALSE(label.isShortened());
  EXPECT_EQ(label.displayedText(), path);
}

}  // namespace
