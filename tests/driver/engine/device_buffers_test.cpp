// The device set's memory blocks against the simulated component: their sizes and layout, the
// map request that hands the shared block over and the release that takes it back, and that
// every failure leaves nothing held.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "protocol/tables.h"
#include "tests/driver/engine/engine_fixture.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/forwarding_port.h"
#include "tests/support/patience.h"

namespace {

using enginetest::EngineTest;
using enginetest::RecordingPort;
using enginetest::TwoByTwo;
using testsupport::kPatienceMs;

// Turns a pointer into a number so that its alignment can be tested with a remainder.
uintptr_t Address(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

class DeviceBuffers : public EngineTest {
  protected:
    void ExpectHoldsNothing(int slot) {
        CDevOne& s = EngineTestAccess::Slot(*devices, slot);
        EXPECT_EQ(EngineTestAccess::HostBlock(s).handle, nullptr) << "slot " << slot;
        EXPECT_EQ(EngineTestAccess::HostBlock(s).address, nullptr) << "slot " << slot;
        EXPECT_EQ(EngineTestAccess::SharedBlock(s).handle, nullptr) << "slot " << slot;
        EXPECT_EQ(EngineTestAccess::SharedBlock(s).address, nullptr) << "slot " << slot;
        EXPECT_EQ(EngineTestAccess::Map(s), nullptr) << "slot " << slot;
    }
};

// A period is 256 samples * 4 bytes = 1024 bytes. The instance has 2 inputs and 2 outputs, so each
// block serves 4 channels.
TEST_F(DeviceBuffers, TwoInTwoOutAtWidthFourAnd256Samples) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    ASSERT_EQ(devices->CreateBuf(256), 1);

    EXPECT_EQ(EngineTestAccess::PeriodBytes(*devices), 1024);
    CDevOne& slot = EngineTestAccess::Slot(*devices, 0);
    ASSERT_NE(EngineTestAccess::HostBlock(slot).handle, nullptr);
    // The host block is sized for 16384 samples, not for the 256 asked for: 2 halves * 4 channels
    // * 4 bytes * 16384 = 524288 bytes. The 64 bytes on top leave room to move the base up to a
    // 64-byte boundary.
    EXPECT_EQ(GlobalSize(EngineTestAccess::HostBlock(slot).handle), SIZE_T{2 * 4 * 4 * 16384 + 64});
    // The shared block does follow the requested size: a 104-byte header, then one ring of 64
    // periods for each of the 4 channels, 262248 bytes in all.
    EXPECT_EQ(GlobalSize(EngineTestAccess::SharedBlock(slot).handle), SIZE_T{104 + 64 * 1024 * 4});
    EXPECT_EQ(Address(EngineTestAccess::HostBase(slot)) % 64, 0u);
    // The aligned base may lie at most 63 bytes into the block, or the last half would run past
    // its end.
    EXPECT_GE(EngineTestAccess::HostBase(slot), EngineTestAccess::HostBlock(slot).address);
    EXPECT_LT(EngineTestAccess::HostBase(slot), EngineTestAccess::HostBlock(slot).address + 64);
    // One host block and one shared block for the single present slot.
    EXPECT_TRUE(LiveBlocksAre(2));

    // The component holds the shared block as a whole, with the ring geometry of the request.
    const sim::Component::MappedBlock mapped = Mapped(1);
    EXPECT_EQ(mapped.address, EngineTestAccess::SharedBlock(slot).address);
    EXPECT_EQ(mapped.bytes, GlobalSize(EngineTestAccess::SharedBlock(slot).handle));
    EXPECT_EQ(mapped.bufferSize, 256u);
    EXPECT_EQ(mapped.ringBytes, 64u * 1024);
    // The map request stays outstanding for as long as the component holds the block, and the
    // release is what completes it.
    EXPECT_TRUE(sim->State(1).mapPending);
    const auto maps = recorder->SentWith(protocol::IOCTL_MAP_BUFFER);
    ASSERT_EQ(maps.size(), 1u);
    const auto record = maps[0].As<protocol::BufferMapRecord>();
    EXPECT_EQ(record.bufferSize, 256u);
    // The request gives the ring in samples, 256 * 64 = 16384, while the header gives it in bytes.
    EXPECT_EQ(record.ringSamples, 256u * 64);

    EXPECT_EQ(Word(0, blockheader::kHeaderSize), 104u);
    EXPECT_EQ(Word(0, blockheader::kInputRingBytes), 64u * 1024);
    EXPECT_EQ(Word(0, blockheader::kOutputRingBytes), 64u * 1024);
    // The stop flags, period counters and ring positions must start at zero even though the block
    // is freshly allocated memory.
    for (size_t offset :
         {blockheader::kStopped, blockheader::kStopSeen, blockheader::kDevicePeriod,
          blockheader::kDriverPeriod, blockheader::kInputReadPos, blockheader::kOutputWritePos})
        EXPECT_EQ(Word(0, offset), 0u) << "offset " << offset;

    // Slots that were not present get nothing.
    for (int i = 1; i < DEVICE_SLOTS; ++i)
        ExpectHoldsNothing(i);
}

// Where each channel's halves lie is seen through the copies: a ring's period lands in half h
// of channel c at base + (2c + h) * periodBytes, and the output half goes back the same way.
TEST_F(DeviceBuffers, ChannelHalvesLieWhereTheHostPointersPoint) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    ASSERT_EQ(devices->CreateBuf(256), 1);
    ASSERT_EQ(devices->PreStartDevs(), 1);
    CDevOne& slot = EngineTestAccess::Slot(*devices, 0);
    const sim::Component::MappedBlock mapped = Mapped(1);
    // The rings follow the header in channel order, inputs first, so the ring of channel c starts
    // at c * ringBytes.
    uint8_t* rings = mapped.address + protocol::kSharedHeaderBytes;
    const size_t P = 1024;

