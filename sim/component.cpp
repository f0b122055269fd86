// The kernel port side of the simulated component: handles, the thirty requests, the map.
#include <array>
#include <cctype>
#include <cstring>

#include "platform/winapi.h"
#include "protocol/naming.h"
#include "sim/component_impl.h"
#include "sim/config_keys.h"
#include "protocol/block_header.h"

namespace sim {

using protocol::kRequests;

namespace {

// Every request of the protocol has a function number in one block of 256, so that block
// indexes a table: the lookup runs on every request, the position request once a period among
// them, and a search of the list cost about as much as the rest of the request's dispatch.
constexpr uint32_t kFunctionBase = 0x800;
constexpr uint32_t Function(uint32_t code) {
    return (code >> 2) & 0xFFFu;
}

constexpr uint8_t kNoRequest = 0xFF;
struct IndexTable {
    uint8_t index[256];
};

constexpr IndexTable MakeIndexTable() {
    IndexTable table{};
    for (uint8_t& entry : table.index)
        entry = kNoRequest;
    for (int i = 0; i < protocol::kRequestCount; ++i)
        table.index[Function(kRequests[i].code) - kFunctionBase] = static_cast<uint8_t>(i);
    return table;
}

constexpr IndexTable kIndexTable = MakeIndexTable();

// The table finds the candidate by its function number; the whole code must match, so a
// request with another device type, method or access is still unknown.
constexpr int Index(uint32_t code) {
    const uint32_t f = Function(code) - kFunctionBase;
    if (f >= 256)
        return -1;
    const uint8_t i = kIndexTable.index[f];
    return i != kNoRequest && kRequests[i].code == code ? int{i} : -1;
}

// Each request finds itself: a function number outside the block fails to build the table,
// and two requests sharing one would leave the first unfound.
constexpr bool EveryRequestFindsItself() {
    for (int i = 0; i < protocol::kRequestCount; ++i) {
        if (Index(kRequests[i].code) != i)
            return false;
    }
    return true;
}
static_assert(EveryRequestFindsItself(), "request function numbers are distinct and in one block");

// Limit per instance on attached clients, not on open handles; an attach beyond it is refused with
// ERROR_NOT_ENOUGH_MEMORY.
constexpr size_t kMaxClients = 16;

// Evaluated at compile time for the assertion below, so a larger record added to the table breaks
// the build instead of overrunning Control's buffer. The largest now is 2056 bytes.
constexpr uint32_t LargestRecord() {
    uint32_t largest = 0;
    for (const protocol::RequestInfo& r : kRequests)
        largest = r.size > largest ? r.size : largest;
    return largest;
}
// Control() copies every record through a buffer of this size.
static_assert(LargestRecord() == sizeof(protocol::DeviceIdentityRecord), "record buffer size");

// Instance names compare as the system compares device names: without regard to case.
int ParseInstanceName(const char* name) {
    // Zero stands for "no such instance": numbers start at 1, and Find turns 0 into a null
    // pointer, so callers need no separate check.
    if (name == nullptr)
        return 0;
    for (int n = 1; n <= kMaxInstances; ++n) {
        char expected[protocol::kInstanceNameChars];
        protocol::FormatInstanceName(expected, n);
        size_t i = 0;
        // The casts matter because tolower is undefined for negative values, which a plain char
        // above 0x7F may hold.
        while (expected[i] != '\0' && name[i] != '\0' &&
               std::tolower(static_cast<unsigned char>(expected[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]))) {
            ++i;
        }
        // Both strings must end together, otherwise a name with extra characters after a valid one
        // would open that instance.
        if (expected[i] == '\0' && name[i] == '\0')
            return n;
    }
    return 0;
}

// Events travel through the records as 64-bit integers, whatever the caller's pointer size, and 0
// means that none was given.
void Signal(uint64_t event) {
    if (event != 0)
        SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event)));
}

}  // namespace

// Gives code outside this file's unnamed namespace the same index, with -1 for an unknown code.
int RequestIndex(uint32_t code) {
    return Index(code);
}

Component::Impl::Impl(const Config& c) : original(c), clock(c.clock), script(c.script, c.clock) {
    for (int n = 1; n <= kMaxInstances; ++n)
        instances[static_cast<size_t>(n - 1)].number = n;
    for (const InstanceConfig& ic : c.instances) {
        // The parser refuses these; a Config built in code keeps the first of each number.
        if (ic.number < 1 || ic.number > kMaxInstances)
            continue;
        Instance& inst = instances[static_cast<size_t>(ic.number - 1)];
        if (inst.configured)
            continue;
        inst.configured = true;
        ResetInstance(inst, &ic);
    }
}

