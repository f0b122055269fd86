// What the simulated component's tests share: a component on the manual clock installed as
// the kernel port, events, and a block laid out as a driver lays out its SharedBlock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel_port.h"
#include "platform/winapi.h"
#include "protocol/naming.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "protocol/tables.h"
#include "sim/sim.h"

namespace simtest {

// A default config runs on the real-time clock. With the manual one, periods pass only when a test
// calls `Tick`, so counts and positions can be checked exactly.
inline sim::Config ManualConfig() {
    sim::Config c;
    c.clock = sim::ClockMode::Manual;
    return c;
}

struct Event {
    // Auto-reset by default, so one successful `Signalled` clears it and a second call shows
    // whether there was just one signal. Pass true where the signal must stay visible until
    // `ResetEvent`, as for a map's completion.
    explicit Event(bool manualReset = false)
        : handle(CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    // Consumes an auto-reset event's signal.
    bool Signalled() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
    // The handle in the 64-bit form that the request records carry.
    uint64_t Value() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }
    HANDLE handle;
};

// A shared block as the driver creates it, followed by a guard that must stay untouched.
class DriverBlock {
  public:
    static constexpr size_t kGuardBytes = 256;
    static constexpr uint8_t kGuard = 0xA5;

    // With 64 samples of 4 bytes and 4 channels, a period is 256 bytes, a ring 64 periods or 16384
    // bytes, and the block the header plus 65536. Storage is counted in 64-bit words, rounded up,
    // which keeps the block 8-byte aligned.
    DriverBlock(uint32_t bufferSize, uint32_t width, int channels)
        : bufferSize_(bufferSize),
          periodBytes_(bufferSize * width),
          ringBytes_(periodBytes_ * protocol::kRingPeriods),
          bytes_(protocol::kSharedHeaderBytes + size_t{ringBytes_} * channels),
          storage_((bytes_ + kGuardBytes + 7) / 8, 0) {
        // The guard starts right at the block's last byte plus one, before any rounding, so even a
        // one-byte overrun shows.
        std::memset(Data() + bytes_, kGuard, kGuardBytes);
        Header().headerSize = protocol::kSharedHeaderBytes;
        Header().inputRingBytes = ringBytes_;
        Header().outputRingBytes = ringBytes_;
    }

    uint8_t* Data() { return reinterpret_cast<uint8_t*>(storage_.data()); }
    size_t Bytes() const { return bytes_; }
    uint32_t PeriodBytes() const { return periodBytes_; }
    uint32_t RingBytes() const { return ringBytes_; }
    protocol::SharedBlockHeader& Header() {
        return *reinterpret_cast<protocol::SharedBlockHeader*>(Data());
    }
    // Inputs come first, then outputs: with 2 inputs, output 0 is ring 2. `ring` must be below the
    // channel count given to the constructor.
    uint8_t* Ring(int ring) {
        return Data() + protocol::kSharedHeaderBytes + size_t{ringBytes_} * ring;
    }
    bool GuardIntact() {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (Data()[bytes_ + i] != kGuard)
                return false;
        }
        return true;
    }

    // Sends the map request for this block; the caller keeps `overlapped` while it pends.
    BOOL Map(HANDLE device, OVERLAPPED* overlapped) {
        // A map that is accepted returns FALSE with ERROR_IO_PENDING. This block must then outlive
        // the map as well, since the device writes into it until the release.
        protocol::BufferMapRecord rec{0, bufferSize_, bufferSize_ * protocol::kRingPeriods};
        DWORD returned = 0;
        return kport::Port().Control(device, protocol::IOCTL_MAP_BUFFER, &rec, sizeof rec, Data(),
                                     static_cast<DWORD>(bytes_), &returned, overlapped);
    }

  private:
    // Keep this order: members are initialised as declared, and each size is computed from the
    // ones above it.
    uint32_t bufferSize_;
    uint32_t periodBytes_;
    uint32_t ringBytes_;
    size_t bytes_;
    std::vector<uint64_t> storage_;
};

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { Build(ManualConfig()); }

    void Build(const sim::Config& config) {
        // The port is built on the component, so it has to go before the old component is
        // replaced.
        port_.reset();
        sim_.reset(new sim::Component(config));
        port_.reset(new sim::ScopedPort(*sim_));
    }

    static HANDLE Open(int number) {
        char name[protocol::kInstanceNameChars];
        protocol::FormatInstanceName(name, number);
        return kport::OpenInstanceA(name);
    }

    // The record is request and reply in one: the answer overwrites it.
    template <class Record>
    static BOOL Send(HANDLE device, uint32_t code, Record& record) {
        return kport::Request(device, code, &record, sizeof record);
    }

    // `mainCall` 1 marks the start that carries the period event; the driver's earlier starts pass
    // 0 for both.
    static BOOL Start(HANDLE device, uint32_t mainCall, uint64_t periodEvent) {
        protocol::StreamStartRecord start{0, 0, mainCall, 0, periodEvent};
        return Send(device, protocol::IOCTL_START_STREAM, start);
    }

    static BOOL Stop(HANDLE device, uint32_t mainCall) {
        protocol::StreamStopRecord stop{0, mainCall, 0};
        return Send(device, protocol::IOCTL_STOP_STREAM, stop);
    }

    static BOOL Release(HANDLE device) {
        return kport::Request(device, protocol::IOCTL_RELEASE_BUFFER, nullptr, 0);
    }

    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    sim::Component::State State(int instance = 1) const {
        sim::Component::State s;
        EXPECT_TRUE(sim_->GetState(instance, &s));
        return s;
    }

    sim::Component::Stats Stats(int instance = 1) const {
        sim::Component::Stats s;
        EXPECT_TRUE(sim_->GetStats(instance, &s));
        return s;
    }

    // Declared before `port_`, so that the port is destroyed first here too.
    std::unique_ptr<sim::Component> sim_;
    std::unique_ptr<sim::ScopedPort> port_;
};

}  // namespace simtest