    for (int half = 0; half < 2; ++half) {
        // Each channel and half gets its own byte from 0x10 to 0x13, so a copy that lands in the
        // wrong place shows up as a wrong value.
        for (int c = 0; c < 2; ++c)
            std::memset(rings + c * mapped.ringBytes + half * P, 0x10 + 2 * c + half, P);
        // The argument names the host half to fill. The period read from the ring moves on with
        // each call: the first call takes period 0 and the second takes period 1.
        devices->ReadInputs(half);
    }
    for (int c = 0; c < 2; ++c) {
        for (int half = 0; half < 2; ++half) {
            const uint8_t* at = EngineTestAccess::HostBase(slot) + (2 * c + half) * P;
            EXPECT_EQ(at[0], 0x10 + 2 * c + half) << "input " << c << " half " << half;
            EXPECT_EQ(at[P - 1], 0x10 + 2 * c + half) << "input " << c << " half " << half;
        }
    }

    // Output 1 is channel 3 of the instance; its half 1 starts at base + 7 * 1024.
    std::memset(EngineTestAccess::HostBase(slot) + 7 * P, 0x77, P);
    // Half 1 of output 0, which is channel 2 of the instance: 2 * 2 + 1 = 5 periods from the base.
    std::memset(EngineTestAccess::HostBase(slot) + 5 * P, 0x55, P);
    // This is the first output copy, so it goes to period 0 of the rings although it is taken from
    // host half 1. The checks below therefore look at the start of each ring.
    devices->WriteOutputs(1);
    EXPECT_EQ(rings[3 * mapped.ringBytes], 0x77);
    EXPECT_EQ(rings[3 * mapped.ringBytes + P - 1], 0x77);
    EXPECT_EQ(rings[2 * mapped.ringBytes], 0x55);
}

struct SizeCase {
    const char* name;
    int bufferSize;
    bool accepted;
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) {
    return out << c.name;
}

class BufferSizes : public DeviceBuffers, public ::testing::WithParamInterface<SizeCase> {};

// An accepted size must reach the component unchanged, and a refused one must leave no block and
// send no map request.
TEST_P(BufferSizes, AcceptedOrNothingAllocated) {
    const SizeCase& c = GetParam();
    ASSERT_TRUE(Open(TwoByTwo({1})));

    const int created = devices->CreateBuf(c.bufferSize);

    // The request count shows that the size was refused before the component was asked, not that a
    // map was made and then undone.
    if (!c.accepted) {
        EXPECT_EQ(created, 0);
        ExpectHoldsNothing(0);
        EXPECT_TRUE(LiveBlocksAre(0));
        EXPECT_FALSE(sim->State(1).mapPending);
        EXPECT_EQ(Requests(1, "IOCTL_MAP_BUFFER"), 0u);
        return;
    }
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(LiveBlocksAre(2));
    CDevOne& slot = EngineTestAccess::Slot(*devices, 0);
    // Whatever the buffer size, the host block has room for the largest one in both halves.
    EXPECT_GE(GlobalSize(EngineTestAccess::HostBlock(slot).handle),
              SIZE_T{2 * 4 * 4 * MAX_BUFFER_SAMPLES + 64});
    EXPECT_EQ(Mapped(1).bufferSize, static_cast<uint32_t>(c.bufferSize));
    // A ring is 64 periods of 4-byte samples: 4194304 bytes for 16384 samples and 0 bytes for a
    // size of zero.
    EXPECT_EQ(Word(0, blockheader::kInputRingBytes), 64u * 4 * c.bufferSize);
}

