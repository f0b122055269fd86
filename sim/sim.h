// The simulated kernel component: a virtual KAVELO-6 that answers every request of the device
// protocol from its own state, shares rings with a driver through a pending map request, and
// runs the device on a real-time or a manual clock. It is the default kernel component on
// POSIX; tests build their own from a Config and install it with ScopedPort.
//
// The device, per period and per streaming instance whose block is mapped:
//   1. takes one period from every output ring at its read position (silence when late, see
//      below), feeding each output channel's loopback delay line;
//   2. writes one period into every input ring at its write position: silence, a 1 kHz test
//      tone at a quarter of full scale, or (loopback) the samples that the output channel of
//      the same number played `loopbackDelay` samples earlier (silence where no such channel);
//   3. advances both positions by one period, wrapping exactly at the ring size recorded at
//      map time (the wrap count grows by one), then devicePeriod modulo 64;
//   4. records the period's time for IOCTL_GET_STREAM_POSITION.
// The period event is signalled after every period (real-time clock) or once after each
// Tick (manual clock).
//
// Late periods: with P the period bytes and R the ring bytes recorded at map time, the device
// reads output bytes [A, A + P) where A = outputReadWraps * R + outputReadPos, and the driver
// has written everything below W = outputWriteWraps * R + outputWritePos (its header words,
// read at the period; 64-bit arithmetic). The period is late when W < A + P: the driver had
// not yet written all of the period the device takes, as the device would hear it. A late
// period plays silence and never reads the ring. Instances without a mapped block, or with
// P = 0, are never late.
//
// Memory: the component touches a driver's block only while its map request is pending, and
// only within the size given with the request; ring bounds come from that size and the map
// record, never from header fields. Header words that both sides touch are read and written
// atomically. The map request wants an 8-byte aligned block and an OVERLAPPED with an event.
//
// Choices where the device's behaviour is open: IOCTL_SET_SETTINGS stores everything but the
// rate table, which stays the device's own; IOCTL_CHECK_STREAM_RATE answers 0 for a rate not
// offered; a set rate is reported at once as stream, open and selected rate, and as device
// rate after `rateSettlePolls` polls (device rate or clock state); once the last client
// detaches, IOCTL_GET_ASIO_STATE reports a deviceCount of 0; closing a handle cancels the
// requests it left pending (see below) and detaches its clients, and closing an instance's last
// handle stops its stream.
// Messages are kept per handle: a message goes into the word of every open handle and wakes
// every attached client, IOCTL_GET_ASIO_MESSAGE reads and clears the caller's word only, and
// an attach starts with an empty word. A change of the stream rate (by a request, or by "set K
// rate") posts a reset request (bit 0) to every handle but the one whose request made it.
// The real-time clock runs on a thread of its own from the first stream on; closing the
// component's last handle ends and joins it, so no thread is left once no client has it open.
// Requests through a handle opened before a removal fail with ERROR_DEVICE_NOT_CONNECTED.
//
// Pending requests follow the system's I/O rules. A request that pends (the map always; others
// on "pend") keeps its OVERLAPPED, the event it carried at issue, its handle and the thread
// that made it. Internal reads STATUS_PENDING until it completes; then InternalHigh gets the
// bytes, Internal the status (stored last, release order) and the event is signalled. It ends
// by an answer ("complete", or the release for the map), by a cancel (Cancel, the exit of the
// thread that made it, the close of its handle: cancelled status), by "unmap" (the map only:
// unsuccessful) or by the device's removal (device-removed status, the map too). While an
// instance ignores cancels, a cancel, a thread's exit and a close leave its requests pending;
// when a timed ignore ends, those it found end as cancelled. A timed pend is answered by
// itself at its time. Until then the component may write into the request's OVERLAPPED and
// output buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel_port.h"
#include "protocol/records.h"

