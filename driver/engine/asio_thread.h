// CAsioTh: the device set's event thread and the set's own members in one object. The thread
// waits on eleven auto-reset events and the lowest signalled index wins: quit, the eight slot
// removal events, the message event, the period event.
//
// Why eight slots and two groups when only the main instance is ever opened: the kernel
// interface names eight instances, in two groups of four with channel counts of their own, and
// keeps the requests of the second group (output mode). The set keeps that shape so that host
// channel numbers, the block layout and every walk over the slots follow the kernel's
// numbering: a present slot other than the main one would simply add its channels. Today the
// second group stays empty and only the main slot is present; tests open the others to show
// the walks are right.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/engine/dev_one.h"
#include "driver/engine/device_event_sink.h"
#include "driver/engine/owned_event.h"
#include "driver/engine/thread_base.h"

constexpr int DEVICE_SLOTS = 8;
constexpr int MAIN_CANDIDATES = 4;  // the main instance is sought in slots 0 to 3
constexpr int SLOTS_PER_GROUP = 4;
constexpr int DEVICE_GROUPS = 2;
constexpr int CHANNEL_FLAGS = 512;  // active flags per direction, by host channel number

constexpr int WAIT_QUIT = 0;
constexpr int WAIT_FIRST_SLOT = 1;
constexpr int WAIT_MESSAGE = WAIT_FIRST_SLOT + DEVICE_SLOTS;
constexpr int WAIT_PERIOD = WAIT_MESSAGE + 1;
constexpr int WAIT_COUNT = WAIT_PERIOD + 1;
static_assert(WAIT_COUNT == 11, "quit, eight slots, message, period");

struct DeviceGroup {
    int32_t instances = 0;  // open instances of the group
    int32_t inputsPerInstance = 0;
    int32_t outputsPerInstance = 0;
};

class CAsioTh : public CUsrThread {
  protected:
    CAsioTh() = default;
    // Never leaves the thread running on a set that is going away.
    ~CAsioTh() override;

    DWORD Run() override;

    // A slot's removal event fired: close it and, if it was the main one, move the main
    // role to the first slot still open. True when this removal took the last main instance.
    bool OnSlotRemoved(int slot);

    // The thread's members.
    DeviceEventSink* driver = nullptr;
    OwnedEvent slotEvents[DEVICE_SLOTS];  // wait index WAIT_FIRST_SLOT + slot
    OwnedEvent messageEvent;              // wait index WAIT_MESSAGE
    OwnedEvent periodEvent;               // wait index WAIT_PERIOD
    HANDLE waitHandles[WAIT_COUNT] = {};

    // The device set's members.
    bool present[DEVICE_SLOTS] = {};
    CDevOne slots[DEVICE_SLOTS];
    // Host threads read it while the event thread moves it after a removal.
    std::atomic<CDevOne*> mainSlot{nullptr};
    // Written by createBuffers, read by getChannelInfo on any host thread without a lock.
    static_assert(std::atomic<bool>::is_always_lock_free, "flags read without a lock");
    std::atomic<bool> inputActive[CHANNEL_FLAGS] = {};
    std::atomic<bool> outputActive[CHANNEL_FLAGS] = {};
    DeviceGroup groups[DEVICE_GROUPS];  // group 0: slots 0 to 3, group 1: slots 4 to 7
    int32_t sampleWidth = 0;
    int32_t periodBytes = 0;
    std::atomic<int32_t> currentRate{0};
    // Device messages the thread has finished handling. Nothing in the driver decides on it;
    // it is the outward sign that a message which changed nothing has been dealt with.
    std::atomic<uint32_t> messagesHandled{0};

  private:
    // Tests reach the set's state through one accessor, never through public members.
    friend struct EngineTestAccess;
};