// 16384 and 16385 fix the upper limit from both sides. Zero is accepted, and only sizes below it
// are refused as too small.
INSTANTIATE_TEST_SUITE_P(
    DeviceBuffers, BufferSizes,
    ::testing::Values(SizeCase{"Largest16384", 16384, true}, SizeCase{"Zero", 0, true},
                      SizeCase{"Above16384", 16385, false}, SizeCase{"MinusOne", -1, false},
                      SizeCase{"VeryNegative", INT32_MIN, false}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST_F(DeviceBuffers, ZeroSamplesGiveOneAddressForEveryHalfAndEmptyRings) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    ASSERT_EQ(devices->CreateBuf(0), 1);
    EXPECT_EQ(EngineTestAccess::PeriodBytes(*devices), 0);
    EXPECT_EQ(Word(0, blockheader::kInputRingBytes), 0u);
    // With empty rings only the 104-byte header is left of the shared block.
    EXPECT_EQ(GlobalSize(EngineTestAccess::SharedBlock(EngineTestAccess::Slot(*devices, 0)).handle),
              SIZE_T{104});
    // Copies of zero-length periods touch nothing, and the next creation replaces the blocks.
    ASSERT_EQ(devices->PreStartDevs(), 1);
    devices->ReadInputs(0);
    devices->WriteOutputs(0);
    // There is no disposal in between, so CreateBuf itself has to release the earlier map. One
    // release request and two live blocks show that the old pair did not stay beside the new one.
    ASSERT_EQ(devices->CreateBuf(256), 1);
    EXPECT_EQ(Requests(1, "IOCTL_RELEASE_BUFFER"), 1u);
    EXPECT_EQ(Mapped(1).bufferSize, 256u);
    EXPECT_TRUE(LiveBlocksAre(2));
}

// A sample width the device reports is believed only as far as the blocks can be sized for
// it: beyond that, creation fails before anything is allocated.
class HostileWidths : public DeviceBuffers, public ::testing::WithParamInterface<int32_t> {};

TEST_P(HostileWidths, FailBeforeAnythingIsAllocated) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    // The width is overwritten after a normal opening, so that CreateBuf meets a value the
    // simulated device would not report itself.
    EngineTestAccess::SampleWidth(*devices) = GetParam();
    EXPECT_EQ(devices->CreateBuf(16384), 0);
    // A small buffer does not help, because the host block is sized for 16384 samples anyway.
    // Width 1 << 17 with 4 channels would need 2 * 4 * 131072 * 16384 bytes, which is 2^34.
    EXPECT_EQ(devices->CreateBuf(256), 0);
    ExpectHoldsNothing(0);
    EXPECT_TRUE(LiveBlocksAre(0));
    EXPECT_EQ(Requests(1, "IOCTL_MAP_BUFFER"), 0u);
}

INSTANTIATE_TEST_SUITE_P(DeviceBuffers, HostileWidths,
                         ::testing::Values(-1, INT32_MIN, 0x40000000, INT32_MAX, 1 << 17));

// One call of ComputeBlockSizes, where chs is the number of channels, inputs and outputs together,
// that the blocks have to serve.
struct GeometryCase {
    int bufferSize, width, chs;
    bool valid;
};

