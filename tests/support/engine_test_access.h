// The tests' one way into the device set's and its slots' state: references to the members,
// so that a test can read and arrange exactly what the engine keeps private.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/engine/dev_all.h"

struct EngineTestAccess {
    // The set.
    static CDevOne& Slot(CDevAll& set, int slot) { return set.slots[slot]; }
    // The slot's number in the set, -1 for null.
    static int SlotNumber(CDevAll& set, const CDevOne* slot) {
        return slot == nullptr ? -1 : static_cast<int>(slot - set.slots);
    }
    static bool& Present(CDevAll& set, int slot) { return set.present[slot]; }
    static DeviceGroup& Group(CDevAll& set, int group) { return set.groups[group]; }
    static std::atomic<CDevOne*>& MainSlot(CDevAll& set) { return set.mainSlot; }
    static std::atomic<int32_t>& CurrentRate(CDevAll& set) { return set.currentRate; }
    static int32_t& SampleWidth(CDevAll& set) { return set.sampleWidth; }
    static int32_t& PeriodBytes(CDevAll& set) { return set.periodBytes; }
    static std::atomic<bool>& InputActive(CDevAll& set, int channel) {
        return set.inputActive[channel];
    }
    static std::atomic<bool>& OutputActive(CDevAll& set, int channel) {
        return set.outputActive[channel];
    }
    static DeviceEventSink*& Driver(CDevAll& set) { return set.driver; }
    static HANDLE& WaitHandle(CDevAll& set, int index) { return set.waitHandles[index]; }
    static OwnedEvent& SlotEvent(CDevAll& set, int slot) { return set.slotEvents[slot]; }
    static OwnedEvent& MessageEvent(CDevAll& set) { return set.messageEvent; }
    static OwnedEvent& PeriodEvent(CDevAll& set) { return set.periodEvent; }
    static DWORD& RateSettleIntervalMs(CDevAll& set) { return set.rateSettleIntervalMs; }
    static CMapThread& MapSender(CDevAll& set) { return set.mapThread; }
    static uint32_t MessagesHandled(CDevAll& set) { return set.messagesHandled.load(); }
    // Installs a hook the event thread calls after it read the device's rate and before it
    // stores it; null removes it. Set while the thread is not in that window.
    static void AfterRateRead(CDevAll& set, void (*hook)(void*), void* context) {
        set.afterRateReadContext = context;
        set.afterRateRead = hook;
    }

    // One slot.
    static int32_t& Index(CDevOne& slot) { return slot.index; }
    static char* DeviceName(CDevOne& slot) { return slot.deviceName; }
    static std::atomic<HANDLE>& Device(CDevOne& slot) { return slot.device; }
    static LockedBlock& HostBlock(CDevOne& slot) { return slot.hostBlock; }
    static LockedBlock& SharedBlock(CDevOne& slot) { return slot.sharedBlock; }
    static uint8_t*& HostBase(CDevOne& slot) { return slot.hostBase; }
    static BlockGeometry& Geometry(CDevOne& slot) { return slot.geometry; }
    // The slot's pending map, null while none is pending.
    static PendingMap* Map(CDevOne& slot) { return slot.map; }
    static DWORD& EndMapStepMs(CDevOne& slot) { return slot.endMapStepMs; }
    static protocol::ClientRecord& Client(CDevOne& slot) { return slot.client; }
    static int32_t& ClientOption(CDevOne& slot) { return slot.clientOption; }
    static std::atomic<bool>& Streaming(CDevOne& slot) { return slot.streaming; }
};
