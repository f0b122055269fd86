// A host of our own that drives an ASIO driver the way the widely used host libraries do: the
// driver list from HKLM\SOFTWARE\ASIO and the class registration, CoCreateInstance in a
// single-threaded apartment, init, a rate, buffers of the preferred size on every channel, a
// duplex stream, and release with the module unloaded at once.
//
//   peer-host.exe unload NAME        one short stream, release, CoFreeUnusedLibraries,
//                                    CoUninitialize and exit at once
//   peer-host.exe check NAME OPENS   OPENS opens across the offered rates; each streams until
//                                    the round trip is found and checks every input sample
//   peer-host.exe script NAME        a session against the virtual device playing the fault
//                                    script peer_host.sh gives it (see "A scripted session")
//
// Every output sample carries its channel and frame: bits 24-31 0x40 + channel, bits 8-23 the
// frame modulo 65536 (the low byte stays 0 so that 24-bit devices keep the whole word). With
// the device looping each output back to the input of the same number, every input sample is
// silence, or names its own channel and a frame exactly the round trip earlier. A sample whole
// buffers further back would be a buffer played twice (a catch-up without the host plays
// silence), anything else a corrupt or misplaced sample. Exit code 0 when every check held.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/asio/asio.h"

// After windows.h, which asio.h brings in.
#include <tlhelp32.h>

namespace {

struct ListedDriver {
    std::string name;
    std::string clsidText;
    std::string description;
    std::string module;  // the class registration's InprocServer32
    CLSID clsid{};
};

std::string ReadString(HKEY root, const std::string& path, const char* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "";
    char text[1024] = {};
    DWORD bytes = sizeof text - 1;
    DWORD type = REG_NONE;
    std::string result;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        result = text;
    }
    RegCloseKey(key);
    return result;
}

// Every entry of the driver list whose class is registered to an existing module.
std::vector<ListedDriver> ListDrivers() {
    std::vector<ListedDriver> drivers;
    HKEY list = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &list) != ERROR_SUCCESS)
        return drivers;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD chars = sizeof name;
        const LONG rc = RegEnumKeyExA(list, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            break;
        if (rc != ERROR_SUCCESS)
            continue;
        ListedDriver d;
        d.name = name;
        const std::string entry = std::string("SOFTWARE\\ASIO\\") + name;
        d.clsidText = ReadString(HKEY_LOCAL_MACHINE, entry, "CLSID");
        d.description = ReadString(HKEY_LOCAL_MACHINE, entry, "Description");
        wchar_t wide[64] = {};
        if (d.clsidText.empty() ||
            MultiByteToWideChar(CP_ACP, 0, d.clsidText.c_str(), -1, wide, 64) == 0 ||
            FAILED(CLSIDFromString(wide, &d.clsid))) {
            continue;
        }
        d.module =
            ReadString(HKEY_CLASSES_ROOT, "CLSID\\" + d.clsidText + "\\InprocServer32", nullptr);
        if (d.module.empty() || GetFileAttributesA(d.module.c_str()) == INVALID_FILE_ATTRIBUTES)
            continue;
        drivers.push_back(d);
    }
    RegCloseKey(list);
    return drivers;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int failures = 0;

void Fail(const char* format, const std::string& detail) {
    std::printf("FAIL: ");
    std::printf(format, detail.c_str());
    std::printf("\n");
    ++failures;
}

// ---- The stream -----------------------------------------------------------------------------

constexpr uint32_t kTag = 0x40;
constexpr long kLongBuffer = 2048;
constexpr int kMaxOffsets = 32;  // distinct round trips one stream may show before it is chaos

uint32_t Encode(int channel, uint64_t frame) {
    return ((kTag + static_cast<uint32_t>(channel)) << 24) |
           (static_cast<uint32_t>(frame & 0xFFFF) << 8);
}

// Shared with the callbacks, which carry no context. Written only inside bufferSwitch (the
// driver calls it one at a time) and read after stop(), which waits for the callback to end.
struct Stream {
    IASIO* asio = nullptr;
    long bufferSize = 0;
    std::vector<ASIOBufferInfo> infos;
    bool outputReady = false;
    int minCallbacks = 0;
    int maxCallbacks = 0;
    HANDLE done = nullptr;