namespace sim {

constexpr int kMaxInstances = 8;

enum class ClockMode { Realtime, Manual };
enum class InputSource { Loopback, Silence, Tone };

struct BufferLimits {
    int32_t min = 48;
    int32_t max = 8192;
    int32_t preferred = 256;
    int32_t granularity = 16;
};

struct Latencies {
    int32_t input = 24;
    int32_t output = 40;
};

// What IOCTL_GET_CLOCK_STATE reports. A rate of 0 follows the device: runningRate is then the
// rate IOCTL_GET_DEVICE_RATE reports and selectedRate the rate last set.
struct ClockState {
    uint32_t runningRate = 0;
    uint32_t selectedRate = 0;
    uint8_t external = 0;
    uint8_t locked = 0;
};

// One instance. Every member mirrors the configuration key of the same name.
struct InstanceConfig {
    InstanceConfig();  // instance 1 of the built-in device

    int number = 1;               // 1 to 8
    uint32_t mainFlag = 1;        // IOCTL_GET_MAIN_FLAG
    int inputs = 2;               // 0 to 64
    int outputs = 2;              // 0 to 64
    uint32_t sampleWidth = 4;     // bytes per sample, 1 to 4
    uint32_t rate = 48000;        // device and stream rate at start; need not be offered
    std::vector<uint32_t> rates;  // offered rates; the nine rates of the rate table
    BufferLimits bufferLimits;
    Latencies latencies;
    std::string identity;               // identity block bytes, at most 2048; "KAVELO-6 unit N"
    protocol::SettingsRecord settings;  // stored settings; built-in table, defaults; no status
    uint32_t settingsStatus = 1;        // `status` of every IOCTL_GET_SETTINGS reply
    uint32_t writeStatus = 1;           // `status` of every IOCTL_SET_SETTINGS reply
    uint32_t busy = 0;                  // IOCTL_GET_BUSY_FLAG
    uint32_t systemStreaming = 0;       // IOCTL_GET_SYSTEM_STREAM_FLAG
    ClockState clockState;
    uint32_t rateSettlePolls = 0;  // after a rate change, this many polls still see the old rate
    InputSource input = InputSource::Loopback;
    uint32_t loopbackDelay = 0;  // samples, 0 to 262144
};

// The built-in instance with the given number.
InstanceConfig DefaultInstance(int number);

// One entry of a fault script: a command line (as Command() takes it) that the device runs
// on its own clock `atMicroseconds` after the first stream start.
struct ScriptEntry {
    uint64_t atMicroseconds = 0;
    std::string command;
};

struct Config {
    Config();  // the built-in device: instance 1 only, real-time clock

    ClockMode clock = ClockMode::Realtime;
    std::vector<InstanceConfig> instances;  // at most 8, distinct numbers
    // Runs in time order (entries at the same time in list order). On the real-time clock
    // at wall time since the first stream start, on the manual clock at the tick's period
    // that reaches the entry's time. The parser refuses entries the device cannot run.
    std::vector<ScriptEntry> script;
};

// Parses a configuration file's text; `source` names the file in messages. A refusal leaves
// *out untouched and sets *error to "<source>: <key>: <reason>".
bool ParseConfig(const std::string& text, const std::string& source, Config* out,
                 std::string* error);
bool LoadConfigFile(const std::string& path, Config* out, std::string* error);
// The file named by MERVA_SIM_CONFIG, or the built-in device when it is unset or empty.
bool LoadConfigFromEnvironment(Config* out, std::string* error);

class Component final : public kport::KernelPort {
  public:
    static constexpr int kAlways = -1;  // Fail(): every request of that name until cleared
    static constexpr int kMaxTickPeriods = 1000000;    // Tick(): periods in one step at most
    static constexpr int kMaxFailCount = 1000000000;   // Fail(): a count of requests at most
    static constexpr uint32_t kMaxFaultMs = 86400000;  // a timed fault lasts a day at most