void Component::Impl::ResetInstance(Instance& inst, const InstanceConfig* config) {
    inst.config = detail::Sanitized(*config);
    inst.present = true;
    inst.settings = inst.config.settings;
    inst.asioState = protocol::AsioStateRecord{};
    inst.deviceRate = inst.config.rate;
    inst.streamRate = inst.config.rate;
    inst.settlePolls = 0;
    inst.outputMode = 0;
    inst.clientOption = 0;
    for (auto& h : handles) {
        if (h.second.number == inst.number)
            h.second.messages = 0;
    }
    inst.stopped = false;
    inst.stalled = false;
    inst.failCount.fill(0);
    inst.pendCount.fill(0);
    inst.pendMs.fill(0);
    inst.shortCount.fill(0);
    inst.cancelsIgnored = false;
    inst.cancelsIgnoredUntilNs = 0;
    inst.map.cancelAsked = false;
    while (!inst.pending.empty())
        EndPending(inst, 0, kStatusCancelled);
    inst.cancels = 0;
    inst.periods = 0;
    inst.latePeriods = 0;
    inst.requests.fill(0);
    inst.failures.fill(0);
    inst.shortAnswers.fill(0);
}

// A configured instance is returned even while it is removed. A caller that needs the device
// itself must test present as well, as Open does.
Instance* Component::Impl::Find(int number) {
    if (number < 1 || number > kMaxInstances)
        return nullptr;
    Instance& inst = instances[static_cast<size_t>(number - 1)];
    return inst.configured ? &inst : nullptr;
}

// Returns false in every case, so that a caller can record the reason and fail in one statement.
bool Component::Impl::Refuse(const std::string& reason) {
    lastReason = reason;
    return false;
}

// The handle remembers the instance's current generation. Once RemoveInstance raises that number,
// the handle no longer reaches the device, even if an instance with the same number comes back.
HANDLE Component::Impl::Open(int number) {
    Instance* inst = Find(number);
    if (inst == nullptr || !inst->present) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Values only count upwards, so a closed handle's value is not given to the next open. The
    // step of 4 matches the spacing of real system handles.
    const uintptr_t value = nextHandle;
    nextHandle += 4;
    handles[value] = HandleEntry{number, inst->generation};
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(value);
}

void Component::Impl::CompleteMap(Instance& inst, uint32_t status) {
    if (!inst.map.pending)
        return;
    const Mapping map = inst.map;
    // From here on the block is the caller's again.
    inst.map = Mapping{};
    inst.delay.clear();
    inst.delay.shrink_to_fit();
    Finish(map.overlapped, map.event, status, 0);
}

