// The running device: the map's completion rules, periods on the manual clock, ring wraps,
// late periods, the loopback, faults, removal, and a hostile driver.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/sim_test_support.h"
#include "tests/support/patience.h"

namespace {

using namespace protocol;
using simtest::DriverBlock;
using simtest::Event;
using simtest::SimTest;

class Streaming : public SimTest {
  protected:
    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE)
            kport::CloseInstance(device_);
        EXPECT_TRUE(block_ == nullptr || block_->GuardIntact());
    }

    // An instance with `inputs` and `outputs` channels, its block mapped; not yet started.
    void Prepare(uint32_t bufferSize, uint32_t width, int inputs, int outputs,
                 sim::InstanceConfig overrides = sim::DefaultInstance(1)) {
        sim::Config config = simtest::ManualConfig();
        overrides.sampleWidth = width;
        overrides.inputs = inputs;
        overrides.outputs = outputs;
        config.instances = {overrides};
        Build(config);
        inputs_ = inputs;
        outputs_ = outputs;
        device_ = Open(1);
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
        block_.reset(new DriverBlock(bufferSize, width, inputs + outputs));
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = mapEvent_.handle;
        SetLastError(0);
        ASSERT_FALSE(block_->Map(device_, &overlapped_));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

    // As the driver starts: every slot with mainCall 0, then the main one with the event.
    void StartStreaming() {
        ASSERT_TRUE(Start(device_, 0, 0));
        ASSERT_TRUE(Start(device_, 1, period_.Value()));
    }

    // The driver's side of the output rings: writes `periods` periods at outputWritePos and
    // moves it on, wrapping like the driver does.
    void DriverWritesOutputs(int periods, const std::function<void(int, uint8_t*)>& fill) {
        SharedBlockHeader& h = block_->Header();
        for (int p = 0; p < periods; ++p) {
            for (int c = 0; c < outputs_; ++c) {
                fill(c, block_->Ring(inputs_ + c) + h.outputWritePos);
            }
            h.outputWritePos += block_->PeriodBytes();
            if (h.outputWritePos >= h.outputRingBytes) {
                h.outputWritePos -= h.outputRingBytes;
                ++h.outputWriteWraps;
            }
        }
    }

    HANDLE device_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<DriverBlock> block_;
    Event mapEvent_{true};
    Event period_;
    OVERLAPPED overlapped_{};
    int inputs_ = 0;
    int outputs_ = 0;
};

TEST_F(Streaming, ManualClockRunsOneHundredThirtyPeriodsByTheArithmetic) {
    const uint32_t bufferSize = 64;
    const uint32_t width = 4;
    Prepare(bufferSize, width, 2, 2);
    StartStreaming();
    const uint32_t P = bufferSize * width;
    const uint32_t R = P * kRingPeriods;
    ASSERT_EQ(block_->RingBytes(), R);

    // The steps pass the ring's end exactly (64 and 128) and stop just short of it.
    uint32_t n = 0;
    for (int step : {1, 62, 1, 64, 2}) {
        ASSERT_TRUE(sim_->Tick(step));
        n += step;
        const SharedBlockHeader& h = block_->Header();
        EXPECT_EQ(h.inputWritePos, (n * P) % R) << "after " << n;
        EXPECT_EQ(h.inputWriteWraps, (n * P) / R) << "after " << n;
        EXPECT_EQ(h.outputReadPos, (n * P) % R) << "after " << n;
        EXPECT_EQ(h.outputReadWraps, (n * P) / R) << "after " << n;
        EXPECT_EQ(h.devicePeriod, n % kRingPeriods) << "after " << n;
        EXPECT_TRUE(period_.Signalled()) << "after " << n;
        EXPECT_FALSE(period_.Signalled()) << "one signal per tick, after " << n;
        StreamPositionRecord pos{0, timeGetTime(), 0, 0};
        ASSERT_TRUE(Send(device_, IOCTL_GET_STREAM_POSITION, pos));
        EXPECT_EQ(pos.periodIndex, n % kRingPeriods);
    }
    EXPECT_EQ(n, 130u);
    EXPECT_EQ(block_->Header().inputWriteWraps, 2u);
    EXPECT_EQ(block_->Header().inputWritePos, 2 * P);
    EXPECT_EQ(Stats().periods, 130u);
    // Nothing the driver owns was touched.
    EXPECT_EQ(block_->Header().headerSize, kSharedHeaderBytes);
    EXPECT_EQ(block_->Header().driverPeriod, 0u);
    EXPECT_EQ(block_->Header().outputWritePos, 0u);
    EXPECT_EQ(block_->Header().inputRingBytes, R);
}