    explicit Component(const Config& config = Config());
    ~Component() override;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // The kernel port. Handles are the component's own values, not platform handles.
    HANDLE OpenA(const char* name) override;
    HANDLE OpenW(const wchar_t* name) override;
    BOOL Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                 DWORD* bytesReturned, OVERLAPPED* overlapped) override;
    // Finds the pending requests of `device` made with `overlapped` (null: all of them):
    // none gives FALSE with ERROR_NOT_FOUND; otherwise they complete as cancelled at once,
    // unless their instance ignores cancels.
    BOOL Cancel(HANDLE device, OVERLAPPED* overlapped) override;
    BOOL Close(HANDLE device) override;

    // Commands: true when done, false when refused with the reason in LastReason(). Each has
    // the text form named in its comment (see Command()).
    bool Tick(int periods);                     // "tick N": manual clock only; 0 only signals
    bool Unplug(int instance);                  // "unplug K"
    bool Plug(int instance);                    // "plug K"
    bool Message(int instance, uint32_t bits);  // "message K BITS": to every handle, clients told
    bool Fail(int instance, const std::string& requestName,
              int count = kAlways);  // "fail K NAME [COUNT]": next COUNT; 0 clears
    bool Set(int instance, const std::string& key,
             const std::string& value);  // "set K KEY VALUE": VALUE is JSON or a word
    bool Stopped(int instance);          // "stopped K"
    bool Header(int instance, const std::string& field, uint64_t value);  // "header K FIELD V"
    bool Stall(int instance, bool on);                                    // "stall K on|off"
    // "pend K NAME [COUNT] [MSms]": the next COUNT requests of that name made with an
    // OVERLAPPED that carries an event pend; 0 clears. With `forMs`, each is answered by
    // itself once that much of the device's time has passed since it was made (the manual
    // clock's time moves only by tick). The map always pends and is refused here.
    bool Pend(int instance, const std::string& requestName, int count = kAlways,
              uint32_t forMs = 0);
    // "short K NAME [COUNT]": the next COUNT answers of that name (at once or after a pend)
    // succeed with one byte fewer than the record, only those bytes written; 0 clears. The map
    // and requests without a record are refused here.
    bool Short(int instance, const std::string& requestName, int count = kAlways);
    bool Complete(int instance);  // "complete K": answers every pending one
    // "cancels K ignore|honour", "cancels K ignore MSms": with `forMs`, cancels are ignored
    // for that much of the device's time; then the cancels found meanwhile (a cancel, the
    // issuing thread's exit, the close of the handle) end their requests as cancelled.
    bool IgnoreCancels(int instance, bool on, uint32_t forMs = 0);
    bool Unmap(int instance);  // "unmap K": the device lets go of the block
    // "reset": the configured device again; pended requests complete as cancelled, the map
    // stays pending.
    void Reset();

    bool Command(const std::string& line);
    // "stats K", "state K", "handles", "last"; JSON into *json. False when refused.
    bool Query(const std::string& what, std::string* json);
    std::string LastReason() const;  // empty after a command that was done
    // Why the configuration this component was to be built from was refused; empty when it
    // was accepted. Commands and reset leave it as it is.
    std::string ConfigurationRefusal() const;

