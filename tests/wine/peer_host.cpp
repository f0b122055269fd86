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
    // One callback that blocks for stallMs, as a busy host would (scripted session): 0 none.
    int stallAtCallback = 0;
    DWORD stallMs = 0;
};

// What the driver told the host through asioMessage, and when (GetTickCount).
struct Requests {
    std::atomic<int> resets{0};
    std::atomic<int> resyncs{0};
    std::atomic<DWORD> lastResetAt{0};
    std::atomic<DWORD> lastResyncAt{0};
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
                    Count(s, static_cast<uint32_t>((first + i - ((v >> 8) & 0xFFFF)) & 0xFFFF));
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
    if (n == s.stallAtCallback)
        Sleep(s.stallMs);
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
        requests.lastResetAt = GetTickCount();
        ++requests.resets;
        return 1;
    }
    if (selector == kAsioResyncRequest) {
        requests.lastResyncAt = GetTickCount();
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
// stream start: unplugged at 1.0 s and plugged back at 1.5 s, stalled from 2.5 to 2.8 s, and its
// rate moved to 96000 Hz by the device itself at 3.5 s. The host meanwhile blocks one callback
// for longer than the driver's rings once the device is back. What a careful host must see: the
// reset request right after the unplug, the no-device answers until the plug, a clean init
// after it, the resync request after its own stall, a reset request for the new rate, and every
// stream between them bit-exact.

constexpr DWORD kScriptPatienceMs = 15000;
constexpr DWORD kHostStallMs = 700;  // the rings hold 64 periods: 341 ms at 256 / 48000 Hz

bool WaitUntil(const std::function<bool()>& met, DWORD ms) {
    const DWORD begin = GetTickCount();
    while (!met()) {
        if (GetTickCount() - begin > ms)
            return false;
        Sleep(2);
    }
    return true;
}

// The script's entries as the device reports them (its state query), each with the script time
// it ran at, or -1 while it has not.
std::vector<double> ScriptRanAt(const ListedDriver& driver) {
    using Query = int (*)(const char*, char*, int);
    std::vector<double> ranAt;
    const HMODULE module = GetModuleHandleA(BaseName(driver.module).c_str());
    const auto query = module != nullptr ? reinterpret_cast<Query>(reinterpret_cast<void*>(
                                               GetProcAddress(module, "MervaSimQuery")))
                                         : nullptr;
    static char out[65536];
    if (query == nullptr || query("state 1", out, sizeof out) < 0)
        return ranAt;
    const nlohmann::json state = nlohmann::json::parse(out, nullptr, false);
    if (!state.is_object() || !state.contains("script"))
        return ranAt;
    for (const auto& e : state["script"]["entries"])
        ranAt.push_back(e.value("ran", false) ? e.value("ranAt", 0.0) : -1.0);
    return ranAt;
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
        l.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK) {
        Fail("channels and buffer sizes: %s", label);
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

// Stops and releases; then every input sample of the stream is checked.
void EndLive(Live& l, const std::string& label, bool check) {
    if (l.started)
        l.asio->stop();
    if (l.created)
        l.asio->disposeBuffers();
    if (l.asio != nullptr)
        l.asio->Release();
    stream = nullptr;
    if (l.s.done != nullptr)
        CloseHandle(l.s.done);
    if (check && l.started) {
        OpenResult r;
        CheckSamples(l.s, l.reported, label, &r);
        std::printf("%s: %d callbacks, round trip %u, %llu samples at it, %llu silent\n",
                    label.c_str(), l.s.callbacks.load(), r.roundTrip,
                    static_cast<unsigned long long>(r.fresh),
                    static_cast<unsigned long long>(r.silent));
    }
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

// Streams until the reset request after `resetsBefore`; the time it came, or 0.
DWORD StreamUntilReset(Live& l, int resetsBefore, const std::string& label) {
    if (!StartLive(l, label))
        return 0;
    if (!WaitUntil([&] { return requests.resets.load() > resetsBefore; }, kScriptPatienceMs)) {
        Fail("no reset request: %s", label);
        return 0;
    }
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
    // Before the unplug.
    Live first;
    first.asio = CreateDriver(*driver);
    if (first.asio == nullptr || first.asio->init(nullptr) != ASIOTrue) {
        Fail("init: %s", "before the script");
        return 1;
    }
    const DWORD start = GetTickCount();
    const DWORD reset = StreamUntilReset(first, 0, "until the unplug");
    const std::vector<double> ranAt = ScriptRanAt(*driver);
    EndLive(first, "until the unplug", true);
    if (reset == 0 || ranAt.size() != 5 || ranAt[0] < 0)
        return Fail("the unplug: %s", "no reset request or no script"), 1;
    const double periodMs = 256 * 1000.0 / 48000;
    const double afterUnplug = (reset - start) - ranAt[0] * 1000;
    std::printf("unplug at %.3f s, reset request %.0f ms (%.1f periods) later\n", ranAt[0],
                afterUnplug, afterUnplug / periodMs);
    // The plug comes half a second after the unplug: the request must have come before it.
    if (afterUnplug > 500)
        Fail("reset request late after the unplug: %s", std::to_string(afterUnplug) + " ms");

    int refusals = 0;
    Live second;
    second.asio = InitWhenBack(*driver, &refusals);
    if (second.asio == nullptr)
        return 1;
    const std::vector<double> plugged = ScriptRanAt(*driver);
    std::printf("no device for %d inits; init again %.0f ms into the script (plug at %.3f s)\n",
                refusals, static_cast<double>(GetTickCount() - start), plugged.at(1));
    if (refusals == 0 || plugged.at(1) < 0)
        Fail("init succeeded while the device was away: %s", std::to_string(refusals));

    // Back: the host's own stall, the device's stall, then the device's rate change.
    second.s.stallAtCallback = 40;
    second.s.stallMs = kHostStallMs;
    const int resyncsBefore = requests.resyncs.load();
    const DWORD rateReset = StreamUntilReset(second, requests.resets.load(), "after the plug");
    const std::vector<double> later = ScriptRanAt(*driver);
    EndLive(second, "after the plug", true);
    if (requests.resyncs.load() == resyncsBefore)
        Fail("no resync request after the host's stall of %s",
             std::to_string(kHostStallMs) + " ms");
    else
        std::printf("resync request %lu ms into the script\n",
                    static_cast<unsigned long>(requests.lastResyncAt.load() - start));
    if (rateReset == 0 || later.at(4) < 0)
        return Fail("the rate change: %s", "no reset request"), 1;
    std::printf(
        "device stalled %.3f to %.3f s; rate moved at %.3f s, reset request %.0f ms later\n",
        later[2], later[3], later[4], (rateReset - start) - later[4] * 1000);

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
