#include "tests/reliability/seqfuzz.h"
#include "tests/reliability/transport_judge.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#if defined(__GLIBC__)
#include <execinfo.h>
#endif

#if (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)) && \
    __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define MERVA_HAVE_SANITIZER_INTERFACE 1
#else
#define MERVA_HAVE_SANITIZER_INTERFACE 0
#endif

#include "driver/asio/asio.h"
#include "driver/asio/asio_ours.h"
#include "driver/asio/driver_ids.h"
#include "driver/asio/unknown.h"
#include "platform/posix/hooks.h"
#include "protocol/records.h"
#include "platform/kernel_port.h"
#include "protocol/requests.h"
#include "protocol/tables.h"
#include "protocol/block_header.h"
#include "sim/sim.h"
#include "tests/support/driver_factory.h"
#include "tests/support/driver_test_access.h"

namespace seqfuzz {
namespace {

enum Method {
    kInit,
    kGetDriverName,
    kGetDriverVersion,
    kGetErrorMessage,
    kStart,
    kStop,
    kGetChannels,
    kGetLatencies,
    kGetBufferSize,
    kCanSampleRate,
    kGetSampleRate,
    kSetSampleRate,
    kGetClockSources,
    kSetClockSource,
    kGetSamplePosition,
    kGetChannelInfo,
    kCreateBuffers,
    kDisposeBuffers,
    kControlPanel,
    kFuture,
    kOutputReady,
};

enum State { kNoDevice, kLoaded, kPrepared, kRunning };
static_assert(kStart == kMethodStart && kDisposeBuffers == kMethodDisposeBuffers, "methods");
static_assert(kPrepared == kStatePrepared && kRunning == kStateRunning, "states");

constexpr ASIOError kVoid = std::numeric_limits<ASIOError>::min();  // no result to check

// What the judgement holds the driver to around a removal and the first calls.
//
// kNoDeviceFromTheRemovalOn: every answer of a host call that begins after the fuzzer's removal
// step returned is the no-device answer. Off, and meant to stay off: a removal reaches the
// driver as the kernel's removal event, which its event thread handles, or as the first request
// that fails because the instance is gone; a call that sends no request (getChannels,
// getSampleRate) made in between cannot know yet. Calls that begin once the driver has learnt
// of the loss (HasDevice false) are held to the no-device answer either way.
constexpr bool kNoDeviceFromTheRemovalOn = false;
// kCountsNeverToldAreNoChange: a rate moved before the host asked for the channel counts is no
// reset reason, so the start after the first calls succeeds in every order.
constexpr bool kCountsNeverToldAreNoChange = true;
// kOneResetRequestAfterTheLoss: a host that lost the device receives at most one
// kAsioResetRequest raised after the loss.
constexpr bool kOneResetRequestAfterTheLoss = true;

// What each method may answer. `shared`: also called from a second host thread while the
// first drives buffers and transport: the queries, and start, stop, setSampleRate and
// disposeBuffers, which a host may issue from any thread. createBuffers stays with the
// controlling thread, which alone keeps this host's record of the buffers.
struct MethodInfo {
    const char* name;
    std::vector<ASIOError> allowed;
    int weight;
    bool shared;
};

const std::vector<MethodInfo>& Methods() {
    static const std::vector<MethodInfo> table = {
        {"init", {ASIOTrue, ASIOFalse}, 2, true},
        {"getDriverName", {kVoid}, 2, true},
        {"getDriverVersion", {DRIVER_VERSION}, 1, true},
        {"getErrorMessage", {kVoid}, 2, true},
        // ASE_HWMalfunction: the device refused to stop (a start stops an old stream first).
        {"start", {ASE_OK, ASE_NotPresent, ASE_InvalidMode, ASE_HWMalfunction}, 12, true},
        {"stop", {ASE_OK, ASE_NotPresent, ASE_InvalidMode, ASE_HWMalfunction}, 8, true},
        {"getChannels", {ASE_OK, ASE_NotPresent}, 4, true},
        {"getLatencies", {ASE_OK, ASE_NotPresent, ASE_HWMalfunction}, 4, true},
        {"getBufferSize", {ASE_OK, ASE_NotPresent}, 4, true},
        {"canSampleRate", {ASE_OK, ASE_NoClock, ASE_NotPresent}, 4, true},
        {"getSampleRate", {ASE_OK, ASE_NotPresent, ASE_InvalidParameter}, 4, true},
        {"setSampleRate",
         {ASE_OK, ASE_NoClock, ASE_NotPresent, ASE_InvalidMode, ASE_HWMalfunction},
         5,
         true},
        {"getClockSources", {ASE_OK, ASE_NotPresent, ASE_InvalidParameter}, 2, true},
        {"setClockSource", {ASE_OK, ASE_NotPresent, ASE_InvalidParameter}, 2, true},
        {"getSamplePosition", {ASE_OK, ASE_NotPresent}, 6, true},
        {"getChannelInfo", {ASE_OK, ASE_NotPresent, ASE_InvalidParameter}, 4, true},
        {"createBuffers",
         {ASE_OK, ASE_NotPresent, ASE_InvalidMode, ASE_InvalidParameter, ASE_NoMemory},
         14,
         false},
        // ASE_HWMalfunction: the kernel kept the block past every limit; the buffers are gone.
        {"disposeBuffers", {ASE_OK, ASE_NotPresent, ASE_InvalidMode, ASE_HWMalfunction}, 7, true},
        // ASE_NotPresent: no installed panel to start.
        {"controlPanel", {ASE_OK, ASE_NotPresent}, 1, false},
        {"future", {ASE_SUCCESS, ASE_NotPresent, ASE_InvalidParameter}, 2, true},
        {"outputReady", {ASE_OK}, 3, true},
    };
    return table;
}

constexpr const char* kStateNames[kStateCount] = {"no device", "loaded", "prepared", "running"};

std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, v);
    return text;
}

// Rates: the device's own, its neighbours, fractions close to them and values no count holds.
double PickRate(std::mt19937_64& rng) {
    static const double rates[] = {44100.0,
                                   48000.0,
                                   88200.0,
                                   96000.0,
                                   176400.0,
                                   192000.0,
                                   32000.0,
                                   22050.0,
                                   0.0,
                                   -48000.0,
                                   48000.05,
                                   47999.95,
                                   48000.4,
                                   44099.6,
                                   0.49,
                                   -0.5,
                                   2147483647.0,
                                   2147483648.0,
                                   -2147483649.0,
                                   1e300,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::denorm_min()};
    if (rng() % 8 == 0)
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
    return rates[rng() % (sizeof rates / sizeof rates[0])];
}

// Buffer sizes across the device's limits (48 to 8192 by 16) and beyond every one of them.
ASIOLong PickSize(std::mt19937_64& rng) {
    static const ASIOLong sizes[] = {
        48,    64, 128, 256, 512,     1024,    8192, 47, 49, 8191,       8208,           16384,
        16385, 0,  -1,  -16, 1 << 20, 1 << 30, 32,   16, 1,  2147483647, -2147483647 - 1};
    if (rng() % 6 == 0)
        return static_cast<ASIOLong>(rng() % 9000);
    return sizes[rng() % (sizeof sizes / sizeof sizes[0])];
}

// Channel numbers inside the counts, just past them, past the 512 flags and negative.
ASIOLong PickChannel(std::mt19937_64& rng) {
    static const ASIOLong channels[] = {0,   1,   2,    3,   4,    5,          7,
                                        63,  64,  127,  128, 255,  510,        511,
                                        512, 513, 1000, -1,  -512, 2147483647, -2147483647 - 1};
    if (rng() % 3 != 0)
        return static_cast<ASIOLong>(rng() % 4);
    return channels[rng() % (sizeof channels / sizeof channels[0])];
}

// Bytes per sample of the type the driver names, as a host sizes its samples by it.
size_t SampleBytes(ASIOSampleType type) {
    return type == ASIOSTInt16LSB ? 2 : type == ASIOSTInt24LSB ? 3 : 4;
}

// ---- the host -----------------------------------------------------------------------------

struct Host;
std::atomic<Host*> currentHost{nullptr};

// What the host does from inside bufferSwitch: nothing, a query, a stop once, or one command
// of any kind once (which the driver may refuse there, but never by hanging).
enum Reentry { kNone, kPosition, kReady, kStopOnce, kCommandOnce, kReentryCount };

// The commands a callback may issue.
enum CallbackCommand { kCbStop, kCbDispose, kCbSetRate, kCbStart, kCbCreate, kCbCommandCount };

struct Log;

struct Host {
    AsioOurs* object = nullptr;
    IASIO* asio = nullptr;
    uint64_t seed = 0;