    struct Stats {
        uint64_t periods = 0;
        uint64_t latePeriods = 0;
        std::map<std::string, uint64_t> requests;      // every request received, by name
        std::map<std::string, uint64_t> failures;      // those that failed, by name
        std::map<std::string, uint64_t> shortAnswers;  // answered short, by name
        uint64_t cancels = 0;                          // Cancel calls that found a request
    };
    struct State {
        bool configured = false;
        bool present = false;
        uint32_t deviceRate = 0;  // what IOCTL_GET_DEVICE_RATE reports now
        uint32_t streamRate = 0;  // the rate last set: stream, open and selected rate
        protocol::AsioStateRecord asioState{};
        bool streaming = false;
        bool mapPending = false;
        uint32_t bufferSize = 0;  // of the pending map
        int attachedClients = 0;
        int openHandles = 0;
        uint32_t messages = 0;  // pending on any open handle
        bool stopped = false;
        bool stalled = false;
        int pendingRequests = 0;  // requests held pending, the map not counted
        bool cancelsIgnored = false;
        // Streaming with a map: the driver has written all of the output period that the
        // device takes next, so that period will not be late.
        bool nextPeriodWritten = false;
        uint32_t devicePeriod = 0;
        uint32_t periodTime = 0;
        uint64_t periodEvent = 0;  // from the last start that carried one
        uint32_t outputMode = 0;
        uint32_t clientOption = 0;
        protocol::SettingsRecord settings{};  // `status`: what the next read reports
    };
    // One period as the device lived it, for measurements that tell the machine's delays
    // from the driver's: when the period was due, when the device produced it and signalled
    // the driver, and whether the driver was late for it.
    struct PeriodNote {
        int instance = 0;
        uint64_t count = 0;  // the instance's periods so far, this one included
        std::chrono::steady_clock::time_point due;
        std::chrono::steady_clock::time_point signalled;
        bool late = false;
    };
    // Called after every period, with the component's lock held: on the clock's thread for
    // the real-time clock, in Tick for the manual one (whose periods are due, and signalled,
    // by their tick). It must neither block nor call the component. Null ends the calls.
    using PeriodObserver = void (*)(void* context, const PeriodNote& note);
    void ObservePeriods(PeriodObserver observer, void* context);

    bool GetStats(int instance, Stats* out) const;
    bool GetState(int instance, State* out) const;
    size_t OpenHandleCount() const;  // handles opened and not yet closed
    ClockMode Clock() const;

    // Test inspection of the pending map of an instance.
    struct MappedBlock {
        uint8_t* address = nullptr;
        size_t bytes = 0;  // the output length of the map request
        uint32_t bufferSize = 0;
        uint32_t periodBytes = 0;
        uint32_t ringBytes = 0;
        int inputs = 0;
        int outputs = 0;
    };
    bool GetMappedBlock(int instance, MappedBlock* out) const;
    // Ring `ring` (inputs first, then outputs) as the header lays it out: headerSize plus
    // ring times inputRingBytes, inputRingBytes long. False when that lies outside the block.
    bool ReadRing(int instance, int ring, std::vector<uint8_t>* out) const;

  private:
    friend std::unique_ptr<Component> ComponentFromEnvironment();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Installs a port as the process's kernel port for its lifetime, then restores the previous.
class ScopedPort {
  public:
    explicit ScopedPort(kport::KernelPort& port);
    ~ScopedPort();
    ScopedPort(const ScopedPort&) = delete;
    ScopedPort& operator=(const ScopedPort&) = delete;

  private:
    kport::KernelPort* previous_;
};

// A component built from LoadConfigFromEnvironment(). A refused configuration gives a
// component without instances whose ConfigurationRefusal() tells why; the reason also goes to
// standard error and, on Windows, to the debugger output, where a host with windows shows it.
std::unique_ptr<Component> ComponentFromEnvironment();

// The process's component, built on first use by ComponentFromEnvironment().
Component& DefaultComponent();
// The installed kernel port when it is a Component, otherwise DefaultComponent(). The C
// exports below act on it.
Component& ActiveComponent();

// Threads that components of this module started and have not yet joined: the real-time
// clock of each component with a stream since its handles were last all closed. The module
// must stay loaded while this is not 0.
int RunningThreads();

}  // namespace sim

// Control from any module that contains the component (link it with merva_link_sim()).
extern "C" {
// 0 = done; non-zero = refused, the reason in MervaSimQuery("last").
int MervaSimCommand(const char* line);
// Writes the JSON answer and a terminating zero; returns its length, or -1 when refused or
// when it does not fit in outLen bytes.
int MervaSimQuery(const char* what, char* out, int outLen);
// DefaultComponent() as a kernel port; the POSIX default port asks for it.
kport::KernelPort* MervaSimDefaultPort();
}
