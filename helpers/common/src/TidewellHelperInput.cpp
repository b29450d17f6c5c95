/*
 * Runs a helper's input side into its ring in one of two ways, and activeKind records which one
 * runs. One is a device IOProc that hands each buffer list to writeList. The other is an
 * AudioQueue fallback that hands interleaved float buffers to writeInterleaved. The caller runs
 * Init, then ReadFormat, then StartIOProc, or ReportFallback and StartQueue. Stop tears down
 * whichever of the two exists. The write functions come from the caller and get the ring and each
 * buffer's timestamp.
 */
#include "TidewellHelpers/TidewellHelperInput.h"

#include <cstdio>

#include "TidewellStream/TidewellHelperRuntime.h"

namespace {

constexpr uint32_t kQueueBuffers = 4;

// Only the input buffer list and the cycle's current timestamp are used; the output list is left
// untouched.
OSStatus InputIOProc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* list, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* clientData) {
    auto* input = static_cast<TidewellHelperInput*>(clientData);
    input->writeList(input->ring, list, now);
    return 0;
}

void InputCallback(void* userData, AudioQueueRef queue, AudioQueueBufferRef buffer, const AudioTimeStamp* start,
                   UInt32, const AudioStreamPacketDescription*) {
    auto* input = static_cast<TidewellHelperInput*>(userData);
    // Each sample is taken as a 32-bit float, interleaved. For example, 2 channels and 4096 bytes
    // give 512 frames. A ring with 0 channels yields 0 frames and nothing is written.
    const uint32_t bytesPerFrame = 4 * input->ring->sourceChannels;
    const uint32_t frames = bytesPerFrame != 0 ? buffer->mAudioDataByteSize / bytesPerFrame : 0;
    if (frames > 0) {
        input->writeInterleaved(input->ring, static_cast<const float*>(buffer->mAudioData), frames, start);
    }
    // The buffer goes back to the queue every time, including when it held no frames, so the queue
    // keeps delivering.
    AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
}

}  // namespace

// Zeroing first leaves ioProc null, the queue empty and activeKind 0 until a start succeeds.
void TidewellHelperInputInit(TidewellHelperInput* input, TidewellHelperRing* ring, AudioObjectID device,
                             uint32_t bufferFrames, TidewellInputListWrite writeList,
                             TidewellInputInterleavedWrite writeInterleaved) {
    *input = TidewellHelperInput{};
    input->device = device;
    input->ring = ring;
    input->bufferFrames = bufferFrames;
    input->writeList = writeList;
    input->writeInterleaved = writeInterleaved;
}

bool TidewellHelperInputReadFormat(TidewellHelperInput* input) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput,
                                             kAudioObjectPropertyElementMain};
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    // The format is read from the input scope. On failure the status is printed and input->format
    // keeps its earlier value.
    const OSStatus status = AudioObjectGetPropertyData(input->device, &address, 0, nullptr, &size, &format);
    if (status != 0) {
        PrintStatus("AudioObjectGetPropertyData(kAudioDevicePropertyStreamFormat input)", status);
        return false;
    }
    input->format = format;
    return true;
}

void TidewellHelperInputReportFallback(const char* who, const AudioStreamBasicDescription& format) {
    std::fprintf(stderr,
                 "%s input IOProc does not support active device format %.0f Hz, format=%u flags=0x%x "
                 "bits=%u channels=%u. Falling back to AudioQueue.\n",
                 who, format.mSampleRate, format.mFormatID, format.mFormatFlags, format.mBitsPerChannel,
                 format.mChannelsPerFrame);
}

bool TidewellHelperInputStartIOProc(TidewellHelperInput* input, const char* createLabel, const char* startLabel) {
    if (!TidewellInputIOProcStart(input->device, InputIOProc, input, createLabel, startLabel, &input->ioProc)) {
        return false;
    }
    // activeKind becomes 1 only after the IOProc was created and started.
    input->activeKind = 1;
    return true;
}

namespace {

// The device's cycle, from its buffer frame size and rate; 0 when either cannot be read.
uint64_t DeviceCycleNanos(AudioObjectID device) {
    const AudioObjectPropertyAddress sizeAddress{kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress rateAddress{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                                 kAudioObjectPropertyElementMain};
    UInt32 frames = 0;
    Float64 rate = 0;
    UInt32 size = sizeof frames;
    if (AudioObjectGetPropertyData(device, &sizeAddress, 0, nullptr, &size, &frames) != 0 || frames == 0) {
        return 0;
    }
    size = sizeof rate;
    // !(rate > 0) also rejects a NaN rate.
    if (AudioObjectGetPropertyData(device, &rateAddress, 0, nullptr, &size, &rate) != 0 || !(rate > 0)) {
        return 0;
    }
    return static_cast<uint64_t>(frames / rate * 1e9);
}

}  // namespace

bool TidewellHelperInputStartQueue(TidewellHelperInput* input, const char* inputUID,
                                   const TidewellInputQueueTexts& texts) {
    const uint32_t channels = input->ring->sourceChannels;
    // Before the queue's first buffer: what it hands over later than a device cycle came late.
    input->ring->queueCycleNanos = DeviceCycleNanos(input->device);
    // Each queue buffer holds bufferFrames frames of 4-byte samples per channel. For example, 512
    // frames and 2 channels give 4096 bytes, which InputCallback divides back into 512 frames.
    if (!TidewellInputQueueStart(&input->queue, channels, inputUID, kQueueBuffers, input->bufferFrames * 4 * channels,
                                 InputCallback, input, texts)) {
        return false;
    }
    input->activeKind = 2;
    return true;
}

void TidewellHelperInputStop(TidewellHelperInput* input) {
    // The queue is disposed first. The IOProc is then stopped before it is destroyed, and clearing
    // ioProc makes a second Stop skip it.
    TidewellInputQueueDispose(&input->queue);
    if (input->ioProc != nullptr) {
        AudioDeviceStop(input->device, input->ioProc);
        AudioDeviceDestroyIOProcID(input->device, input->ioProc);
        input->ioProc = nullptr;
    }
    input->activeKind = 0;
}