TEST(BlockSizes, FollowTheLayoutOrRefuse) {
    // The rows near the edge show that each size must fit in 32 unsigned bits. At 16384 samples,
    // width 4095 gives a ring of 4293918720 bytes and passes, while 4096 gives 2^32 and fails even
    // with no channels. Width 2048 passes with one channel, whose rings take 2^31 bytes, and fails
    // with two. One sample of width 1 << 17 fails on the host block alone, 2 * 131072 * 16384 =
    // 2^32.
    const GeometryCase cases[] = {
        {256, 4, 4, true},      {0, 4, 4, true},          {16384, 4, 64 + 64, true},
        {16384, 4095, 0, true}, {16384, 4096, 0, false},  {16385, 1, 1, false},
        {-1, 4, 4, false},      {256, -4, 4, false},      {256, 4, -1, false},
        {1, 1 << 17, 1, false}, {1, INT32_MAX, 0, false}, {0, INT32_MAX, 0, true},
        {16384, 2048, 1, true}, {16384, 2048, 2, false},
    };
    for (const GeometryCase& c : cases) {
        BlockSizes sizes;
        // A marker that a refused call must leave in place.
        sizes.hostBytes = 12345;
        const bool valid = ComputeBlockSizes(c.bufferSize, c.width, c.chs, &sizes);
        SCOPED_TRACE(testing::Message() << c.bufferSize << " samples, width " << c.width << ", "
                                        << c.chs << " channels");
        ASSERT_EQ(valid, c.valid);
        if (!valid) {
            EXPECT_EQ(sizes.hostBytes, 12345u) << "a refusal leaves the output alone";
            continue;
        }
        // The arithmetic is done in 64 bits because the largest valid ring, 64 * 16384 * 4095
        // bytes, is beyond the range of int.
        const uint64_t period = uint64_t(c.bufferSize) * c.width;
        EXPECT_EQ(sizes.periodBytes, period);
        EXPECT_EQ(sizes.ringBytes, 64 * period);
        EXPECT_EQ(sizes.sharedBytes, 104 + 64 * period * c.chs);
        // Buffer size plays no part in the host block. The channel bytes are a multiple of 64
        // already, so the three checks together allow a single value: those bytes plus 64.
        EXPECT_GE(sizes.hostBytes, 2 * uint64_t(c.chs) * c.width * 16384 + 64);
        EXPECT_LT(sizes.hostBytes, 2 * uint64_t(c.chs) * c.width * 16384 + 128);
        EXPECT_EQ(sizes.hostBytes % 64, 0u);
    }
}

// One cause of failure per row: a request the device refuses, a main slot that is closed, or a
// group without instances.
struct RefusalCase {
    const char* name;
    const char* refused;  // request the main instance refuses, or null
    bool closeMain;
    bool noInstance;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
    return out << c.name;
}

class CreateRefused : public DeviceBuffers, public ::testing::WithParamInterface<RefusalCase> {};

// All three causes have to be found before the first allocation, so neither a block nor a map
// request may be seen afterwards.
TEST_P(CreateRefused, BeforeAnythingIsAllocated) {
    const RefusalCase& c = GetParam();
    ASSERT_TRUE(Open(TwoByTwo({1})));
    if (c.refused != nullptr) {
        ASSERT_TRUE(sim->component.Fail(1, c.refused));
    }
    if (c.closeMain)
        EngineTestAccess::Slot(*devices, 0).DetachAndClose();
    if (c.noInstance)
        EngineTestAccess::Group(*devices, 0).instances = 0;
    // Two flags far apart are set beforehand, so the test can tell that the reset covers the table
    // and happens even though creation then fails.
    EngineTestAccess::InputActive(*devices, 3) = 1;
    EngineTestAccess::OutputActive(*devices, 511) = 1;

    EXPECT_EQ(devices->CreateBuf(256), 0);
    ExpectHoldsNothing(0);
    EXPECT_TRUE(LiveBlocksAre(0));
    EXPECT_EQ(Requests(1, "IOCTL_MAP_BUFFER"), 0u);
    EXPECT_EQ(EngineTestAccess::InputActive(*devices, 3).load(), 0) << "the flags are reset first";
    EXPECT_EQ(EngineTestAccess::OutputActive(*devices, 511).load(), 0);
    // Puts back the count that the NoInstance row cleared, so the device set goes into the
    // teardown with its one instance.
    EngineTestAccess::Group(*devices, 0).instances = 1;
}