    std::atomic<int> callbacks{0};
    uint32_t offsets[kMaxOffsets] = {};
    uint64_t counts[kMaxOffsets] = {};
    int distinct = 0;
    uint64_t silent = 0;
    uint64_t misplaced = 0;  // our tag, the wrong channel
    uint64_t corrupt = 0;    // no sample we wrote
    uint64_t untold = 0;     // offsets beyond kMaxOffsets
    int positionErrors = 0;
    int inputs = 0;
    // Scripted session: the next callback blocks for stallMs once armed, as a busy host
    // would, and the stream's samples are told apart by the events between them: `segment`
    // moves on at each (the host's stall moves it to `afterStall`), and `freshIn` counts each
    // segment's input samples at `watchedRoundTrip` (0: none watched) as they come.
    std::atomic<bool> stallArmed{false};
    DWORD stallMs = 0;
    int afterStall = 0;
    std::atomic<int> segment{0};
    uint32_t watchedRoundTrip = 0;
    static constexpr int kSegments = 4;
    std::atomic<uint64_t> freshIn[kSegments] = {};
};

// The simulated device's state query, once the module that contains it is loaded (scripted
// session); null otherwise.
using SimQuery = int (*)(const char*, char*, int);
std::atomic<SimQuery> simQuery{nullptr};

// The device's script time now (its state query), in seconds since the first stream start;
// -1 without one.
double ScriptTimeNow();

// What the driver told the host through asioMessage, and when: on the device's script clock
// when the session has one (-1 otherwise).
struct Requests {
    std::atomic<int> resets{0};
    std::atomic<int> resyncs{0};
    std::atomic<double> lastResetAt{-1};
    std::atomic<double> lastResyncAt{-1};
};
Requests requests;

Stream* stream = nullptr;

void Count(Stream& s, uint32_t offset) {
    for (int k = 0; k < s.distinct; ++k) {
        if (s.offsets[k] == offset) {
            ++s.counts[k];
            return;
        }
    }
    if (s.distinct == kMaxOffsets) {
        ++s.untold;
        return;
    }
    s.offsets[s.distinct] = offset;
    s.counts[s.distinct] = 1;
    ++s.distinct;
}

// Enough seen: input samples at the shortest round trip so far fill two buffers per channel.
bool RoundTripFound(const Stream& s) {
    int shortest = -1;
    for (int k = 0; k < s.distinct; ++k) {
        if (shortest < 0 || s.offsets[k] < s.offsets[shortest])
            shortest = k;
    }
    return shortest >= 0 &&
           s.counts[shortest] >= 2 * static_cast<uint64_t>(s.bufferSize) * s.inputs;
}

void BufferSwitch(ASIOLong half, ASIOBool) {
    Stream& s = *stream;
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    if (s.asio->getSamplePosition(&position, &stamp) != ASE_OK) {
        ++s.positionErrors;
        return;
    }
    const uint64_t first = (uint64_t{position.hi} << 32) | position.lo;
    const int segment = s.segment.load() % Stream::kSegments;
    for (const ASIOBufferInfo& info : s.infos) {
        auto* samples = static_cast<uint32_t*>(info.buffers[half]);
        if (info.isInput) {
            for (long i = 0; i < s.bufferSize; ++i) {
                const uint32_t v = samples[i];
                if (v == 0) {
                    ++s.silent;
                } else if ((v >> 30) != 1 || (v & 0xFF) != 0) {
                    ++s.corrupt;
                } else if ((v >> 24) != kTag + static_cast<uint32_t>(info.channelNum)) {
                    ++s.misplaced;
                } else {
                    const uint32_t offset =
                        static_cast<uint32_t>((first + i - ((v >> 8) & 0xFFFF)) & 0xFFFF);
                    Count(s, offset);
                    if (offset == s.watchedRoundTrip)
                        s.freshIn[segment].fetch_add(1, std::memory_order_relaxed);
                }
            }
        } else {
            for (long i = 0; i < s.bufferSize; ++i)
                samples[i] = Encode(info.channelNum, first + i);
        }
    }
    if (s.outputReady)
        s.asio->outputReady();
    const int n = s.callbacks.fetch_add(1) + 1;
    if (s.stallArmed.exchange(false)) {
        Sleep(s.stallMs);
        s.segment = s.afterStall;
    }
    if (n == s.maxCallbacks || (n >= s.minCallbacks && RoundTripFound(s)))
        SetEvent(s.done);
}

void SampleRateDidChange(ASIOSampleRate) {}

ASIOLong AsioMessage(ASIOLong selector, ASIOLong value, void*, double*) {
    if (selector == kAsioSelectorSupported) {
        return value == kAsioEngineVersion || value == kAsioResetRequest ||
                       value == kAsioResyncRequest
                   ? 1
                   : 0;
    }
    if (selector == kAsioEngineVersion)
        return 2;
    // A careful host answers at once and acts on its own thread.
    if (selector == kAsioResetRequest) {
        requests.lastResetAt = ScriptTimeNow();
        ++requests.resets;
        return 1;
    }
    if (selector == kAsioResyncRequest) {
        requests.lastResyncAt = ScriptTimeNow();
        ++requests.resyncs;
        return 1;
    }
    return 0;
}