TEST_F(Streaming, MapStaysPendingUntilReleaseAndOnlyThenSignals) {
    Prepare(32, 2, 1, 1);
    EXPECT_FALSE(mapEvent_.Signalled());
    EXPECT_TRUE(State().mapPending);
    EXPECT_EQ(State().bufferSize, 32u);
    sim::Component::MappedBlock mapped;
    ASSERT_TRUE(sim_->GetMappedBlock(1, &mapped));
    EXPECT_EQ(mapped.address, block_->Data());
    EXPECT_EQ(mapped.bytes, block_->Bytes());
    EXPECT_EQ(mapped.ringBytes, block_->RingBytes());

    // Requests on the same handle still complete at once meanwhile.
    MainFlagValue flag{0};
    EXPECT_TRUE(Send(device_, IOCTL_GET_MAIN_FLAG, flag));

    // One block per instance at a time.
    DriverBlock second(32, 2, 2);
    OVERLAPPED other{};
    Event otherEvent(true);
    other.hEvent = otherEvent.handle;
    HANDLE probe = Open(1);
    SetLastError(0);
    EXPECT_FALSE(second.Map(probe, &other));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(otherEvent.Signalled());
    kport::CloseInstance(probe);
    EXPECT_TRUE(State().mapPending);

    StartStreaming();
    ASSERT_TRUE(sim_->Tick(1));
    ASSERT_TRUE(Release(device_));
    EXPECT_TRUE(mapEvent_.Signalled());
    EXPECT_FALSE(State().mapPending);
    EXPECT_FALSE(sim_->GetMappedBlock(1, &mapped));

    // The block is the driver's again: more periods leave it alone.
    std::memset(block_->Data(), 0x77, block_->Bytes());
    ASSERT_TRUE(sim_->Tick(5));
    for (size_t i = 0; i < block_->Bytes(); ++i)
        ASSERT_EQ(block_->Data()[i], 0x77) << i;
    EXPECT_TRUE(period_.Signalled());  // the device still runs, without a block

    // A release with nothing pending changes nothing, and a new map works.
    EXPECT_TRUE(Release(device_));
    ResetEvent(mapEvent_.handle);
    EXPECT_FALSE(block_->Map(device_, &overlapped_));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(mapEvent_.Signalled());
    ASSERT_TRUE(Release(device_));
}

// A driver whose stop was refused releases its block and maps a smaller one while the device
// still streams: the device's positions belong to the old rings and must not carry over.
TEST_F(Streaming, ASmallerBlockMappedWhileStreamingIsWrittenOnlyInsideItsRings) {
    Prepare(256, 4, 2, 2);
    StartStreaming();
    ASSERT_TRUE(sim_->Tick(60));  // near the end of the large rings
    ASSERT_TRUE(Release(device_));

    DriverBlock small(32, 4, 4);
    OVERLAPPED overlapped{};
    Event event(true);
    overlapped.hEvent = event.handle;
    SetLastError(0);
    ASSERT_FALSE(small.Map(device_, &overlapped));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(sim_->Tick(70));
    EXPECT_TRUE(small.GuardIntact());
    EXPECT_LT(small.Header().inputWritePos, small.RingBytes());
    EXPECT_LT(small.Header().outputReadPos, small.RingBytes());
    ASSERT_TRUE(Release(device_));
}

