// Inside of sim::Component, shared by its source files.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/requests.h"
#include "sim/script.h"
#include "sim/sim.h"

namespace sim {

struct Client {
    uintptr_t handle = 0;
    uint64_t messageEvent = 0;
    uint64_t removalEvent = 0;
};

// Statuses a completion writes into the caller's OVERLAPPED, as the system's kernel writes them.
constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;
constexpr uint32_t kStatusCancelled = 0xC0000120u;
constexpr uint32_t kStatusDeviceRemoved = 0xC00002B6u;

// The status a request's own refusal completes with, when it completes after a pend.
uint32_t StatusOfError(DWORD error);

// Marks an overlapped request pending as the system does: its event reset, then its status.
void MarkPending(OVERLAPPED* overlapped);
// Ends a pending request: the bytes, then the status (release order, for the caller's acquire
// load), then the event captured when the request was made.
void Finish(OVERLAPPED* overlapped, uint64_t event, uint32_t status, size_t bytes);

// The caller's block while its map request is pending; everything here was fixed at map time.
struct Mapping {
    bool pending = false;
    uint8_t* block = nullptr;
    size_t bytes = 0;
    uint64_t event = 0;
    OVERLAPPED* overlapped = nullptr;
    std::thread::id thread;  // the issuer; none once it has exited with the request left pending
    uintptr_t handle = 0;
    bool cancelAsked = false;  // a cancel found it while cancels were ignored
    uint32_t bufferSize = 0;
    uint32_t periodBytes = 0;
    uint32_t ringBytes = 0;
    uint32_t sampleWidth = 0;
    int inputs = 0;
    int outputs = 0;
};

// A request held unanswered (a "pend"): answered from the device's state when it completes, into
// the caller's output buffer, which must still be there.
struct PendingRequest {
    int request = 0;  // index in protocol::kRequests
    uintptr_t handle = 0;
    std::thread::id thread;  // the issuer; none once it has exited with the request left pending
    OVERLAPPED* overlapped = nullptr;
    uint64_t event = 0;  // as it was at issue: a later change of hEvent is not seen
    void* out = nullptr;
    std::array<uint8_t, sizeof(protocol::DeviceIdentityRecord)> input{};  // copied at issue
    uint64_t dueNs = 0;        // a timed pend: answered by itself at this device time; 0: never
    bool cancelAsked = false;  // a cancel found it while cancels were ignored
};

struct Instance {
    int number = 0;
    bool configured = false;
    bool present = false;
    uint32_t generation = 0;  // handles opened before a removal stay dead
    InstanceConfig config;    // live: "set" changes it

    // Stored state.
    protocol::SettingsRecord settings{};
    protocol::AsioStateRecord asioState{};
    uint32_t deviceRate = 0;   // reported by IOCTL_GET_DEVICE_RATE
    uint32_t streamRate = 0;   // selected; reported at once by the stream and open rates
    uint32_t settlePolls = 0;  // polls left before deviceRate becomes streamRate
    uint32_t outputMode = 0;
    uint32_t clientOption = 0;
    std::vector<Client> clients;

    // Streaming.
    Mapping map;
    bool streaming = false;
    bool stopped = false;
    bool stalled = false;
    uint64_t periodEvent = 0;
    uint32_t devicePeriod = 0;
    uint32_t periodTime = 0;
    uint32_t inputWritePos = 0;
    uint32_t inputWriteWraps = 0;
    uint32_t outputReadPos = 0;
    uint32_t outputReadWraps = 0;
    uint64_t toneSample = 0;
    std::vector<uint8_t> delay;  // one loopback line per mapped output channel
    size_t delayCapacity = 0;    // bytes per line
    size_t delayBytes = 0;       // the delay in bytes
    size_t delayWrite = 0;

    // Real-time schedule: the next period is due at base + scheduled samples / rate.
    std::chrono::steady_clock::time_point scheduleBase{};
    uint64_t scheduledSamples = 0;

