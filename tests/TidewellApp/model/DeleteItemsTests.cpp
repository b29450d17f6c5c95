// Deleting monitors, sources and devices (their wires, the remembered picks that move, the
// selection), and changing a device's channel count.

#include "StructuralEditFixture.h"

namespace tidewell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds device D so that every delete has a pick to move: two hardware inputs, two application
// sources and two monitors give each remembered value a next candidate, and each endpoint kind has
// wires at both ends.
class DeleteTest : public StructuralEditTest {
 protected:
  // Device D: pass-thru, a hardware input, an application and system audio; two monitors.
  void SetUp() override {
    // H and H2 carry different device UIDs, so deleting H while "in-usb" is remembered moves the
    // pick to H2's "in-mic".
    SourceConfig input = makeSource("H", SourceType::hardwareInput, "Mic");
    input.metadata.deviceUID = "in-usb";
    SourceConfig input2 = makeSource("H2", SourceType::hardwareInput, "Mic 2");
    input2.metadata.deviceUID = "in-mic";
    device.sources.push_back(input);
    // The application sources carry pids 42 and 7, so deleting P while 42 is remembered moves the
    // pick to "7".
    device.sources.push_back(makeApplicationSource("P", "com.example.player", 42));
    device.sources.push_back(makeApplicationSource("Q", "com.example.tool", 7));
    device.sources.push_back(makeSource("S", SourceType::system, "System Audio"));
    device.sources.push_back(input2);
    // M plays "out-builtin" and N plays "out-usb", so deleting M while "out-builtin" is remembered
    // moves the pick to "out-usb".
    MonitorConfig speakers = makeMonitor("M", "Speakers");
    speakers.deviceUID = "out-builtin";
    MonitorConfig interface = makeMonitor("N", "Interface");
    interface.deviceUID = "out-usb";
    device.monitors = {speakers, interface};
    // wh starts at source H, wm and wn end at monitors, and wp starts at application source P;
    // each delete below is checked by which of these ids disappear.
    device.wires.push_back(
        makeWire("wh", EndpointKind::source, "H", 1, EndpointKind::deviceOutput, "D", 1));
    device.wires.push_back(
        makeWire("wm", EndpointKind::deviceOutput, "D", 1, EndpointKind::monitor, "M", 1));
    device.wires.push_back(
        makeWire("wn", EndpointKind::deviceOutput, "D", 2, EndpointKind::monitor, "N", 2));
    // A wire that names the monitor at its start (invalid, but must not outlive the monitor).
    device.wires.push_back(
        makeWire("wx", EndpointKind::monitor, "M", 2, EndpointKind::deviceOutput, "D", 2));
    device.wires.push_back(
        makeWire("wp", EndpointKind::source, "P", 2, EndpointKind::deviceOutput, "D", 2));
    // Called after the device is fully built so that the model starts from this configuration.
    start();
  }
};

TEST_F(DeleteTest, DeletingAMonitorRemovesItsWiresAtEitherEndAndMovesTheRememberedOutput) {
  model->setSelectedMonitorOutputUID("out-builtin");
  // A running monitor helper is what makes the delete record a "restart monitor" call in the
  // launcher.
  model->setMonitorRunning(true);
  model->deleteMonitor("D", "M");
  EXPECT_EQ(model->statusMessage(), "Deleted monitor");
  const DeviceConfig& result = saved();
  ASSERT_EQ(result.monitors.size(), 1u);
  EXPECT_EQ(result.monitors[0].id, "N");
  // wm (which ends at M) and wx (which starts at M) are both gone; the wires that never touch M
  // stay.
  EXPECT_THAT(wireIDs(result), ElementsAre("D-w1", "D-w2", "wh", "wn", "wp"));
  // The shown device's first remaining monitor now plays the remembered output.
  EXPECT_EQ(model->selectedMonitorOutputUID(), "out-usb");
  EXPECT_EQ(preference(PreferenceKeys::monitorOutputUID), "out-usb");
  // Only one call is recorded, so the second delete below must add none.
  EXPECT_THAT(launcher->calls, ElementsAre("restart monitor"));

  // A monitor on another output moves nothing.
  model->setSelectedMonitorOutputUID("out-elsewhere");
  // N plays "out-usb", which is not the remembered output, so the pick stays and no restart is
  // added.
  model->deleteMonitor("D", "N");
  EXPECT_THAT(saved().monitors, IsEmpty());
  EXPECT_EQ(model->selectedMonitorOutputUID(), "out-elsewhere");
  EXPECT_THAT(launcher->calls, ElementsAre("restart monitor"));
}