INSTANTIATE_TEST_SUITE_P(
    DeviceBuffers, CreateRefused,
    ::testing::Values(RefusalCase{"BufferLimitsRefused", "IOCTL_GET_BUFFER_LIMITS", false, false},
                      RefusalCase{"MainClosed", nullptr, true, false},
                      RefusalCase{"NoInstance", nullptr, false, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Says which of two instances refuses its map and how many map requests should then reach the
// second one.
struct SecondFailureCase {
    const char* name;
    int failingInstance;  // whose map request is refused
    uint64_t mapsToTheSecond;
};

std::ostream& operator<<(std::ostream& out, const SecondFailureCase& c) {
    return out << c.name;
}

class FailingInstance : public DeviceBuffers,
                        public ::testing::WithParamInterface<SecondFailureCase> {};

// Creation succeeds for the whole set or not at all, so a failure at one instance must also undo
// what the others were given.
TEST_P(FailingInstance, LeavesNoInstanceHoldingBlocks) {
    const SecondFailureCase& c = GetParam();
    ASSERT_TRUE(Open(TwoByTwo({1, 2})));
    // Slots count from 0 and instances from 1, so slot 1 stands for instance 2.
    ASSERT_TRUE(AddPresentSlot(1));
    ASSERT_TRUE(sim->component.Fail(c.failingInstance, "IOCTL_MAP_BUFFER"));

    EXPECT_EQ(devices->CreateBuf(256), 0);

    ExpectHoldsNothing(0);
    ExpectHoldsNothing(1);
    EXPECT_TRUE(LiveBlocksAre(0));
    EXPECT_FALSE(sim->State(1).mapPending);
    EXPECT_FALSE(sim->State(2).mapPending);
    // When the first instance fails the walk ends there and the second is not asked. When the
    // second fails it has received the one request that it refused.
    EXPECT_EQ(Requests(2, "IOCTL_MAP_BUFFER"), c.mapsToTheSecond);
    // The first instance's map was pending when the second failed: it was taken back.
    const uint64_t firstMapped = c.failingInstance == 2 ? 1 : 0;
    // An instance whose own map was refused has nothing to give back, so no release is sent when
    // the first one fails.
    EXPECT_EQ(Requests(1, "IOCTL_RELEASE_BUFFER"), firstMapped);
}

INSTANTIATE_TEST_SUITE_P(DeviceBuffers, FailingInstance,
                         ::testing::Values(SecondFailureCase{"SecondReleasesTheFirst", 2, 1},
                                           SecondFailureCase{"FirstStopsTheWalk", 1, 0}),
                         [](const ::testing::TestParamInfo<SecondFailureCase>& info) {
                             return info.param.name;
                         });

TEST_F(DeviceBuffers, TwoPresentInstancesEachGetTheirOwnMap) {
    ASSERT_TRUE(Open(TwoByTwo({1, 2})));
    ASSERT_TRUE(AddPresentSlot(1));
    ASSERT_EQ(devices->CreateBuf(128), 1);
    EXPECT_TRUE(LiveBlocksAre(4));
    EXPECT_EQ(Mapped(1).address,
              EngineTestAccess::SharedBlock(EngineTestAccess::Slot(*devices, 0)).address);
    EXPECT_EQ(Mapped(2).address,
              EngineTestAccess::SharedBlock(EngineTestAccess::Slot(*devices, 1)).address);
    devices->ReleaseBlocks();
    EXPECT_EQ(Requests(1, "IOCTL_RELEASE_BUFFER"), 1u);
    EXPECT_EQ(Requests(2, "IOCTL_RELEASE_BUFFER"), 1u);
    EXPECT_TRUE(LiveBlocksAre(0));
}

// A present instance that went away before its map (closed by a removal meanwhile) gets no
// blocks: a block the kernel never holds would stream nothing. The whole request fails and
// nothing is left held, not even the other instance's blocks.
TEST_F(DeviceBuffers, PresentButClosedFailsAndHoldsNothing) {
    ASSERT_TRUE(Open(TwoByTwo({1, 2})));
    ASSERT_TRUE(AddPresentSlot(1));
    EngineTestAccess::Slot(*devices, 1).DetachAndClose();

    EXPECT_FALSE(devices->CreateBuf(256));
    ExpectHoldsNothing(0);
    ExpectHoldsNothing(1);
    EXPECT_EQ(Requests(2, "IOCTL_MAP_BUFFER"), 0u);
    EXPECT_FALSE(sim->State(1).mapPending);
    EXPECT_TRUE(LiveBlocksAre(0));
}

TEST_F(DeviceBuffers, DisposeCompletesThePendingMapAndFreesEverything) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    ASSERT_EQ(devices->CreateBuf(256), 1);
    ASSERT_TRUE(sim->State(1).mapPending);
    EngineTestAccess::InputActive(*devices, 0) = 1;
    EngineTestAccess::OutputActive(*devices, 1) = 1;

    devices->ReleaseBlocks();

    EXPECT_FALSE(sim->State(1).mapPending);
    EXPECT_EQ(Requests(1, "IOCTL_RELEASE_BUFFER"), 1u);
    ExpectHoldsNothing(0);
    EXPECT_TRUE(LiveBlocksAre(0));
    EXPECT_EQ(EngineTestAccess::InputActive(*devices, 0).load(), 0);
    EXPECT_EQ(EngineTestAccess::OutputActive(*devices, 1).load(), 0);
    EXPECT_EQ(EngineTestAccess::PeriodBytes(*devices), 1024) << "kept after disposal";
    // A second disposal has nothing left to release.
    devices->ReleaseBlocks();
    EXPECT_EQ(Requests(1, "IOCTL_RELEASE_BUFFER"), 1u);
}

// A component that completes the map a little after the release request returns: the blocks
// must still be there when it does, so the release waits for the completion.
class LateCompletionPort final : public testsupport::ForwardingPort {
  public:
    // Keeps its own reference to the component, because the completing thread has to send the real
    // release past this port's Control.
    explicit LateCompletionPort(sim::Component& inner) : ForwardingPort(inner), inner_(inner) {}
    // The thread uses this object's members, so it must finish before they go. Destroying a
    // std::thread that is still joinable would also end the program.
    ~LateCompletionPort() override {
        if (completer_.joinable())
            completer_.join();
    }

    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        // Only the release is delayed. Every other request goes straight to the component.
        if (code != protocol::IOCTL_RELEASE_BUFFER)
            return inner_.Control(device, code, in, inBytes, out, outBytes, bytesReturned,
                                  overlapped);
        // Each release request starts a thread, so the port can serve only one: assigning to a
        // std::thread that is still joinable ends the program.
        completer_ = std::thread([this, device] {
            // Gives a driver that does not wait enough time to free the blocks before they are
            // read.
            Sleep(20);
            sim::Component::MappedBlock block;
            if (inner_.GetMappedBlock(1, &block)) {
                // Reading the block now is what a device does until it completes the map.
                headerSeen = blockheader::Load(block.address, blockheader::kHeaderSize);
            }
            // Set before the real release, since that call completes the map and lets DisposeBuf
            // go on. Set afterwards, the flag could still be false when the test reads it.
            completing = true;
            inner_.Control(device, protocol::IOCTL_RELEASE_BUFFER, nullptr, 0, nullptr, 0, nullptr,
                           nullptr);
        });
        // Reports success at once while the map is still pending, so the return of the request
        // alone does not tell the driver that the block is free.
        return TRUE;
    }

    // Both values are written on the completing thread and read by the test, hence the atomics.
    std::atomic<bool> completing{false};
    std::atomic<uint32_t> headerSeen{0};

  private:
    sim::Component& inner_;
    std::thread completer_;
};

TEST_F(DeviceBuffers, ReleaseWaitsUntilTheComponentCompletesTheMap) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    LateCompletionPort late(sim->component);
    sim::ScopedPort lateInstalled(late);
    ASSERT_EQ(devices->CreateBuf(256), 1);

    devices->ReleaseBlocks();

    EXPECT_TRUE(late.completing) << "the blocks went before the map was complete";
    EXPECT_EQ(late.headerSeen.load(), 104u);
    ExpectHoldsNothing(0);
    EXPECT_TRUE(LiveBlocksAre(0));
}