// ---- One open -------------------------------------------------------------------------------

struct OpenResult {
    bool ok = false;
    long bufferSize = 0;
    uint32_t roundTrip = 0;
    uint64_t fresh = 0;  // input samples at the round trip
    uint64_t silent = 0;
    int callbacks = 0;
};

// The checks of every input sample of one stream, after its stop: each is silence or at the
// one round trip, which lies between one buffer and the latencies the driver reports.
void CheckSamples(const Stream& s, uint32_t reported, const std::string& label,
                  OpenResult* result) {
    const long size = s.bufferSize;
    result->silent = s.silent;
    if (s.positionErrors != 0)
        Fail("getSamplePosition failed inside the callback: %s", label);
    if (s.corrupt != 0)
        Fail("corrupt input samples: %s", label + ": " + std::to_string(s.corrupt));
    if (s.misplaced != 0) {
        Fail("input samples on the wrong channel: %s", label + ": " + std::to_string(s.misplaced));
    }
    if (s.untold != 0 || s.distinct == 0) {
        Fail("no steady round trip: %s",
             label + ": " + std::to_string(s.distinct) + " distinct offsets");
        return;
    }
    uint32_t shortest = 0xFFFFFFFF;
    for (int k = 0; k < s.distinct; ++k)
        shortest = s.offsets[k] < shortest ? s.offsets[k] : shortest;
    result->roundTrip = shortest;
    for (int k = 0; k < s.distinct; ++k) {
        const uint32_t behind = s.offsets[k] - shortest;
        if (behind == 0) {
            result->fresh += s.counts[k];
        } else if (behind % static_cast<uint32_t>(size) == 0) {
            // Catching up without calling the host plays silence: a buffer that comes
            // back whole buffers late was played twice.
            Fail("input samples of a replayed buffer: %s",
                 label + ": " + std::to_string(s.counts[k]) + " samples " +
                     std::to_string(behind / static_cast<uint32_t>(size)) +
                     " buffers behind the round trip of " + std::to_string(shortest));
        } else {
            Fail("misplaced input samples: %s", label + ": " + std::to_string(s.counts[k]) +
                                                    " samples " + std::to_string(s.offsets[k]) +
                                                    " frames back, the round trip is " +
                                                    std::to_string(shortest));
        }
    }
    if (shortest < static_cast<uint32_t>(size) || shortest > reported) {
        Fail("round trip outside one buffer .. the reported latencies: %s",
             label + ": " + std::to_string(shortest) + " of " + std::to_string(reported));
    }
    if (!RoundTripFound(s))
        Fail("too few samples at the round trip: %s", label);
}

// Create, stream, release: what a host does for one stream. `rate` 0 keeps the driver's rate;
// `size` 0 takes the preferred buffer size, as the libraries do unless told otherwise.
OpenResult OpenAndStream(const ListedDriver& driver, double rate, long size, int minCallbacks,
                         const std::string& label) {
    OpenResult result;
    IASIO* asio = nullptr;
    const HRESULT hr = CoCreateInstance(driver.clsid, nullptr, CLSCTX_INPROC_SERVER, driver.clsid,
                                        reinterpret_cast<void**>(&asio));
    if (FAILED(hr) || asio == nullptr) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
        Fail("CoCreateInstance: %s", label + ": " + text);
        return result;
    }
    Stream s;
    s.asio = asio;
    s.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    stream = &s;
    ASIOCallbacks callbacks{&BufferSwitch, &SampleRateDidChange, &AsioMessage, nullptr};
    bool created = false;
    bool started = false;
    do {
        if (asio->init(nullptr) != ASIOTrue) {
            char message[128] = {};
            asio->getErrorMessage(message);
            Fail("init: %s", label + ": " + message);
            break;
        }
        char name[32] = {};
        asio->getDriverName(name);
        ASIOLong inputs = 0, outputs = 0;
        ASIOLong minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        if (asio->getChannels(&inputs, &outputs) != ASE_OK || inputs < 1 || outputs < 1 ||
            asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK ||
            preferred < minSize || preferred > maxSize) {
            Fail("channels and buffer sizes: %s", label);
            break;
        }
        if (rate > 0) {
            ASIOSampleRate now = 0;
            if (asio->canSampleRate(rate) != ASE_OK || asio->setSampleRate(rate) != ASE_OK ||
                asio->getSampleRate(&now) != ASE_OK || now != rate) {
                Fail("sample rate: %s", label);
                break;
            }
        }
        bool typesOk = true;
        for (int input = 0; input < 2; ++input) {
            for (ASIOLong c = 0; c < (input ? inputs : outputs); ++c) {
                ASIOChannelInfo info{};
                info.channel = c;
                info.isInput = input;
                if (asio->getChannelInfo(&info) != ASE_OK || info.type != ASIOSTInt32LSB)
                    typesOk = false;
                ASIOBufferInfo b{};
                b.isInput = input;
                b.channelNum = c;
                s.infos.push_back(b);
            }
        }
        if (!typesOk) {
            Fail("every channel must be 32-bit little-endian integer: %s", label);
            break;
        }
        if (size == 0) {
            size = preferred;
        } else if (size < minSize || size > maxSize) {
            Fail("buffer size outside the driver's limits: %s", label);
            break;
        }
        s.bufferSize = size;
        s.inputs = static_cast<int>(inputs);
        s.minCallbacks = minCallbacks;
        s.maxCallbacks = minCallbacks * 50;
        if (asio->createBuffers(s.infos.data(), static_cast<ASIOLong>(s.infos.size()), size,
                                &callbacks) != ASE_OK) {
            Fail("createBuffers: %s", label);
            break;
        }
        created = true;
        ASIOLong inputLatency = 0, outputLatency = 0;
        if (asio->getLatencies(&inputLatency, &outputLatency) != ASE_OK) {
            Fail("getLatencies: %s", label);
            break;
        }
        s.outputReady = asio->outputReady() == ASE_OK;
        if (asio->start() != ASE_OK) {
            Fail("start: %s", label);
            break;
        }
        started = true;
        const DWORD waited = WaitForSingleObject(s.done, 20000);
        asio->stop();
        started = false;
        result.callbacks = s.callbacks.load();
        if (waited != WAIT_OBJECT_0) {
            Fail("the stream stalled: %s",
                 label + ": " + std::to_string(result.callbacks) + " callbacks in 20 s");
            break;
        }
        result.bufferSize = size;
        CheckSamples(s, static_cast<uint32_t>(inputLatency + outputLatency), label, &result);
        result.ok = failures == 0;
    } while (false);
    if (started)
        asio->stop();
    if (created)
        asio->disposeBuffers();
    asio->Release();
    stream = nullptr;
    CloseHandle(s.done);
    return result;
}

