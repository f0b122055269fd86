// Hosts that pass what they should not: counts larger than their arrays, channels the device
// does not have, missing callbacks, names read back as C strings. The driver refuses such
// calls before it reads past what the host gave or allocates anything, and every name it
// hands out ends inside the host's field.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/asio/asio_ours.h"
#include "tests/driver/asio/driver_object_fixture.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_test_access.h"

namespace {

using testsupport::DriverObjectTest;
using testsupport::Instances;
using testsupport::ObjectOf;
using testsupport::TestHost;

constexpr char kHostByte = 0x55;
void* const kHostPointer = reinterpret_cast<void*>(uintptr_t{0x5555});

// Instance 1 with two inputs and two outputs.
sim::Config TwoByTwo() {
    sim::Config config = Instances({1});
    config.instances[0].inputs = 2;
    config.instances[0].outputs = 2;
    return config;
}

struct BufferRequestCase {
    const char* name;
    std::vector<ASIOBufferInfo> infos;  // exactly the host's array, allocated to its size
    ASIOLong count;
    bool nullInfos;
    enum Callbacks { Full, None, NoBufferSwitch } callbacks;
};

ASIOBufferInfo In(ASIOLong channel) {
    return ASIOBufferInfo{ASIOTrue, channel, {kHostPointer, kHostPointer}};
}
ASIOBufferInfo Out(ASIOLong channel) {
    return ASIOBufferInfo{ASIOFalse, channel, {kHostPointer, kHostPointer}};
}

class HostArgumentsTest : public DriverObjectTest {};

// Each request is refused with nothing read past the host's array (the address sanitizer
// watches the exact-size copy), nothing written into it, nothing allocated or handed to the
// device, and the driver without buffers afterwards: a correct request then works.
TEST_F(HostArgumentsTest, BadBufferRequestsAreRefusedBeforeAnythingHappens) {
    const BufferRequestCase cases[] = {
        {"count past the device's channels",
         {In(0), In(1), Out(0), Out(1)},
         5,
         false,
         BufferRequestCase::Full},
        {"count far past the array", {In(0), Out(0)}, INT_MAX, false, BufferRequestCase::Full},
        {"negative count", {In(0)}, -1, false, BufferRequestCase::Full},
        {"most negative count", {In(0)}, INT_MIN, false, BufferRequestCase::Full},
        {"no array", {}, 2, true, BufferRequestCase::Full},
        {"no callbacks", {In(0), Out(0)}, 2, false, BufferRequestCase::None},
        {"no bufferSwitch", {In(0), Out(0)}, 2, false, BufferRequestCase::NoBufferSwitch},
        {"input past the device's inputs", {In(0), In(2)}, 2, false, BufferRequestCase::Full},
        {"output past the device's outputs", {Out(5)}, 1, false, BufferRequestCase::Full},
        {"negative channel", {Out(0), In(-1)}, 2, false, BufferRequestCase::Full},
        {"input twice", {In(1), Out(0), In(1)}, 3, false, BufferRequestCase::Full},
        {"output twice", {Out(0), Out(0)}, 2, false, BufferRequestCase::Full},
    };
    Create(TwoByTwo());
    for (const BufferRequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ASIOBufferInfo[]> array;
        if (!c.infos.empty()) {
            array.reset(new ASIOBufferInfo[c.infos.size()]);
            std::memcpy(array.get(), c.infos.data(), c.infos.size() * sizeof(ASIOBufferInfo));
        }
        TestHost host;
        ASIOCallbacks callbacks = host.callbacks;
        if (c.callbacks == BufferRequestCase::NoBufferSwitch)
            callbacks.bufferSwitch = nullptr;
        ASIOCallbacks* passed = c.callbacks == BufferRequestCase::None ? nullptr : &callbacks;

        EXPECT_EQ(asio->createBuffers(c.nullInfos ? nullptr : array.get(), c.count, 256, passed),
                  ASE_InvalidParameter);
        for (size_t i = 0; i < c.infos.size(); ++i) {
            EXPECT_EQ(array[i].buffers[0], kHostPointer) << "entry " << i;
            EXPECT_EQ(array[i].buffers[1], kHostPointer) << "entry " << i;
        }
        EXPECT_FALSE(sim->State(1).mapPending);
        EXPECT_EQ(sim->Requests(1, "IOCTL_MAP_BUFFER"), 0u);
        EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio)).load(), ASE_InvalidParameter);
        EXPECT_EQ(asio->start(), ASE_InvalidMode) << "no buffers, no stream";
        EXPECT_EQ(asio->disposeBuffers(), ASE_InvalidMode);
    }

    TestHost host;
    ASIOBufferInfo good[] = {In(0), In(1), Out(0), Out(1)};
    ASSERT_EQ(asio->createBuffers(good, 4, 256, &host.callbacks), ASE_OK);
    for (const ASIOBufferInfo& info : good) {
        EXPECT_NE(info.buffers[0], kHostPointer);
        EXPECT_NE(info.buffers[0], nullptr);
    }
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
}

// Every channel the device has is named, and every name ends inside the host's field, whatever
// the host left there.
TEST_F(HostArgumentsTest, EveryChannelNameIsTerminated) {
    // The main instance in the first slot and in another: their names are formed differently.
    for (int number : {1, 3}) {
        SCOPED_TRACE(testing::Message() << "instance " << number);
        sim.reset();
        sim::Config config = Instances({number});
        config.instances[0].inputs = 64;
        config.instances[0].outputs = 64;
        Create(config);
        ASIOLong totals[2] = {0, 0};
        ASSERT_EQ(asio->getChannels(&totals[1], &totals[0]), ASE_OK);
        ASSERT_EQ(totals[1], 64);
        for (int input = 0; input < 2; ++input) {
            for (ASIOLong channel = 0; channel < totals[input]; ++channel) {
                SCOPED_TRACE(testing::Message() << (input ? "input " : "output ") << channel);
                ASIOChannelInfo info;
                std::memset(&info, kHostByte, sizeof info);
                info.channel = channel;
                info.isInput = input;
                ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
                ASSERT_NE(std::memchr(info.name, '\0', sizeof info.name), nullptr);
                EXPECT_EQ(std::string(info.name).rfind(input ? "IN" : "OUT", 0), 0u) << info.name;
            }
        }
        EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        asio = nullptr;
    }
    sim.reset();
}

}  // namespace
