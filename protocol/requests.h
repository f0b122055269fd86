// The request codes that both deliverables send to the kernel component.
#pragma once

#include <cstdint>

namespace protocol {

// Same bit layout as the system's device I/O control codes, computed here so that this
// header needs nothing from the platform.
constexpr uint32_t kFileDeviceUnknown = 0x22;
// The method takes the low two bits of a code, so a value must stay within 0 to 3; a larger one
// would run into the function number.
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodOutDirect = 2;
// Access lands in bits 14 and 15, just above the twelve bits left for the function number.
constexpr uint32_t kFileAnyAccess = 0;

// Fields are shifted and joined without masking, so each argument must already fit its place. A
// function number above 0xFFF would spill into the access bits and produce a different request's
// code without any error.
constexpr uint32_t ControlCode(uint32_t deviceType, uint32_t function, uint32_t method,
                               uint32_t access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
// For function 0x80F this gives 0x22 << 16 = 0x220000, joined with 0x80F << 2 = 0x203C, hence
// 0x22203C.
constexpr uint32_t BufferedCode(uint32_t function) {
    return ControlCode(kFileDeviceUnknown, function, kMethodBuffered, kFileAnyAccess);
}

constexpr uint32_t IOCTL_GET_DEVICE_IDENTITY = BufferedCode(0x80F);
constexpr uint32_t IOCTL_GET_CHANNEL_COUNTS = BufferedCode(0x810);
constexpr uint32_t IOCTL_GET_MAIN_FLAG = BufferedCode(0x811);
constexpr uint32_t IOCTL_SET_OUTPUT_MODE = BufferedCode(0x812);
constexpr uint32_t IOCTL_START_STREAM = BufferedCode(0x847);
constexpr uint32_t IOCTL_STOP_STREAM = BufferedCode(0x848);
constexpr uint32_t IOCTL_RELEASE_BUFFER = BufferedCode(0x849);
constexpr uint32_t IOCTL_GET_LATENCIES = BufferedCode(0x84A);
constexpr uint32_t IOCTL_GET_BUFFER_LIMITS = BufferedCode(0x84C);
constexpr uint32_t IOCTL_GET_SAMPLE_WIDTH = BufferedCode(0x84E);
constexpr uint32_t IOCTL_GET_STREAM_POSITION = BufferedCode(0x84F);
// The one code with a method other than buffered: its low bits are 2, so 0x850 becomes 0x222142.
// With direct output the system gives the kernel side the caller's own pages instead of a copy,
// which a block shared beyond the call depends on.
constexpr uint32_t IOCTL_MAP_BUFFER =
    ControlCode(kFileDeviceUnknown, 0x850, kMethodOutDirect, kFileAnyAccess);
constexpr uint32_t IOCTL_ATTACH_CLIENT = BufferedCode(0x854);
constexpr uint32_t IOCTL_DETACH_CLIENT = BufferedCode(0x855);
constexpr uint32_t IOCTL_SET_CLIENT_OPTION = BufferedCode(0x856);
constexpr uint32_t IOCTL_SET_ASIO_STATE = BufferedCode(0x857);
constexpr uint32_t IOCTL_GET_ASIO_STATE = BufferedCode(0x858);
constexpr uint32_t IOCTL_GET_SETTINGS = BufferedCode(0x87A);
constexpr uint32_t IOCTL_SET_SETTINGS = BufferedCode(0x87B);
constexpr uint32_t IOCTL_GET_BUSY_FLAG = BufferedCode(0x87E);
constexpr uint32_t IOCTL_GET_OPEN_RATE = BufferedCode(0x8C8);
constexpr uint32_t IOCTL_GET_DEVICE_RATE = BufferedCode(0x8C9);
constexpr uint32_t IOCTL_SET_DEVICE_RATE = BufferedCode(0x8CA);
constexpr uint32_t IOCTL_CHECK_DEVICE_RATE = BufferedCode(0x8CB);
constexpr uint32_t IOCTL_GET_CLOCK_STATE = BufferedCode(0x8D0);
constexpr uint32_t IOCTL_GET_SYSTEM_STREAM_FLAG = BufferedCode(0x8D2);
constexpr uint32_t IOCTL_SET_STREAM_RATE = BufferedCode(0x8FA);
constexpr uint32_t IOCTL_CHECK_STREAM_RATE = BufferedCode(0x8FB);
constexpr uint32_t IOCTL_GET_ASIO_MESSAGE = BufferedCode(0x8FC);
constexpr uint32_t IOCTL_GET_STREAM_RATE = BufferedCode(0x8FD);

// Size of the buffer passed both ways; for the map request, the size of its input record
// (its output is the caller's whole shared block). Zero for the release request.
struct RequestInfo {
    uint32_t code;
    // Must be unique and spelled exactly as looked up, since FindRequestByName compares it byte by
    // byte.
    const char* name;
    // An exact size, not a minimum: the simulated component refuses a buffered request whose input
    // or output length differs from it, and a map request whose input length does.
    uint32_t size;
};

// A row's position doubles as the request's index in the component's counters and in its switch.
// Rows may be reordered as long as everything is rebuilt together, but each code needs exactly one
// row.
constexpr RequestInfo kRequests[] = {
    {IOCTL_GET_DEVICE_IDENTITY, "IOCTL_GET_DEVICE_IDENTITY", 2056},
    {IOCTL_GET_CHANNEL_COUNTS, "IOCTL_GET_CHANNEL_COUNTS", 8},
    {IOCTL_GET_MAIN_FLAG, "IOCTL_GET_MAIN_FLAG", 4},
    {IOCTL_SET_OUTPUT_MODE, "IOCTL_SET_OUTPUT_MODE", 4},
    {IOCTL_START_STREAM, "IOCTL_START_STREAM", 24},
    {IOCTL_STOP_STREAM, "IOCTL_STOP_STREAM", 12},
    {IOCTL_RELEASE_BUFFER, "IOCTL_RELEASE_BUFFER", 0},
    {IOCTL_GET_LATENCIES, "IOCTL_GET_LATENCIES", 12},
    {IOCTL_GET_BUFFER_LIMITS, "IOCTL_GET_BUFFER_LIMITS", 16},
    {IOCTL_GET_SAMPLE_WIDTH, "IOCTL_GET_SAMPLE_WIDTH", 8},
    {IOCTL_GET_STREAM_POSITION, "IOCTL_GET_STREAM_POSITION", 16},
    {IOCTL_MAP_BUFFER, "IOCTL_MAP_BUFFER", 12},
    {IOCTL_ATTACH_CLIENT, "IOCTL_ATTACH_CLIENT", 40},
    {IOCTL_DETACH_CLIENT, "IOCTL_DETACH_CLIENT", 40},
    {IOCTL_SET_CLIENT_OPTION, "IOCTL_SET_CLIENT_OPTION", 8},
    {IOCTL_SET_ASIO_STATE, "IOCTL_SET_ASIO_STATE", 32},
    {IOCTL_GET_ASIO_STATE, "IOCTL_GET_ASIO_STATE", 32},
    {IOCTL_GET_SETTINGS, "IOCTL_GET_SETTINGS", 340},
    {IOCTL_SET_SETTINGS, "IOCTL_SET_SETTINGS", 340},
    {IOCTL_GET_BUSY_FLAG, "IOCTL_GET_BUSY_FLAG", 4},
    {IOCTL_GET_OPEN_RATE, "IOCTL_GET_OPEN_RATE", 8},
    {IOCTL_GET_DEVICE_RATE, "IOCTL_GET_DEVICE_RATE", 8},
    {IOCTL_SET_DEVICE_RATE, "IOCTL_SET_DEVICE_RATE", 8},
    {IOCTL_CHECK_DEVICE_RATE, "IOCTL_CHECK_DEVICE_RATE", 12},
    {IOCTL_GET_CLOCK_STATE, "IOCTL_GET_CLOCK_STATE", 20},
    {IOCTL_GET_SYSTEM_STREAM_FLAG, "IOCTL_GET_SYSTEM_STREAM_FLAG", 4},
    {IOCTL_SET_STREAM_RATE, "IOCTL_SET_STREAM_RATE", 12},
    {IOCTL_CHECK_STREAM_RATE, "IOCTL_CHECK_STREAM_RATE", 12},
    {IOCTL_GET_ASIO_MESSAGE, "IOCTL_GET_ASIO_MESSAGE", 8},
    {IOCTL_GET_STREAM_RATE, "IOCTL_GET_STREAM_RATE", 8},
};
constexpr int kRequestCount = static_cast<int>(sizeof(kRequests) / sizeof(kRequests[0]));
// Stops the build when a row is added or dropped without a deliberate change of the protocol's
// size.
static_assert(kRequestCount == 30, "the protocol has thirty requests");

// Null when the code is not one of ours.
constexpr const RequestInfo* FindRequest(uint32_t code) {
    // A linear scan that returns the first match, so a second row with the same code would never
    // be reached. The result points into the static table and needs no release.
    for (const RequestInfo& r : kRequests) {
        if (r.code == code)
            return &r;
    }
    return nullptr;
}

// Needs a terminated string; case matters and the whole name has to match. Written as a plain loop
// so that it can also run at compile time.
constexpr const RequestInfo* FindRequestByName(const char* name) {
    for (const RequestInfo& r : kRequests) {
        const char* a = r.name;
        const char* b = name;
        // Checking the end of the table's name is enough: if the caller's string ends first, the
        // characters differ and the loop stops there too.
        while (*a != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        // Equal here only when both strings stand at their terminator. Looking up "IOCTL_GET"
        // stops with '_' against the terminator, so a mere prefix is no match.
        if (*a == *b)
            return &r;
    }
    return nullptr;
}

}  // namespace protocol
