// The ASIO host interface as hosts see it on Windows x64, declared on every platform with that
// layout: each integer the interface calls "long" is 32 bits wide (Windows keeps long at 32
// bits), sample rates are doubles, pointers are native.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi.h"

using ASIOLong = int32_t;
using ASIOError = int32_t;
using ASIOBool = int32_t;
using ASIOSampleRate = double;
using ASIOSampleType = int32_t;

constexpr ASIOBool ASIOFalse = 0;
constexpr ASIOBool ASIOTrue = 1;

// Results.
constexpr ASIOError ASE_OK = 0;
constexpr ASIOError ASE_SUCCESS = 0x3F4847A0;  // answer of future() for a supported selector
// Errors are negative, so none collides with ASE_OK or the positive ASE_SUCCESS.
constexpr ASIOError ASE_NotPresent = -1000;
// stop answers this when the device refuses to stop, and start when an earlier stream still cannot
// be ended.
constexpr ASIOError ASE_HWMalfunction = -999;
constexpr ASIOError ASE_InvalidParameter = -998;
// The call came in the wrong state: start without buffers, for example, or createBuffers while
// buffers are already held.
constexpr ASIOError ASE_InvalidMode = -997;
constexpr ASIOError ASE_SPNotAdvancing = -996;
// Also the answer for a refused rate. A fraction passes only within 0.1 Hz of a rate the device
// offers: 44100.05 can pass as 44100, while 44100.5 rounds to 44101 and fails.
constexpr ASIOError ASE_NoClock = -995;
constexpr ASIOError ASE_NoMemory = -994;

// Sample types.
constexpr ASIOSampleType ASIOSTInt16MSB = 0;
constexpr ASIOSampleType ASIOSTInt24MSB = 1;
constexpr ASIOSampleType ASIOSTInt32MSB = 2;
constexpr ASIOSampleType ASIOSTFloat32MSB = 3;
constexpr ASIOSampleType ASIOSTFloat64MSB = 4;
// Each LSB type is its MSB counterpart plus 16. getChannelInfo chooses by sample width: 2 bytes
// give 16, 3 give 17 and 4 give 18.
constexpr ASIOSampleType ASIOSTInt16LSB = 16;
constexpr ASIOSampleType ASIOSTInt24LSB = 17;
constexpr ASIOSampleType ASIOSTInt32LSB = 18;
constexpr ASIOSampleType ASIOSTFloat32LSB = 19;
constexpr ASIOSampleType ASIOSTFloat64LSB = 20;

// Selectors of future().
constexpr ASIOLong kAsioEnableTimeCodeRead = 1;
constexpr ASIOLong kAsioDisableTimeCodeRead = 2;
constexpr ASIOLong kAsioSetInputMonitor = 3;
constexpr ASIOLong kAsioTransport = 4;
constexpr ASIOLong kAsioSetInputGain = 5;
constexpr ASIOLong kAsioGetInputMeter = 6;
constexpr ASIOLong kAsioSetOutputGain = 7;
constexpr ASIOLong kAsioGetOutputMeter = 8;
constexpr ASIOLong kAsioCanInputMonitor = 9;
constexpr ASIOLong kAsioCanTimeInfo = 10;
constexpr ASIOLong kAsioCanTimeCode = 11;
constexpr ASIOLong kAsioCanTransport = 12;
constexpr ASIOLong kAsioCanInputGain = 13;
constexpr ASIOLong kAsioCanInputMeter = 14;
constexpr ASIOLong kAsioCanOutputGain = 15;
constexpr ASIOLong kAsioCanOutputMeter = 16;
constexpr ASIOLong kAsioSetIoFormat = 0x23111961;
constexpr ASIOLong kAsioGetIoFormat = 0x23111983;
constexpr ASIOLong kAsioCanDoIoFormat = 0x23112004;

// Selectors of the host's asioMessage().
constexpr ASIOLong kAsioSelectorSupported = 1;
constexpr ASIOLong kAsioEngineVersion = 2;
// Sent only after the host answers nonzero to kAsioSelectorSupported with this number as the
// value. The host may let go of the driver while answering, so that is checked again between the
// two calls.
constexpr ASIOLong kAsioResetRequest = 3;
constexpr ASIOLong kAsioBufferSizeChange = 4;
// Queried first in the same way, but sent only while the stream is running; a reset request needs
// no running stream.
constexpr ASIOLong kAsioResyncRequest = 5;
constexpr ASIOLong kAsioLatenciesChanged = 6;
constexpr ASIOLong kAsioSupportsTimeInfo = 7;
constexpr ASIOLong kAsioSupportsTimeCode = 8;