TEST_F(DeleteTest, TheLastMonitorOnTheRememberedOutputLeavesNoRememberedOutput) {
  // Deleting N first leaves M as the only monitor, so the later delete has no other monitor to
  // move the pick to.
  model->deleteMonitor("D", "N");
  model->setSelectedMonitorOutputUID("out-builtin");
  model->deleteMonitor("D", "M");
  // The pick and its preference are both cleared rather than left naming an output that no monitor
  // plays.
  EXPECT_EQ(model->selectedMonitorOutputUID(), "");
  EXPECT_EQ(preference(PreferenceKeys::monitorOutputUID), "");
  EXPECT_THAT(launcher->calls, IsEmpty()) << "no monitor helper runs";
}

TEST_F(DeleteTest, DeletingASourceRemovesItsWiresAndMovesTheRememberedInputAndApplication) {
  model->setSelectedHardwareInputUID("in-usb");
  model->setHardwareSourceRunning(true);
  model->deleteSource("D", "H");
  EXPECT_EQ(model->statusMessage(), "Deleted source");
  // Only wh touched H, so only wh is removed.
  EXPECT_THAT(wireIDs(saved()), ElementsAre("D-w1", "D-w2", "wm", "wn", "wx", "wp"));
  EXPECT_EQ(model->selectedHardwareInputUID(), "in-mic");
  EXPECT_EQ(preference(PreferenceKeys::hardwareInputUID), "in-mic");
  EXPECT_THAT(launcher->calls, ElementsAre("restart hardware"));

  // What the removed source was is read from the saved configuration, not a pending change.
  launcher->calls.clear();
  model->setSelectedApplicationPID("42");
  model->setProcessTapRunning(true);
  // Passing true leaves this as a pending live edit, so the delete below must decide from the
  // saved pid 42 and not the pending pid 5; deciding from 5 would match no pick and move nothing.
  model->updateDevice("D", "Saved", true, [](DeviceConfig& d) {
    for (auto& source : d.sources) {
      if (source.id == "P") source.metadata.pid = 5;
    }
  });
  model->deleteSource("D", "P");
  EXPECT_FALSE(model->liveSnapshot()) << "the pending edit is saved with the delete";
  EXPECT_EQ(model->selectedApplicationPID(), "7") << "the next application source's pid";
  EXPECT_EQ(preference(PreferenceKeys::applicationPID), "7");
  // wp started at P, so it goes with P.
  EXPECT_THAT(wireIDs(saved()), ElementsAre("D-w1", "D-w2", "wm", "wn", "wx"));
  EXPECT_THAT(launcher->calls, ElementsAre("restart tap"));

  // The pass-thru source goes like any other, and can come back.
  model->deleteSource("D", "D-pt");
  // D-w1 and D-w2 are the pass-thru's wires, so they go with it.
  EXPECT_THAT(wireIDs(saved()), ElementsAre("wm", "wn", "wx"));
  model->addPassThruSource("D");
  // The pass-thru returns at the front of the source list.
  EXPECT_EQ(saved().sources.front().type, SourceType::passThru);
}

TEST_F(DeleteTest, DeletingSystemAudioWhileItIsTheCaptureTargetRewritesTheTarget) {
  model->setProcessTapRunning(true);
  model->setSelectedApplicationPID("42");
  model->deleteSource("D", "S");
  // Application 42 is the capture target, so removing system audio leaves the tap alone.
  EXPECT_THAT(launcher->calls, IsEmpty()) << "an application is the target";
  // "(absent)" is what the preference reads as when nothing was written, so this delete wrote no
  // preference.
  EXPECT_EQ(preference(PreferenceKeys::applicationPID), "(absent)");

  start();  // again, with system audio and an empty target
  model->setProcessTapRunning(true);
  // With the restarted model no application is picked, so this delete writes the application pick
  // and restarts the tap.
  model->deleteSource("D", "S");
  EXPECT_EQ(preference(PreferenceKeys::applicationPID), "");
  EXPECT_THAT(launcher->calls, ElementsAre("restart tap"));
}

