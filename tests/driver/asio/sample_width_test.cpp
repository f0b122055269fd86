// The sample width the device reports decides how wide a host's samples are: the type the
// driver names must describe exactly the bytes each half holds, and a width no type describes
// leaves the host without a device.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/asio/asio_ours.h"
#include "protocol/requests.h"
#include "tests/driver/asio/driver_object_fixture.h"
#include "tests/driver/asio/test_host.h"
#include "tests/support/driver_test_access.h"
#include "tests/support/forwarding_port.h"

namespace {

using testsupport::DriverObjectTest;
using testsupport::Instances;
using testsupport::TestHost;

// The simulated device with its answer to the width request replaced: the component itself
// only reports widths of 1 to 4 bytes.
class WidthPort final : public testsupport::ForwardingPort {
  public:
    WidthPort(sim::Component& component, uint32_t width)
        : ForwardingPort(component), width_(width) {}

    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        const BOOL ok = ForwardingPort::Control(device, code, in, inBytes, out, outBytes,
                                                bytesReturned, overlapped);
        if (ok && code == protocol::IOCTL_GET_SAMPLE_WIDTH && out != nullptr &&
            outBytes >= sizeof(protocol::SampleWidthRecord))
            static_cast<protocol::SampleWidthRecord*>(out)->bytesPerSample = width_;
        return ok;
    }

  private:
    uint32_t width_;
};

sim::Config OneInstance(uint32_t width, int32_t maxSize = 8192) {
    sim::Config config = Instances({1});
    config.instances[0].sampleWidth = width;
    config.instances[0].bufferLimits = sim::BufferLimits{16, maxSize, 256, 16};
    return config;
}

class SampleWidthTest : public DriverObjectTest {};

// Widths a host has a type for: the type says exactly the bytes of each half, and a host that
// writes every sample of every half of every channel at the largest size stays inside the
// driver's block (the address sanitizer watches the writes).
TEST_F(SampleWidthTest, TheTypeDescribesTheBytesOfEveryHalf) {
    const struct {
        uint32_t width;
        ASIOSampleType type;
        size_t typeBytes;
    } cases[] = {{2, ASIOSTInt16LSB, 2}, {3, ASIOSTInt24LSB, 3}, {4, ASIOSTInt32LSB, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width);
        Create(OneInstance(c.width, MAX_BUFFER_SAMPLES));
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASIOLong inputs = 0;
        ASIOLong outputs = 0;
        ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);

        std::vector<ASIOBufferInfo> infos;
        for (ASIOLong i = 0; i < inputs; ++i)
            infos.push_back(ASIOBufferInfo{ASIOTrue, i, {nullptr, nullptr}});
        for (ASIOLong o = 0; o < outputs; ++o)
            infos.push_back(ASIOBufferInfo{ASIOFalse, o, {nullptr, nullptr}});
        TestHost host;
        const ASIOLong size = MAX_BUFFER_SAMPLES;
        ASSERT_EQ(asio->createBuffers(infos.data(), static_cast<ASIOLong>(infos.size()), size,
                                      &host.callbacks),
                  ASE_OK);
        for (const ASIOBufferInfo& info : infos) {
            ASIOChannelInfo channel{};
            channel.channel = info.channelNum;
            channel.isInput = info.isInput;
            ASSERT_EQ(asio->getChannelInfo(&channel), ASE_OK);
            EXPECT_EQ(channel.type, c.type);
            const size_t half = c.typeBytes * static_cast<size_t>(size);
            EXPECT_EQ(
                static_cast<uint8_t*>(info.buffers[1]) - static_cast<uint8_t*>(info.buffers[0]),
                static_cast<ptrdiff_t>(half));
            for (void* buffer : info.buffers)
                std::memset(buffer, 0x7F, half);
        }
        // No half overlaps another: each still holds only what was written into it last.
        for (size_t i = 0; i < infos.size(); ++i) {
            for (int h = 0; h < 2; ++h)
                std::memset(infos[i].buffers[h], static_cast<int>(2 * i + h + 1),
                            c.typeBytes * static_cast<size_t>(size));
        }
        for (size_t i = 0; i < infos.size(); ++i) {
            for (int h = 0; h < 2; ++h) {
                const auto* bytes = static_cast<const uint8_t*>(infos[i].buffers[h]);
                const size_t last = c.typeBytes * static_cast<size_t>(size) - 1;
                EXPECT_EQ(bytes[0], 2 * i + h + 1) << "channel " << i << " half " << h;
                EXPECT_EQ(bytes[last], 2 * i + h + 1) << "channel " << i << " half " << h;
            }
        }
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        asio = nullptr;
        sim.reset();
    }
}

// Widths no sample type describes: the device set is refused as a whole, the host sees the
// state without a device, with a message that says why, and nothing stays open or attached.
TEST_F(SampleWidthTest, AWidthWithoutASampleTypeLeavesNoDevice) {
    for (uint32_t width : {0u, 1u, 5u, 8u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        // One device at a time: each installs itself over the port before it.
        sim.reset();
        sim = std::make_unique<testsupport::SimDevice>(OneInstance(4));
        WidthPort port(sim->component, width);
        sim::ScopedPort installed(port);
        asio = testsupport::CreateAsio();
        ASSERT_NE(asio, nullptr);

        EXPECT_EQ(asio->init(nullptr), ASIOFalse);
        char message[ERROR_MESSAGE_BYTES + 8];
        std::memset(message, 0x55, sizeof message);
        asio->getErrorMessage(message);
        const void* end = std::memchr(message, '\0', ERROR_MESSAGE_BYTES);
        ASSERT_NE(end, nullptr) << "the message ends inside the host's field";
        const std::string text(message);
        EXPECT_NE(text.find("sample width of " + std::to_string(width) + " bytes"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Can not found"), std::string::npos) << text;

        ASIOLong inputs = 7;
        ASIOLong outputs = 7;
        EXPECT_EQ(asio->getChannels(&inputs, &outputs), ASE_NotPresent);
        EXPECT_EQ(inputs, 0);
        EXPECT_EQ(outputs, 0);
        ASIOChannelInfo channel{};
        EXPECT_EQ(asio->getChannelInfo(&channel), ASE_NotPresent);
        TestHost host;
        ASIOBufferInfo info{ASIOTrue, 0, {nullptr, nullptr}};
        EXPECT_EQ(asio->createBuffers(&info, 1, 256, &host.callbacks), ASE_NotPresent);
        EXPECT_EQ(info.buffers[0], nullptr);
        EXPECT_EQ(asio->start(), ASE_NotPresent);

        sim::Component::State state;
        ASSERT_TRUE(sim->component.GetState(1, &state));
        EXPECT_EQ(state.attachedClients, 0);
        EXPECT_EQ(sim->component.OpenHandleCount(), 0u);
        EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        asio = nullptr;
    }
    sim.reset();
}

}  // namespace