bool ModuleLoaded(const ListedDriver& driver) {
    return GetModuleHandleA(BaseName(driver.module).c_str()) != nullptr;
}

const ListedDriver* Find(const std::vector<ListedDriver>& drivers, const char* name) {
    for (const ListedDriver& d : drivers) {
        if (d.name == name)
            return &d;
    }
    return nullptr;
}

// Threads of this process, as the system lists them.
int ThreadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// The exit check: the module's unload is the last thing the host does before it ends.
int Unload(const char* name) {
    CoInitialize(nullptr);
    const int threadsBefore = ThreadCount();
    const std::vector<ListedDriver> drivers = ListDrivers();
    const ListedDriver* driver = Find(drivers, name);
    if (driver == nullptr) {
        Fail("not in the driver list: %s", name);
        CoUninitialize();
        return 1;
    }
    // Long periods, as hosts with large buffers have: a clock thread left waiting for its next
    // period is still there when the module goes.
    const OpenResult r = OpenAndStream(*driver, 0, kLongBuffer, 4, "unload");
    CoFreeUnusedLibraries();
    if (ModuleLoaded(*driver))
        Fail("still loaded after CoFreeUnusedLibraries: %s", driver->module);
    CoUninitialize();
    // A thread the module left behind would run on in freed memory: none may be left, and one
    // that wakes up within a few periods faults here rather than after the process has gone.
    const int threadsAfter = ThreadCount();
    if (threadsAfter > threadsBefore) {
        Fail("threads left after the unload: %s",
             std::to_string(threadsBefore) + " before, " + std::to_string(threadsAfter));
    }
    Sleep(50);
    if (!r.ok || failures != 0)
        return 1;
    std::printf("ok: %d callbacks, round trip %u\n", r.callbacks, r.roundTrip);
    std::fflush(stdout);
    return 0;
}

