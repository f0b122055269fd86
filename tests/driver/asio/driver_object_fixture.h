// A driver object created as a host creates it, on a simulated device of the test's choosing.
// Releasing it at the end checks that it gave back every object, handle and registration.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/asio/asio_ours.h"
#include "driver/com/class_table.h"
#include "tests/support/driver_factory.h"
#include "tests/support/eventually.h"
#include "tests/support/platform_handles.h"
#include "tests/support/sim_device.h"

namespace testsupport {

class DriverObjectTest : public ::testing::Test {
  protected:
    void SetUp() override { handles_.Take(); }

    void TearDown() override {
        if (asio != nullptr) {
            EXPECT_TRUE(ReleasedAndEnded(asio));
        }
        asio = nullptr;
        EXPECT_EQ(liveObjectCount.load(), 0);
        if (sim) {
            EXPECT_EQ(sim->component.OpenHandleCount(), 0u) << "instance handles left open";
            for (int n = 1; n <= sim::kMaxInstances; ++n) {
                sim::Component::State state;
                if (sim->component.GetState(n, &state)) {
                    EXPECT_EQ(state.attachedClients, 0);
                }
            }
        }
        EXPECT_TRUE(handles_.Unchanged()) << "events or threads left open";
        sim.reset();
    }

    void Create(const sim::Config& config) {
        sim = std::make_unique<SimDevice>(config);
        asio = CreateAsio();
        ASSERT_NE(asio, nullptr);
    }

    std::unique_ptr<SimDevice> sim;
    IASIO* asio = nullptr;

  private:
    HandleCount handles_;
};

}  // namespace testsupport