TEST_F(Streaming, ClosingTheMappingHandleCompletesTheMap) {
    Prepare(16, 4, 2, 2);
    HANDLE other = Open(1);
    ASSERT_TRUE(kport::CloseInstance(other));
    EXPECT_FALSE(mapEvent_.Signalled());
    ASSERT_TRUE(kport::CloseInstance(device_));
    device_ = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(mapEvent_.Signalled());
    EXPECT_FALSE(State().mapPending);
    EXPECT_EQ(sim_->OpenHandleCount(), 0u);
}

TEST_F(Streaming, MapRefusesBlocksThatCannotHoldTheRings) {
    sim::Config config = simtest::ManualConfig();
    Build(config);
    device_ = Open(1);
    Event event(true);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.handle;
    DriverBlock block(64, 4, 4);

    struct Case {
        const char* what;
        BufferMapRecord record;
        size_t offset;
        DWORD bytes;
        bool withOverlapped;
        HANDLE event;
    };
    const Case cases[] = {
        {"ring depth is not 64 periods",
         {0, 64, 63 * 64},
         0,
         DWORD(block.Bytes()),
         true,
         event.handle},
        {"block one byte short", {0, 64, 64 * 64}, 0, DWORD(block.Bytes() - 1), true, event.handle},
        {"larger buffer than the block holds",
         {0, 65, 65 * 64},
         0,
         DWORD(block.Bytes()),
         true,
         event.handle},
        {"size overflows 32 bits",
         {0, 0x04000000u, 0},
         0,
         DWORD(block.Bytes()),
         true,
         event.handle},
        {"block not aligned", {0, 16, 16 * 64}, 4, DWORD(block.Bytes() - 8), true, event.handle},
        {"no overlapped", {0, 64, 64 * 64}, 0, DWORD(block.Bytes()), false, event.handle},
        {"no event", {0, 64, 64 * 64}, 0, DWORD(block.Bytes()), true, nullptr},
    };
    for (const Case& c : cases) {
        overlapped.hEvent = c.event;
        BufferMapRecord rec = c.record;
        DWORD returned = 0;
        SetLastError(0);
        EXPECT_FALSE(kport::Port().Control(device_, IOCTL_MAP_BUFFER, &rec, sizeof rec,
                                           block.Data() + c.offset, c.bytes, &returned,
                                           c.withOverlapped ? &overlapped : nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
        EXPECT_FALSE(State().mapPending) << c.what;
    }
    EXPECT_FALSE(event.Signalled());

    // Exactly the size the rings need is enough, and a zero buffer size maps empty rings.
    overlapped.hEvent = event.handle;
    EXPECT_FALSE(block.Map(device_, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(Release(device_));
    DriverBlock empty(0, 4, 4);
    ResetEvent(event.handle);
    EXPECT_FALSE(empty.Map(device_, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(Start(device_, 1, 0));
    ASSERT_TRUE(sim_->Tick(70));
    EXPECT_EQ(empty.Header().inputWritePos, 0u);
    EXPECT_EQ(empty.Header().inputWriteWraps, 0u);
    EXPECT_EQ(empty.Header().devicePeriod, 70u % 64);
    EXPECT_EQ(Stats().latePeriods, 0u);
    EXPECT_TRUE(empty.GuardIntact());
    ASSERT_TRUE(Release(device_));
}

TEST_F(Streaming, LatePeriodsAreThoseTheDriverHadNotWrittenAndPlaySilence) {
    inputs_ = 1;
    outputs_ = 1;
    Prepare(32, 2, 1, 1);
    StartStreaming();
    // As at the driver's start: one primed period ahead of the device.
    DriverWritesOutputs(1, [](int, uint8_t* p) { std::memset(p, 0x44, 64); });

    // The component's own account of each period, as a measurement sees it.
    std::vector<std::pair<uint64_t, bool>> notes;
    sim_->ObservePeriods(
        [](void* context, const sim::Component::PeriodNote& note) {
            static_cast<std::vector<std::pair<uint64_t, bool>>*>(context)->emplace_back(note.count,
                                                                                        note.late);
        },
        &notes);

    // The driver keeps one period ahead except at these periods, and catches up after them.
    const std::set<int> missed = {5, 9, 10, 70, 100};
    const int total = 140;  // both rings wrap twice
    int heard = 0;
    for (int i = 1; i <= total; ++i) {
        ASSERT_TRUE(sim_->Tick(1));
        const bool expectLate = missed.count(i) > 0;
        // The input is what the output played this period: the driver's bytes or silence.
        const uint32_t at =
            (block_->Header().inputWritePos + block_->RingBytes() - 64) % block_->RingBytes();
        const uint8_t expected = expectLate ? 0x00 : 0x44;
        EXPECT_EQ(block_->Ring(0)[at], expected) << "period " << i;
        EXPECT_EQ(block_->Ring(0)[at + 63], expected) << "period " << i;
        heard += expectLate ? 1 : 0;
        EXPECT_EQ(Stats().latePeriods, static_cast<uint64_t>(heard)) << "period " << i;
        if (missed.count(i + 1) == 0) {
            // Write everything the device will take next, including what was missed.
            const SharedBlockHeader& h = block_->Header();
            const uint64_t taken =
                uint64_t{h.outputReadWraps} * block_->RingBytes() + h.outputReadPos;
            while (uint64_t{block_->Header().outputWriteWraps} * block_->RingBytes() +
                       block_->Header().outputWritePos <
                   taken + 64) {
                DriverWritesOutputs(1, [](int, uint8_t* p) { std::memset(p, 0x44, 64); });
            }
        }
    }
    EXPECT_EQ(Stats().latePeriods, missed.size());
    EXPECT_EQ(Stats().periods, static_cast<uint64_t>(total));
    sim_->ObservePeriods(nullptr, nullptr);
    ASSERT_TRUE(sim_->Tick(1));
    ASSERT_EQ(notes.size(), static_cast<size_t>(total));
    for (int i = 1; i <= total; ++i) {
        EXPECT_EQ(notes[size_t(i - 1)].first, static_cast<uint64_t>(i));
        EXPECT_EQ(notes[size_t(i - 1)].second, missed.count(i) > 0) << "period " << i;
    }
}

TEST_F(Streaming, HostileWritePositionsNeverReachOutsideTheRings) {
    inputs_ = 2;
    outputs_ = 2;
    Prepare(8, 4, 2, 2);
    StartStreaming();
    // Whatever the driver claims, the device's own positions and sizes decide.
    ASSERT_TRUE(sim_->Header(1, "outputWritePos", 0xFFFFFFF0u));
    ASSERT_TRUE(sim_->Header(1, "outputWriteWraps", 0xFFFFFFFFu));
    ASSERT_TRUE(sim_->Header(1, "outputRingBytes", 0x7FFFFFFFu));
    ASSERT_TRUE(sim_->Header(1, "inputRingBytes", 0xFFFFFFFFu));
    ASSERT_TRUE(sim_->Header(1, "headerSize", 0x10000u));
    ASSERT_TRUE(sim_->Header(1, "inputWritePos", 0xFFFFFFFFu));
    ASSERT_TRUE(sim_->Header(1, "outputRingStart", 0xFFFFFFFFFFFFFFFFull));
    EXPECT_EQ(block_->Header().outputRingStart, 0xFFFFFFFFFFFFFFFFull);
    ASSERT_TRUE(sim_->Tick(200));
    EXPECT_TRUE(block_->GuardIntact());
    EXPECT_EQ(block_->Header().inputWritePos, (200u * 32) % block_->RingBytes());
    EXPECT_EQ(block_->Header().outputReadWraps, 200u * 32 / block_->RingBytes());
    EXPECT_EQ(Stats().latePeriods, 0u);

    // A ring read through the hostile header's layout is refused rather than read past the end.
    std::vector<uint8_t> ring;
    EXPECT_FALSE(sim_->ReadRing(1, 0, &ring));
    ASSERT_TRUE(sim_->Header(1, "headerSize", kSharedHeaderBytes));
    ASSERT_TRUE(sim_->Header(1, "inputRingBytes", block_->RingBytes()));
    EXPECT_TRUE(sim_->ReadRing(1, 3, &ring));
    EXPECT_EQ(ring.size(), block_->RingBytes());
    EXPECT_FALSE(sim_->ReadRing(1, 4, &ring));

    EXPECT_FALSE(sim_->Header(1, "devicePeriod", 0x100000000ull));
    EXPECT_FALSE(sim_->Header(1, "nonsense", 1));
    ASSERT_TRUE(Release(device_));
    EXPECT_FALSE(sim_->Header(1, "devicePeriod", 1));
}

struct LoopbackCase {
    uint32_t delay;
    uint32_t bufferSize;
    uint32_t width;
};

class Loopback : public Streaming, public ::testing::WithParamInterface<LoopbackCase> {};

// Output channel c's sample s carries a value unique to (c, s); input c must hear it `delay`
// samples later, and an input without an output of its number hears silence.
TEST_P(Loopback, InputsHearTheSameNumberedOutputsDelayed) {
    const LoopbackCase p = GetParam();
    inputs_ = 3;
    outputs_ = 2;
    sim::InstanceConfig config = sim::DefaultInstance(1);
    config.loopbackDelay = p.delay;
    Prepare(p.bufferSize, p.width, inputs_, outputs_, config);
    StartStreaming();
    auto value = [&p](int channel, uint32_t sample) {
        return (uint32_t(channel + 1) << (8 * p.width - 4)) | (sample + 1);
    };
    uint32_t written = 0;
    const int periods = 40;
    for (int i = 0; i < periods; ++i) {
        DriverWritesOutputs(1, [&](int c, uint8_t* dst) {
            for (uint32_t s = 0; s < p.bufferSize; ++s) {
                const uint32_t v = value(c, written + s);
                std::memcpy(dst + s * p.width, &v, p.width);
            }
        });
        written += p.bufferSize;
        ASSERT_TRUE(sim_->Tick(1));
    }
    EXPECT_EQ(Stats().latePeriods, 0u);
    for (int c = 0; c < inputs_; ++c) {
        std::vector<uint8_t> ring;
        ASSERT_TRUE(sim_->ReadRing(1, c, &ring));
        for (uint32_t s = 0; s < periods * p.bufferSize; ++s) {
            uint32_t got = 0;
            std::memcpy(&got, ring.data() + s * p.width, p.width);
            const uint32_t want = (c >= outputs_ || s < p.delay) ? 0 : value(c, s - p.delay);
            ASSERT_EQ(got, want) << "input " << c << " sample " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, Loopback,
                         ::testing::Values(LoopbackCase{0, 16, 4}, LoopbackCase{5, 16, 4},
                                           LoopbackCase{16, 16, 4}, LoopbackCase{37, 16, 2},
                                           LoopbackCase{300, 32, 3}));

TEST_F(Streaming, SilenceAndToneIgnoreTheOutputs) {
    inputs_ = 2;
    outputs_ = 2;
    sim::InstanceConfig config = sim::DefaultInstance(1);
    config.input = sim::InputSource::Silence;
    Prepare(48, 4, 2, 2, config);
    StartStreaming();
    for (int i = 0; i < 4; ++i) {
        DriverWritesOutputs(1, [](int, uint8_t* p) { std::memset(p, 0x5A, 48 * 4); });
        ASSERT_TRUE(sim_->Tick(1));
    }
    std::vector<uint8_t> ring;
    ASSERT_TRUE(sim_->ReadRing(1, 0, &ring));
    for (size_t i = 0; i < 4 * 48 * 4; ++i)
        ASSERT_EQ(ring[i], 0) << i;

    ASSERT_TRUE(sim_->Set(1, "input", "tone"));
    ASSERT_TRUE(sim_->Tick(2));
    ASSERT_TRUE(sim_->ReadRing(1, 1, &ring));
    // 1 kHz at 48 kHz: one cycle every 48 samples, a quarter of full scale at the peak.
    int32_t peak = 0;
    for (uint32_t s = 4 * 48; s < 5 * 48; ++s) {
        int32_t a = 0;
        int32_t b = 0;
        std::memcpy(&a, ring.data() + s * 4, 4);
        std::memcpy(&b, ring.data() + (s + 48) * 4, 4);
        EXPECT_EQ(a, b) << s;
        peak = std::max(peak, a);
    }
    EXPECT_GT(peak, 0x1F000000);
    EXPECT_LE(peak, 0x20000000);
}

TEST_F(Streaming, StoppedFlagTellsTheDriverOnceAndHaltsTheInstanceUntilRestart) {
    Prepare(16, 4, 2, 2);
    EXPECT_FALSE(sim_->Stopped(1));  // not streaming yet
    StartStreaming();
    ASSERT_TRUE(sim_->Tick(3));
    ASSERT_TRUE(period_.Signalled());
    ASSERT_TRUE(sim_->Stopped(1));
    EXPECT_EQ(block_->Header().stopped, 1u);
    EXPECT_TRUE(period_.Signalled());
    ASSERT_TRUE(sim_->Tick(4));
    EXPECT_FALSE(period_.Signalled());
    EXPECT_EQ(block_->Header().devicePeriod, 3u);
    EXPECT_EQ(Stats().periods, 3u);

    // The driver stops, clears the header as it does after every stop, and starts again.
    ASSERT_TRUE(Stop(device_, 0));
    ASSERT_TRUE(Stop(device_, 1));
    std::memset(block_->Data() + 4, 0, 20);
    block_->Header().inputWritePos = block_->Header().outputReadPos = 0;
    block_->Header().inputWriteWraps = block_->Header().outputReadWraps = 0;
    StartStreaming();
    ASSERT_TRUE(sim_->Tick(2));
    EXPECT_EQ(block_->Header().devicePeriod, 2u);
    EXPECT_EQ(block_->Header().inputWritePos, 2u * 64);
    EXPECT_FALSE(State().stopped);

    // A start without a stop after the device stopped also begins afresh.
    ASSERT_TRUE(sim_->Stopped(1));
    ASSERT_TRUE(Start(device_, 1, period_.Value()));
    ASSERT_TRUE(sim_->Tick(1));
    EXPECT_EQ(block_->Header().devicePeriod, 1u);
    EXPECT_FALSE(State().stopped);
}

// "tick 0" wakes the driver with nothing new: one signal, no period, no position moved, and
// nothing at all from an instance that produces nothing.
TEST_F(Streaming, TickZeroSignalsOnceWithoutAPeriod) {
    Prepare(16, 4, 2, 2);
    StartStreaming();
    ASSERT_TRUE(sim_->Tick(2));
    ASSERT_TRUE(period_.Signalled());
    const SharedBlockHeader before = block_->Header();
    const uint64_t late = Stats().latePeriods;
    ASSERT_TRUE(sim_->Command("tick 0"));
    EXPECT_TRUE(period_.Signalled());
    EXPECT_FALSE(period_.Signalled()) << "one signal";
    const SharedBlockHeader& after = block_->Header();
    EXPECT_EQ(after.devicePeriod, before.devicePeriod);
    EXPECT_EQ(after.inputWritePos, before.inputWritePos);
    EXPECT_EQ(after.outputReadPos, before.outputReadPos);
    EXPECT_EQ(Stats().periods, 2u);
    EXPECT_EQ(Stats().latePeriods, late);

    ASSERT_TRUE(sim_->Stall(1, true));
    ASSERT_TRUE(sim_->Tick(0));
    EXPECT_FALSE(period_.Signalled());
    ASSERT_TRUE(sim_->Stall(1, false));
    ASSERT_TRUE(sim_->Stopped(1));
    ASSERT_TRUE(period_.Signalled());  // the stop itself tells the driver
    ASSERT_TRUE(sim_->Tick(0));
    EXPECT_FALSE(period_.Signalled());
}

TEST_F(Streaming, StalledInstanceProducesNothingUntilResumed) {
    Prepare(16, 4, 2, 2);
    StartStreaming();
    ASSERT_TRUE(sim_->Stall(1, true));
    ASSERT_TRUE(sim_->Tick(10));
    EXPECT_FALSE(period_.Signalled());
    EXPECT_EQ(block_->Header().devicePeriod, 0u);
    ASSERT_TRUE(sim_->Stall(1, false));
    ASSERT_TRUE(sim_->Tick(1));
    EXPECT_TRUE(period_.Signalled());
    EXPECT_EQ(block_->Header().devicePeriod, 1u);
}

TEST_F(Streaming, RemovalCompletesThePendingMapAndLeavesTheBlockAlone) {
    Event message;
    Event removal;
    Prepare(32, 4, 2, 2);
    ClientRecord client{0, 1, message.Value(), 0, removal.Value(), 0};
    ASSERT_TRUE(Send(device_, IOCTL_ATTACH_CLIENT, client));
    SettingsRecord settings = DefaultStoredSettings();
    settings.bufferLevel = 2;
    ASSERT_TRUE(Send(device_, IOCTL_SET_SETTINGS, settings));
    StartStreaming();
    ASSERT_TRUE(sim_->Tick(2));
    ASSERT_TRUE(period_.Signalled());

    ASSERT_TRUE(sim_->Unplug(1));
    EXPECT_TRUE(mapEvent_.Signalled());
    EXPECT_TRUE(removal.Signalled());
    EXPECT_FALSE(message.Signalled());
    EXPECT_FALSE(State().mapPending);
    EXPECT_FALSE(State().streaming);
    EXPECT_EQ(State().attachedClients, 0);

    std::memset(block_->Data(), 0x3C, block_->Bytes());
    ASSERT_TRUE(sim_->Tick(5));
    EXPECT_FALSE(period_.Signalled());
    for (size_t i = 0; i < block_->Bytes(); ++i)
        ASSERT_EQ(block_->Data()[i], 0x3C) << i;

    // The old handle is dead, the name does not open, and a release on it still returns.
    SetLastError(0);
    EXPECT_FALSE(Release(device_));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Open(1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(sim_->Unplug(1));

    // Back again: the stored settings survived, the old handle did not.
    ASSERT_TRUE(sim_->Plug(1));
    HANDLE fresh = Open(1);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    SettingsRecord read{};
    ASSERT_TRUE(Send(fresh, IOCTL_GET_SETTINGS, read));
    EXPECT_EQ(read.bufferLevel, 2);
    MainFlagValue flag{0};
    EXPECT_FALSE(Send(device_, IOCTL_GET_MAIN_FLAG, flag));
    EXPECT_EQ(State().openHandles, 1);
    EXPECT_EQ(sim_->OpenHandleCount(), 2u);  // the dead one still needs its close
    EXPECT_TRUE(kport::CloseInstance(fresh));
    EXPECT_TRUE(kport::CloseInstance(device_));
    device_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(sim_->OpenHandleCount(), 0u);
}

TEST_F(Streaming, DestroyingTheComponentCompletesItsMaps) {
    Prepare(16, 4, 2, 2);
    StartStreaming();
    port_.reset();
    sim_.reset();
    EXPECT_TRUE(mapEvent_.Signalled());
    device_ = INVALID_HANDLE_VALUE;
}

TEST(RealtimeClock, PeriodsArriveOnTheirOwnAndTheClockStopsWithTheComponent) {
    sim::Config config;
    config.instances[0].bufferLimits.preferred = 48;  // 1 ms periods without a block
    sim::Component component(config);
    ASSERT_EQ(component.Clock(), sim::ClockMode::Realtime);
    HANDLE device = component.OpenA("\\\\.\\Mervakrn001");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Event period;
    StreamStartRecord start{0, 0, 1, 0, period.Value()};
    ASSERT_TRUE(component.Control(device, IOCTL_START_STREAM, &start, sizeof start, &start,
                                  sizeof start, nullptr, nullptr));
    EXPECT_EQ(WaitForSingleObject(period.handle, testsupport::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(period.handle, testsupport::kPatienceMs), WAIT_OBJECT_0);
    EXPECT_FALSE(component.Tick(1));  // the real-time clock is not stepped by hand

    // Stopped and started again, the clock comes back.
    StreamStopRecord stop{0, 1, 0};
    ASSERT_TRUE(component.Control(device, IOCTL_STOP_STREAM, &stop, sizeof stop, &stop, sizeof stop,
                                  nullptr, nullptr));
    sim::Component::State state;
    ASSERT_TRUE(component.GetState(1, &state));
    EXPECT_FALSE(state.streaming);
    ASSERT_TRUE(component.Control(device, IOCTL_START_STREAM, &start, sizeof start, &start,
                                  sizeof start, nullptr, nullptr));
    EXPECT_EQ(WaitForSingleObject(period.handle, testsupport::kPatienceMs), WAIT_OBJECT_0);
    // Leaving it streaming: the destructor must still end the clock.
}

// The clock thread exists only while a client holds the device open: a module whose last
// client has gone may be unloaded at once, with no thread of the device left inside it.
TEST(RealtimeClock, TheClockThreadIsJoinedWhenTheLastHandleCloses) {
    ASSERT_EQ(sim::RunningThreads(), 0) << "a component of an earlier test left its thread";
    sim::Config config;
    config.instances = {sim::DefaultInstance(1), sim::DefaultInstance(2)};
    for (sim::InstanceConfig& ic : config.instances)
        ic.bufferLimits.preferred = 48;  // 1 ms periods without a block
    sim::Component component(config);
    Event period1, period2;
    auto start = [&component](HANDLE device, const Event& period) {
        StreamStartRecord start{0, 0, 1, 0, period.Value()};
        return component.Control(device, IOCTL_START_STREAM, &start, sizeof start, &start,
                                 sizeof start, nullptr, nullptr);
    };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const HANDLE a = component.OpenA("\\\\.\\Mervakrn001");
        const HANDLE b = component.OpenA("\\\\.\\Mervakrn001");
        const HANDLE other = component.OpenA("\\\\.\\Mervakrn002");
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        ASSERT_NE(b, INVALID_HANDLE_VALUE);
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        EXPECT_EQ(sim::RunningThreads(), 0) << "opening alone needs no clock";

        ASSERT_TRUE(start(a, period1));
        ASSERT_TRUE(start(other, period2));
        EXPECT_EQ(sim::RunningThreads(), 1) << "one clock for every instance";
        EXPECT_EQ(WaitForSingleObject(period1.handle, testsupport::kPatienceMs), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(period2.handle, testsupport::kPatienceMs), WAIT_OBJECT_0);

        // Instance 1 keeps streaming through its second handle; instance 2 stops with its
        // only one, and the clock stays for the clients that remain.
        ASSERT_TRUE(component.Close(a));
        ASSERT_TRUE(component.Close(other));
        EXPECT_EQ(sim::RunningThreads(), 1);
        (void)period1.Signalled();
        EXPECT_EQ(WaitForSingleObject(period1.handle, testsupport::kPatienceMs), WAIT_OBJECT_0);

        ASSERT_TRUE(component.Close(b));
        EXPECT_EQ(sim::RunningThreads(), 0) << "the last close returns after the join";
    }

    // A stream stopped by the driver leaves the clock idle but present while the handle lives.
    const HANDLE c = component.OpenA("\\\\.\\Mervakrn001");
    ASSERT_TRUE(start(c, period1));
    StreamStopRecord stop{0, 1, 0};
    ASSERT_TRUE(component.Control(c, IOCTL_STOP_STREAM, &stop, sizeof stop, &stop, sizeof stop,
                                  nullptr, nullptr));
    EXPECT_EQ(sim::RunningThreads(), 1);
    EXPECT_FALSE(component.Close(reinterpret_cast<HANDLE>(0x1234))) << "not a handle of ours";
    EXPECT_EQ(sim::RunningThreads(), 1);
    ASSERT_TRUE(component.Close(c));
    EXPECT_EQ(sim::RunningThreads(), 0);
}

}  // namespace