int Check(const char* name, int opens) {
    const DWORD begin = GetTickCount();
    CoInitialize(nullptr);
    const std::vector<ListedDriver> drivers = ListDrivers();
    const ListedDriver* driver = Find(drivers, name);
    if (driver == nullptr) {
        Fail("not in the driver list: %s", name);
        CoUninitialize();
        return 1;
    }
    std::printf("driver \"%s\" (%s), class %s, module %s\n", driver->name.c_str(),
                driver->description.c_str(), driver->clsidText.c_str(), driver->module.c_str());

    // The rates the libraries try, as the driver answers them.
    std::vector<double> rates;
    {
        IASIO* asio = nullptr;
        if (FAILED(CoCreateInstance(driver->clsid, nullptr, CLSCTX_INPROC_SERVER, driver->clsid,
                                    reinterpret_cast<void**>(&asio))) ||
            asio == nullptr) {
            Fail("CoCreateInstance: %s", driver->name);
            CoUninitialize();
            return 1;
        }
        if (asio->init(nullptr) == ASIOTrue) {
            for (double r : {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}) {
                if (asio->canSampleRate(r) == ASE_OK)
                    rates.push_back(r);
            }
        }
        asio->Release();
        CoFreeUnusedLibraries();
    }
    if (rates.size() < 2) {
        Fail("fewer than two common rates offered: %s", driver->name);
        CoUninitialize();
        return 1;
    }

    // The driver's output lead is a time, so the round trip in samples is one per rate and size.
    std::map<std::pair<int, long>, uint32_t> roundTrips;
    uint64_t fresh = 0, silent = 0;
    for (int i = 0; i < opens && failures == 0; ++i) {
        const double rate = rates[static_cast<size_t>(i) % rates.size()];
        const std::string label =
            "open " + std::to_string(i + 1) + " at " + std::to_string(static_cast<int>(rate));
        const OpenResult r = OpenAndStream(*driver, rate, 0, 16, label);
        // Released: nothing holds the module any more, so it goes at once.
        CoFreeUnusedLibraries();
        if (ModuleLoaded(*driver))
            Fail("still loaded after release: %s", label);
        if (!r.ok)
            break;
        const std::pair<int, long> key(static_cast<int>(rate), r.bufferSize);
        auto known = roundTrips.find(key);
        if (known == roundTrips.end()) {
            roundTrips[key] = r.roundTrip;
        } else if (known->second != r.roundTrip) {
            Fail("the round trip moved: %s", label + ": " + std::to_string(r.roundTrip) +
                                                 " after " + std::to_string(known->second));
        }
        fresh += r.fresh;
        silent += r.silent;
    }
    CoUninitialize();
    for (const auto& rt : roundTrips) {
        std::printf("%d Hz, buffer %ld: round trip %u samples\n", rt.first.first, rt.first.second,
                    rt.second);
    }
    std::printf("input samples: %llu at the round trip, %llu silent\n",
                static_cast<unsigned long long>(fresh), static_cast<unsigned long long>(silent));
    std::printf("%d opens across %zu rates in %lu ms: %s\n", opens, rates.size(),
                static_cast<unsigned long>(GetTickCount() - begin),
                failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}

// ---- A scripted session ----------------------------------------------------------------------
// The virtual device plays the fault script that peer_host.sh configures, timed from the first
// stream start: unplugged at 1.0 s and plugged back at 1.5 s, stalled from 2.0 to 2.3 s, and its
// rate moved to 96000 Hz by the device itself at 4.0 s. What a careful host must see, every time
// taken on the device's script clock (its state query), which the script's entries run by:
// - the reset request within kResetWithinPeriods periods of the unplug, before the plug;
// - the no-device answers of every init until the plug, and a clean init after it;
// - bit-exact data again after the device's stall: the stall stops the device's clock, so no
//   period is lost and no resync request is due for it;
// - right after it, the host's own callback blocked for longer than the driver's rings: then
//   exactly one resync request, which follows the device's stall and the host's, and bit-exact
//   data again;
// - a reset request after the device's rate change, and a bit-exact stream at 96000 Hz.

constexpr DWORD kScriptPatienceMs = 15000;
constexpr DWORD kHostStallMs = 700;  // the rings hold 64 periods: 341 ms at 256 / 48000 Hz
enum ScriptEntryIndex { kUnplug, kPlug, kStallOn, kStallOff, kRateMove, kScriptEntries };
enum Segment { kAfterPlug, kAfterDeviceStall, kAfterHostStall };

// The reset request after the unplug, at most this many periods of the stream later. The
// driver's event thread waits on the instance's removal event beside its period event, and the
// first request that fails because the instance is gone marks the device lost at once: the
// request goes out from the wake-up the removal starts, or from the one already under way when
// the unplug came. That one may hold its position read up to the read's limit of four periods
// (a read that takes longer counts as a lost device) and finish its period's callback within
// one more: 4 + 1. (Measured under wine: 0.05 to 0.83 periods, also with three busy processes on
// two cores.) The old check allowed the whole half second until the plug, 94 periods.
constexpr double kResetWithinPeriods = 5;

bool WaitUntil(const std::function<bool()>& met, DWORD ms) {
    const DWORD begin = GetTickCount();
    while (!met()) {
        if (GetTickCount() - begin > ms)
            return false;
        Sleep(2);
    }
    return true;
}

// The device's state of instance 1 (its state query), or null without one.
nlohmann::json DeviceState() {
    const SimQuery query = simQuery.load();
    std::vector<char> out(65536);
    if (query == nullptr || query("state 1", out.data(), static_cast<int>(out.size())) < 0)
        return nullptr;
    return nlohmann::json::parse(out.data(), nullptr, false);
}

double ScriptTimeNow() {
    const nlohmann::json state = DeviceState();
    if (!state.is_object() || !state.contains("script"))
        return -1;
    return state["script"].value("time", -1.0);
}

// The script's entries as the device reports them, each with the script time it ran at, or -1
// while it has not.
std::vector<double> ScriptRanAt() {
    std::vector<double> ranAt;
    const nlohmann::json state = DeviceState();
    if (!state.is_object() || !state.contains("script"))
        return ranAt;
    for (const auto& e : state["script"]["entries"])
        ranAt.push_back(e.value("ran", false) ? e.value("ranAt", 0.0) : -1.0);
    return ranAt;
}

// Until the entry has run: the script time it ran at, or -1 when it did not within the patience.
double WaitForEntry(int entry) {
    double at = -1;
    WaitUntil(
        [&] {
            const std::vector<double> ranAt = ScriptRanAt();
            at = ranAt.size() == kScriptEntries ? ranAt[static_cast<size_t>(entry)] : -1;
            return at >= 0;
        },
        kScriptPatienceMs);
    return at;
}

SimQuery FindSimQuery(const ListedDriver& driver) {
    const HMODULE module = GetModuleHandleA(BaseName(driver.module).c_str());
    return module != nullptr ? reinterpret_cast<SimQuery>(
                                   reinterpret_cast<void*>(GetProcAddress(module, "MervaSimQuery")))
                             : nullptr;
}

// One driver object with its stream: created and initialised, then buffers of the preferred
// size on every channel, started.
struct Live {
    IASIO* asio = nullptr;
    Stream s;
    ASIOCallbacks callbacks{&BufferSwitch, &SampleRateDidChange, &AsioMessage, nullptr};
    bool created = false;
    bool started = false;
    uint32_t reported = 0;
    double rate = 0;
};

IASIO* CreateDriver(const ListedDriver& driver) {
    IASIO* asio = nullptr;
    if (FAILED(CoCreateInstance(driver.clsid, nullptr, CLSCTX_INPROC_SERVER, driver.clsid,
                                reinterpret_cast<void**>(&asio)))) {
        return nullptr;
    }
    return asio;
}

bool StartLive(Live& l, const std::string& label) {
    ASIOLong inputs = 0, outputs = 0, minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (l.asio->getChannels(&inputs, &outputs) != ASE_OK || inputs < 1 || outputs < 1 ||
        l.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK ||
        l.asio->getSampleRate(&l.rate) != ASE_OK || l.rate <= 0) {
        Fail("channels, buffer sizes and rate: %s", label);
        return false;
    }
    for (int input = 0; input < 2; ++input) {
        for (ASIOLong c = 0; c < (input ? inputs : outputs); ++c) {
            ASIOBufferInfo b{};
            b.isInput = input;
            b.channelNum = c;
            l.s.infos.push_back(b);
        }
    }
    l.s.asio = l.asio;
    l.s.bufferSize = preferred;
    l.s.inputs = static_cast<int>(inputs);
    l.s.minCallbacks = 16;
    l.s.maxCallbacks = 1 << 30;
    l.s.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    stream = &l.s;
    if (l.asio->createBuffers(l.s.infos.data(), static_cast<ASIOLong>(l.s.infos.size()), preferred,
                              &l.callbacks) != ASE_OK) {
        Fail("createBuffers: %s", label);
        return false;
    }
    l.created = true;
    ASIOLong in = 0, out = 0;
    l.asio->getLatencies(&in, &out);
    l.reported = static_cast<uint32_t>(in + out);
    l.s.outputReady = l.asio->outputReady() == ASE_OK;
    l.started = l.asio->start() == ASE_OK;
    if (!l.started)
        Fail("start: %s", label);
    return l.started;
}

double PeriodSeconds(const Live& l) {
    return l.rate > 0 ? static_cast<double>(l.s.bufferSize) / l.rate : 0;
}

// Stops and releases; then every input sample of the stream is checked. The round trip the
// stream showed (0 when it did not stream or was not checked).
uint32_t EndLive(Live& l, const std::string& label, bool check) {
    if (l.started)
        l.asio->stop();
    if (l.created)
        l.asio->disposeBuffers();
    if (l.asio != nullptr)
        l.asio->Release();
    stream = nullptr;
    if (l.s.done != nullptr)
        CloseHandle(l.s.done);
    if (!check || !l.started)
        return 0;
    OpenResult r;
    CheckSamples(l.s, l.reported, label, &r);
    std::printf("%s: %d callbacks, round trip %u, %llu samples at it, %llu silent\n", label.c_str(),
                l.s.callbacks.load(), r.roundTrip, static_cast<unsigned long long>(r.fresh),
                static_cast<unsigned long long>(r.silent));
    return r.roundTrip;
}

// Until the device is back: every init before it must fail and leave the no-device answers.
// Returns the initialised driver, or null.
IASIO* InitWhenBack(const ListedDriver& driver, int* refusals) {
    const DWORD begin = GetTickCount();
    while (GetTickCount() - begin < kScriptPatienceMs) {
        IASIO* asio = CreateDriver(driver);
        if (asio == nullptr) {
            Fail("CoCreateInstance: %s", "while the device is away");
            return nullptr;
        }
        if (asio->init(nullptr) == ASIOTrue)
            return asio;
        ++*refusals;
        char message[128] = {};
        asio->getErrorMessage(message);
        ASIOLong inputs = 0, outputs = 0;
        ASIOSampleRate rate = 0;
        if (message[0] == '\0' || asio->getChannels(&inputs, &outputs) != ASE_NotPresent ||
            asio->getSampleRate(&rate) != ASE_NotPresent || asio->start() != ASE_NotPresent) {
            Fail("no-device answers: %s", std::string("message \"") + message + "\"");
        }
        asio->Release();
        Sleep(20);
    }
    Fail("init: %s", "the device did not come back");
    return nullptr;
}

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", s);
    return text;
}

