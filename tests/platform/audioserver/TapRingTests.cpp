// The taps' IO path on its own: which clients a tap takes and mutes, the mixdown it is fed,
// and how an aggregate reads the rings (a window on the producing device's sample time: a fixed
// latency, rate conversion, lost cycles on either side, new runs and timelines).
#include "Engine.h"
#include "Taps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

using namespace audioserver;

namespace {

// A client whose output streams hold constant values, channel by channel.
std::shared_ptr<EngineClient> Client(pid_t pid, std::vector<StreamSpec> outputs, std::vector<float> values, uint32_t frames) {
    EngineDevice dev;
    dev.outputs = outputs;
    auto c = CreateEngineClient(dev, 1, pid);
    auto* block = static_cast<uint8_t*>(c->mapping);
    size_t v = 0;
    for (uint32_t s = 0; s < c->header->outputStreamCount; ++s) {
        auto* out = reinterpret_cast<float*>(block + c->header->outputs[s].offset);
        uint32_t ch = c->header->outputs[s].channels;
        for (uint32_t k = 0; k < ch; ++k, ++v)
            for (uint32_t i = 0; i < frames; ++i) out[i * ch + k] = values.at(v);
    }
    c->pending = true;
    return c;
}

std::shared_ptr<TapState> Tap(std::vector<pid_t> pids, bool exclusive = false, uint32_t channels = 2,
                              AudioTapMuteBehavior mute = kAudioTapMuteBehaviorUnmuted) {
    auto t = std::make_shared<TapState>();
    t->pids = pids;
    t->exclusive = exclusive;
    t->channels = channels;
    t->mute = mute;
    return t;
}

TapCycle Cycle(int64_t sampleTime, uint32_t frames, double rate = 48000, uint64_t hostTime = 0, double effRate = 0) {
    TapCycle c;
    c.sampleTime = sampleTime;
    c.hostTime = hostTime;
    c.frames = frames;
    c.rate = rate;
    c.effectiveRate = effRate > 0 ? effRate : rate;
    return c;
}

// The frames a ring holds from position 0 on, up to the newest cycle written (none: empty).
std::vector<float> Held(const TapRing& r) {
    std::vector<float> v;
    TapCycle c;
    if (!r.latest(c)) return v;
    for (int64_t p = 0; p < c.sampleTime + c.frames; ++p)
        for (uint32_t k = 0; k < r.channels; ++k) v.push_back(r.data[(p % TapRing::kFrames) * r.channels + k].load());
    return v;
}

std::vector<float> Feed(const std::shared_ptr<TapState>& tap, const std::vector<std::shared_ptr<EngineClient>>& clients,
                        uint32_t frames = 2) {
    TapFeedSet set;
    auto ring = std::make_shared<TapRing>(tap->channels);
    set.taps.push_back({tap, ring});
    std::vector<EngineClient*> raw;
    for (auto& c : clients) raw.push_back(c.get());
    std::vector<float> scratch(2 * 4096);
    TapsFeed(set, raw, Cycle(0, frames), scratch.data());
    return Held(*ring);
}

}  // namespace

TEST(TapFeed, TakesItsProcessesMixedDownToTwoSidesOnlyWhileRunning) {
    auto stereo = Client(10, {{2}}, {0.5f, -0.25f}, 2);
    auto mono = Client(20, {{1}}, {0.125f}, 2);
    auto wide = Client(30, {{1}, {3}}, {0.01f, 0.02f, 0.04f, 0.08f}, 2);  // channels 3 and 4 not taken

    auto tap = Tap({10});
    EXPECT_TRUE(Feed(tap, {stereo, mono}).empty());  // not running: nothing fed
    tap->runCount = 1;
    EXPECT_EQ(Feed(tap, {stereo, mono}), (std::vector<float>{0.5f, -0.25f, 0.5f, -0.25f}));

    auto others = Tap({10}, true);
    others->runCount = 1;
    EXPECT_EQ(Feed(others, {stereo, mono, wide}),
              (std::vector<float>{0.125f + 0.01f, 0.125f + 0.02f, 0.125f + 0.01f, 0.125f + 0.02f}));

    auto one = Tap({10, 20}, false, 1);
    one->runCount = 1;
    EXPECT_EQ(Feed(one, {stereo, mono}, 1), (std::vector<float>{0.5f * (0.5f - 0.25f) + 0.125f}));

    stereo->pending = false;  // late this cycle: its output is not there to take
    EXPECT_EQ(Feed(tap, {stereo}, 1), (std::vector<float>{0.0f, 0.0f}));
}