    // Which bufferSwitch calls may come: every start goes through its StartScope, every stop
    // and disposeBuffers reads BeforeEnd and, once it ended the stream, reports Ended.
    TransportJudge transport;
    std::atomic<bool> released{false};
    // The fuzzer's removal step has returned: every instance of the device is gone.
    std::atomic<bool> removed{false};
    // kAsioResetRequest calls that reached the host after it lost the device (see LostNow).
    std::atomic<int> resetsAfterLoss{0};
    // Whether the host must see the no-device state now.
    bool LostNow() const {
        return (kNoDeviceFromTheRemovalOn && removed.load()) ||
               !DriverTestAccess::HasDevice(*object);
    }
    // Set: the next callback drops the host's only reference, from inside the call.
    std::atomic<bool> releaseInCallback{false};
    std::atomic<int> reentry{kNone};
    std::atomic<int> messageReentry{0};
    std::atomic<int> callbackCommand{kCbStop};
    std::atomic<uint64_t> callbackSeed{1};
    Log* log = nullptr;
    std::atomic<bool> supportsReset{true};
    // A burst of a ring or more makes the driver ask a host that supports it to resync.
    std::atomic<bool> supportsResync{true};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint32_t> inputSum{0};  // keeps the input reads

    // The host's record of the buffers the driver holds, under bookLock (held only briefly,
    // never across a driver call). A record is taken only if no disposeBuffers succeeded
    // meanwhile, so that it never names blocks already given back.
    std::mutex bookLock;
    std::vector<ASIOBufferInfo> active;
    ASIOLong activeSize = 0;
    size_t sampleBytes = 4;
    uint64_t disposals = 0;
    // createBuffers calls that succeeded inside callbacks, for the checks the controlling
    // thread makes around its own buffer calls.
    std::atomic<uint64_t> callbackCreates{0};

    uint64_t Disposals() {
        std::lock_guard<std::mutex> guard(bookLock);
        return disposals;
    }
    void Disposed() {
        std::lock_guard<std::mutex> guard(bookLock);
        ++disposals;
        active.clear();
        activeSize = 0;
    }
    void Created(const std::vector<ASIOBufferInfo>& infos, ASIOLong size, size_t width,
                 uint64_t disposalsBefore) {
        std::lock_guard<std::mutex> guard(bookLock);
        if (disposals != disposalsBefore)
            return;
        active = infos;
        activeSize = size;
        sampleBytes = width;
    }
    ASIOCallbacks fullCallbacks{};
    ASIOCallbacks noMessageCallbacks{};
    ASIOCallbacks emptyCallbacks{};

    std::mutex findingsLock;
    std::vector<std::string> findings;

    const std::atomic<uint64_t>* progress = nullptr;  // the step log's count, for the finding

    void Finding(const std::string& what) {
        std::lock_guard<std::mutex> lock(findingsLock);
        if (findings.size() < 32)
            findings.push_back("seed " + Hex(seed) + ": near step " +
                               std::to_string(progress->load()) + ": " + what);
    }
};

void AddLine(Host* host, const std::string& line);

// The host call this thread is in (outermost only; calls from callbacks nest in it), and
// whether the device was already lost when it began: a reset request that such a call brings
// was raised after the loss, while one from a call that began before may have been raised
// before it.
thread_local int hostCallDepth = 0;
thread_local bool hostCallBeganLost = false;

class HostCallScope {
  public:
    explicit HostCallScope(bool lost) {
        if (hostCallDepth++ == 0)
            hostCallBeganLost = lost;
    }
    ~HostCallScope() { --hostCallDepth; }
    HostCallScope(const HostCallScope&) = delete;
    HostCallScope& operator=(const HostCallScope&) = delete;
};

// One command from inside a callback. Whatever the driver answers must be an answer it may
// give; the fuzzer's watchdog catches one that never comes.
// disposeBuffers from inside a callback: whether its answer is one a host may get there, with
// the bookkeeping of the session it ended. A release the kernel would not let go of still ends
// the session and answers ASE_HWMalfunction.
bool DisposeInsideCallback(Host* host, ASIOError* result) {
    const uint32_t before = host->transport.BeforeEnd();
    const ASIOError r = host->asio->disposeBuffers();
    *result = r;
    if (r == ASE_OK || r == ASE_HWMalfunction) {
        host->Disposed();
        host->transport.Ended(before);
    }
    return r == ASE_OK || r == ASE_InvalidMode || r == ASE_NotPresent || r == ASE_HWMalfunction;
}

void CallbackCommandOnce(Host* host, const char* where) {
    std::mt19937_64 rng(host->callbackSeed.fetch_add(1));
    const int command = host->callbackCommand.load();
    IASIO* asio = host->asio;
    ASIOError r = ASE_OK;
    std::string name;
    bool allowed = true;
    switch (command) {
        case kCbStop: {
            name = "stop";
            const uint32_t before = host->transport.BeforeEnd();
            r = asio->stop();
            allowed = r == ASE_OK || r == ASE_InvalidMode || r == ASE_NotPresent ||
                      r == ASE_HWMalfunction;
            // A refused stop still ends the host's callbacks.
            if (r == ASE_OK || r == ASE_HWMalfunction)
                host->transport.Ended(before);
            break;
        }
        case kCbDispose:
            name = "disposeBuffers";
            allowed = DisposeInsideCallback(host, &r);
            break;
        case kCbSetRate: {
            static const double rates[] = {44100.0, 48000.0, 96000.0, 32000.0};
            name = "setSampleRate";
            r = asio->setSampleRate(rates[rng() % 4]);
            // ASE_HWMalfunction: the device took the rate and never confirmed it.
            allowed = r == ASE_OK || r == ASE_NoClock || r == ASE_InvalidMode ||
                      r == ASE_NotPresent || r == ASE_HWMalfunction;
            break;
        }
        case kCbStart: {
            name = "start";
            TransportJudge::StartScope starting(host->transport);
            r = asio->start();
            allowed = r == ASE_OK || r == ASE_InvalidMode || r == ASE_NotPresent ||
                      r == ASE_HWMalfunction;
            break;
        }
        default: {
            name = "createBuffers";
            std::vector<ASIOBufferInfo> infos = {ASIOBufferInfo{ASIOFalse, 0, {nullptr, nullptr}}};
            const uint64_t before = host->Disposals();
            r = asio->createBuffers(infos.data(), 1, 256, &host->fullCallbacks);
            allowed = r == ASE_OK || r == ASE_InvalidMode || r == ASE_NotPresent ||
                      r == ASE_InvalidParameter || r == ASE_NoMemory;
            if (r == ASE_OK) {
                host->callbackCreates.fetch_add(1);
                ASIOChannelInfo info{};
                info.isInput = ASIOFalse;
                const size_t width =
                    asio->getChannelInfo(&info) == ASE_OK ? SampleBytes(info.type) : 4;
                host->Created(infos, 256, width, before);
            }
            break;
        }
    }
    if (!allowed)
        host->Finding(name + " inside " + where + " returned " + std::to_string(r));
    AddLine(host, std::string("[cb] ") + name + " inside " + where + " -> " + std::to_string(r));
}

// The host lets go of the driver from inside the callback it is in, once asked to.
void ReleaseIfAsked(Host* host) {
    if (!host->releaseInCallback.exchange(false))
        return;
    AddLine(host, "[cb] Release inside a callback");
    host->asio->Release();
    host->released.store(true);
}

// A callback under way (the priming one on a host thread) may see the main instance go: from
// then on the object answers as one without a device.
bool PositionLost(Host* host, ASIOError result) {
    return result == ASE_NotPresent && !DriverTestAccess::HasDevice(*host->object);
}

void BufferSwitch(ASIOLong index, ASIOBool) {
    Host* host = currentHost.load();
    if (host == nullptr)
        return;
    host->callbacks.fetch_add(1);
    if (host->released.load()) {
        host->Finding("bufferSwitch after the object was released");
    } else {
        const std::string wrong = host->transport.OnBufferSwitch();
        if (!wrong.empty())
            host->Finding(wrong);
    }
    if (index != 0 && index != 1) {
        host->Finding("bufferSwitch index " + std::to_string(index));
        return;
    }
    std::vector<ASIOBufferInfo> active;
    ASIOLong activeSize = 0;
    size_t sampleBytes = 4;
    {
        std::lock_guard<std::mutex> guard(host->bookLock);
        active = host->active;
        activeSize = host->activeSize;
        sampleBytes = host->sampleBytes;
    }
    // Every processed period flips the index, silent catch-up periods too, and counts one
    // buffer into the position before the host is called: the index is the parity of that count.
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    const ASIOError position = host->asio->getSamplePosition(&pos, &stamp);
    if (position != ASE_OK) {
        if (!PositionLost(host, position))
            host->Finding("getSamplePosition inside bufferSwitch failed");
    } else if (activeSize > 0) {
        const uint64_t samples = (uint64_t{pos.hi} << 32) | pos.lo;
        const uint64_t size = static_cast<uint64_t>(activeSize);
        if (samples == 0 || samples % size != 0 || (samples / size - 1) % 2 != uint64_t(index))
            host->Finding("bufferSwitch index " + std::to_string(index) + " at position " +
                          std::to_string(samples) + " with buffers of " + std::to_string(size));
    }

    // The host's side of a period: every sample of its half written or read.
    for (const ASIOBufferInfo& info : active) {
        auto* data = static_cast<uint8_t*>(info.buffers[index]);
        if (data == nullptr)
            continue;
        const size_t bytes = static_cast<size_t>(activeSize) * sampleBytes;
        if (info.isInput != 0) {
            uint32_t sum = 0;
            for (size_t i = 0; i < bytes; i += 61)
                sum += data[i];
            if (bytes > 0)
                sum += data[bytes - 1];
            host->inputSum.fetch_add(sum, std::memory_order_relaxed);
        } else {
            std::memset(data, 0x5A, bytes);
        }
    }

    switch (host->reentry.load()) {
        case kPosition: {
            ASIOSamples pos{};
            ASIOTimeStamp stamp{};
            const ASIOError position = host->asio->getSamplePosition(&pos, &stamp);
            if (position != ASE_OK && !PositionLost(host, position))
                host->Finding("getSamplePosition inside bufferSwitch failed");
            break;
        }
        case kReady:
            if (host->asio->outputReady() != ASE_OK)
                host->Finding("outputReady inside bufferSwitch failed");
            break;
        case kStopOnce: {
            host->reentry.store(kNone);
            const uint32_t before = host->transport.BeforeEnd();
            const ASIOError r = host->asio->stop();
            // A stop the device refused is reported, and still ends the host's callbacks.
            if (r != ASE_OK && r != ASE_HWMalfunction)
                host->Finding("stop inside bufferSwitch returned " + std::to_string(r));
            else
                host->transport.Ended(before);
            break;
        }
        case kCommandOnce:
            if (host->reentry.exchange(kNone) == kCommandOnce)
                CallbackCommandOnce(host, "bufferSwitch");
            break;
        default:
            break;
    }
    ReleaseIfAsked(host);
}