// Streams until the unplug: the reset request must follow it within kResetWithinPeriods, and
// the stream until then is bit-exact. The round trip it showed, or 0.
uint32_t UntilTheUnplug(const ListedDriver& driver) {
    Live l;
    l.asio = CreateDriver(driver);
    if (l.asio == nullptr || l.asio->init(nullptr) != ASIOTrue) {
        Fail("init: %s", "before the script");
        EndLive(l, "", false);
        return 0;
    }
    simQuery = FindSimQuery(driver);
    if (simQuery.load() == nullptr)
        Fail("the module has no device to query: %s", driver.module);
    const bool heard = StartLive(l, "until the unplug") &&
                       WaitUntil([] { return requests.resets.load() > 0; }, kScriptPatienceMs);
    const double resetAt = requests.lastResetAt.load();
    const std::vector<double> ranAt = ScriptRanAt();
    const double period = PeriodSeconds(l);
    const uint32_t roundTrip = EndLive(l, "until the unplug", true);
    if (!heard || ranAt.size() != kScriptEntries || ranAt[kUnplug] < 0 || resetAt < 0) {
        Fail("the unplug: %s", "no reset request, or no script");
        return 0;
    }
    const double periods = (resetAt - ranAt[kUnplug]) / period;
    std::printf("unplug at %.3f s, reset request at %.3f s: %.2f periods later (at most %.0f)\n",
                ranAt[kUnplug], resetAt, periods, kResetWithinPeriods);
    if (periods < 0 || periods > kResetWithinPeriods)
        Fail("reset request not within a few periods of the unplug: %s",
             std::to_string(periods) + " periods");
    if (ranAt[kPlug] >= 0 && ranAt[kPlug] <= resetAt)
        Fail("reset request only after the plug: %s", Seconds(ranAt[kPlug]));
    return roundTrip;
}