TEST(TapFeed, AClientsLayoutThatReachesOutsideItsBlockIsLeftOut) {
    // The client can write its block's header; the server must not follow it out of the block.
    auto good = Client(10, {{2}}, {0.5f, -0.25f}, 2);
    auto bad = Client(11, {{2}, {2}}, {0.1f, 0.2f, 0.3f, 0.4f}, 2);
    auto* header = const_cast<audioproto::IOBlockHeader*>(bad->header);
    header->outputs[0].channels = 0x40000000;  // an absurd width: strides far past the block
    header->outputs[1].offset = bad->size - 4;  // runs past the end
    auto tap = Tap({10, 11});
    tap->runCount = 1;
    EXPECT_EQ(Feed(tap, {good, bad}), (std::vector<float>{0.5f, -0.25f, 0.5f, -0.25f}));

    header->outputStreamCount = 1000;  // more streams than a block can describe
    header->outputs[0].offset = 3;     // misaligned
    EXPECT_EQ(Feed(tap, {good, bad}), (std::vector<float>{0.5f, -0.25f, 0.5f, -0.25f}));
}

TEST(TapFeed, MutesByBehaviourAndRunningState) {
    auto whenTapped = Tap({10}, false, 2, kAudioTapMuteBehaviorMutedWhenTapped);
    auto always = Tap({20}, false, 2, kAudioTapMuteBehaviorMuted);
    auto never = Tap({30}, true, 2, kAudioTapMuteBehaviorUnmuted);
    TapFeedSet set;
    for (auto& t : {whenTapped, always, never}) set.taps.push_back({t, std::make_shared<TapRing>(2)});
    EXPECT_FALSE(TapsMute(set, 10));
    EXPECT_TRUE(TapsMute(set, 20));
    EXPECT_FALSE(TapsMute(set, 40));
    whenTapped->runCount = 1;
    never->runCount = 1;
    EXPECT_TRUE(TapsMute(set, 10));
    EXPECT_FALSE(TapsMute(set, 40));
    auto global = Tap({10}, true, 2, kAudioTapMuteBehaviorMutedWhenTapped);
    global->runCount = 1;
    set.taps.push_back({global, std::make_shared<TapRing>(2)});
    EXPECT_TRUE(TapsMute(set, 40));
}

namespace {

// A producing device and an aggregate reading its ring, each on its own grid of the host clock.
// The producer writes a ramp of its own sample time plus one, so that every frame the aggregate
// reads tells where on the producer's clock it came from (0: nothing there).
struct Reader {
    std::shared_ptr<TapRing> ring = std::make_shared<TapRing>(1);
    TapInputSet set;
    std::vector<std::vector<uint8_t>> streams{std::vector<uint8_t>(4096 * 4)};
    double producerRate, producerEffRate;
    uint64_t producerCycle = 0, readerCycle = 0;
    uint32_t producerFrames, readerFrames;
    uint64_t readerPhaseNs;   // the reader's grid starts this much after the producer's
    int64_t producerBase = 0; // the producer's sample time at its cycle 0 (a new timeline moves it)