void SampleRateDidChange(ASIOSampleRate) {}

ASIOLong AsioMessage(ASIOLong selector, ASIOLong value, void*, double*) {
    Host* host = currentHost.load();
    if (host == nullptr)
        return 0;
    if (host->released.load())
        host->Finding("asioMessage after the object was released");
    if (selector == kAsioSelectorSupported) {
        if (value == kAsioResyncRequest)
            return host->supportsResync.load() ? 1 : 0;
        return value == kAsioResetRequest && host->supportsReset.load() ? 1 : 0;
    }
    if (selector == kAsioResyncRequest && !host->supportsResync.load())
        host->Finding("kAsioResyncRequest sent to a host that does not support it");
    if (selector != kAsioResetRequest && selector != kAsioResyncRequest)
        return 0;
    // A lost device reaches the host as one reset request, and nothing raised after the loss
    // adds another. On the driver's own thread a request delivered after the loss was raised
    // after it too: that thread is the one that learns of a removal.
    if (selector == kAsioResetRequest &&
        (hostCallDepth > 0 ? hostCallBeganLost : host->LostNow())) {
        const int n = host->resetsAfterLoss.fetch_add(1) + 1;
        if (n > 1 && kOneResetRequestAfterTheLoss)
            host->Finding("kAsioResetRequest number " + std::to_string(n) +
                          " after the device was lost");
        AddLine(host, "[cb] kAsioResetRequest number " + std::to_string(n) + " after the loss");
    }
    // A host answering the request at once, as some do, on whatever thread delivered it.
    switch (host->messageReentry.load()) {
        case 1: {
            ASIOLong in = 0;
            ASIOLong out = 0;
            host->asio->getChannels(&in, &out);
            ASIOLong a = 0, b = 0, c = 0, d = 0;
            host->asio->getBufferSize(&a, &b, &c, &d);
            break;
        }
        case 2: {
            ASIOError r = ASE_OK;
            if (!DisposeInsideCallback(host, &r))
                host->Finding("disposeBuffers inside asioMessage returned " + std::to_string(r));
            break;
        }
        case 3:
            CallbackCommandOnce(host, "asioMessage");
            break;
        default:
            break;
    }
    ReleaseIfAsked(host);
    return 1;
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, ASIOLong, ASIOBool) {
    Host* host = currentHost.load();
    if (host != nullptr)
        host->Finding("bufferSwitchTimeInfo called");
    return params;
}

// ---- the step log and the watchdog --------------------------------------------------------

constexpr int kLogLines = 48;
constexpr int kMaxThreads = 2;

struct Log {
    std::mutex lock;
    std::string lines[kLogLines];
    uint64_t next = 0;
    std::atomic<uint64_t> progress{0};
    std::atomic<int> inCall[kMaxThreads] = {{-1}, {-1}};
    std::atomic<int> inFault{0};

    void Add(std::string line) {
        std::lock_guard<std::mutex> guard(lock);
        lines[next % kLogLines] = std::move(line);
        ++next;
        progress.fetch_add(1);
    }
    void Dump(FILE* to) {
        std::lock_guard<std::mutex> guard(lock);
        const uint64_t first = next > kLogLines ? next - kLogLines : 0;
        for (uint64_t i = first; i < next; ++i)
            std::fprintf(to, "  %6" PRIu64 " %s\n", i, lines[i % kLogLines].c_str());
    }
};

void AddLine(Host* host, const std::string& line) {
    if (host->log != nullptr)
        host->log->Add(line);
}

#if defined(__linux__)
void PrintStack(int) {
    char head[48];
    const int n = std::snprintf(head, sizeof head, "--- thread %ld:\n",
                                static_cast<long>(syscall(SYS_gettid)));
    if (write(2, head, static_cast<size_t>(n)) < 0)
        return;
#if defined(__GLIBC__)
    void* frames[48];
    const int depth = backtrace(frames, 48);
    backtrace_symbols_fd(frames, depth, 2);
#endif
}