// Fault mended: a delete whose target was gone saved the unchanged copy and said "Deleted ...".
TEST_F(DeleteTest, ADeleteOfSomethingGoneSaysSoSavesNothingAndMovesNothing) {
  model->setSelectedHardwareInputUID("in-usb");
  model->setHardwareSourceRunning(true);
  model->setMonitorRunning(true);
  // Leaves a live edit pending, so the loop can check that a refused delete neither saves nor
  // drops it.
  pendingVolume(0.5);
  const ConfigSnapshot before = savedConfig();
  // Each case pairs an edit whose target does not exist with the exact status it must show; the
  // device case is checked separately from the item case for both sources and monitors.
  const std::vector<std::pair<std::function<void()>, QString>> cases{
      {[&] { model->deleteSource("D", "gone"); }, "Nothing was deleted: the source no longer exists"},
      {[&] { model->deleteSource("E", "H"); }, "Nothing was deleted: the device no longer exists"},
      {[&] { model->deleteMonitor("D", "gone"); }, "Nothing was deleted: the monitor no longer exists"},
      {[&] { model->deleteMonitor("E", "M"); }, "Nothing was deleted: the device no longer exists"},
      {[&] { model->setChannelCount("E", 4); }, "Nothing was changed: the device no longer exists"},
  };
  for (const auto& [edit, status] : cases) {
    // The status is reset before each edit, so a matching status can only have come from that
    // edit.
    model->setStatusMessage("before");
    edit();
    EXPECT_EQ(model->statusMessage(), status);
    EXPECT_EQ(savedConfig(), before) << status.toStdString();
    EXPECT_TRUE(model->liveSnapshot()) << "a pending live edit commits on its own schedule";
  }
  EXPECT_THAT(launcher->calls, IsEmpty());
  // The remembered input still names H's device although H was the target of a failed delete,
  // because the delete aimed at device E.
  EXPECT_EQ(model->selectedHardwareInputUID(), "in-usb");

  // A selection that names a device no longer in the configuration.
  model->setSelectedDeviceID(std::string("E"));
  model->deleteSelectedDevice();
  EXPECT_EQ(model->statusMessage(), "Nothing was deleted: the device no longer exists");
  EXPECT_EQ(savedConfig(), before);
  // A refused device delete leaves the selection as it was, even though it names nothing.
  EXPECT_EQ(model->selectedDeviceID(), "E");
}