    // Faults and counters.
    std::array<int, protocol::kRequestCount> failCount{};    // -1: always
    std::array<int, protocol::kRequestCount> pendCount{};    // -1: always
    std::array<uint32_t, protocol::kRequestCount> pendMs{};  // 0: pended until completed
    std::array<int, protocol::kRequestCount> shortCount{};   // -1: always
    bool cancelsIgnored = false;         // as a kernel driver without a cancel routine
    uint64_t cancelsIgnoredUntilNs = 0;  // device time a timed ignore ends at; 0: untimed
    // The device's time on the manual clock: every period a tick makes, one period of this
    // instance's, streaming or not. The real-time clock's is the platform's steady clock.
    uint64_t manualNs = 0;
    std::vector<PendingRequest> pending;  // in the order they were made; the map is apart
    uint64_t cancels = 0;                 // Cancel calls that found a request
    uint64_t periods = 0;
    uint64_t latePeriods = 0;
    std::array<uint64_t, protocol::kRequestCount> requests{};
    std::array<uint64_t, protocol::kRequestCount> failures{};
    std::array<uint64_t, protocol::kRequestCount> shortAnswers{};
};

struct Component::Impl {
    explicit Impl(const Config& c);

    Config original;
    ClockMode clock;
    mutable std::mutex mutex;
    std::array<Instance, kMaxInstances> instances;
    struct HandleEntry {
        int number;
        uint32_t generation;
        // Message bits posted for this handle's clients and not yet read through it.
        uint32_t messages = 0;
    };
    std::map<uintptr_t, HandleEntry> handles;
    uintptr_t nextHandle = 0x6D530000;
    std::string lastReason;
    std::string lastCommand;
    std::string configurationRefusal;

    // Real-time clock thread: started by the first stream, joined when the last handle closes
    // (or with the component). A thread ends once `clockEpoch` moves past the one it began in.
    std::condition_variable wake;
    std::thread clockThread;
    uint64_t clockEpoch = 0;
    bool quit = false;
    // The thread left its loop by itself (a script kept it after the last handle closed and
    // has since run out); it still waits to be joined.
    bool clockLoopDone = false;

    PeriodObserver periodObserver = nullptr;  // with its context, under `mutex`
    void* periodObserverContext = nullptr;

    Component* self = nullptr;  // the commands of the script run through it
    ScriptRun script;