// Until the input samples of the stream's current segment at its watched round trip fill two
// buffers per channel: bit-exact data flowing again.
bool DataAgain(const Live& l, int segment, const std::string& after) {
    const uint64_t enough = 2 * static_cast<uint64_t>(l.s.bufferSize) * l.s.inputs;
    if (WaitUntil([&] { return l.s.freshIn[segment].load() >= enough; }, kScriptPatienceMs))
        return true;
    Fail("no data at the round trip again after %s", after);
    return false;
}

// The host's stall, right after the device's: exactly one resync request, after both stalls,
// and data again after it. False when the stream cannot go on.
bool HostStall(Live& l, double deviceStallEnd) {
    if (requests.resyncs.load() != 0)
        Fail("a resync request for the device's stall, which loses no period: %s",
             std::to_string(requests.resyncs.load()));
    const double stallFrom = ScriptTimeNow();
    l.s.stallArmed = true;
    if (!WaitUntil([] { return requests.resyncs.load() > 0; }, kScriptPatienceMs)) {
        Fail("no resync request after the host's stall of %s",
             std::to_string(kHostStallMs) + " ms");
        return false;
    }
    const double resyncAt = requests.lastResyncAt.load();
    std::printf("host stall of %lu ms from %.3f s: resync request at %.3f s\n",
                static_cast<unsigned long>(kHostStallMs), stallFrom, resyncAt);
    if (resyncAt < deviceStallEnd || resyncAt < stallFrom)
        Fail("the resync request does not follow the device's and the host's stall: %s",
             Seconds(resyncAt));
    return DataAgain(l, kAfterHostStall, "the host's stall");
}