// Fault mended: the monitor and source deletes ignored the outcome of their save, so a refused
// delete still moved the remembered output, input or application (and wrote its preference)
// and restarted the running helpers while the item stayed in the file. A refused delete now
// changes nothing and says why.
TEST_F(DeleteTest, ADeleteWhoseSaveIsRefusedMovesNoPickAndRestartsNoHelper) {
  // Each pick and each helper is set so that every delete below would move a pick or restart a
  // helper if its save were ignored.
  model->setSelectedMonitorOutputUID("out-builtin");
  model->setSelectedHardwareInputUID("in-usb");
  model->setMonitorRunning(true);
  model->setHardwareSourceRunning(true);
  model->setProcessTapRunning(true);
  const ConfigSnapshot before = savedConfig();
  const std::vector<std::pair<QString, std::function<void()>>> deletes{
      {"the monitor on the remembered output", [&] { model->deleteMonitor("D", "M"); }},
      {"the source of the remembered input", [&] { model->deleteSource("D", "H"); }},
      {"system audio, the capture target", [&] { model->deleteSource("D", "S"); }},
  };
  // With failing files every save is refused, so each delete must report the refusal.
  files->failing = true;
  for (const auto& [what, edit] : deletes) {
    model->setStatusMessage("before");
    edit();
    EXPECT_EQ(model->statusMessage(), "Save failed") << what.toStdString();
  }
  // The source of the remembered application.
  model->setSelectedApplicationPID("42");
  model->setStatusMessage("before");
  model->deleteSource("D", "P");
  EXPECT_EQ(model->statusMessage(), "Save failed");
  EXPECT_EQ(savedConfig(), before);
  // Both the file and the model's in-memory snapshot equal the state before the deletes.
  EXPECT_EQ(model->snapshot(), before);
  EXPECT_EQ(model->selectedMonitorOutputUID(), "out-builtin");
  EXPECT_EQ(model->selectedHardwareInputUID(), "in-usb");
  EXPECT_EQ(model->selectedApplicationPID(), "42");
  // No preference was ever written, so none of the refused deletes stored a moved pick.
  EXPECT_EQ(preference(PreferenceKeys::monitorOutputUID), "(absent)");
  EXPECT_EQ(preference(PreferenceKeys::hardwareInputUID), "(absent)");
  EXPECT_EQ(preference(PreferenceKeys::applicationPID), "(absent)");
  EXPECT_THAT(launcher->calls, IsEmpty());

  // A delete refused by validation (two devices share an id) says so, and moves nothing either.
  files->failing = false;
  ConfigSnapshot invalid = savedConfig();
  // A second device with id D makes the configuration invalid; it is written straight to the store
  // and reloaded, since the model itself would refuse it.
  invalid.devices.push_back(makeDevice("D", "Desk twin"));
  store->save(invalid);
  model->reload();
  ASSERT_FALSE(model->validation().isValid());
  model->deleteMonitor("D", "M");
  EXPECT_EQ(model->statusMessage(), "Fix validation errors before saving");
  model->deleteSource("D", "H");
  EXPECT_EQ(model->statusMessage(), "Fix validation errors before saving");
  EXPECT_EQ(model->selectedMonitorOutputUID(), "out-builtin");
  EXPECT_EQ(model->selectedHardwareInputUID(), "in-usb");
  EXPECT_THAT(launcher->calls, IsEmpty());

  // Saved, the same delete moves the pick and restarts the helper.
  store->save(before);
  model->reload();
  model->deleteMonitor("D", "M");
  EXPECT_EQ(model->statusMessage(), "Deleted monitor");
  EXPECT_EQ(model->selectedMonitorOutputUID(), "out-usb");
  EXPECT_THAT(launcher->calls, ElementsAre("restart monitor"));
}

TEST_F(DeleteTest, DeletingTheSelectedDeviceSelectsTheFirstRemainingOneOrNone) {
  // D sits between A and B, so "first remaining" is A and not the device next to D.
  start({makeDevice("A", "Alpha"), device, makeDevice("B", "Beta")});
  model->setSelectedDeviceID(std::string("D"));
  model->deleteSelectedDevice();
  EXPECT_EQ(model->statusMessage(), "Deleted device");
  ConfigSnapshot result = savedConfig();
  ASSERT_EQ(result.devices.size(), 2u);
  EXPECT_EQ(result.devices[0].id, "A");
  EXPECT_EQ(result.devices[1].id, "B");
  // The new selection is saved in the configuration's ui section as well as held by the model.
  EXPECT_EQ(result.ui.selectedDeviceID, "A");
  EXPECT_EQ(model->selectedDeviceID(), "A");

  // These two calls delete A and then B, leaving no device to select.
  model->deleteSelectedDevice();
  model->deleteSelectedDevice();
  EXPECT_THAT(savedConfig().devices, IsEmpty());
  EXPECT_EQ(savedConfig().ui.selectedDeviceID, std::nullopt);
  EXPECT_EQ(model->selectedDeviceID(), std::nullopt);
  EXPECT_FALSE(model->selectedDevice());

  model->setStatusMessage("before");
  model->deleteSelectedDevice();
  // With nothing selected the call does nothing at all, not even set a status.
  EXPECT_EQ(model->statusMessage(), "before") << "no selection: nothing happens";
}