TEST_F(DeviceBuffers, RemovedInstanceKeepsItsBlocksUntilTheNextDispose) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    ASSERT_EQ(devices->CreateBuf(256), 1);
    ASSERT_TRUE(sim->component.Unplug(1));

    // The event thread closes the slot; the map is complete by then.
    const DWORD start = timeGetTime();
    while (EngineTestAccess::Slot(*devices, 0).IsOpen() && timeGetTime() - start < kPatienceMs)
        Sleep(1);
    ASSERT_FALSE(EngineTestAccess::Slot(*devices, 0).IsOpen());
    EXPECT_FALSE(sim->State(1).mapPending);
    EXPECT_NE(EngineTestAccess::HostBlock(EngineTestAccess::Slot(*devices, 0)).handle, nullptr)
        << "closing frees no block";
    EXPECT_NE(EngineTestAccess::SharedBlock(EngineTestAccess::Slot(*devices, 0)).handle, nullptr);
    EXPECT_TRUE(LiveBlocksAre(2));
    const uint64_t releases = recorder->SentWith(protocol::IOCTL_RELEASE_BUFFER).size();

    devices->ReleaseBlocks();

    ExpectHoldsNothing(0);
    EXPECT_TRUE(LiveBlocksAre(0));
    EXPECT_EQ(recorder->SentWith(protocol::IOCTL_RELEASE_BUFFER).size(), releases)
        << "no release request through a closed slot";
}