    Reader(double rate, uint32_t producer = 512, uint32_t reader = 64, uint64_t phaseNs = 1'300'000)
        : producerRate(rate), producerEffRate(rate), producerFrames(producer), readerFrames(reader), readerPhaseNs(phaseNs) {
        auto tap = Tap({}, true, 1);
        set.streams.push_back({tap, {ring}});
        set.startGeneration = std::make_shared<std::atomic<uint32_t>>(0);
    }
    uint64_t producerHost(uint64_t cycle) const {
        return 1'000'000'000ull + static_cast<uint64_t>(std::llround(cycle * producerFrames / producerEffRate * 1e9));
    }
    uint64_t readerHost(uint64_t cycle, double rate) const {
        return 1'000'000'000ull + readerPhaseNs + static_cast<uint64_t>(std::llround(cycle * readerFrames / rate * 1e9));
    }
    // The producer's next cycle (or, with `skip`, that many of its cycles lost first).
    void produce(uint64_t skip = 0) {
        producerCycle += skip;
        const int64_t at = producerBase + static_cast<int64_t>(producerCycle * producerFrames);
        std::vector<float> stereo(2 * producerFrames);
        for (uint32_t i = 0; i < producerFrames; ++i) stereo[2 * i] = stereo[2 * i + 1] = static_cast<float>(at + i + 1);
        TapFeedSet feed;
        auto tap = Tap({}, true, 1);
        tap->runCount = 1;
        feed.taps.push_back({tap, ring});
        std::vector<float> scratch(2 * 4096);
        // Fed through a client whose output is the ramp.
        EngineDevice dev;
        dev.outputs = {{2}};
        auto c = CreateEngineClient(dev, 1, 99);
        auto* out = reinterpret_cast<float*>(static_cast<uint8_t*>(c->mapping) + c->header->outputs[0].offset);
        std::copy(stereo.begin(), stereo.end(), out);
        c->pending = true;
        std::vector<EngineClient*> clients{c.get()};
        TapsFeed(feed, clients, Cycle(at, producerFrames, producerRate, producerHost(producerCycle), producerEffRate),
                 scratch.data());
        ++producerCycle;
    }
    // The aggregate's next cycle (or, with `skip`, that many of its cycles lost first).
    std::vector<float> consume(uint64_t skip = 0, double rate = 48000, double effRate = 0) {
        readerCycle += skip;
        const double eff = effRate > 0 ? effRate : rate;
        TapsProduceInput(set, streams,
                         Cycle(static_cast<int64_t>(readerCycle * readerFrames), readerFrames, rate, readerHost(readerCycle, eff), eff));
        ++readerCycle;
        auto* p = reinterpret_cast<const float*>(streams[0].data());
        return std::vector<float>(p, p + readerFrames);
    }
    // Runs both grids in host-time order until the reader has `until` cycles.
    void run(uint64_t until, std::vector<float>* heard = nullptr) {
        while (readerCycle < until) {
            if (producerHost(producerCycle) <= readerHost(readerCycle, 48000)) produce();
            else {
                auto out = consume();
                if (heard) heard->insert(heard->end(), out.begin(), out.end());
            }
        }
    }
};

// How far behind the producer each frame read lies, in producer frames (reader frame minus the
// producer frame it carries, both from the start of their grids); silence left out.
std::set<int64_t> Lateness(const std::vector<float>& heard, uint64_t fromReaderFrame) {
    std::set<int64_t> late;
    for (size_t i = 0; i < heard.size(); ++i)
        if (heard[i] != 0.0f) late.insert(static_cast<int64_t>(fromReaderFrame + i) - static_cast<int64_t>(heard[i] - 1));
    return late;
}

}  // namespace

TEST(TapInput, CopiesAtEqualRatesOneFixedLatencyBehindTheProducersClock) {
    Reader r(48000);
    std::vector<float> heard;
    r.run(200, &heard);
    // Silence until the producer's first frames are one latency old, then a copy, frame by frame.
    size_t first = 0;
    while (first < heard.size() && heard[first] == 0.0f) ++first;
    ASSERT_LT(first, heard.size());
    for (size_t i = first + 1; i < heard.size(); ++i) ASSERT_EQ(heard[i], heard[i - 1] + 1.0f) << i;
    // The latency: this cycle and one frame to interpolate, the producer's cycle, the margin.
    const auto late = Lateness(heard, 0);
    ASSERT_EQ(late.size(), 1u);
    const double producerLead = r.readerPhaseNs * 48000e-9;  // where the producer's clock stood at reader frame 0
    EXPECT_NEAR(static_cast<double>(*late.begin()) + producerLead, 64 + 512 + 2 + kTapMarginFrames, 1.0);
}

