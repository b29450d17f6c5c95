/*
 * Shared steps of a helper program's life, which the monitor calls in this order. It installs the
 * stop handlers, copies parsed routes into the ring, reads the control region and opens the meter,
 * configures adaptive fill and starts the loop. It then ticks until the stop flag is set or the
 * loop ends, and finally prints the counters and arms the watchdog. The ring is the state these
 * steps share: its gains, routes, meter writer and counters are read and written here, by the loop
 * and by the output callback.
 */
#include "TidewellHelpers/TidewellHelperStartup.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "TidewellStream/TidewellHelperDevices.h"
#include "TidewellStream/TidewellHelperEnvironment.h"
#include "TidewellStream/TidewellHelperRuntime.h"

void TidewellHelperInstallStopHandlers() {
    std::signal(SIGINT, SignalHandler);
    std::signal(SIGTERM, SignalHandler);
    InstallServiceRestartedListener();
}

// The routes are parsed into a local table, then the whole route array is copied, not only the
// first count entries, so ring->routes is expected to be the same size as the table's array.
void TidewellHelperApplyRoutes(TidewellHelperRing* ring, const char* variableName) {
    TidewellRouteTable routes;
    ParseRoutes(&routes, variableName);
    ring->routeCount = routes.count;
    std::memcpy(ring->routes, routes.routes, sizeof routes.routes);
}

void TidewellHelperOpenControlsAndMeter(TidewellControlReader* controls, const char* ownerID, TidewellHelperRing* ring,
                                        uint32_t gainChannels, uint32_t meterChannels) {
    // The controls are polled once at open so the first gains come from the region. With no owner
    // ID, or no region yet, the gains already set from the environment stay.
    if (ownerID != nullptr && TidewellControlReaderOpen(controls, ownerID)) {
        TidewellHelperPollControls(controls, ownerID, &ring->masterGain, ring->channelGains, gainChannels);
    }
    // Opened whether or not the control region opened.
    TidewellMeterWriterOpen(&ring->meterWriter, ownerID, meterChannels);
}

double TidewellHelperLoopStart(TidewellHelperLoop* loop, TidewellHelperRing* ring, uint32_t bufferFrames,
                               const char* prefix, double durationSeconds) {
    TidewellAdaptiveFillConfig fillConfig;
    // For 512 buffer frames this gives 544, 512 and 256; for 40 frames the last value is max(20,
    // 32) = 32.
    TidewellAdaptiveFillConfigInit(&fillConfig, bufferFrames + 32, bufferFrames,
                                   bufferFrames / 2 > 32 ? bufferFrames / 2 : 32);
    TidewellAdaptiveFillConfigApplyEnvironment(&fillConfig, prefix);
    // These are pointers into the ring's own fields, so the ring must outlive the loop.
    const TidewellHelperRingCounters counters{&ring->readPosition, &ring->writePosition, &ring->captured,
                                              &ring->rendered,     &ring->dropped,       &ring->underrun,
                                              &ring->targetFill,   &ring->explainedUnderrun, &ring->stepCorrections,
                                              &ring->sidePoint};
    return TidewellHelperLoopInit(loop, counters, &fillConfig, durationSeconds);
}

void TidewellHelperRunLoop(TidewellHelperLoop* loop, TidewellControlReader* controls, const char* ownerID,
                           TidewellHelperRing* ring, uint32_t gainChannels, TidewellDeviceFollower* followers,
                           size_t followerCount) {
    // The flag is checked once per tick, so a stop is seen within one sleep of being set.
    while (gStopRequested.load(std::memory_order_relaxed) == 0) {
        usleep(kTidewellTickMicroseconds);
        TidewellHelperPollControls(controls, ownerID, &ring->masterGain, ring->channelGains, gainChannels);
        // When a follower restarted a device side, the loop's fill is restarted too.
        if (TidewellDeviceFollowersTick(followers, followerCount)) {
            TidewellHelperLoopRestartFill(loop);
        }
        if (TidewellHelperLoopEndTick(loop, stdout)) {
            break;
        }
    }
}

TidewellOutputBridgeConfig TidewellHelperBridgeConfig(const char* deviceUID, double sampleRate, uint32_t channels,
                                                      uint32_t bufferFrames, TidewellOutputBackend backend,
                                                      TidewellHelperRing* ring) {
    return TidewellOutputBridgeConfig{deviceUID, sampleRate, channels,  bufferFrames, backend,
                                      true,      OutputBridgeCallback, ring, stderr};
}

void TidewellHelperPrintOutputBackend(const TidewellOutputBridge* bridge) {
    std::printf("Output backend: %s.\n", TidewellOutputBridgeBackendName(bridge->activeBackend));
    if (bridge->activeBackend == TidewellOutputBackendAudioQueue) {
        std::printf("Output queue buffers: %u.\n", bridge->queueBufferCount);
    }
}

void TidewellHelperReportStopping(const char* what, const TidewellHelperRing* ring) {
    TidewellHelperPrintStopped(stdout, what, ring->captured.load(), ring->rendered.load(), ring->dropped.load(),
                               ring->underrun.load(), ring->stepCorrections.load());
    TidewellArmShutdownWatchdog(2);
}