// After the plug: data, the device's stall and data again, the host's stall and data again,
// until the reset request of the device's rate change. The reset request's script time, or -1.
double AfterThePlug(Live& l, uint32_t roundTrip) {
    l.s.watchedRoundTrip = roundTrip;
    l.s.stallMs = kHostStallMs;
    l.s.afterStall = kAfterHostStall;
    const int resetsBefore = requests.resets.load();
    if (!StartLive(l, "after the plug") || !DataAgain(l, kAfterPlug, "the plug"))
        return -1;
    const double stallOn = WaitForEntry(kStallOn);
    const double stallOff = WaitForEntry(kStallOff);
    l.s.segment = kAfterDeviceStall;
    if (stallOff < 0 || !DataAgain(l, kAfterDeviceStall, "the device's stall"))
        return -1;
    std::printf("device stalled %.3f to %.3f s: data again\n", stallOn, stallOff);
    if (!HostStall(l, stallOff))
        return -1;
    if (!WaitUntil([&] { return requests.resets.load() > resetsBefore; }, kScriptPatienceMs)) {
        Fail("no reset request: %s", "after the device's rate change");
        return -1;
    }
    if (requests.resyncs.load() != 1)
        Fail("resync requests after the plug, not one: %s",
             std::to_string(requests.resyncs.load()));
    return requests.lastResetAt.load();
}

int Scripted(const char* name) {
    CoInitialize(nullptr);
    const std::vector<ListedDriver> drivers = ListDrivers();
    const ListedDriver* driver = Find(drivers, name);
    if (driver == nullptr) {
        Fail("not in the driver list: %s", name);
        return 1;
    }
    const uint32_t roundTrip = UntilTheUnplug(*driver);
    if (roundTrip == 0)
        return 1;

    int refusals = 0;
    Live second;
    second.asio = InitWhenBack(*driver, &refusals);
    if (second.asio == nullptr)
        return 1;
    const std::vector<double> plugged = ScriptRanAt();
    std::printf("no device for %d inits; init again at %.3f s (plug at %.3f s)\n", refusals,
                ScriptTimeNow(), plugged.size() == kScriptEntries ? plugged[kPlug] : -1.0);
    if (refusals == 0 || plugged.size() != kScriptEntries || plugged[kPlug] < 0)
        Fail("init succeeded while the device was away: %s", std::to_string(refusals));

    const double rateReset = AfterThePlug(second, roundTrip);
    const double periodAfterPlug = PeriodSeconds(second);
    const uint32_t again = EndLive(second, "after the plug", true);
    if (again != roundTrip)
        Fail("the round trip moved after the plug: %s",
             std::to_string(again) + " after " + std::to_string(roundTrip));
    const std::vector<double> later = ScriptRanAt();
    if (rateReset < 0 || later.size() != kScriptEntries || later[kRateMove] < 0 ||
        rateReset < later[kRateMove]) {
        return Fail("the rate change: %s", "no reset request after it"), 1;
    }
    std::printf("rate moved at %.3f s, reset request %.2f periods later\n", later[kRateMove],
                (rateReset - later[kRateMove]) / periodAfterPlug);

    Live third;
    third.asio = CreateDriver(*driver);
    ASIOSampleRate rate = 0;
    if (third.asio == nullptr || third.asio->init(nullptr) != ASIOTrue ||
        third.asio->getSampleRate(&rate) != ASE_OK || rate != 96000) {
        Fail("init at the device's new rate: %s", std::to_string(rate));
    } else if (StartLive(third, "at 96000 Hz") &&
               WaitForSingleObject(third.s.done, kScriptPatienceMs) != WAIT_OBJECT_0) {
        Fail("no round trip: %s", "at 96000 Hz");
    }
    EndLive(third, "at 96000 Hz", true);
    CoUninitialize();
    std::printf("scripted session: %s\n", failures == 0 ? "passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}

// A fault in any thread ends the process at once with a line saying where, instead of waiting
// for a debugger.
LONG WINAPI OnFault(EXCEPTION_POINTERS* e) {
    std::printf("FAIL: fault 0x%08lX at %p in thread %lu\n",
                static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode),
                e->ExceptionRecord->ExceptionAddress, GetCurrentThreadId());
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(&OnFault);
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 3 && std::strcmp(argv[1], "unload") == 0)
        return Unload(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "script") == 0)
        return Scripted(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "check") == 0) {
        const int opens = std::atoi(argv[3]);
        if (opens >= 1 && opens <= 10000)
            return Check(argv[2], opens);
    }
    std::fprintf(
        stderr,
        "usage: peer-host unload NAME | peer-host check NAME OPENS | peer-host script NAME\n");
    return 2;
}