TEST(TapInput, ConvertsTheProducersRateByInterpolation) {
    Reader fast(96000, 1024, 128);
    fast.run(20);
    auto out = fast.consume();
    for (uint32_t i = 1; i < 128; ++i) ASSERT_FLOAT_EQ(out[i] - out[i - 1], 2.0f) << i;  // every second frame
    Reader slow(24000, 256, 128);
    slow.run(40);
    out = slow.consume();
    for (uint32_t i = 1; i < 128; ++i) ASSERT_FLOAT_EQ(out[i] - out[i - 1], 0.5f) << i;  // halfway frames
}

TEST(TapInput, DriftCompensationConvertsByTheClocksRealRates) {
    Reader r(48000);
    r.producerEffRate = 48000 * 1.002;  // the producer's clock runs 2000 ppm fast
    r.run(100);
    auto out = r.consume(0, 48000, 48000 * 0.999);
    for (uint32_t i = 1; i < 64; ++i) ASSERT_FLOAT_EQ(out[i] - out[i - 1], 1.0f) << i;  // not asked for
    r.set.streams[0].driftCompensation = true;
    r.produce();
    out = r.consume(0, 48000, 48000 * 0.999);
    for (uint32_t i = 1; i < 64; ++i) ASSERT_NEAR(out[i] - out[i - 1], 1.002 / 0.999, 5e-4) << i;
}

TEST(TapInput, NominalRatesOnDriftingClocksPlaceTheReadAnewBeforeItRunsOut) {
    // No compensation asked for: the read drifts against the producer's newest frames, and is set
    // anew (one step) before it reads what is not written, or falls far behind.
    for (const double ppm : {+3000.0, -3000.0}) {
        SCOPED_TRACE(ppm);
        Reader r(48000);
        r.producerEffRate = 48000 * (1 + ppm * 1e-6);
        std::vector<float> heard;
        r.run(6000, &heard);   // 8 s
        size_t first = 0;
        while (heard[first] == 0.0f) ++first;
        size_t silent = 0, steps = 0;
        for (size_t i = first + 1; i < heard.size(); ++i) {
            silent += heard[i] == 0.0f;
            steps += heard[i] != 0.0f && heard[i - 1] != 0.0f && heard[i] != heard[i - 1] + 1.0f;
        }
        EXPECT_EQ(silent, 0u);
        EXPECT_GE(steps, 1u);
        EXPECT_LE(steps, 12u);
    }
}

TEST(TapInput, ANewRunOrANewProducerTimelinePlacesTheReadAnew) {
    Reader r(48000, 1024, 64);
    r.run(100);
    const auto before = Lateness(r.consume(), (r.readerCycle - 1) * 64);
    ASSERT_EQ(before.size(), 1u);
    // The producer's device starts again from sample time 0 (its engine was idle): the reader
    // finds the producer far from where its read stands and places it anew, one latency behind.
    r.producerBase = -static_cast<int64_t>(r.producerCycle * 1024);
    std::vector<float> heard;
    r.run(r.readerCycle + 100, &heard);
    size_t last = heard.size();
    while (last > 0 && heard[last - 1] != 0.0f) --last;
    ASSERT_LT(last + 64, heard.size()) << "nothing heard after the producer began anew";
    for (size_t i = last + 1; i < heard.size(); ++i) ASSERT_EQ(heard[i], heard[i - 1] + 1.0f) << i;

    // The aggregate stopped and started again, its cycles now 1 ms later on the host clock: the
    // read is placed anew one latency behind the producer, 48 frames later than it stood (a shift
    // too small to be taken for a read gone astray).
    const auto settled = Lateness(r.consume(), (r.readerCycle - 1) * 64);
    ASSERT_EQ(settled.size(), 1u);
    r.readerPhaseNs += 1'000'000;
    r.run(r.readerCycle + 20);
    EXPECT_EQ(Lateness(r.consume(), (r.readerCycle - 1) * 64), settled) << "the same read without a new run";
    r.set.startGeneration->fetch_add(1);
    r.run(r.readerCycle + 20);
    EXPECT_EQ(Lateness(r.consume(), (r.readerCycle - 1) * 64), std::set<int64_t>{*settled.begin() - 48});
}

