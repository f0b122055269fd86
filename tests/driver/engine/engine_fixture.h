// A device set opened on a simulated component whose requests pass through a recording port,
// for the tests of buffers, rates, running and the period copies.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/block_header.h"
#include "driver/engine/dev_all.h"
#include "platform/kernel_port.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "tests/support/engine_test_access.h"
#include "tests/support/forwarding_port.h"
#include "tests/support/global_blocks.h"
#include "tests/support/recording_sink.h"
#include "tests/support/sim_device.h"

namespace enginetest {

// Sits between the driver and the component: keeps every request's input record, and refuses
// those a test picks without passing them on.
class RecordingPort final : public testsupport::ForwardingPort {
  public:
    struct Sent {
        HANDLE device;
        DWORD code;
        std::vector<uint8_t> in;

        template <typename Record>
        Record As() const {
            Record r{};
            std::memcpy(&r, in.data(), in.size() < sizeof r ? in.size() : sizeof r);
            return r;
        }
    };
    using Refusal = std::function<bool(HANDLE device, DWORD code, const void* in)>;

    explicit RecordingPort(kport::KernelPort& inner) : ForwardingPort(inner) {}

    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override {
        Refusal refuse;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto* bytes = static_cast<const uint8_t*>(in);
            sent_.push_back(Sent{device, code,
                                 bytes == nullptr ? std::vector<uint8_t>{}
                                                  : std::vector<uint8_t>(bytes, bytes + inBytes)});
            refuse = refuse_;
        }
        if (refuse && refuse(device, code, in)) {
            SetLastError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        return Inner().Control(device, code, in, inBytes, out, outBytes, bytesReturned, overlapped);
    }

    void RefuseWhen(Refusal refuse) {
        std::lock_guard<std::mutex> lock(mutex_);
        refuse_ = std::move(refuse);
    }

    // The requests with this code, in the order sent.
    std::vector<Sent> SentWith(DWORD code) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Sent> out;
        for (const Sent& s : sent_)
            if (s.code == code)
                out.push_back(s);
        return out;
    }

    void Forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<Sent> sent_;
    Refusal refuse_;
};

// The built-in instances with these numbers, each with 2 inputs and 2 outputs of 4 bytes.
inline sim::Config TwoByTwo(std::initializer_list<int> numbers) {
    sim::Config config = testsupport::Instances(numbers);
    for (sim::InstanceConfig& instance : config.instances) {
        instance.inputs = 2;
        instance.outputs = 2;
        instance.sampleWidth = 4;
    }
    return config;
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override { countedBlocks_ = CountGlobalBlocks(&blocksBefore_); }

    void TearDown() override {
        if (devices) {
            devices->StopDevs();
            devices->ReleaseBlocks();
            devices->CloseDevs();
            for (int i = 0; i < DEVICE_SLOTS; ++i) {
                CDevOne& slot = EngineTestAccess::Slot(*devices, i);
                EXPECT_EQ(EngineTestAccess::SharedBlock(slot).handle, nullptr)
                    << "slot " << EngineTestAccess::Index(slot);
            }
        }
        devices.reset();
        scoped.reset();
        recorder.reset();
        EXPECT_TRUE(LiveBlocksAre(0)) << "global blocks left behind";
        sim.reset();
        between.reset();
    }

    // Opens the set; the settle pause is cut to nothing so that no test waits for a device.
    bool Open(const sim::Config& config) {
        sim = std::make_unique<testsupport::SimDevice>(config);
        return OpenOn(sim->component);
    }

    // As Open, with a `Port` made on the component between the recorder and it.
    template <typename Port>
    bool OpenThrough(const sim::Config& config) {
        sim = std::make_unique<testsupport::SimDevice>(config);
        between = std::make_unique<Port>(sim->component);
        return OpenOn(*between);
    }

    template <typename Port>
    Port& Through() {
        return static_cast<Port&>(*between);
    }

    // The set opens only its main instance, but its data model and every operation here take
    // up to eight. A second instance is what opening it and marking it present would give.
    bool AddPresentSlot(int slot) {
        if (!EngineTestAccess::Slot(*devices, slot).Open())
            return false;
        EngineTestAccess::Present(*devices, slot) = 1;
        EngineTestAccess::Group(*devices, slot / SLOTS_PER_GROUP).instances += 1;
        return true;
    }

    // Whether the process holds `expected` global blocks beyond those at the start; where
    // they cannot be counted, the slots' own handles and the component's map state speak.
    ::testing::AssertionResult LiveBlocksAre(long expected) const {
        size_t now = 0;
        if (!countedBlocks_ || !CountGlobalBlocks(&now))
            return ::testing::AssertionSuccess();
        const long live = static_cast<long>(now) - static_cast<long>(blocksBefore_);
        if (live == expected)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << live << " global blocks held, " << expected << " expected";
    }

    // The component's view of an instance's pending map.
    sim::Component::MappedBlock Mapped(int instance) const {
        sim::Component::MappedBlock block;
        EXPECT_TRUE(sim->component.GetMappedBlock(instance, &block)) << "instance " << instance;
        return block;
    }

    uint32_t Word(int slot, size_t offset) const {
        return blockheader::Load(
            EngineTestAccess::SharedBlock(EngineTestAccess::Slot(*devices, slot)).address, offset);
    }

    uint64_t Requests(int instance, const char* name) const {
        return sim->Requests(instance, name);
    }

    testsupport::RecordingSink sink;
    std::unique_ptr<testsupport::SimDevice> sim;
    std::unique_ptr<RecordingPort> recorder;
    std::unique_ptr<sim::ScopedPort> scoped;
    std::unique_ptr<CDevAll> devices;
    // The port of OpenThrough; it goes last, after the component it stands in front of.
    std::unique_ptr<kport::KernelPort> between;

  private:
    bool OpenOn(kport::KernelPort& port) {
        recorder = std::make_unique<RecordingPort>(port);
        scoped = std::make_unique<sim::ScopedPort>(*recorder);
        devices = std::make_unique<CDevAll>();
        devices->Init(&sink);
        EngineTestAccess::RateSettleIntervalMs(*devices) = 0;
        return devices->OpenDevs() == 1;
    }

    bool countedBlocks_ = false;
    size_t blocksBefore_ = 0;
};

}  // namespace enginetest
