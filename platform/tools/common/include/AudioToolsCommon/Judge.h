// The one judge of recorded audio, for tests, benchmarks and tools alike:
//  - PlacedRecording: a recording with each IO cycle at its own sample time, holes where the
//    device lost cycles;
//  - Excuse / ServerLoss / excusesFrom: the losses the server logged, each at its host time,
//    as what a judgement may excuse (LossLogJson.h reads the server's answer);
//  - judgeCopy: a recording against a known non-periodic source, block by block;
//  - judgeTone: a recording against one steady sine, window by window.
// A fault is excused only where a logged loss places it and only as large as that loss.
#pragma once

#include <AudioToolsCommon/CopyJudgement.h>
#include <AudioToolsCommon/Excuses.h>
#include <AudioToolsCommon/PlacedRecording.h>
#include <AudioToolsCommon/RecordingFaults.h>
#include <AudioToolsCommon/ToneJudgement.h>