// Fault mended: the selection used to move before a save that could be refused.
TEST_F(DeleteTest, ARefusedDeviceDeleteLeavesTheSelectionAlone) {
  start({device, makeDevice("B", "Beta")});
  model->setSelectedDeviceID(std::string("D"));
  // The save is refused, so the selection must not have moved before it.
  files->failing = true;
  model->deleteSelectedDevice();
  EXPECT_EQ(model->statusMessage(), "Save failed");
  EXPECT_EQ(model->selectedDeviceID(), "D");
  ASSERT_TRUE(model->selectedDevice());
  EXPECT_EQ(model->selectedDevice()->id, "D");
  // The model still holds both devices because the refused delete did not change its snapshot.
  EXPECT_EQ(model->snapshot().devices.size(), 2u);
}

using ChannelCountTest = StructuralEditTest;

TEST_F(ChannelCountTest, RaisingRewiresThePassThruStraightThroughWithNewIds) {
  start();
  // The pass-thru's wires are replaced by one straight wire per channel, 1 to 1 up to 8 to 8.
  model->setChannelCount("D", 8);
  EXPECT_EQ(model->statusMessage(), "Updated channel count");
  const DeviceConfig result = saved();
  EXPECT_EQ(result.channelCount, 8);
  EXPECT_EQ(result.sources[0].channelCount, 8);
  std::vector<std::string> expected;
  for (int i = 1; i <= 8; ++i) {
    expected.push_back("source D-pt:" + std::to_string(i) +
                       " -> deviceOutput D:" + std::to_string(i));
  }
  EXPECT_EQ(routes(result), expected);
  // None of the old pass-thru wire ids remain; every wire is newly made.
  EXPECT_THAT(wireIDs(result), ElementsAre("id1", "id2", "id3", "id4", "id5", "id6", "id7", "id8"));
  // No helper is running, so changing the count restarts nothing.
  EXPECT_THAT(launcher->calls, IsEmpty());
}

TEST_F(ChannelCountTest, ARewiredPassThruIsStraightenedEvenWhenTheCountStays) {
  // Bends the first wire off its straight channel; the same count of 2 is set below, yet the wire
  // comes back straight.
  device.wires[0].to.channel = 2;
  start();
  model->setChannelCount("D", 2);
  EXPECT_THAT(routes(saved()), ElementsAre("source D-pt:1 -> deviceOutput D:1",
                                           "source D-pt:2 -> deviceOutput D:2"));
}

TEST_F(ChannelCountTest,
       LoweringKeepsOtherWiresAsWarningsAndADeviceWithoutPassThruOnlyChangesItsCount) {
  device.channelCount = 8;
  device.sources[0].channelCount = 8;
  SourceConfig input = makeSource("H", SourceType::hardwareInput, "Mic");
  input.metadata.deviceUID = "in-usb";
  device.sources.push_back(input);
  MonitorConfig monitor = makeMonitor("M", "Speakers");
  monitor.channelCount = 8;
  device.monitors.push_back(monitor);
  // Adds wires h3 to h8 and m3 to m8, whose device-output channels 3 to 8 lie above the lowered
  // count of 2.
  for (int i = 3; i <= 8; ++i) {
    device.wires.push_back(makeWire("h" + std::to_string(i), EndpointKind::source, "H", 2,
                                    EndpointKind::deviceOutput, "D", i));
    device.wires.push_back(makeWire("m" + std::to_string(i), EndpointKind::deviceOutput, "D", i,
                                    EndpointKind::monitor, "M", i));
  }
  DeviceConfig plain = makeDevice("E", "Plain");
  plain.sources.clear();
  plain.wires.clear();
  start({device, plain});

  model->setChannelCount("D", 2);
  EXPECT_EQ(model->statusMessage(), "Updated channel count");
  const DeviceConfig result = saved();
  EXPECT_EQ(result.channelCount, 2);
  EXPECT_EQ(result.sources[0].channelCount, 2);
  // The 12 out-of-range wires are kept and only reported as warnings, and the pass-thru is rewired
  // to 2 straight wires: 12 + 2 = 14.
  EXPECT_EQ(result.wires.size(), 12u + 2u);
  EXPECT_FALSE(model->validation().warnings.empty());

  // E has no sources or wires, so the only thing the change alters is its count.
  model->setChannelCount("E", 4);
  DeviceConfig expected = plain;
  expected.channelCount = 4;
  // saved(1) reads the second device, which should equal plain with only the count changed.
  EXPECT_EQ(saved(1), expected);
}