// Every other thread of the process prints its stack, one after the other.
void DumpAllStacks() {
    struct sigaction action {};
    action.sa_handler = &PrintStack;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return;
    const long self = syscall(SYS_gettid);
    while (dirent* entry = readdir(dir)) {
        const long tid = std::strtol(entry->d_name, nullptr, 10);
        if (tid <= 0 || tid == self)
            continue;
        syscall(SYS_tgkill, static_cast<long>(getpid()), tid, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    closedir(dir);
}
#else
void DumpAllStacks() {}
#endif

// The sequence that runs now, for a report when a sanitizer ends the process: its seed must
// reach the output, or the finding could not be replayed.
std::atomic<uint64_t> runningSeed{0};
std::atomic<Log*> runningLog{nullptr};

#if MERVA_HAVE_SANITIZER_INTERFACE
void ReportDyingSequence() {
    Log* log = runningLog.load();
    if (log == nullptr)
        return;
    const std::string seed = Hex(runningSeed.load());
    std::fprintf(stderr, "seqfuzz: the process ends in the sequence of seed %s\n", seed.c_str());
    if (log->lock.try_lock()) {
        log->lock.unlock();
        std::fprintf(stderr, "last steps:\n");
        log->Dump(stderr);
    }
    std::fprintf(stderr, "replay: seqfuzz --seed %s --replay\n", seed.c_str());
    std::fflush(stderr);
}
#endif

void InstallDeathReport() {
#if MERVA_HAVE_SANITIZER_INTERFACE
    static const bool installed = [] {
        __sanitizer_set_death_callback(&ReportDyingSequence);
        return true;
    }();
    (void)installed;
#endif
}

class Watchdog {
  public:
    Watchdog(uint64_t seed, unsigned timeoutMs, Log* log)
        : seed_(seed), timeoutMs_(timeoutMs), log_(log), thread_([this] { Run(); }) {
        runningSeed.store(seed);
        runningLog.store(log);
    }
    ~Watchdog() {
        runningLog.store(nullptr);
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        uint64_t seen = log_->progress.load();
        auto since = std::chrono::steady_clock::now();
        while (!done_) {
            wake_.wait_for(guard, std::chrono::milliseconds(100));
            const uint64_t now = log_->progress.load();
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
                continue;
            }
            if (done_ ||
                std::chrono::steady_clock::now() - since < std::chrono::milliseconds(timeoutMs_))
                continue;
            std::fprintf(stderr, "seqfuzz: DEADLOCK: no step finished for %u ms, seed %s\n",
                         timeoutMs_, Hex(seed_).c_str());
            for (int t = 0; t < kMaxThreads; ++t) {
                const int m = log_->inCall[t].load();
                std::fprintf(stderr, "  host thread %d blocked in: %s\n", t,
                             m < 0 ? "(nothing)" : MethodName(m));
            }
            if (log_->inFault.load() != 0)
                std::fprintf(stderr, "  the control thread is in a device fault step\n");
            std::fprintf(stderr, "last steps:\n");
            log_->Dump(stderr);
            std::fprintf(stderr, "replay: seqfuzz --seed %s --replay\n", Hex(seed_).c_str());
            std::fflush(stderr);
            DumpAllStacks();
            std::abort();
        }
    }

    uint64_t seed_;
    unsigned timeoutMs_;
    Log* log_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

constexpr uint32_t kRingPeriods = protocol::kRingPeriods;

// ---- one sequence -------------------------------------------------------------------------

int StateOf(AsioOurs* object) {
    if (!DriverTestAccess::HasDevice(*object))
        return kNoDevice;
    if (DriverTestAccess::BufferSize(*object).load() == 0)
        return kLoaded;
    return DriverTestAccess::Running(*object) ? kRunning : kPrepared;
}

class Sequence {
  public:
    Sequence(uint64_t seed, const Options& options, Figures* figures)
        : seed_(seed), options_(options), figures_(figures) {}

    void Run();

  private:
    sim::Config PickDevice(std::mt19937_64& rng);
    int PickMethod(std::mt19937_64& rng, bool shared);
    // Calls one method with generated arguments and checks what comes back.
    void Call(int thread, int method, std::mt19937_64& rng);
    void Fault(std::mt19937_64& rng);
    void Check(int method, ASIOError result, const std::string& args);
    // The answer a method gives once the device is lost, for a call that began after that.
    void CheckNoDevice(int method, ASIOError result, const std::string& args);
    // The host's first calls, in the order the seed gives, then a start: see FirstCalls.
    void FirstCalls(std::mt19937_64& rng);
    // Lands the removal of the whole device here if the sequence planned it for `step`.
    void RemoveAt(uint64_t step, std::mt19937_64& rng);
    void Logged(int thread, int method, const std::string& args, ASIOError result, int state);
    std::string Instances() const;

    uint64_t seed_;
    Options options_;
    Figures* figures_;
    Log log_;
    Host host_;
    std::unique_ptr<sim::Component> component_;
    std::vector<int> numbers_;
    std::atomic<ASIOBool> initAnswer_{ASIOFalse};
    int totalInputs_ = 0;
    int totalOutputs_ = 0;
    bool granularityZero_ = false;

    // Whether a buffer request could be served at all: a count within the array and the
    // channels the device may have, each channel at most once, and a bufferSwitch to call.
    bool BufferRequestSound(const std::vector<ASIOBufferInfo>& infos, ASIOLong passed,
                            bool withArray, const ASIOCallbacks* cbs) const {
        if (cbs == nullptr || cbs->bufferSwitch == nullptr || passed < 0 ||
            static_cast<size_t>(passed) > infos.size() || (passed > 0 && !withArray))
            return false;
        std::set<std::pair<bool, ASIOLong>> seen;
        for (ASIOLong i = 0; i < passed; ++i) {
            const ASIOBufferInfo& info = infos[static_cast<size_t>(i)];
            const int have = info.isInput != 0 ? totalInputs_ : totalOutputs_;
            if (info.channelNum < 0 || info.channelNum >= have ||
                !seen.insert({info.isInput != 0, info.channelNum}).second)
                return false;
        }
        return true;
    }
    bool headerForged_ = false;
    // The control thread's step at which the whole device goes, or none (UINT64_MAX). Steps are
    // counted from the first call on: the first calls and the start after them come first.
    uint64_t removalStep_ = UINT64_MAX;
    // The first calls' order and arguments and the removal's plan, apart from the generator of
    // the control steps so that those stay what they were for the seeds kept as regressions.
    std::mt19937_64 plan_;
    sim::InstanceConfig main_;  // instance 1 as configured, when there is one

    // How many periods the device is ahead of the driver on the instance furthest ahead.
    int Lag() const {
        // The driver frees its blocks under stateLock (a reset request may dispose them from
        // the event thread), so the mapped header is read under it too.
        DriverTestAccess::StateLock(*host_.object).Enter();
        int lag = 0;
        for (int n : numbers_) {
            sim::Component::MappedBlock block;
            sim::Component::State state;
            if (!component_->GetMappedBlock(n, &block) || block.address == nullptr ||
                !component_->GetState(n, &state))
                continue;
            const uint32_t driver = blockheader::Load(
                block.address, offsetof(protocol::SharedBlockHeader, driverPeriod));
            lag = std::max(
                lag, static_cast<int>((state.devicePeriod + kRingPeriods - driver % kRingPeriods) %
                                      kRingPeriods));
        }
        DriverTestAccess::StateLock(*host_.object).Leave();
        return lag;
    }
    std::mutex coveredLock_;
    std::atomic<uint64_t> steps_{0};
    uint64_t faults_ = 0;
};

sim::Config Sequence::PickDevice(std::mt19937_64& rng) {
    sim::Config config;
    config.clock = sim::ClockMode::Manual;
    config.instances.clear();
    // Mostly the device alone; sometimes a second instance in either group, or none at all.
    static const std::vector<std::vector<int>> layouts = {{1}, {1}, {1}, {1, 2}, {1, 5}, {}};
    numbers_ = layouts[rng() % layouts.size()];
    for (int n : numbers_) {
        sim::InstanceConfig inst = sim::DefaultInstance(n);
        static const uint32_t widths[] = {2, 3, 4, 4};
        inst.sampleWidth = widths[rng() % 4];
        inst.inputs = static_cast<int>(rng() % 5);
        inst.outputs = static_cast<int>(rng() % 5);
        if (rng() % 4 == 0)
            inst.bufferLimits.granularity = 0;
        if (n == 1) {
            granularityZero_ = inst.bufferLimits.granularity == 0;
            main_ = inst;
        }
        totalInputs_ += inst.inputs;
        totalOutputs_ += inst.outputs;
        config.instances.push_back(inst);
    }
    return config;
}

int Sequence::PickMethod(std::mt19937_64& rng, bool shared) {
    const auto& methods = Methods();
    int total = 0;
    for (const MethodInfo& m : methods)
        total += (!shared || m.shared) ? m.weight : 0;
    int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
    for (int i = 0; i < kMethodCount; ++i) {
        const int w = (!shared || methods[i].shared) ? methods[i].weight : 0;
        if (pick < w)
            return i;
        pick -= w;
    }
    return kOutputReady;
}

void Sequence::Check(int method, ASIOError result, const std::string& args) {
    const std::vector<ASIOError>& allowed = Methods()[method].allowed;
    if (allowed.size() == 1 && allowed[0] == kVoid)
        return;
    if (std::find(allowed.begin(), allowed.end(), result) == allowed.end())
        host_.Finding(std::string(MethodName(method)) + "(" + args + ") returned " +
                      std::to_string(result) + ", which it may not");
}

void Sequence::CheckNoDevice(int method, ASIOError result, const std::string& args) {
    bool fits = true;
    switch (method) {
        case kInit:
            fits = result == ASIOFalse;
            break;
        case kStart:
        case kGetChannels:
        case kGetLatencies:
        case kGetBufferSize:
        case kCanSampleRate:
        case kGetSampleRate:
        case kSetSampleRate:
        case kGetClockSources:
        case kSetClockSource:
        case kGetSamplePosition:
        case kGetChannelInfo:
        case kCreateBuffers:
            fits = result == ASE_NotPresent;
            break;
        case kStop:
        case kDisposeBuffers:
            // Buffers still held are stopped and given back as before (a block the kernel
            // kept is reported).
            fits = result == ASE_OK || result == ASE_NotPresent || result == ASE_HWMalfunction;
            break;
        default:
            break;
    }
    if (!fits)
        host_.Finding(std::string(MethodName(method)) + "(" + args + ") returned " +
                      std::to_string(result) + " after the device was lost");
}

void Sequence::Logged(int thread, int method, const std::string& args, ASIOError result,
                      int state) {
    if (options_.verbose)
        std::fprintf(stderr, "[%d] %s(%s) -> %d in %s\n", thread, MethodName(method), args.c_str(),
                     result, kStateNames[state]);
    log_.Add("[" + std::to_string(thread) + "] " + MethodName(method) + "(" + args + ") -> " +
             std::to_string(result) + " (" + kStateNames[state] + ")");
    steps_.fetch_add(1);
}

void Sequence::Call(int thread, int method, std::mt19937_64& rng) {
    IASIO* asio = host_.asio;
    const int state = StateOf(host_.object);
    const bool lost = host_.LostNow();
    HostCallScope call(lost);
    {
        std::lock_guard<std::mutex> guard(coveredLock_);
        figures_->covered.insert({method, state});
    }
    std::string args;
    ASIOError result = kVoid;
    log_.inCall[thread].store(method);
    switch (method) {
        case kInit: {
            void* handle = rng() % 2 ? nullptr : reinterpret_cast<void*>(uintptr_t{0x1234});
            result = asio->init(handle);
            // The answer turns false once the main instance is lost (a removal, a refused
            // release), and never back.
            if (result != initAnswer_.load()) {
                if (result == ASIOFalse && !DriverTestAccess::HasDevice(*host_.object))
                    initAnswer_.store(ASIOFalse);
                else
                    host_.Finding("init changed its answer to " + std::to_string(result));
            }
            break;
        }
        case kGetDriverName: {
            char name[40];
            std::memset(name, 0x7E, sizeof name);
            asio->getDriverName(rng() % 8 == 0 ? nullptr : name);
            if (name[0] != 0x7E &&
                (std::memchr(name, 0, 32) == nullptr || name[32] != 0x7E || name[39] != 0x7E))
                host_.Finding("getDriverName wrote past 32 bytes or left no NUL");
            break;
        }
        case kGetDriverVersion:
            result = asio->getDriverVersion();
            break;
        case kGetErrorMessage: {
            char text[132];
            std::memset(text, 0x7E, sizeof text);
            asio->getErrorMessage(rng() % 8 == 0 ? nullptr : text);
            if (text[0] != 0x7E &&
                (std::memchr(text, 0, 124) == nullptr || text[124] != 0x7E || text[131] != 0x7E))
                host_.Finding("getErrorMessage wrote past 124 bytes or left no NUL");
            break;
        }
        case kStart: {
            TransportJudge::StartScope starting(host_.transport);
            result = asio->start();
            break;
        }
        case kStop: {
            const uint32_t before = host_.transport.BeforeEnd();
            result = asio->stop();
            // A refused stop still ends the host's callbacks.
            if (result == ASE_OK || result == ASE_HWMalfunction)
                host_.transport.Ended(before);
            break;
        }
        case kGetChannels: {
            ASIOLong in = -7;
            ASIOLong out = -7;
            const int mode = static_cast<int>(rng() % 4);
            args = std::to_string(mode);
            result = asio->getChannels(mode & 1 ? nullptr : &in, mode & 2 ? nullptr : &out);
            if (result == ASE_OK && ((mode & 1) == 0 && in < 0))
                host_.Finding("getChannels gave a negative count");
            break;
        }
        case kGetLatencies: {
            ASIOLong in = 0;
            ASIOLong out = 0;
            const int mode = static_cast<int>(rng() % 4);
            result = asio->getLatencies(mode & 1 ? nullptr : &in, mode & 2 ? nullptr : &out);
            break;
        }
        case kGetBufferSize: {
            ASIOLong v[4] = {0, 0, 0, 0};
            const int mode = static_cast<int>(rng() % 16);
            result = asio->getBufferSize(mode & 1 ? nullptr : &v[0], mode & 2 ? nullptr : &v[1],
                                         mode & 4 ? nullptr : &v[2], mode & 8 ? nullptr : &v[3]);
            break;
        }
        case kCanSampleRate: {
            const double rate = PickRate(rng);
            args = std::to_string(rate);
            result = asio->canSampleRate(rate);
            break;
        }
        case kGetSampleRate: {
            ASIOSampleRate rate = -1.0;
            const bool null = rng() % 6 == 0;
            result = asio->getSampleRate(null ? nullptr : &rate);
            if (null && result == ASE_OK)
                host_.Finding("getSampleRate(null) answered ASE_OK");
            if (!null && result == ASE_OK && !(rate >= 0.0 && std::isfinite(rate)))
                host_.Finding("getSampleRate gave " + std::to_string(rate));
            break;
        }
        case kSetSampleRate: {
            const double rate = PickRate(rng);
            args = std::to_string(rate);
            result = asio->setSampleRate(rate);
            break;
        }
        case kGetClockSources: {
            struct {
                ASIOClockSource clocks[1];
                uint8_t guard[16];
            } space;
            std::memset(&space, 0x7E, sizeof space);
            ASIOLong count = 1;
            const int mode = static_cast<int>(rng() % 6);
            args = std::to_string(mode);
            result = asio->getClockSources(mode == 1 ? nullptr : space.clocks,
                                           mode == 2 ? nullptr : &count);
            for (uint8_t g : space.guard) {
                if (g != 0x7E) {
                    host_.Finding("getClockSources wrote past the host's one entry");
                    break;
                }
            }
            break;
        }
        case kSetClockSource: {
            static const ASIOLong refs[] = {0, 0, 1, -1, 2147483647, -2147483647 - 1};
            const ASIOLong ref = refs[rng() % 6];
            args = std::to_string(ref);
            result = asio->setClockSource(ref);
            break;
        }
        case kGetSamplePosition: {
            ASIOSamples pos{};
            ASIOTimeStamp stamp{};
            const int mode = static_cast<int>(rng() % 4);
            result =
                asio->getSamplePosition(mode & 1 ? nullptr : &pos, mode & 2 ? nullptr : &stamp);
            break;
        }
        case kGetChannelInfo: {
            struct {
                ASIOChannelInfo info;
                uint8_t guard[16];
            } space;
            std::memset(&space, 0x7E, sizeof space);
            space.info.channel = PickChannel(rng);
            static const ASIOBool inputs[] = {ASIOTrue, ASIOFalse, 2, -1};
            space.info.isInput = inputs[rng() % 4];
            const bool null = rng() % 10 == 0;
            args = std::to_string(space.info.channel) + ", " + std::to_string(space.info.isInput);
            result = asio->getChannelInfo(null ? nullptr : &space.info);
            const int have = space.info.isInput != 0 ? totalInputs_ : totalOutputs_;
            if (result == ASE_OK && (space.info.channel < 0 || space.info.channel >= have))
                host_.Finding("getChannelInfo accepted channel " + args);
            if (result == ASE_OK &&
                std::memchr(space.info.name, '\0', sizeof space.info.name) == nullptr)
                host_.Finding("getChannelInfo left the name unterminated for " + args);
            for (uint8_t g : space.guard) {
                if (g != 0x7E) {
                    host_.Finding("getChannelInfo wrote past the host's info");
                    break;
                }
            }
            break;
        }
        case kCreateBuffers: {
            std::vector<ASIOBufferInfo> infos;
            const bool valid = rng() % 4 != 0;
            if (valid) {
                // What a careful host asks for: some of the channels there are, once each.
                for (int c = 0; c < totalInputs_; ++c) {
                    if (rng() % 3 != 0)
                        infos.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
                }
                for (int c = 0; c < totalOutputs_; ++c) {
                    if (rng() % 3 != 0)
                        infos.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
                }
            } else {
                const size_t count = rng() % 3 == 0 ? rng() % 12 : 1 + rng() % 4;
                for (size_t i = 0; i < count; ++i) {
                    static const ASIOBool inputs[] = {ASIOTrue, ASIOFalse, ASIOFalse, 7};
                    infos.push_back(
                        ASIOBufferInfo{inputs[rng() % 4], PickChannel(rng), {nullptr, nullptr}});
                }
            }
            const size_t count = infos.size();
            // The count the host passes never exceeds its array; null only with a count.
            ASIOLong passed = static_cast<ASIOLong>(count);
            const int shape = valid ? 9 : static_cast<int>(rng() % 10);
            if (shape == 0)
                passed = 0;
            else if (shape == 1)
                passed = -static_cast<ASIOLong>(1 + rng() % 5);
            else if (shape == 3)
                // More than the array holds, but also more than the device's channels: a
                // driver must see that before it reads the array.
                passed = static_cast<ASIOLong>(
                    std::max<size_t>(count, totalInputs_ + totalOutputs_) + 1 + rng() % 1000);
            ASIOBufferInfo* array = shape == 2 ? nullptr : infos.data();
            static const ASIOLong goodSizes[] = {64, 128, 256, 512, 1024, 48};
            const ASIOLong size = !valid             ? PickSize(rng)
                                  : granularityZero_ ? 48
                                                     : goodSizes[rng() % 6];
            ASIOCallbacks* cbs = nullptr;
            switch (valid ? 7 : rng() % 8) {
                case 0:
                    cbs = &host_.emptyCallbacks;
                    break;
                case 1:
                    cbs = &host_.noMessageCallbacks;
                    break;
                case 2:
                    cbs = nullptr;
                    break;
                default:
                    cbs = &host_.fullCallbacks;
            }
            args = std::to_string(passed) + " infos" + (array == nullptr ? " (null)" : "") +
                   ", size " + std::to_string(size) + (cbs == nullptr ? ", no callbacks" : "");
            const uint64_t disposalsBefore = host_.Disposals();
            const uint64_t createsBefore = host_.callbackCreates.load();
            result = asio->createBuffers(array, passed, size, cbs);
            if (result == ASE_OK && !BufferRequestSound(infos, passed, array != nullptr, cbs))
                host_.Finding("createBuffers(" + args + ") accepted a request it cannot serve");
            if (result == ASE_OK) {
                // A reset request answered with disposeBuffers (and perhaps new buffers) on the
                // event thread may already have given them back.
                const int32_t held = DriverTestAccess::BufferSize(*host_.object).load();
                if (held != size && held != 0 && host_.callbackCreates.load() == createsBefore)
                    host_.Finding("createBuffers(" + args + ") succeeded with another size");
                ASIOChannelInfo info{};
                info.channel = 0;
                info.isInput = ASIOFalse;
                const size_t width =
                    asio->getChannelInfo(&info) == ASE_OK ? SampleBytes(info.type) : 4;
                const size_t kept =
                    std::min(infos.size(), static_cast<size_t>(std::max<ASIOLong>(passed, 0)));
                host_.Created(std::vector<ASIOBufferInfo>(infos.begin(), infos.begin() + kept),
                              size, width, disposalsBefore);
            }
            break;
        }
        case kDisposeBuffers: {
            const uint64_t createsBefore = host_.callbackCreates.load();
            const uint32_t before = host_.transport.BeforeEnd();
            result = asio->disposeBuffers();
            if (result == ASE_OK || result == ASE_HWMalfunction) {
                host_.Disposed();
                host_.transport.Ended(before);
            }
            // Only the controlling thread makes buffers, apart from a callback's own.
            if (result != ASE_NotPresent && thread == 0 &&
                DriverTestAccess::BufferSize(*host_.object).load() != 0 &&
                host_.callbackCreates.load() == createsBefore)
                host_.Finding("disposeBuffers returned with buffers still held");
            break;
        }
        case kControlPanel:
            result = asio->controlPanel();
            break;
        case kFuture: {
            static const ASIOLong selectors[] = {kAsioEnableTimeCodeRead,
                                                 kAsioSetInputMonitor,
                                                 kAsioCanInputMonitor,
                                                 kAsioCanTimeInfo,
                                                 kAsioSetIoFormat,
                                                 kAsioGetIoFormat,
                                                 kAsioCanDoIoFormat,
                                                 kAsioGetOutputMeter,
                                                 0,
                                                 -1,
                                                 17,
                                                 2147483647};
            const ASIOLong selector = selectors[rng() % 12];
            args = std::to_string(selector);
            // The driver answers without reading opt; a host still passes whatever it has.
            result = asio->future(selector, rng() % 2 ? nullptr : &args);
            break;
        }
        case kOutputReady:
            result = asio->outputReady();
            break;
        default:
            break;
    }
    log_.inCall[thread].store(-1);
    Check(method, result, args);
    if (lost)
        CheckNoDevice(method, result, args);
    Logged(thread, method, args, result, state);
}

std::string Sequence::Instances() const {
    std::string s;
    for (int n : numbers_)
        s += (s.empty() ? "" : ",") + std::to_string(n);
    return s;
}

// Times of the timed faults, in ms of the device's clock: within a period or two of the
// smallest buffers, around the position read's limit of four periods, and well past it.
constexpr uint32_t kFaultTimesMs[] = {1, 5, 20, 50, 200};
constexpr size_t kFaultTimes = sizeof kFaultTimesMs / sizeof kFaultTimesMs[0];

void Sequence::Fault(std::mt19937_64& rng) {
    if (numbers_.empty())
        return;
    sim::Component& c = *component_;
    const int k = numbers_[rng() % numbers_.size()];
    std::string what;
    bool done = false;
    log_.inFault.store(1);
    const uint64_t kind = rng() % 100;
    switch (kind < 12   ? 0
            : kind < 20 ? 3
            : kind < 24 ? 4
            : kind < 30 ? 5
            : kind < 34 ? 6
            : kind < 38 ? 7
            : kind < 42 ? 8
            : kind < 50 ? 9
            : kind < 52 ? 11
            : kind < 54 ? 10
            : kind < 56 ? 13
            : kind < 58 ? 14
            : kind < 60 ? 15
            : kind < 61 ? 16
            : kind < 63 ? 17
            : kind < 64 ? 18
            : kind < 65 ? 19
                        : 12) {
        case 0: {
            const auto& requests = protocol::kRequests;
            const size_t n = sizeof requests / sizeof requests[0];
            const char* name = requests[rng() % n].name;
            static const int counts[] = {1, 1, 1, 2, 3, 0, sim::Component::kAlways};
            const int count = counts[rng() % 7];
            what = "fail " + std::to_string(k) + " " + name + " " + std::to_string(count);
            done = c.Fail(k, name, count);
            break;
        }
        case 3:
            what = "fail " + std::to_string(k) + " (all cleared)";
            for (const auto& r : protocol::kRequests)
                c.Fail(k, r.name, 0);
            done = true;
            break;
        case 4:
            what = "unplug " + std::to_string(k);
            done = c.Unplug(k);
            break;
        case 5:
            what = "plug " + std::to_string(k);
            done = c.Plug(k);
            break;
        case 6: {
            static const uint32_t bits[] = {protocol::kMessageNoAction,
                                            protocol::kMessageNoAction,
                                            4,
                                            protocol::kMessageResetRequest,
                                            3,
                                            0xFFFFFFFFu};
            const uint32_t b = bits[rng() % 6];
            what = "message " + std::to_string(k) + " " + std::to_string(b);
            done = c.Message(k, b);
            break;
        }
        case 7:
            what = "stopped " + std::to_string(k);
            done = c.Stopped(k);
            break;
        case 8: {
            const bool on = rng() % 2 == 0;
            what = std::string("stall ") + std::to_string(k) + (on ? " on" : " off");
            done = c.Stall(k, on);
            break;
        }
        case 9: {
            const auto& fields = blockheader::kFields;
            const auto& f = fields[rng() % (sizeof fields / sizeof fields[0])];
            static const uint64_t values[] = {0,
                                              1,
                                              63,
                                              64,
                                              65,
                                              0x7FFFFFFF,
                                              0x80000000u,
                                              0xFFFFFFFFu,
                                              0xFFFFFFFFFFFFFFFFull,
                                              0x100000000ull,
                                              4096,
                                              1u << 20};
            uint64_t v = values[rng() % 12];
            if (f.width == 4)
                v &= 0xFFFFFFFFu;
            what = "header " + std::to_string(k) + " " + f.name + " " + Hex(v);
            done = c.Header(k, f.name, v);
            headerForged_ = headerForged_ || done;
            break;
        }
        case 10: {
            // The device moves its own rate: the driver follows it and asks for a reset.
            static const uint32_t rates[] = {44100, 48000, 96000};
            const uint32_t r = rates[rng() % 3];
            what = "set " + std::to_string(k) + " rate " + std::to_string(r);
            done = c.Set(k, "rate", std::to_string(r));
            break;
        }
        case 11:
            what = "reset";
            c.Reset();
            done = true;
            break;
        // A kernel that takes a request and answers it late or never, and may ignore the cancel.
        case 13: {
            const auto& requests = protocol::kRequests;
            const char* name = requests[rng() % (sizeof requests / sizeof requests[0])].name;
            what = "pend " + std::to_string(k) + " " + name + " 1";
            done = c.Pend(k, name, 1);
            break;
        }
        case 14: {
            const bool ignore = rng() % 2 == 0;
            what = "cancels " + std::to_string(k) + (ignore ? " ignore" : " honour");
            done = c.IgnoreCancels(k, ignore);
            break;
        }
        case 15:
            what = "complete " + std::to_string(k);
            done = c.Complete(k);
            break;
        case 16:
            // The kernel lets go of the block on its own.
            what = "unmap " + std::to_string(k);
            done = c.Unmap(k);
            break;
        // A kernel that answers with fewer bytes than the record (the map and the release,
        // which carry none, are refused), or that takes its time: a pend answered by itself
        // after some of the device's time, cancels ignored for a while and then honoured.
        case 17: {
            const auto& requests = protocol::kRequests;
            const char* name = requests[rng() % (sizeof requests / sizeof requests[0])].name;
            static const int counts[] = {1, 1, 2, 0, sim::Component::kAlways};
            const int count = counts[rng() % 5];
            what = "short " + std::to_string(k) + " " + name + " " + std::to_string(count);
            done = c.Short(k, name, count);
            break;
        }
        case 18: {
            const auto& requests = protocol::kRequests;
            const char* name = requests[rng() % (sizeof requests / sizeof requests[0])].name;
            const uint32_t ms = kFaultTimesMs[rng() % kFaultTimes];
            what = "pend " + std::to_string(k) + " " + name + " 1 " + std::to_string(ms) + "ms";
            done = c.Pend(k, name, 1, ms);
            break;
        }
        case 19: {
            const uint32_t ms = kFaultTimesMs[rng() % kFaultTimes];
            what = "cancels " + std::to_string(k) + " ignore " + std::to_string(ms) + "ms";
            done = c.IgnoreCancels(k, true, ms);
            break;
        }
        default: {
            // Bursty periods: one, a few, or more than the rings hold at once.
            static const int ticks[] = {1, 1, 1, 2, 3, 5, 63, 64, 65, 130};
            const int n = ticks[rng() % 10];
            what = "tick " + std::to_string(n);
            // A device that laps the driver, or one whose header words were forged, writes
            // the ring period the driver may be copying: in bounds, but a race on the sample
            // bytes as real hardware has it. Such periods come while the driver is between
            // wake-ups, so that the sanitizer sees only the races of the driver itself.
            const bool lap = headerForged_ || Lag() + n >= static_cast<int>(kRingPeriods) - 8;
            if (lap)
                DriverTestAccess::StateLock(*host_.object).Enter();
            done = c.Tick(n);
            if (lap)
                DriverTestAccess::StateLock(*host_.object).Leave();
            if (rng() % 2 == 0) {
                // Let the wake-up under way finish, as a device leaves it a period for that.
                DriverTestAccess::StateLock(*host_.object).Enter();
                DriverTestAccess::StateLock(*host_.object).Leave();
            }
            break;
        }
    }
    log_.inFault.store(0);
    if (done)
        ++faults_;
    log_.Add("[0] device: " + what + (done ? "" : " (refused)"));
}

// Every wait on the kernel in a sequence, at most.
constexpr DWORD kKernelLimitMs = 20;

// The steps of the first calls: seven calls in the seed's order, getSampleRate, then start.
constexpr uint64_t kFirstSteps = 9;

// Whether the device accepts a rate: what it offers (every row of the rate table), the rate a
// device of several instances cannot run at, and the driver's rounding (a fraction within 0.1
// of an offered rate is that rate).
bool RateOffered(double rate, size_t instances) {
    const double shifted = rate + 0.5;
    if (!std::isfinite(shifted) || shifted <= 0.0 || shifted >= 2147483648.0)
        return false;
    const int32_t r = static_cast<int32_t>(shifted);
    if (r <= 0 || (instances > 1 && r == 192000))
        return false;
    bool offered = false;
    for (int row = 0; row < protocol::kKnownRateCount; ++row)
        offered = offered || protocol::kRateTable[row][0] == r;
    const double whole = static_cast<double>(r);
    return offered && whole - 0.1 < rate && rate < whole + 0.1;
}

void Sequence::RemoveAt(uint64_t step, std::mt19937_64& rng) {
    if (step != removalStep_ || numbers_.empty())
        return;
    // The whole device goes, every instance of it, as when its cable is pulled.
    log_.inFault.store(1);
    std::string what;
    for (int n : numbers_) {
        const bool done = component_->Unplug(n);
        what += " " + std::to_string(n) + (done ? "" : " (refused)");
    }
    host_.removed.store(true);
    log_.inFault.store(0);
    ++faults_;
    log_.Add("[0] device: removal of every instance:" + what);
    // Sometimes the host goes on at once, into the moment before the driver has seen the loss;
    // sometimes once it has.
    if (rng() % 2 != 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (DriverTestAccess::HasDevice(*host_.object) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (DriverTestAccess::HasDevice(*host_.object))
        host_.Finding("the driver did not see the removal of the whole device");
    log_.Add("[0] the driver has seen the removal");
}

// A host's first calls come in many orders: init, getChannels, getBufferSize, canSampleRate,
// setSampleRate, getLatencies and createBuffers here in the order the seed gives, then
// getSampleRate and start. Nothing is injected and no other thread calls yet, so until the
// removal (if the sequence lands one here) every answer is known from the device's
// configuration and the calls before it.
void Sequence::FirstCalls(std::mt19937_64& rng) {
    enum First { kFInit, kFChannels, kFSize, kFCan, kFSet, kFLatencies, kFCreate, kFirstCount };
    static const int methods[kFirstCount] = {kInit,          kGetChannels,   kGetBufferSize,
                                             kCanSampleRate, kSetSampleRate, kGetLatencies,
                                             kCreateBuffers};
    int order[kFirstCount];
    for (int i = 0; i < kFirstCount; ++i)
        order[i] = i;
    for (int i = kFirstCount - 1; i > 0; --i)
        std::swap(order[i], order[rng() % static_cast<uint64_t>(i + 1)]);
    // Not every host makes every query: one that restores a project may set its rate and make
    // its buffers without asking for the counts or the sizes first.
    bool skipped[kFirstCount] = {};
    for (int i = 0; i < kFirstCount; ++i)
        skipped[i] = i != kFInit && i != kFCreate && rng() % 5 == 0;
    std::string orderText;
    for (int i : order) {
        if (!skipped[i])
            orderText += std::string(orderText.empty() ? "" : ", ") + MethodName(methods[i]);
    }
    log_.Add("[0] first calls: " + orderText);

    static const double rates[] = {44100.0,
                                   48000.0,
                                   96000.0,
                                   88200.0,
                                   192000.0,
                                   32000.0,
                                   22050.0,
                                   0.0,
                                   12345.0,
                                   48000.05,
                                   47999.95,
                                   1e300,
                                   std::numeric_limits<double>::quiet_NaN()};
    constexpr size_t kRates = sizeof rates / sizeof rates[0];
    // The driver streams through the instances it attached (the main one), and tells the host
    // their channels.
    const size_t instances =
        static_cast<size_t>(DriverTestAccess::Devices(*host_.object).InstanceCount());
    const int inputs = main_.inputs;
    const int outputs = main_.outputs;
    int32_t rate = static_cast<int32_t>(main_.rate);
    bool channelsTold = false;
    bool countsStale = false;  // the rate moved before the host was told any counts
    bool limitsKnown = false;
    bool buffersMade = false;
    bool sizeFits = false;
    bool madeForOtherRate = false;
    const sim::BufferLimits& limits = main_.bufferLimits;

    for (uint64_t step = 0; step < kFirstSteps; ++step) {
        RemoveAt(step, rng);
        if (step < kFirstCount && skipped[order[step]])
            continue;
        const int method = step < kFirstCount    ? methods[order[step]]
                           : step == kFirstCount ? kGetSampleRate
                                                 : kStart;
        const int state = StateOf(host_.object);
        {
            std::lock_guard<std::mutex> guard(coveredLock_);
            figures_->covered.insert({method, state});
        }
        // Exact until the device goes; from then on the no-device answers, once the host must
        // see them.
        const bool exact = !host_.removed.load() && DriverTestAccess::HasDevice(*host_.object);
        const bool lost = host_.LostNow();
        HostCallScope call(lost);
        IASIO* asio = host_.asio;
        std::string args;
        ASIOError result = kVoid;
        ASIOError expected = ASE_OK;
        bool judged = true;
        std::string wrong;
        log_.inCall[0].store(method);
        switch (method) {
            case kInit:
                result = asio->init(nullptr);
                expected = ASIOTrue;
                if (result == ASIOFalse && !DriverTestAccess::HasDevice(*host_.object))
                    initAnswer_.store(ASIOFalse);
                break;
            case kGetChannels: {
                ASIOLong in = -7;
                ASIOLong out = -7;
                result = asio->getChannels(&in, &out);
                if (exact && result == ASE_OK && (in != inputs || out != outputs))
                    wrong = "counts " + std::to_string(in) + "/" + std::to_string(out) +
                            ", the device has " + std::to_string(inputs) + "/" +
                            std::to_string(outputs);
                channelsTold = true;
                countsStale = false;
                break;
            }
            case kGetBufferSize: {
                ASIOLong v[4] = {0, 0, 0, 0};
                result = asio->getBufferSize(&v[0], &v[1], &v[2], &v[3]);
                if (exact && result == ASE_OK &&
                    (v[0] != limits.min || v[1] != limits.max || v[2] != limits.preferred ||
                     v[3] != limits.granularity))
                    wrong = "limits " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " +
                            std::to_string(v[2]) + " " + std::to_string(v[3]);
                limitsKnown = true;
                break;
            }
            case kCanSampleRate: {
                const double r = rates[rng() % kRates];
                args = std::to_string(r);
                result = asio->canSampleRate(r);
                expected = RateOffered(r, instances) ? ASE_OK : ASE_NoClock;
                break;
            }
            case kSetSampleRate: {
                const double r = rates[rng() % kRates];
                args = std::to_string(r);
                result = asio->setSampleRate(r);
                expected = RateOffered(r, instances) ? ASE_OK : ASE_NoClock;
                if (exact && expected == ASE_OK) {
                    const int32_t set = static_cast<int32_t>(r + 0.5);
                    if (set != rate) {
                        rate = set;
                        madeForOtherRate = buffersMade;
                        if (!channelsTold && inputs + outputs > 0)
                            countsStale = true;
                    }
                }
                break;
            }
            case kGetLatencies: {
                ASIOLong in = -1;
                ASIOLong out = -1;
                result = asio->getLatencies(&in, &out);
                if (exact && result == ASE_OK && (in < 0 || out < 0))
                    wrong = "latencies " + std::to_string(in) + "/" + std::to_string(out);
                break;
            }
            case kCreateBuffers: {
                // The channels the device has (a host restoring a project asks for those it
                // remembers, told or not), at the preferred size once the host knows it.
                std::vector<ASIOBufferInfo> infos;
                for (int c = 0; c < inputs; ++c) {
                    if (rng() % 3 != 0)
                        infos.push_back(ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}});
                }
                for (int c = 0; c < outputs; ++c) {
                    if (rng() % 3 != 0)
                        infos.push_back(ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}});
                }
                static const ASIOLong sizes[] = {64, 128, 256, 512, 1024, 48};
                const ASIOLong size = limitsKnown ? limits.preferred : sizes[rng() % 6];
                args = std::to_string(infos.size()) + " infos, size " + std::to_string(size);
                const uint64_t disposalsBefore = host_.Disposals();
                result = asio->createBuffers(infos.data(), static_cast<ASIOLong>(infos.size()),
                                             size, &host_.fullCallbacks);
                if (result == ASE_OK) {
                    buffersMade = true;
                    sizeFits = limits.granularity == 0 ? size == limits.min
                                                       : size >= limits.min && size <= limits.max &&
                                                             size % limits.granularity == 0;
                    ASIOChannelInfo info{};
                    info.isInput = ASIOFalse;
                    const size_t width =
                        asio->getChannelInfo(&info) == ASE_OK ? SampleBytes(info.type) : 4;
                    host_.Created(infos, size, width, disposalsBefore);
                }
                break;
            }
            case kGetSampleRate: {
                ASIOSampleRate now = -1.0;
                result = asio->getSampleRate(&now);
                if (exact && result == ASE_OK && now != static_cast<double>(rate))
                    wrong = "rate " + std::to_string(now) + " after " + std::to_string(rate);
                break;
            }
            default: {
                TransportJudge::StartScope starting(host_.transport);
                result = asio->start();
                // Buffers that do not fit the limits or were made for another rate are a reason
                // to reset, not to start.
                expected = !buffersMade || !sizeFits || madeForOtherRate ? ASE_InvalidMode : ASE_OK;
                judged = !countsStale || kCountsNeverToldAreNoChange;
                break;
            }
        }
        log_.inCall[0].store(-1);
        Check(method, result, args);
        if (lost) {
            CheckNoDevice(method, result, args);
        } else if (exact && judged && (result != expected || !wrong.empty())) {
            host_.Finding(
                "first calls " + orderText + ": " + MethodName(method) + "(" + args +
                ") returned " + std::to_string(result) +
                (wrong.empty() ? ", expected " + std::to_string(expected) : ": " + wrong));
        }
        Logged(0, method, args, result, state);
    }
}