    // All below run with `mutex` held.
    void ResetInstance(Instance& inst, const InstanceConfig* config);
    Instance* Find(int number);
    bool Refuse(const std::string& reason);
    // The instance and request a fault command (`word`: fail, pend, short) names, with its
    // count checked; null after a refusal that says why.
    Instance* FaultTarget(const char* word, int instance, const std::string& requestName, int count,
                          const protocol::RequestInfo** info);
    HANDLE Open(int number);
    bool ForgetHandle(uintptr_t value);  // a handle closes; false when there is none such
    // Lets go of the block: the map request completes with `status`.
    void CompleteMap(Instance& inst, uint32_t status);
    // Ends pending request `i` with `status` (nothing answered), or answers it from the
    // device's state now. Both remove it from the list.
    void EndPending(Instance& inst, size_t i, uint32_t status);
    void AnswerPending(Instance& inst, size_t i);
    // Which requests of an instance to end: those made through `handle` (0: any) with
    // `overlapped` (null: any) by `thread` (none: any).
    struct Selection {
        uintptr_t handle = 0;
        const OVERLAPPED* overlapped = nullptr;
        std::thread::id thread;
    };
    // Ends every request of `inst` that `which` picks, the map included, with `status`, and
    // returns how many it found. A cancel (`byCancel`) finds them but ends none while the
    // instance ignores cancels.
    int EndRequests(Instance& inst, const Selection& which, uint32_t status, bool byCancel);
    // The issuing thread `thread` has exited: its requests are cancelled, or, while cancels
    // are ignored, stay pending without an issuer.
    void ThreadExited(std::thread::id thread);
    void DropClientsOf(Instance& inst, uintptr_t handle);
    void RemoveInstance(Instance& inst);
    void StartStreaming(Instance& inst);
    void PrepareLoopback(Instance& inst);
    void ProducePeriod(Instance& inst);
    // Whether the driver has written all of the output period that the device takes next;
    // a period taken without it is late. Needs a pending map with periods.
    bool NextPeriodWritten(const Instance& inst) const;
    void ScheduleFromNow(Instance& inst);
    bool Runs(const Instance& inst) const;
    void EnsureClockThread();
    // Hands over the clock thread for the caller to join once `mutex` is released; the thread
    // returns when it next wakes up.
    std::thread EndClockThread();
    // The real-time clock's thread: turns of ClockTurn, each under `mutex`, and the script's
    // entries they leave in *due run between them without it.
    void ClockLoop(uint64_t epoch);
    // Waits for what is due next and produces the periods due; false when the thread is to
    // end. Returns as soon as script entries are due, with them in *due.
    bool ClockTurn(std::unique_lock<std::mutex>& lock, uint64_t epoch, std::vector<size_t>* due);
    // Tells the period observer, if any, of the period `inst` just produced.
    void NotePeriod(const Instance& inst, std::chrono::steady_clock::time_point due,
                    std::chrono::steady_clock::time_point signalled, uint64_t lateBefore);
    // One real-time period of `inst`, due at `due` and produced at `now`.
    void RealtimePeriod(Instance& inst, std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::time_point due);
    // Script entries taken from the script, run in order as commands (script.cpp). Called
    // without `mutex`: each command takes it itself, and the outcome is recorded under it.
    void RunScriptEntries(const std::vector<size_t>& due);
    // The manual clock's tick of `periods`, with the script's entries due between them run as
    // above; every period signal at its end. Called without `mutex`.
    void TickPeriods(int periods);
    // One period of the manual clock on every running instance, recording the period events
    // to signal; then the period signals of a tick's end. With `mutex` held.
    void TickOnePeriod(std::array<uint64_t, kMaxInstances>& events);
    void SignalTickEnd(std::array<uint64_t, kMaxInstances>& events);
    uint32_t PeriodSamples(const Instance& inst) const;
    // `by` is the handle whose request changes the rate; 0 when the device changes it itself.
    void ChangeRate(Instance& inst, uint32_t rate, uintptr_t by);
    // ORs `bits` into the word of every live handle of `inst` but `except` (0: none) and
    // signals the message event of every client attached through those handles.
    void PostToClients(Instance& inst, uint32_t bits, uintptr_t except);
    // What the live handles of `inst` have pending, together.
    uint32_t PendingMessages(const Instance& inst) const;
    // One synchronous request; its handler is in `Requests` (component.cpp).
    DWORD Execute(Instance& inst, int request, uintptr_t handle, uint8_t* record);
    // Execute() behind the injected failures, counting a refusal.
    DWORD Run(Instance& inst, int request, uintptr_t handle, uint8_t* record);
    struct Requests;
    DWORD Map(Instance& inst, uintptr_t handle, const void* in, void* out, DWORD outBytes,
              OVERLAPPED* overlapped);
    // One well-formed request as the caller made it, to answer, pend or map.
    struct Issue {
        int request;
        uintptr_t handle;
        void* in;
        void* out;
        DWORD outBytes;
        OVERLAPPED* overlapped;
    };
    DWORD Dispatch(Instance& inst, const Issue& issue, DWORD* returned);
    DWORD Pend(Instance& inst, const Issue& issue);
    // The bytes a successful answer of `request` returns: its record, or one byte fewer while
    // a "short" is in force for it (which it counts).
    uint32_t AnswerBytes(Instance& inst, int request);

    // Timed faults (pending.cpp). The device's time of `inst` now, in nanoseconds.
    uint64_t DeviceNs(const Instance& inst) const;
    // Ends a timed ignore of cancels that is over (the cancels it found take effect) and
    // answers the timed pends that are due, at device time `now`.
    void RunTimedFaults(Instance& inst, uint64_t now);
    // The manual clock's time of every instance moves by one of its periods.
    void AdvanceManualTime();
    // Real-time clock: whether a timed fault still has to end, and when the next one does.
    bool TimedFaultsPending() const;
    std::chrono::steady_clock::time_point NextTimedFault() const;

    // A thread that leaves a request pending is watched: its exit cancels the request in every
    // live component, whichever order the process's statics end in.
    struct ThreadWatch {
        ThreadWatch();
        ~ThreadWatch();
        ThreadWatch(const ThreadWatch&) = delete;
        ThreadWatch& operator=(const ThreadWatch&) = delete;
        std::thread::id thread;
    };
    static std::thread::id WatchThisThread();  // the caller's id, its exit watched from now on
    static void ThreadEnded(std::thread::id thread);  // cancels its requests in every component
    // Every live component: listed at construction, struck off first thing at destruction.
    struct Registry;
    static Registry& Live();
    static void Register(Impl* impl);
    static void Unregister(Impl* impl);
};

// The request's index in protocol::kRequests, or -1.
int RequestIndex(uint32_t code);

// Joins a thread from EndClockThread() outside the component's mutex and counts it gone.
void JoinClockThread(std::thread& thread);

}  // namespace sim
