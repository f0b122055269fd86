// A host's own declaration of the driver interface, written from the published slot order and
// not taken from the driver: COM objects as a pointer to a table of C functions that take the
// object first, which is how the x86-64 calling conventions pass `this`.
#pragma once

#include <cstdint>

namespace host {

// Lays out in plain C terms the tables through which a host calls the class factory and the
// driver. A ComObject holds a pointer to its slot table, and each slot takes the object as its
// first argument. The factory and driver tables both begin with UnknownSlots, so either object can
// be queried and released through its first three entries. DllGetClassObject yields a Factory,
// whose CreateInstance yields a Driver.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Serves both as the class identifier for DllGetClassObject and as the interface identifier for
// CreateInstance and QueryInterface.
const Guid kDriverClass = {
    0x9E60DD2F, 0xD010, 0x45E4, {0x8B, 0xA5, 0x7A, 0x5E, 0xB7, 0xA8, 0x2C, 0xA4}};
const Guid kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const Guid kIClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

using HResult = int32_t;
constexpr HResult kOk = 0;
// The unsigned code becomes a negative int32_t, -2147467262, and COM reads negative results as
// failures.
constexpr HResult kNoInterface = static_cast<HResult>(0x80004002u);

struct UnknownSlots {
    HResult (*QueryInterface)(void* self, const Guid* iid, void** out);
    uint32_t (*AddRef)(void* self);
    uint32_t (*Release)(void* self);
};

struct FactorySlots {
    UnknownSlots unknown;
    HResult (*CreateInstance)(void* self, void* outer, const Guid* iid, void** out);
    HResult (*LockServer)(void* self, int32_t lock);
};

// Calls go by position, not by name, so entries must not be reordered, inserted or dropped. With
// 8-byte pointers init is slot 3 at offset 24 and outputReady is slot 23 at offset 184.
struct DriverSlots {
    UnknownSlots unknown;
    int32_t (*init)(void* self, void* sysHandle);
    void (*getDriverName)(void* self, char* name);
    int32_t (*getDriverVersion)(void* self);
    void (*getErrorMessage)(void* self, char* text);
    int32_t (*start)(void* self);
    int32_t (*stop)(void* self);
    int32_t (*getChannels)(void* self, int32_t* inputs, int32_t* outputs);
    int32_t (*getLatencies)(void* self, int32_t* input, int32_t* output);
    int32_t (*getBufferSize)(void* self, int32_t* min, int32_t* max, int32_t* preferred,
                             int32_t* granularity);
    int32_t (*canSampleRate)(void* self, double rate);
    int32_t (*getSampleRate)(void* self, double* rate);
    int32_t (*setSampleRate)(void* self, double rate);
    int32_t (*getClockSources)(void* self, void* clocks, int32_t* count);
    int32_t (*setClockSource)(void* self, int32_t reference);
    int32_t (*getSamplePosition)(void* self, void* position, void* stamp);
    int32_t (*getChannelInfo)(void* self, void* info);
    int32_t (*createBuffers)(void* self, void* infos, int32_t count, int32_t size, void* callbacks);
    int32_t (*disposeBuffers)(void* self);
    int32_t (*controlPanel)(void* self);
    int32_t (*future)(void* self, int32_t selector, void* opt);
    int32_t (*outputReady)(void* self);
};

template <class Slots>
struct ComObject {
    // Has to be the first member, since the object's address is also the address of its table
    // pointer.
    const Slots* slots;
};
using Factory = ComObject<FactorySlots>;
using Driver = ComObject<DriverSlots>;
using Unknown = ComObject<UnknownSlots>;

using GetClassObjectFn = HResult (*)(const Guid* clsid, const Guid* iid, void** out);
using CanUnloadNowFn = HResult (*)();

constexpr int32_t kNotPresent = -1000;
constexpr int32_t kInvalidParameter = -998;
// future reports success with this value rather than with 0.
constexpr int32_t kSuccess = 0x3F4847A0;
constexpr char kNoDeviceText[] = "Can not found a device. Please connect the device.";

}  // namespace host