void Sequence::Run() {
    std::mt19937_64 rng(seed_);
    host_.seed = seed_;
    host_.progress = &log_.progress;
    host_.log = &log_;
    host_.callbackSeed = DerivedSeed(seed_, 0xCA11);
    component_ = std::make_unique<sim::Component>(PickDevice(rng));
    sim::ScopedPort port(*component_);
    log_.Add("device: instances {" + Instances() + "}");

    const size_t handlesBefore = posix_platform::OpenHandleCount();
    const size_t blocksBefore = posix_platform::LiveGlobalBlocks();
    Watchdog watchdog(seed_, options_.watchdogMs, &log_);

    host_.fullCallbacks = {&BufferSwitch, &SampleRateDidChange, &AsioMessage,
                           rng() % 2 ? &BufferSwitchTimeInfo : nullptr};
    host_.noMessageCallbacks = {&BufferSwitch, &SampleRateDidChange, nullptr, nullptr};
    host_.emptyCallbacks = {nullptr, nullptr, nullptr, nullptr};
    host_.supportsReset = rng() % 4 != 0;
    // From the seed, not the generator: the sequences of the seeds kept as regressions stay.
    host_.supportsResync = (seed_ & 1) != 0;
    currentHost.store(&host_);

    host_.asio = testsupport::CreateAsio();
    if (host_.asio == nullptr) {
        host_.Finding("the driver object could not be created");
        currentHost.store(nullptr);
        return;
    }
    host_.object = testsupport::ObjectOf(host_.asio);
    host_.transport.SetObject(host_.object);
    // The settle pause between rate polls is a real wait; the fuzzer steps the clock itself.
    EngineTestAccess::RateSettleIntervalMs(DriverTestAccess::Devices(*host_.object)) = 0;
    // The answer init must give from now on, until the device is lost.
    initAnswer_ = DriverTestAccess::HasDevice(*host_.object) ? ASIOTrue : ASIOFalse;

    // A removal of the whole device in a third of the sequences with one: between any two of
    // the control thread's calls, during the first calls as often as during the rest.
    plan_.seed(DerivedSeed(seed_, 0xF1257));
    if (!numbers_.empty() && plan_() % 3 == 0)
        removalStep_ = plan_() % 2 == 0
                           ? plan_() % kFirstSteps
                           : kFirstSteps + plan_() % static_cast<uint64_t>(options_.steps);
    FirstCalls(plan_);

    std::atomic<bool> controlDone{false};
    std::thread second;
    if (options_.threads > 1) {
        second = std::thread([this, &controlDone] {
            std::mt19937_64 r(DerivedSeed(seed_, 0x5EC0));
            for (int i = 0; i < 4 * options_.steps && !controlDone.load(); ++i)
                Call(1, PickMethod(r, true), r);
        });
    }

    for (int i = 0; i < options_.steps; ++i) {
        RemoveAt(kFirstSteps + static_cast<uint64_t>(i), plan_);
        const uint64_t pick = rng() % 100;
        if (pick < 25) {
            Fault(rng);
        } else if (pick < 29) {
            host_.reentry.store(static_cast<int>(rng() % kReentryCount));
            host_.messageReentry.store(static_cast<int>(rng() % 4));
            host_.callbackCommand.store(static_cast<int>(rng() % kCbCommandCount));
        } else {
            Call(0, PickMethod(rng, false), rng);
        }
    }
    controlDone.store(true);
    if (second.joinable())
        second.join();

    // Sometimes the host tidies up first, sometimes it just lets go.
    if (rng() % 2 == 0) {
        uint32_t before = host_.transport.BeforeEnd();
        const ASIOError stopped = host_.asio->stop();
        if (stopped == ASE_OK || stopped == ASE_HWMalfunction)
            host_.transport.Ended(before);
        before = host_.transport.BeforeEnd();
        if (host_.asio->disposeBuffers() == ASE_OK)
            host_.transport.Ended(before);
    }
    // Sometimes the host lets go from inside a callback: the period or the reset request that
    // brings one, on the event thread. If none comes, it lets go from here after all.
    bool releasedInside = false;
    const int finalState = StateOf(host_.object);
    if (rng() % 2 == 0 && !numbers_.empty() &&
        (finalState == kRunning || finalState == kPrepared)) {
        host_.releaseInCallback.store(true);
        const bool message = finalState == kPrepared || rng() % 2 == 0;
        log_.Add(std::string("[0] release inside the next callback, brought by ") +
                 (message ? "a reset request" : "periods"));
        for (int i = 0; i < 4 && !host_.released.load() && host_.releaseInCallback.load(); ++i) {
            if (message)
                component_->Message(numbers_[0], protocol::kMessageResetRequest);
            else
                component_->Tick(1);
            for (int w = 0; w < 10 && !host_.released.load() && host_.releaseInCallback.load(); ++w)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log_.progress.fetch_add(1);
        }
        // A callback that takes the request now must leave it.
        releasedInside = !host_.releaseInCallback.exchange(false) || host_.released.load();
        if (releasedInside) {
            while (!host_.released.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The object ends on the event thread right after that callback.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (liveObjectCount.load() != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            log_.progress.fetch_add(1);
        }
    }
    if (!releasedInside) {
        log_.inCall[0].store(kMethodCount);  // the release
        log_.Add("[0] Release");
        const ULONG left = host_.asio->Release();
        log_.inCall[0].store(-1);
        host_.released.store(true);
        // A reset request still on its way to the host holds the object a moment longer.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (liveObjectCount.load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (left != 0 && liveObjectCount.load() != 0)
            host_.Finding("Release left " + std::to_string(left) + " references");
    }
    if (liveObjectCount.load() != 0)
        host_.Finding("objects left after the release: " + std::to_string(liveObjectCount.load()));
    if (component_->OpenHandleCount() != 0)
        host_.Finding("device handles left open: " + std::to_string(component_->OpenHandleCount()));
    for (int n : numbers_) {
        sim::Component::State state;
        if (component_->GetState(n, &state) && state.attachedClients != 0)
            host_.Finding("instance " + std::to_string(n) + " still has a client attached");
    }
    // The kernel answers at last what it left pending; only then may the storage the driver
    // kept for those requests go, and then it must.
    for (int n : numbers_) {
        component_->IgnoreCancels(n, false);
        component_->Complete(n);
    }
    if (kport::KeptRequests() != 0)
        host_.Finding("requests still kept after the kernel completed them: " +
                      std::to_string(kport::KeptRequests()));
    if (posix_platform::OpenHandleCount() != handlesBefore)
        host_.Finding(
            "events or threads left: " + std::to_string(posix_platform::OpenHandleCount()) +
            " handles, " + std::to_string(handlesBefore) + " before");
    if (posix_platform::LiveGlobalBlocks() != blocksBefore)
        host_.Finding("blocks left: " + std::to_string(posix_platform::LiveGlobalBlocks()) + ", " +
                      std::to_string(blocksBefore) + " before");
    // A stray period after the release would reach the host through its callbacks.
    component_->Tick(2);
    log_.progress.fetch_add(1);

    currentHost.store(nullptr);
    {
        std::lock_guard<std::mutex> guard(host_.findingsLock);
        if (!host_.findings.empty()) {
            std::fprintf(stderr, "seqfuzz: seed %s: %zu finding(s); last steps:\n",
                         Hex(seed_).c_str(), host_.findings.size());
            log_.Dump(stderr);
        }
        for (const std::string& f : host_.findings)
            figures_->findings.push_back(f);
    }
    figures_->sequences += 1;
    figures_->steps += steps_.load();
    figures_->faults += faults_;
    figures_->callbacks += host_.callbacks.load();
}

}  // namespace

void Figures::Add(const Figures& other) {
    sequences += other.sequences;
    steps += other.steps;
    faults += other.faults;
    callbacks += other.callbacks;
    covered.insert(other.covered.begin(), other.covered.end());
    findings.insert(findings.end(), other.findings.begin(), other.findings.end());
}

const char* MethodName(int method) {
    if (method == kMethodCount)
        return "Release";
    if (method < 0 || method > kMethodCount)
        return "?";
    return Methods()[method].name;
}

const char* StateName(int state) {
    return state >= 0 && state < kStateCount ? kStateNames[state] : "?";
}

uint64_t DerivedSeed(uint64_t seed, uint64_t k) {
    // splitmix64 of the pair: neighbouring k give unrelated seeds.
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * (k + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void RunSequence(uint64_t seed, const Options& options, Figures* figures) {
    // The device pends requests it never answers and ignores cancels: what is under test is
    // that every wait on it has a limit, not how long the limits are.
    kport::CapLimitsForTests(kKernelLimitMs);
    // controlPanel finds no panel program here; its message box must not wait for anyone.
    posix_platform::SetMessageBoxHandler(
        [](const std::string&, const std::string&, UINT) { return IDOK; });
    InstallDeathReport();
    Sequence sequence(seed, options, figures);
    sequence.Run();
}

}  // namespace seqfuzz
