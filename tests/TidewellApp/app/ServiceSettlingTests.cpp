// The shell over the real launch-agent service controller and a scripted launchctl: the
// start-up decision and the setup sheet's run wait for the service's status, and judge the
// status after whatever the service did meanwhile.

#include <QDialog>
#include <QPushButton>
#include <QTest>

#include "ServiceTestSupport.h"
#include "TidewellApp/DriverInstaller.h"
#include "TidewellApp/HealthBanner.h"
#include "TidewellApp/HealthBannerOverlay.h"
#include "TidewellApp/TidewellApplication.h"
#include "TidewellApp/TidewellMainWindow.h"
#include "UiTestSupport.h"

namespace tidewell::testing {
namespace {

class ServiceSettlingTest : public ServiceControllerTest {
 protected:
  QString carried = folder.path() + "/share/TidewellHAL.driver";
  QString plugIns = folder.path() + "/HAL";
  std::unique_ptr<TidewellApplication> app;

  ServiceSettlingTest() {
    writeConfig({makeDevice("D", "Desk")}, "D");
    registry->pluginLoaded = true;
    // The plug-in is installed and up to date: only the service decides on the sheet.
    writeBundle(carried);
    writeBundle(plugIns + "/TidewellHAL.driver");
    // launchctl: "print" answers after the delay in print-delay (if any) with what `print`
    // holds; a kick-start makes the job run.
    writeExecutable(root.filePath("launchctl"),
                    "#!/bin/sh\n"
                    "d='" + scriptFolder + "'\n"
                    "echo \"$*\" >> \"$d/calls\"\n"
                    "case \"$1\" in\n"
                    "  print) if [ -f \"$d/print-delay\" ]; then sleep \"$(cat \"$d/print-delay\")\"; fi\n"
                    "         cat \"$d/print\" 2>/dev/null; exit 0 ;;\n"
                    "  kickstart) printf 'gui/501/app.tidewell.service = {\\n\\tstate = running\\n}\\n' > \"$d/print\" ;;\n"
                    "esac\n"
                    "exit 0\n");
    launchdSays("not running");
  }
  ~ServiceSettlingTest() override { app.reset(); }

  static void writeBundle(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(path + "/Contents"));
    QFile file(path + "/Contents/Info.plist");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleShortVersionString</key><string>1.0</string>"
               "<key>CFBundleVersion</key><string>1</string></dict></plist>\n");
  }
  // The agent installed by the build `build`, stopped.
  void installedByBuild(const QString& build) {
    installAgentFiles();
    ServiceInstallMarker::write(build.toStdString(), controller->installMarkerFile().toStdString());
  }
  void printTakes(double seconds) {
    QFile file(QDir(scriptFolder).filePath("print-delay"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QByteArray::number(seconds));
  }

  TidewellApplication& start() {
    AppEnvironment env = environment();
    env.serviceController = controller;
    DriverInstallerSetup setup;
    setup.carriedBundle = carried;
    setup.plugInFolder = plugIns;
    TidewellApplication::Components components;
    components.driverInstaller = std::make_unique<DriverInstaller>(setup);
    app = std::make_unique<TidewellApplication>(env, std::move(components));
    app->healthBanner().setAnimated(false);
    return *app;
  }
  void show() {
    app->mainWindow().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->mainWindow()));
  }
};

// Fault mended: a status question still out at the next 5 s tick made its answer ask again
// and leave the status pending, so a launchctl slower than the tick kept it pending for ever:
// the start-up decision never ran, and no banner or sheet ever appeared. An answer in hand now
// settles the status.
TEST_F(ServiceSettlingTest, ALaunchctlSlowerThanTheTickStillLetsTheStartupDecisionRun) {
  installedByBuild("42");  // this build's: no reinstall at start-up
  printTakes(8);
  TidewellApplication& shell = start();
  ASSERT_EQ(shell.model().healthTimer()->interval(), 5000);
  show();
  EXPECT_FALSE(shell.showOnboarding()) << "decided once launchd has answered";
  // The first answer says the job is stopped: the sheet opens.
  ASSERT_TRUE(waitFor([&] { return shell.showOnboarding(); }, 30000)) << "the start-up decision never ran";
  EXPECT_TRUE(shell.onboardingSheet().isVisible());
  EXPECT_FALSE(shell.model().serviceRunning());
}

// The same fault seen from the setup sheet: its run waits for the service's status after the
// install, and spun for ever with both buttons disabled (the sheet is window-modal, and Escape
// does nothing) while launchctl was slower than the tick.
TEST_F(ServiceSettlingTest, ALaunchctlSlowerThanTheTickStillLetsTheSetupRunFinish) {
  installedByBuild("42");
  printTakes(8);
  TidewellApplication& shell = start();
  show();
  shell.setShowOnboarding(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell.onboardingSheet()));
  auto* primary = shell.onboardingSheet().findChild<QPushButton*>("onboardingPrimary");
  auto* notNow = shell.onboardingSheet().findChild<QPushButton*>("onboardingNotNow");
  ASSERT_NE(primary, nullptr);
  ASSERT_NE(notNow, nullptr);
  ASSERT_TRUE(primary->isEnabled());

  // Set Up: the service is installed and started, and each status read takes 8 s.
  primary->click();
  EXPECT_FALSE(primary->isEnabled()) << "the run is under way";
  EXPECT_FALSE(notNow->isEnabled());
  ASSERT_TRUE(waitFor([&] { return primary->isEnabled(); }, 60000)) << "the setup run never finished";
  EXPECT_TRUE(notNow->isEnabled());
  EXPECT_TRUE(shell.model().serviceRunning());
  EXPECT_FALSE(shell.showOnboarding()) << "a complete setup closes the sheet";
  EXPECT_TRUE(takeCalls().contains("kickstart gui/501/app.tidewell.service"));
}

// Fault mended: after a stale-build reinstall, the install's end cleared serviceActionRunning
// before it asked for the new status; the start-up decision ran on the answer from before the
// install ("not running") and opened the setup sheet over a service that now ran.
TEST_F(ServiceSettlingTest, AStoppedServiceOfAnOlderBuildIsReinstalledAndNoSheetOpens) {
  installedByBuild("41");
  TidewellApplication& shell = start();
  // The status before the window opens: installed, not running.
  settle(shell.model());
  ASSERT_TRUE(shell.model().serviceInstalled());
  ASSERT_FALSE(shell.model().serviceRunning());
  takeCalls();
  QStringList onboarding;
  QObject::connect(&shell, &TidewellApplication::showOnboardingChanged,
                   [&](bool shown) { onboarding << (shown ? "shown" : "hidden"); });

  show();
  EXPECT_TRUE(shell.model().serviceActionRunning()) << "the older build's service is reinstalled";
  settle(shell.model());
  QTest::qWait(100);  // anything the decision would still do
  EXPECT_TRUE(shell.model().serviceRunning());
  EXPECT_EQ(shell.model().serviceStatusMessage(), "Service running");
  EXPECT_TRUE(onboarding.isEmpty()) << onboarding.join(", ").toStdString();
  EXPECT_FALSE(shell.onboardingSheet().isVisible());
  EXPECT_EQ(shell.healthBanner().shownIssue(), std::nullopt);
  EXPECT_EQ(ServiceInstallMarker::read(controller->installMarkerFile().toStdString()), "42");
  EXPECT_TRUE(takeCalls().contains("kickstart gui/501/app.tidewell.service"));
}

}  // namespace
}  // namespace tidewell::testing