// Cycles lost on either side, and both at once in either order: the tap keeps one latency, a cycle
// the producer lost is silence of exactly its frames, and a cycle the aggregate lost costs nothing
// but itself.
TEST(TapInput, ALostCycleIsAHoleOfExactlyItsOwnFrames) {
    struct Case {
        const char* name;
        uint64_t producerLost, readerLost;
        bool readerFirst;
    };
    for (const Case& c : {Case{"producer", 19, 0, false}, Case{"aggregate", 0, 150, false},
                          Case{"both, producer first", 19, 150, false}, Case{"both, aggregate first", 19, 150, true}}) {
        SCOPED_TRACE(c.name);
        Reader r(48000, 512, 64);
        std::vector<float> heard;
        r.run(400, &heard);
        const auto before = Lateness(heard, 0);
        ASSERT_EQ(before.size(), 1u);
        const int64_t latency = *before.begin();
        // The lost cycles: neither side runs them, then each resumes on its grid.
        const uint64_t readerFrom = r.readerCycle * 64;
        const auto producerFrom = static_cast<int64_t>(r.producerCycle * 512);
        if (c.readerFirst) {
            auto out = r.consume(c.readerLost);
            heard.resize((r.readerCycle - 1) * 64);
            heard.insert(heard.end(), out.begin(), out.end());
            r.produce(c.producerLost);
        } else {
            r.produce(c.producerLost);
            r.readerCycle += c.readerLost;
            heard.resize(r.readerCycle * 64);
        }
        r.run(r.readerCycle + 400, &heard);
        // Every frame heard is the producer's at the one latency; the silent ones are exactly the
        // producer's lost frames, less those the aggregate lost itself.
        const uint64_t readerLostEnd = readerFrom + c.readerLost * 64;
        std::set<int64_t> lateness, silent, expected;
        for (size_t i = readerFrom; i < heard.size(); ++i) {
            if (i < readerLostEnd) continue;
            if (heard[i] != 0.0f) lateness.insert(static_cast<int64_t>(i) - static_cast<int64_t>(heard[i] - 1));
            else silent.insert(static_cast<int64_t>(i));
        }
        for (int64_t f = producerFrom; f < producerFrom + static_cast<int64_t>(c.producerLost * 512); ++f)
            if (f + latency >= static_cast<int64_t>(readerLostEnd)) expected.insert(f + latency);
        EXPECT_EQ(lateness, before);
        EXPECT_EQ(silent, expected);
    }
}

// A producer the machine stopped in the middle of publishing a cycle leaves its count odd for as
// long as it is stopped: the read is placed by the cycle published before, and carries every
// frame written, at the one latency.
TEST(TapInput, AProducerCaughtPublishingLeavesTheReadWhereItWas) {
    Reader r(48000, 512, 64);
    std::vector<float> heard;
    r.run(200, &heard);
    const auto before = Lateness(heard, 0);
    ASSERT_EQ(before.size(), 1u);
    while (r.producerHost(r.producerCycle) <= r.readerHost(r.readerCycle, 48000)) r.produce();
    const uint64_t from = r.readerCycle * 64;
    r.ring->cycleSeq.fetch_add(1);
    const auto out = r.consume();
    r.ring->cycleSeq.fetch_add(1);
    for (float v : out) ASSERT_NE(v, 0.0f) << "a frame the producer wrote reads as silence";
    EXPECT_EQ(Lateness(out, from), before);
}