// A mode stored in the settings of the main instance and the mode the second group's instance
// should then receive.
struct OutputModeCase {
    uint32_t stored;  // outputMode of the main instance's settings
    uint32_t sent;
};

class SecondGroupOutputMode : public DeviceBuffers,
                              public ::testing::WithParamInterface<OutputModeCase> {};

TEST_P(SecondGroupOutputMode, FollowsTheSettingsAndIsReleasedWithTheBlocks) {
    sim::Config config = TwoByTwo({1, 5});
    config.instances[0].settings.outputMode = GetParam().stored;
    ASSERT_TRUE(Open(config));
    ASSERT_TRUE(AddPresentSlot(4));
    EngineTestAccess::Group(*devices, 1).inputsPerInstance = 2;
    EngineTestAccess::Group(*devices, 1).outputsPerInstance = 2;

    ASSERT_EQ(devices->CreateBuf(64), 1);
    EXPECT_EQ(Requests(5, "IOCTL_SET_OUTPUT_MODE"), 1u);
    EXPECT_EQ(sim->State(5).outputMode, GetParam().sent);
    EXPECT_TRUE(sim->State(5).mapPending);
    EXPECT_EQ(Requests(1, "IOCTL_SET_OUTPUT_MODE"), 0u) << "the first group takes no mode";

    devices->ReleaseBlocks();
    EXPECT_EQ(Requests(5, "IOCTL_SET_OUTPUT_MODE"), 2u);
    EXPECT_EQ(sim->State(5).outputMode, protocol::kOutputModeReleased);
    EXPECT_FALSE(sim->State(5).mapPending);
}

// A stored 7 arrives as 1, so the setting is not passed on as it is.
INSTANTIATE_TEST_SUITE_P(DeviceBuffers, SecondGroupOutputMode,
                         ::testing::Values(OutputModeCase{0, 0}, OutputModeCase{1, 1},
                                           OutputModeCase{7, 1}));

TEST_F(DeviceBuffers, RecreatingAnInstanceReleasesItsEarlierBlocksFirst) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    CDevOne& slot = EngineTestAccess::Slot(*devices, 0);
    CMapThread& sender = EngineTestAccess::MapSender(*devices);
    ASSERT_EQ(slot.CreateBuffer(1, 128, 4, 4, sender), 1);
    ASSERT_EQ(slot.CreateBuffer(1, 512, 4, 4, sender), 1);
    EXPECT_EQ(Requests(1, "IOCTL_RELEASE_BUFFER"), 1u);
    EXPECT_EQ(Mapped(1).bufferSize, 512u);
    EXPECT_TRUE(LiveBlocksAre(2));
    // Not present: the earlier blocks go, nothing new comes.
    ASSERT_EQ(slot.CreateBuffer(0, 512, 4, 4, sender), 1);
    ExpectHoldsNothing(0);
    EXPECT_TRUE(LiveBlocksAre(0));
}

// A slot that was never opened has no instance to map a block to: it refuses, and neither a
// block nor a request is left behind, also once the slot is destroyed.
TEST_F(DeviceBuffers, ASlotNeverOpenedRefusesBlocksAndLeavesNothing) {
    ASSERT_TRUE(Open(TwoByTwo({1})));
    {
        CDevOne loose;
        EXPECT_FALSE(loose.CreateBuffer(true, 256, 4, 4, EngineTestAccess::MapSender(*devices)));
        EXPECT_TRUE(LiveBlocksAre(0));
    }
    EXPECT_TRUE(LiveBlocksAre(0));
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_MAP_BUFFER).empty());
    EXPECT_TRUE(recorder->SentWith(protocol::IOCTL_RELEASE_BUFFER).empty());
}

}  // namespace