// A 64-bit count with the high half first, so on a little-endian machine it cannot be read as one
// uint64_t. Position 0x100000002 is hi 1, lo 2.
struct ASIOSamples {
    uint32_t hi;
    uint32_t lo;
};

// Nanoseconds, split like ASIOSamples: 5000000000 ns is hi 1, lo 705032704.
struct ASIOTimeStamp {
    uint32_t hi;
    uint32_t lo;
};

struct ASIOClockSource {
    ASIOLong index;
    ASIOLong associatedChannel;
    ASIOLong associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

// The host sets channel and isInput as the question, and getChannelInfo fills in the rest.
// Channels count from 0 separately for inputs and outputs.
struct ASIOChannelInfo {
    ASIOLong channel;
    ASIOBool isInput;
    ASIOBool isActive;
    ASIOLong channelGroup;
    ASIOSampleType type;
    // The driver formats straight into this field, so a name and its NUL must fit in 32 bytes.
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;
    ASIOLong channelNum;
    // The two halves of the double buffer; the index passed to bufferSwitch says which one the
    // host works on.
    void* buffers[2];
};

// Never used by this driver; hosts may still fill the slot.
struct ASIOTime;

// The host's callbacks use the C calling convention on every platform.
struct ASIOCallbacks {
    // Required: createBuffers refuses a table without it. The host may stop, restart or dispose of
    // its buffers inside the call, so the driver compares its transport epoch afterwards before
    // touching the stream again.
    void (*bufferSwitch)(ASIOLong doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    // May be null, so it is tested before use. It is called with no driver lock held, because the
    // host may call back into the driver or wait for another of its threads.
    ASIOLong (*asioMessage)(ASIOLong selector, ASIOLong value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, ASIOLong doubleBufferIndex,
                                      ASIOBool directProcess);
};

// Layouts as an x64 Windows host compiles them; pointer-sized parts follow the target.
static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, lo) == 4, "ASIOSamples");
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, lo) == 4, "ASIOTimeStamp");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource size");
static_assert(offsetof(ASIOClockSource, isCurrentSource) == 12, "ASIOClockSource");
static_assert(offsetof(ASIOClockSource, name) == 16, "ASIOClockSource name");
// Five 4-byte fields and 32 name bytes: 20 + 32 = 52, without padding.
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo size");
static_assert(offsetof(ASIOChannelInfo, isActive) == 8, "ASIOChannelInfo isActive");
static_assert(offsetof(ASIOChannelInfo, type) == 16, "ASIOChannelInfo type");
static_assert(offsetof(ASIOChannelInfo, name) == 20, "ASIOChannelInfo name");
static_assert(offsetof(ASIOBufferInfo, channelNum) == 4, "ASIOBufferInfo channelNum");
static_assert(offsetof(ASIOBufferInfo, buffers) == 8, "ASIOBufferInfo buffers");
// The flag and the number fill 8 bytes, so the pointers follow without padding: 24 bytes with
// 8-byte pointers.
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*), "ASIOBufferInfo size");
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*), "ASIOCallbacks size");
static_assert(sizeof(ASIOSampleRate) == 8, "ASIOSampleRate");

// The driver interface: IUnknown's three slots, then the driver's 21, in the hosts' order.
// The driver methods use the compiler's default member convention, as hosts expect.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
// Hosts call through slot positions: init is slot 3 and outputReady slot 23, counted from 0.
// Inserting or moving a method, or adding a virtual destructor, would make existing hosts call the
// wrong function.
struct IASIO : public IUnknown {
    // Answers an ASIOBool, so success is 1 here, where the ASIOError methods use 0.
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;
    virtual ASIOLong getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;
    // The first bufferSwitch, for half 0, arrives on the calling thread before this returns.
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) = 0;
    virtual ASIOError getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) = 0;
    virtual ASIOError getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                                    ASIOLong* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) = 0;
    virtual ASIOError setClockSource(ASIOLong reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    // numChannels counts the entries of both directions together: 2 inputs and 2 outputs make 4.
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels,
                                    ASIOLong bufferSize, ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(ASIOLong selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