// Removes all clients attached through one handle, since a handle may have attached several with
// different events.
void Component::Impl::DropClientsOf(Instance& inst, uintptr_t handle) {
    // Remembers whether there was a client to lose. A handle that closes without ever having
    // attached one must not clear a device count that was set by request.
    const size_t before = inst.clients.size();
    // Walks backwards so that erasing an element does not shift those still to be visited.
    for (size_t i = inst.clients.size(); i-- > 0;) {
        if (inst.clients[i].handle == handle)
            inst.clients.erase(inst.clients.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // With no driver attached any more, nobody holds the device for the panel to follow.
    if (before > 0 && inst.clients.empty())
        inst.asioState.deviceCount = 0;
}

void Component::Impl::RemoveInstance(Instance& inst) {
    inst.present = false;
    ++inst.generation;
    inst.streaming = false;
    inst.periodEvent = 0;
    // Nothing is answered any more, cancel routine or not.
    EndRequests(inst, Selection{}, kStatusDeviceRemoved, false);
    std::vector<Client> clients;
    clients.swap(inst.clients);
    for (const Client& c : clients)
        Signal(c.removalEvent);
}

// Sets the stream rate at once, while the device rate follows after a configured number of polls.
// `by` is the handle that asked and gets no message about its own change.
void Component::Impl::ChangeRate(Instance& inst, uint32_t rate, uintptr_t by) {
    // Asking for the rate already in force changes nothing once settled. During a change the same
    // rate passes this test and restarts the poll count, but posts no message.
    if (rate == inst.streamRate && inst.settlePolls == 0)
        return;
    const bool moved = rate != inst.streamRate;
    inst.streamRate = rate;
    inst.settlePolls = inst.config.rateSettlePolls;
    // With no settling configured the device rate must follow here, or it would stay old until
    // someone polled it.
    if (inst.settlePolls == 0)
        inst.deviceRate = rate;
    if (inst.streaming)
        ScheduleFromNow(inst);
    // Every other client's stream and buffers were made for the old rate; the one whose
    // request moved it knows already.
    if (moved)
        PostToClients(inst, protocol::kMessageResetRequest, by);
}

// Bits are added to what a handle has not read yet, so two different messages posted before a read
// both arrive, while the same one posted twice arrives once.
void Component::Impl::PostToClients(Instance& inst, uint32_t bits, uintptr_t except) {
    // Each handle keeps its own word, so that one client's read never takes another's message.
    for (auto& h : handles) {
        // The generation test keeps messages away from handles that were opened before a removal.
        if (h.first != except && h.second.number == inst.number &&
            h.second.generation == inst.generation) {
            h.second.messages |= bits;
        }
    }
    // The words are written before any event is set, so a woken client finds its message. Handles
    // that never attached a client get the word but no signal.
    for (const Client& c : inst.clients) {
        if (c.handle != except)
            Signal(c.messageEvent);
    }
}

// Joins the unread bits of all current handles without clearing them, so looking here takes
// nothing from a client.
uint32_t Component::Impl::PendingMessages(const Instance& inst) const {
    uint32_t bits = 0;
    for (const auto& h : handles) {
        if (h.second.number == inst.number && h.second.generation == inst.generation)
            bits |= h.second.messages;
    }
    return bits;
}

DWORD Component::Impl::Map(Instance& inst, uintptr_t handle, const void* in, void* out,
                           DWORD outBytes, OVERLAPPED* overlapped) {
    if (inst.map.pending)
        return ERROR_ALREADY_EXISTS;
    protocol::BufferMapRecord rec;
    std::memcpy(&rec, in, sizeof rec);
    const uint64_t periodBytes = uint64_t{rec.bufferSize} * inst.config.sampleWidth;
    const uint64_t ringBytes = periodBytes * protocol::kRingPeriods;
    const int channels = inst.config.inputs + inst.config.outputs;
    const uint64_t needed =
        protocol::kSharedHeaderBytes + ringBytes * static_cast<uint64_t>(channels);
    if (uint64_t{rec.ringSamples} != uint64_t{rec.bufferSize} * protocol::kRingPeriods ||
        ringBytes > 0xFFFFFFFFu || needed > outBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    Mapping& m = inst.map;
    m.pending = true;
    m.block = static_cast<uint8_t*>(out);
    m.bytes = outBytes;
    m.event = reinterpret_cast<uintptr_t>(overlapped->hEvent);
    m.overlapped = overlapped;
    m.thread = WatchThisThread();
    MarkPending(overlapped);
    m.handle = handle;
    m.bufferSize = rec.bufferSize;
    m.periodBytes = static_cast<uint32_t>(periodBytes);
    m.ringBytes = static_cast<uint32_t>(ringBytes);
    m.sampleWidth = inst.config.sampleWidth;
    m.inputs = inst.config.inputs;
    m.outputs = inst.config.outputs;
    // A new block has new rings, and the driver starts them at zero. A device still streaming
    // (its stop refused) must not carry positions of larger rings over into this block.
    inst.inputWritePos = 0;
    inst.inputWriteWraps = 0;
    inst.outputReadPos = 0;
    inst.outputReadWraps = 0;
    if (inst.streaming)
        PrepareLoopback(inst);
    return ERROR_IO_PENDING;
}

// The synchronous requests (all but the map), one handler each, found by the request's index.
// A handler reads its input from the caller's record and writes its answer into it; it runs
// with the component's mutex held.
struct Component::Impl::Requests {
    struct Call {
        Impl& impl;
        Instance& inst;
        uintptr_t handle;
        uint8_t* record;
    };
    using Handler = DWORD (*)(const Call& c);

    template <class Record>
    static Record& As(const Call& c) {
        return *reinterpret_cast<Record*>(c.record);
    }
    // The one word of the flag and mode records.
    static uint32_t& Word(const Call& c) { return As<uint32_t>(c); }
    static bool Offered(const InstanceConfig& cfg, uint32_t rate) {
        for (uint32_t r : cfg.rates) {
            if (r == rate)
                return true;
        }
        return false;
    }

    static DWORD GetDeviceIdentity(const Call& c) {
        auto& r = As<protocol::DeviceIdentityRecord>(c);
        const std::string& identity = c.inst.config.identity;
        r.length = static_cast<uint32_t>(identity.size());
        std::memset(r.identity, 0, sizeof r.identity);
        std::memcpy(r.identity, identity.data(), identity.size());
        return ERROR_SUCCESS;
    }
    static DWORD GetChannelCounts(const Call& c) {
        auto& r = As<protocol::ChannelCountRecord>(c);
        r.outputChannels = static_cast<uint8_t>(c.inst.config.outputs);
        r.inputChannels = static_cast<uint8_t>(c.inst.config.inputs);
        return ERROR_SUCCESS;
    }
    static DWORD GetMainFlag(const Call& c) {
        Word(c) = c.inst.config.mainFlag;
        return ERROR_SUCCESS;
    }
    static DWORD SetOutputMode(const Call& c) {
        c.inst.outputMode = Word(c);
        return ERROR_SUCCESS;
    }

    // Streaming and the block.
    static DWORD StartStream(const Call& c) {
        const auto& r = As<const protocol::StreamStartRecord>(c);
        // A start after the device stopped the stream begins afresh, as after a stop.
        if (!c.inst.streaming || c.inst.stopped)
            c.impl.StartStreaming(c.inst);
        if (r.mainCall != 0)
            c.inst.periodEvent = r.periodEvent;
        return ERROR_SUCCESS;
    }
    static DWORD StopStream(const Call& c) {
        c.inst.streaming = false;
        c.inst.stopped = false;
        c.inst.periodEvent = 0;
        return ERROR_SUCCESS;
    }
    static DWORD ReleaseBuffer(const Call& c) {
        c.impl.CompleteMap(c.inst, kStatusSuccess);
        return ERROR_SUCCESS;
    }
    static DWORD GetLatencies(const Call& c) {
        auto& r = As<protocol::LatencyRecord>(c);
        r.inputLatency = c.inst.config.latencies.input;
        r.outputLatency = c.inst.config.latencies.output;
        return ERROR_SUCCESS;
    }
    static DWORD GetBufferLimits(const Call& c) {
        const BufferLimits& b = c.inst.config.bufferLimits;
        As<protocol::BufferLimitsRecord>(c) =
            protocol::BufferLimitsRecord{b.min, b.max, b.preferred, b.granularity};
        return ERROR_SUCCESS;
    }
    static DWORD GetSampleWidth(const Call& c) {
        As<protocol::SampleWidthRecord>(c).bytesPerSample = c.inst.config.sampleWidth;
        return ERROR_SUCCESS;
    }
    static DWORD GetStreamPosition(const Call& c) {
        auto& r = As<protocol::StreamPositionRecord>(c);
        r.periodTime = c.inst.periodTime;
        r.periodIndex = c.inst.devicePeriod;
        return ERROR_SUCCESS;
    }

    // Clients and the driver's state.
    static DWORD AttachClient(const Call& c) {
        const auto& r = As<const protocol::ClientRecord>(c);
        for (const Client& client : c.inst.clients) {
            if (client.handle == c.handle && client.messageEvent == r.messageEvent &&
                client.removalEvent == r.removalEvent) {
                return ERROR_SUCCESS;
            }
        }
        if (c.inst.clients.size() >= kMaxClients)
            return ERROR_NOT_ENOUGH_MEMORY;
        c.inst.clients.push_back(Client{c.handle, r.messageEvent, r.removalEvent});
        // A new client begins with nothing pending: what came before was for nobody.
        c.impl.handles[c.handle].messages = 0;
        return ERROR_SUCCESS;
    }
    static DWORD DetachClient(const Call& c) {
        const auto& r = As<const protocol::ClientRecord>(c);
        std::vector<Client>& clients = c.inst.clients;
        for (size_t i = 0; i < clients.size(); ++i) {
            const Client& client = clients[i];
            if (client.handle == c.handle && client.messageEvent == r.messageEvent &&
                client.removalEvent == r.removalEvent) {
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
                if (clients.empty())
                    c.inst.asioState.deviceCount = 0;
                break;
            }
        }
        return ERROR_SUCCESS;
    }
    static DWORD SetClientOption(const Call& c) {
        c.inst.clientOption = As<const protocol::ClientOptionRecord>(c).option;
        return ERROR_SUCCESS;
    }
    static DWORD SetAsioState(const Call& c) {
        const auto& r = As<const protocol::AsioStateRecord>(c);
        c.inst.asioState.deviceCount = r.deviceCount;
        c.inst.asioState.sampleRate = r.sampleRate;
        return ERROR_SUCCESS;
    }
    static DWORD GetAsioState(const Call& c) {
        auto& r = As<protocol::AsioStateRecord>(c);
        r.deviceCount = c.inst.asioState.deviceCount;
        r.sampleRate = c.inst.asioState.sampleRate;
        return ERROR_SUCCESS;
    }
    static DWORD GetAsioMessage(const Call& c) {
        // The caller's own word: a client reads only what was posted for it.
        uint32_t& pending = c.impl.handles[c.handle].messages;
        As<protocol::AsioMessageRecord>(c).messages = pending;
        pending = 0;
        return ERROR_SUCCESS;
    }

    // Settings and flags.
    static DWORD GetSettings(const Call& c) {
        auto& r = As<protocol::SettingsRecord>(c);
        std::memcpy(&r, &c.inst.settings, protocol::kSettingsBytes);
        r.status = c.inst.config.settingsStatus;
        return ERROR_SUCCESS;
    }
    static DWORD SetSettings(const Call& c) {
        // The rate table is the device's own; a caller's copy of it is not taken.
        auto& r = As<protocol::SettingsRecord>(c);
        const size_t table = sizeof c.inst.settings.rateTable;
        std::memcpy(reinterpret_cast<uint8_t*>(&c.inst.settings) + table, c.record + table,
                    protocol::kSettingsBytes - table);
        std::memcpy(&r, &c.inst.settings, protocol::kSettingsBytes);
        r.status = c.inst.config.writeStatus;
        return ERROR_SUCCESS;
    }
    static DWORD GetBusyFlag(const Call& c) {
        Word(c) = c.inst.config.busy;
        return ERROR_SUCCESS;
    }
    static DWORD GetSystemStreamFlag(const Call& c) {
        Word(c) = c.inst.config.systemStreaming;
        return ERROR_SUCCESS;
    }

    // Rates. The open and the stream rate are the selected rate at once; the device rate
    // follows it after the configured number of polls.
    static DWORD GetSelectedRate(const Call& c) {
        As<protocol::RateRecord>(c).sampleRate = c.inst.streamRate;
        return ERROR_SUCCESS;
    }
    // Both the device rate and the clock state are polls of a rate change in progress.
    static void PollRate(Instance& inst) {
        if (inst.settlePolls > 0) {
            --inst.settlePolls;
        } else {
            inst.deviceRate = inst.streamRate;
        }
    }
    static DWORD GetDeviceRate(const Call& c) {
        PollRate(c.inst);
        As<protocol::RateRecord>(c).sampleRate = c.inst.deviceRate;
        return ERROR_SUCCESS;
    }
    static DWORD GetClockState(const Call& c) {
        PollRate(c.inst);
        const ClockState& configured = c.inst.config.clockState;
        auto& r = As<protocol::ClockStateRecord>(c);
        r.runningRate = configured.runningRate != 0 ? configured.runningRate : c.inst.deviceRate;
        r.selectedRate = configured.selectedRate != 0 ? configured.selectedRate : c.inst.streamRate;
        r.externalClock = configured.external;
        r.externalLocked = configured.locked;
        return ERROR_SUCCESS;
    }
    static DWORD SelectRate(const Call& c, uint32_t rate) {
        if (!Offered(c.inst.config, rate))
            return ERROR_NOT_SUPPORTED;
        c.impl.ChangeRate(c.inst, rate, c.handle);
        return ERROR_SUCCESS;
    }
    static DWORD SetDeviceRate(const Call& c) {
        return SelectRate(c, As<const protocol::RateRecord>(c).sampleRate);
    }
    static DWORD SetStreamRate(const Call& c) {
        return SelectRate(c, As<const protocol::StreamRateRecord>(c).sampleRate);
    }
    static DWORD CheckDeviceRate(const Call& c) {
        auto& r = As<protocol::RateCheckRecord>(c);
        r.offered = Offered(c.inst.config, r.sampleRate) ? 1 : 0;
        return ERROR_SUCCESS;
    }
    static DWORD CheckStreamRate(const Call& c) {
        // A supported rate comes back as asked; any other answer is a refusal.
        auto& r = As<protocol::StreamRateRecord>(c);
        if (!Offered(c.inst.config, r.sampleRate))
            r.sampleRate = 0;
        return ERROR_SUCCESS;
    }

    struct Route {
        uint32_t code;
        Handler handler;
    };
    static constexpr Route kRoutes[] = {
        {protocol::IOCTL_GET_DEVICE_IDENTITY, GetDeviceIdentity},
        {protocol::IOCTL_GET_CHANNEL_COUNTS, GetChannelCounts},
        {protocol::IOCTL_GET_MAIN_FLAG, GetMainFlag},
        {protocol::IOCTL_SET_OUTPUT_MODE, SetOutputMode},
        {protocol::IOCTL_START_STREAM, StartStream},
        {protocol::IOCTL_STOP_STREAM, StopStream},
        {protocol::IOCTL_RELEASE_BUFFER, ReleaseBuffer},
        {protocol::IOCTL_GET_LATENCIES, GetLatencies},
        {protocol::IOCTL_GET_BUFFER_LIMITS, GetBufferLimits},
        {protocol::IOCTL_GET_SAMPLE_WIDTH, GetSampleWidth},
        {protocol::IOCTL_GET_STREAM_POSITION, GetStreamPosition},
        {protocol::IOCTL_ATTACH_CLIENT, AttachClient},
        {protocol::IOCTL_DETACH_CLIENT, DetachClient},
        {protocol::IOCTL_SET_CLIENT_OPTION, SetClientOption},
        {protocol::IOCTL_SET_ASIO_STATE, SetAsioState},
        {protocol::IOCTL_GET_ASIO_STATE, GetAsioState},
        {protocol::IOCTL_GET_SETTINGS, GetSettings},
        {protocol::IOCTL_SET_SETTINGS, SetSettings},
        {protocol::IOCTL_GET_BUSY_FLAG, GetBusyFlag},
        {protocol::IOCTL_GET_OPEN_RATE, GetSelectedRate},
        {protocol::IOCTL_GET_DEVICE_RATE, GetDeviceRate},
        {protocol::IOCTL_SET_DEVICE_RATE, SetDeviceRate},
        {protocol::IOCTL_CHECK_DEVICE_RATE, CheckDeviceRate},
        {protocol::IOCTL_GET_CLOCK_STATE, GetClockState},
        {protocol::IOCTL_GET_SYSTEM_STREAM_FLAG, GetSystemStreamFlag},
        {protocol::IOCTL_SET_STREAM_RATE, SetStreamRate},
        {protocol::IOCTL_CHECK_STREAM_RATE, CheckStreamRate},
        {protocol::IOCTL_GET_ASIO_MESSAGE, GetAsioMessage},
        {protocol::IOCTL_GET_STREAM_RATE, GetSelectedRate},
    };
    // Handlers by request index; the map has none (Control() sends it to Map()).
    static constexpr std::array<Handler, protocol::kRequestCount> Table() {
        std::array<Handler, protocol::kRequestCount> table{};
        for (const Route& route : kRoutes)
            table[static_cast<size_t>(Index(route.code))] = route.handler;
        return table;
    }
    // Every request but the map has exactly one route.
    static constexpr bool EveryRequestButTheMapRouted() {
        std::array<int, protocol::kRequestCount> routes{};
        for (const Route& route : kRoutes) {
            const int index = Index(route.code);
            if (index < 0)
                return false;
            ++routes[static_cast<size_t>(index)];
        }
        for (int i = 0; i < protocol::kRequestCount; ++i) {
            const bool isMap = kRequests[i].code == protocol::IOCTL_MAP_BUFFER;
            if (routes[static_cast<size_t>(i)] != (isMap ? 0 : 1))
                return false;
        }
        return true;
    }
};

// One synchronous request on a well-formed record (input and output are `record`).
DWORD Component::Impl::Execute(Instance& inst, int request, uintptr_t handle, uint8_t* record) {
    static_assert(Requests::EveryRequestButTheMapRouted(), "one handler for every request");
    static constexpr std::array<Requests::Handler, protocol::kRequestCount> kHandlers =
        Requests::Table();
    const Requests::Handler handler = kHandlers[static_cast<size_t>(request)];
    if (handler == nullptr)
        return ERROR_INVALID_FUNCTION;
    return handler(Requests::Call{*this, inst, handle, record});
}

Component::Component(const Config& config) : impl_(new Impl(config)) {
    Impl::Register(impl_.get());
    impl_->self = this;
}

Component::~Component() {
    // First, so that no exiting thread reaches this component from here on.
    Impl::Unregister(impl_.get());
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->quit = true;
        // The callers' records may be gone with their owners before the component: nothing is
        // written into them any more, and whoever still waits is woken.
        for (Instance& inst : impl_->instances) {
            inst.streaming = false;
            if (inst.map.pending)
                Signal(inst.map.event);
            for (const PendingRequest& p : inst.pending)
                Signal(p.event);
            inst.map = Mapping{};
            inst.pending.clear();
        }
        thread = impl_->EndClockThread();
    }
    impl_->wake.notify_all();
    JoinClockThread(thread);
}

HANDLE Component::OpenA(const char* name) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->Open(ParseInstanceName(name));
}

HANDLE Component::OpenW(const wchar_t* name) {
    // Zero-filled, so the copied characters are terminated without writing an end mark.
    char narrow[protocol::kInstanceNameChars] = {};
    if (name != nullptr) {
        size_t i = 0;
        for (; name[i] != L'\0'; ++i) {
            // Keeps the last element free for the terminator. A longer name, or one with a
            // character beyond ASCII, is refused as not found here and never cut short, since a
            // shortened name might match an instance.
            if (i + 1 >= sizeof narrow || static_cast<uint32_t>(name[i]) > 0x7F) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return INVALID_HANDLE_VALUE;
            }
            narrow[i] = static_cast<char>(name[i]);
        }
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A null name becomes number 0 and fails in Open like any unknown name.
    return impl_->Open(name != nullptr ? ParseInstanceName(narrow) : 0);
}

BOOL Component::Close(HANDLE device) {
    std::thread clock;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->ForgetHandle(reinterpret_cast<uintptr_t>(device))) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The last client is gone: so is the clock, before the caller may unload the module.
        // A script with entries left, or a timed fault still to end, keeps it; the thread then
        // ends itself after them.
        if (impl_->handles.empty() && !impl_->script.Pending() && !impl_->TimedFaultsPending())
            clock = impl_->EndClockThread();
    }
    if (clock.joinable()) {
        impl_->wake.notify_all();
        JoinClockThread(clock);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool Component::Impl::ForgetHandle(uintptr_t value) {
    auto it = handles.find(value);
    if (it == handles.end())
        return false;
    const uintptr_t handle = it->first;
    const HandleEntry entry = it->second;
    handles.erase(it);
    Instance& inst = instances[static_cast<size_t>(entry.number - 1)];
    if (entry.generation == inst.generation) {
        // Closing cancels what the handle left behind, as the system does with a file object;
        // a kernel driver without a cancel routine keeps it.
        Selection mine;
        mine.handle = handle;
        EndRequests(inst, mine, kStatusCancelled, true);
        DropClientsOf(inst, handle);
        bool others = false;
        for (const auto& h : handles) {
            if (h.second.number == entry.number && h.second.generation == inst.generation) {
                others = true;
            }
        }
        if (!others) {
            inst.streaming = false;
            inst.periodEvent = 0;
        }
    }
    return true;
}

BOOL Component::Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out,
                        DWORD outBytes, DWORD* bytesReturned, OVERLAPPED* overlapped) {
    // A request that may pend has its thread watched from before the lock: the first time, the
    // watch is registered under a lock of the runtime's or the loader's, which must never nest
    // inside ours.
    if (overlapped != nullptr && overlapped->hEvent != nullptr)
        Impl::WatchThisThread();
    DWORD result = ERROR_SUCCESS;
    DWORD returned = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->handles.find(reinterpret_cast<uintptr_t>(device));
        const int request = RequestIndex(code);
        if (it == impl_->handles.end()) {
            result = ERROR_INVALID_HANDLE;
        } else {
            const uintptr_t handle = it->first;
            Instance& inst = impl_->instances[static_cast<size_t>(it->second.number - 1)];
            if (!inst.present || it->second.generation != inst.generation) {
                result = ERROR_DEVICE_NOT_CONNECTED;
            } else if (request < 0) {
                result = ERROR_INVALID_FUNCTION;
            } else {
                ++inst.requests[static_cast<size_t>(request)];
                const uint32_t size = kRequests[request].size;
                bool wellFormed = false;
                if (code == protocol::IOCTL_MAP_BUFFER) {
                    // The block must hold the header, aligned for its 64-bit words, and the
                    // request needs an event to complete by.
                    wellFormed = inBytes == size && in != nullptr && out != nullptr &&
                                 outBytes >= protocol::kSharedHeaderBytes &&
                                 reinterpret_cast<uintptr_t>(out) % 8 == 0 &&
                                 overlapped != nullptr && overlapped->hEvent != nullptr;
                } else {
                    wellFormed = inBytes == size && outBytes == size &&
                                 (size == 0 || (in != nullptr && out != nullptr));
                }
                if (wellFormed) {
                    result = impl_->Dispatch(
                        inst, Impl::Issue{request, handle, in, out, outBytes, overlapped},
                        &returned);
                } else {
                    result = ERROR_INVALID_PARAMETER;
                    ++inst.failures[static_cast<size_t>(request)];
                }
            }
        }
    }
    if (bytesReturned != nullptr)
        *bytesReturned = returned;
    // As the system does for an overlapped call: the event is reset as the request begins (a
    // request that pends had it reset before it could complete); one that completes at once
    // still has its record filled in and its event signalled, one refused at once neither.
    if (result == ERROR_SUCCESS && overlapped != nullptr) {
        overlapped->InternalHigh = returned;
        __atomic_store_n(&overlapped->Internal, ULONG_PTR{kStatusSuccess}, __ATOMIC_RELEASE);
        if (overlapped->hEvent != nullptr)
            SetEvent(overlapped->hEvent);
    } else if (result != ERROR_IO_PENDING && overlapped != nullptr &&
               overlapped->hEvent != nullptr) {
        ResetEvent(overlapped->hEvent);
    }
    SetLastError(result);
    return result == ERROR_SUCCESS ? TRUE : FALSE;
}