// Fault mended: a gain list always holds a full count of entries, so a lower count was refused
// as soon as any channel gain had been set.
TEST_F(ChannelCountTest, LoweringCutsTheDeviceAndPassThruChannelGains) {
  start();
  model->setChannelCount("D", 8);
  auto deviceGain = [&](int channel, double gain) {
    model->updateDevice("D", "Saved", false, [&](DeviceConfig& d) {
      d.channelGains =
          ConfigEditor::updatedChannelGains(d.channelGains, d.channelCount, channel, gain);
    });
  };
  // Sets gains at channels 2 and 6 of 8, so the device's gain list holds 8 entries with the rest
  // at unity.
  deviceGain(2, 0.5);
  deviceGain(6, 0.25);
  model->updateDevice("D", "Saved", false, [](DeviceConfig& d) {
    // The pass-thru source's gain is set only at channel 7, which lies above the later count of 2.
    d.sources[0].channelGains = ConfigEditor::updatedChannelGains(std::nullopt, 8, 7, 0.5);
  });
  ASSERT_EQ(saved().channelGains->size(), 8u);

  model->setChannelCount("D", 2);
  EXPECT_EQ(model->statusMessage(), "Updated channel count");
  EXPECT_EQ(saved().channelCount, 2);
  // Cutting to the first 2 entries keeps unity at channel 1 and 0.5 at channel 2.
  EXPECT_EQ(saved().channelGains, (std::vector<double>{1.0, 0.5}));
  // The source's first 2 entries are both at unity, so its list is dropped entirely.
  EXPECT_FALSE(saved().sources[0].channelGains) << "what remains is all at unity";

  // Raising leaves a shorter list as it is.
  model->setChannelCount("D", 4);
  EXPECT_EQ(saved().channelGains, (std::vector<double>{1.0, 0.5}));
}

TEST_F(ChannelCountTest, ACountBelowOneOrAnInvalidOneIsRefused) {
  start();
  // Leaves a live edit pending, so each refusal below can be checked against it.
  pendingVolume(0.5);
  const ConfigSnapshot before = savedConfig();
  // A count of 0 is refused with its own message before any save is tried.
  model->setChannelCount("D", 0);
  EXPECT_EQ(model->statusMessage(), "A device needs at least one channel");
  EXPECT_EQ(savedConfig(), before);
  EXPECT_TRUE(model->liveSnapshot());

  model->setChannelCount("D", 3);
  // A count of 3 fails validation; the model's snapshot keeps the count of 2.
  EXPECT_EQ(model->statusMessage(), "Fix validation errors before saving");
  EXPECT_EQ(savedConfig(), before);
  EXPECT_EQ(model->snapshot().devices[0].channelCount, 2);
}

// Fault mended: the pending live edit committed 0.3 s after a refused structural edit and its
// "Saved" replaced the refusal's reason, and its validation the refusal's issues.
TEST_F(ChannelCountTest, ARefusalStaysInViewUntilTheNextEdit) {
  start();
  pendingVolume(0.5);
  // The refusal's status and validation issues must survive the pending volume edit committing
  // later.
  model->setChannelCount("D", 3);
  ASSERT_EQ(model->statusMessage(), "Fix validation errors before saving");
  const ValidationResult refused = model->validation();
  ASSERT_FALSE(refused.isValid());
  // Waits until the pending live edit has committed on its own schedule.
  ASSERT_TRUE(waitFor([&] { return !model->liveSnapshot(); }));
  EXPECT_EQ(saved().volume, 0.5) << "the live edit is saved on its own schedule";
  EXPECT_EQ(model->statusMessage(), "Fix validation errors before saving");
  // The committed live edit replaced neither the refusal's message nor its validation result.
  EXPECT_EQ(model->validation(), refused);

  // The next edit shows its own outcome.
  pendingVolume(0.25);
  ASSERT_TRUE(waitFor([&] { return !model->liveSnapshot(); }));
  EXPECT_EQ(model->statusMessage(), "Saved");
  EXPECT_TRUE(model->validation().isValid());
  EXPECT_EQ(saved().volume, 0.25);
}

}  // namespace
}  // namespace tidewell::testing
