// The signals a recording is judged against (speech-like noise, a source at another rate), and a
// tone's THD+N, which shows what a rate conversion added. The judging itself is Judge.h's.
#pragma once

#include <AudioToolsCommon/Wav.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tidewell::tools {

// Speech-like noise, the same for the same seed: noise shaped by three wandering formant
// resonances and a falling tilt, under a syllable envelope of 3 to 6 Hz that dips by 20 dB but
// never to silence (every block can be found again), with no period a recording could lock onto.
// `levelDbfs` is the peak level the loudest syllables reach.
AudioData makeSpeechLikeNoise(uint32_t sampleRate, uint32_t channels, double seconds, uint32_t seed,
                              double levelDbfs = -12.0);

// One channel converted to another rate by a long windowed sinc, offline: what a recording at
// `toRate` should contain when the source was written at `fromRate`.
std::vector<float> resampleOffline(const std::vector<float>& mono, double fromRate, double toRate);

// One channel of interleaved audio.
std::vector<float> channelOf(const AudioData& audio, unsigned channel);

// THD+N of a single tone, in dB below the tone (larger is cleaner): the tone fitted every 100 ms
// (amplitude, phase, offset and frequency, as an analyser's notch follows it) against everything
// else.
double thdPlusNoiseDb(const float* interleaved, size_t frames, unsigned channels, unsigned channel,
                      double sampleRate, double nominalHz);

}  // namespace tidewell::tools