// A well-formed request: the map, one to hold pending, or one answered now.
DWORD Component::Impl::Dispatch(Instance& inst, const Issue& issue, DWORD* returned) {
    const size_t index = static_cast<size_t>(issue.request);
    if (kRequests[issue.request].code == protocol::IOCTL_MAP_BUFFER) {
        int& fail = inst.failCount[index];
        if (fail == 0)
            return Map(inst, issue.handle, issue.in, issue.out, issue.outBytes, issue.overlapped);
        if (fail > 0)
            --fail;
        ++inst.failures[index];
        return ERROR_GEN_FAILURE;
    }
    // Only a request that can complete later, by its event, is held.
    if (inst.pendCount[index] != 0 && issue.overlapped != nullptr &&
        issue.overlapped->hEvent != nullptr) {
        return Pend(inst, issue);
    }
    // The record goes through a copy, so `in` and `out` may be one buffer or two, and a
    // refused request leaves the caller's output untouched.
    const uint32_t size = kRequests[issue.request].size;
    alignas(8) uint8_t record[sizeof(protocol::DeviceIdentityRecord)];
    if (size > 0)
        std::memcpy(record, issue.in, size);
    const DWORD result = Run(inst, issue.request, issue.handle, record);
    if (result == ERROR_SUCCESS) {
        const uint32_t bytes = AnswerBytes(inst, issue.request);
        if (bytes > 0)
            std::memcpy(issue.out, record, bytes);
        *returned = bytes;
    }
    return result;
}

uint32_t Component::Impl::AnswerBytes(Instance& inst, int request) {
    const size_t index = static_cast<size_t>(request);
    const uint32_t size = kRequests[request].size;
    int& count = inst.shortCount[index];
    if (count == 0 || size == 0)
        return size;
    if (count > 0)
        --count;
    ++inst.shortAnswers[index];
    return size - 1;
}

DWORD Component::Impl::Run(Instance& inst, int request, uintptr_t handle, uint8_t* record) {
    const size_t index = static_cast<size_t>(request);
    int& fail = inst.failCount[index];
    DWORD result = ERROR_GEN_FAILURE;
    if (fail != 0) {
        if (fail > 0)
            --fail;
    } else {
        result = Execute(inst, request, handle, record);
    }
    if (result != ERROR_SUCCESS)
        ++inst.failures[index];
    return result;
}

}  // namespace sim
