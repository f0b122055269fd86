// The kernel port side of the simulated component: handles, the thirty requests, the map.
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

// Usable at compile time because Execute uses it for its case labels, which therefore follow the
// table when rows move. A code without a row yields -1, and two such labels in one switch would
// not compile.
constexpr int Index(uint32_t code) {
    for (int i = 0; i < protocol::kRequestCount; ++i) {
        if (kRequests[i].code == code)
            return i;
    }
    return -1;
}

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

// Every slot gets its number, configured or not, because handles and messages are matched to an
// instance by that number. Slot n - 1 holds instance n.
Component::Impl::Impl(const Config& c) : original(c), clock(c.clock) {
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

// Puts an instance back to the state its configuration describes and clears its counters. It
// leaves the generation, the client list, the mapping and the streaming flag alone, so a caller
// that needs those dropped must do it separately. The configuration pointer must not be null.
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
    // Messages live with the handles rather than in the instance, so they have to be cleared
    // separately; handles of other instances keep theirs.
    for (auto& h : handles) {
        if (h.second.number == inst.number)
            h.second.messages = 0;
    }
    inst.stopped = false;
    inst.stalled = false;
    inst.failCount.fill(0);
    inst.periods = 0;
    inst.latePeriods = 0;
    inst.requests.fill(0);
    inst.failures.fill(0);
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

// Ends the pending map request, and does nothing when there is none, so the release, close,
// removal and destructor paths can all call it freely. The event is read first because resetting
// the mapping wipes it, and signalled last because the woken caller may free the block.
void Component::Impl::CompleteMap(Instance& inst) {
    if (!inst.map.pending)
        return;
    const uint64_t event = inst.map.event;
    // From here on the block is the caller's again.
    inst.map = Mapping{};
    inst.delay.clear();
    inst.delay.shrink_to_fit();
    Signal(event);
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

// Raising the generation makes all open handles stale at once; they stay in the handle map until
// closed, and requests on them report a disconnected device. The mapping is completed before the
// clients hear of the removal.
void Component::Impl::RemoveInstance(Instance& inst) {
    inst.present = false;
    ++inst.generation;
    inst.streaming = false;
    inst.periodEvent = 0;
    CompleteMap(inst);
    // The list is emptied before the signals go out, so no client remains attached to the removed
    // instance.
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

// Control has already checked the input size, the block's alignment and the event. On success the
// caller's block stays in use after the return, until CompleteMap, so the caller must keep it
// alive.
DWORD Component::Impl::Map(Instance& inst, uintptr_t handle, const void* in, void* out,
                           DWORD outBytes, OVERLAPPED* overlapped) {
    // One block per instance, whichever handle mapped it; a second request must wait for the
    // release.
    if (inst.map.pending)
        return ERROR_ALREADY_EXISTS;
    protocol::BufferMapRecord rec;
    // Copied out because the caller's input buffer carries no promise of alignment.
    std::memcpy(&rec, in, sizeof rec);
    // Worked out in 64 bits, since a 32-bit buffer size times the sample width could wrap and pass
    // the size test below. A buffer of 512 samples at 4 bytes gives 2048 bytes per period.
    const uint64_t periodBytes = uint64_t{rec.bufferSize} * inst.config.sampleWidth;
    const uint64_t ringBytes = periodBytes * protocol::kRingPeriods;
    const int channels = inst.config.inputs + inst.config.outputs;
    // The block holds the header followed by one ring for each input and output channel.
    const uint64_t needed =
        protocol::kSharedHeaderBytes + ringBytes * static_cast<uint64_t>(channels);
    // The caller's ring length has to agree with the component's own figure, or the two sides
    // would wrap at different places. A ring must also fit the 32-bit field it is stored in, and
    // the whole layout must fit the block.
    if (uint64_t{rec.ringSamples} != uint64_t{rec.bufferSize} * protocol::kRingPeriods ||
        ringBytes > 0xFFFFFFFFu || needed > outBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    Mapping& m = inst.map;
    // From here the request counts as pending, so nothing below may fail. The layout is stored
    // with the mapping, fixed as it was checked.
    m.pending = true;
    m.block = static_cast<uint8_t*>(out);
    m.bytes = outBytes;
    m.event = reinterpret_cast<uintptr_t>(overlapped->hEvent);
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
    // Not a failure: the caller sees FALSE with ERROR_IO_PENDING, and its event is set only when
    // CompleteMap runs.
    return ERROR_IO_PENDING;
}

// One synchronous request on a well-formed record (input and output are `record`).
DWORD Component::Impl::Execute(Instance& inst, int request, uintptr_t handle, uint8_t* record) {
    using namespace protocol;
    InstanceConfig& cfg = inst.config;
    // Relies on the record being aligned to 8 bytes, as Control's buffer is, and on an offset that
    // is a multiple of 4.
    auto word = [record](size_t offset) -> uint32_t& {
        return *reinterpret_cast<uint32_t*>(record + offset);
    };
    auto offered = [&cfg](uint32_t rate) {
        for (uint32_t r : cfg.rates) {
            if (r == rate)
                return true;
        }
        return false;
    };
    // Input and output share the record, so a case must read what it needs before overwriting it.
    // Returning an error discards whatever was written, because Control copies back only on
    // success.
    switch (request) {
        case Index(IOCTL_GET_DEVICE_IDENTITY): {
            auto* r = reinterpret_cast<DeviceIdentityRecord*>(record);
            r->length = static_cast<uint32_t>(cfg.identity.size());
            // The record arrives filled with the caller's input, so the field is cleared first;
            // otherwise those bytes would follow a shorter identity.
            std::memset(r->identity, 0, sizeof r->identity);
            std::memcpy(r->identity, cfg.identity.data(), cfg.identity.size());
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_CHANNEL_COUNTS): {
            auto* r = reinterpret_cast<ChannelCountRecord*>(record);
            r->outputChannels = static_cast<uint8_t>(cfg.outputs);
            r->inputChannels = static_cast<uint8_t>(cfg.inputs);
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_MAIN_FLAG):
            word(0) = cfg.mainFlag;
            return ERROR_SUCCESS;
        case Index(IOCTL_SET_OUTPUT_MODE):
            inst.outputMode = word(0);
            return ERROR_SUCCESS;
        case Index(IOCTL_START_STREAM): {
            const auto* r = reinterpret_cast<const StreamStartRecord*>(record);
            // A start after the device stopped the stream begins afresh, as after a stop.
            if (!inst.streaming || inst.stopped)
                StartStreaming(inst);
            // Only a start marked as the main call sets the period event. Another start leaves the
            // earlier event in place, and one on a running stream does not restart it.
            if (r->mainCall != 0)
                inst.periodEvent = r->periodEvent;
            return ERROR_SUCCESS;
        }
        // Stopping leaves the mapping pending; the block returns to the caller only through the
        // release request. Stopping an idle stream also succeeds.
        case Index(IOCTL_STOP_STREAM):
            inst.streaming = false;
            inst.stopped = false;
            inst.periodEvent = 0;
            return ERROR_SUCCESS;
        // Succeeds even with nothing mapped, so a caller may release without knowing whether its
        // map went through.
        case Index(IOCTL_RELEASE_BUFFER):
            CompleteMap(inst);
            return ERROR_SUCCESS;
        case Index(IOCTL_GET_LATENCIES): {
            auto* r = reinterpret_cast<LatencyRecord*>(record);
            r->inputLatency = cfg.latencies.input;
            r->outputLatency = cfg.latencies.output;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_BUFFER_LIMITS): {
            auto* r = reinterpret_cast<BufferLimitsRecord*>(record);
            *r = BufferLimitsRecord{cfg.bufferLimits.min, cfg.bufferLimits.max,
                                    cfg.bufferLimits.preferred, cfg.bufferLimits.granularity};
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_SAMPLE_WIDTH):
            reinterpret_cast<SampleWidthRecord*>(record)->bytesPerSample = cfg.sampleWidth;
            return ERROR_SUCCESS;
        case Index(IOCTL_GET_STREAM_POSITION): {
            auto* r = reinterpret_cast<StreamPositionRecord*>(record);
            r->periodTime = inst.periodTime;
            r->periodIndex = inst.devicePeriod;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_ATTACH_CLIENT): {
            const auto* r = reinterpret_cast<const ClientRecord*>(record);
            // Repeating an attach with the same handle and events adds no second entry, so a
            // single detach is enough to undo it.
            for (Client& c : inst.clients) {
                if (c.handle == handle && c.messageEvent == r->messageEvent &&
                    c.removalEvent == r->removalEvent) {
                    return ERROR_SUCCESS;
                }
            }
            // Tested after the search for a duplicate, so a client already attached still succeeds
            // when the list is full.
            if (inst.clients.size() >= kMaxClients)
                return ERROR_NOT_ENOUGH_MEMORY;
            inst.clients.push_back(Client{handle, r->messageEvent, r->removalEvent});
            // A new client begins with nothing pending: what came before was for nobody.
            handles[handle].messages = 0;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_DETACH_CLIENT): {
            const auto* r = reinterpret_cast<const ClientRecord*>(record);
            // The entry must match in handle and both events, so one handle cannot detach
            // another's client. Finding no match still counts as success.
            for (size_t i = 0; i < inst.clients.size(); ++i) {
                const Client& c = inst.clients[i];
                if (c.handle == handle && c.messageEvent == r->messageEvent &&
                    c.removalEvent == r->removalEvent) {
                    inst.clients.erase(inst.clients.begin() + static_cast<std::ptrdiff_t>(i));
                    // Same rule as in DropClientsOf: the device count does not outlive the last
                    // client.
                    if (inst.clients.empty())
                        inst.asioState.deviceCount = 0;
                    break;
                }
            }
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_SET_CLIENT_OPTION):
            inst.clientOption = reinterpret_cast<const ClientOptionRecord*>(record)->option;
            return ERROR_SUCCESS;
        // Only the count and the rate are kept; whatever else the caller put in the record is
        // ignored.
        case Index(IOCTL_SET_ASIO_STATE): {
            const auto* r = reinterpret_cast<const AsioStateRecord*>(record);
            inst.asioState.deviceCount = r->deviceCount;
            inst.asioState.sampleRate = r->sampleRate;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_ASIO_STATE): {
            auto* r = reinterpret_cast<AsioStateRecord*>(record);
            r->deviceCount = inst.asioState.deviceCount;
            r->sampleRate = inst.asioState.sampleRate;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_SETTINGS): {
            auto* r = reinterpret_cast<SettingsRecord*>(record);
            // The status is filled in after the copy, because it comes from the configuration and
            // would otherwise be overwritten by the stored bytes.
            std::memcpy(r, &inst.settings, kSettingsBytes);
            r->status = cfg.settingsStatus;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_SET_SETTINGS): {
            // The rate table is the device's own; a caller's copy of it is not taken.
            auto* r = reinterpret_cast<SettingsRecord*>(record);
            // Uses the table's size as the offset of everything behind it, which holds only while
            // rateTable is the first member of the record.
            const size_t table = sizeof inst.settings.rateTable;
            std::memcpy(reinterpret_cast<uint8_t*>(&inst.settings) + table, record + table,
                        kSettingsBytes - table);
            // The reply carries the settings as stored, so the caller gets the device's own rate
            // table back in place of the one it sent.
            std::memcpy(r, &inst.settings, kSettingsBytes);
            r->status = cfg.writeStatus;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_BUSY_FLAG):
            word(0) = cfg.busy;
            return ERROR_SUCCESS;
        case Index(IOCTL_GET_OPEN_RATE):
        case Index(IOCTL_GET_STREAM_RATE):
            reinterpret_cast<RateRecord*>(record)->sampleRate = inst.streamRate;
            return ERROR_SUCCESS;
        case Index(IOCTL_GET_DEVICE_RATE):
        case Index(IOCTL_GET_CLOCK_STATE): {
            // Both are polls of a rate change in progress.
            if (inst.settlePolls > 0) {
                // With two settling polls and a change from 48000 to 96000, the first two polls
                // count down and still see 48000; the third finds zero and sees 96000. Device-rate
                // and clock-state requests from any handle share this one count.
                --inst.settlePolls;
            } else {
                inst.deviceRate = inst.streamRate;
            }
            if (request == Index(IOCTL_GET_DEVICE_RATE)) {
                reinterpret_cast<RateRecord*>(record)->sampleRate = inst.deviceRate;
                return ERROR_SUCCESS;
            }
            auto* r = reinterpret_cast<ClockStateRecord*>(record);
            // A nonzero rate in the configuration overrides the live one, which lets a clock state
            // differ from the stream's actual rate.
            r->runningRate =
                cfg.clockState.runningRate != 0 ? cfg.clockState.runningRate : inst.deviceRate;
            r->selectedRate =
                cfg.clockState.selectedRate != 0 ? cfg.clockState.selectedRate : inst.streamRate;
            r->externalClock = cfg.clockState.external;
            r->externalLocked = cfg.clockState.locked;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_SET_DEVICE_RATE): {
            const uint32_t rate = reinterpret_cast<const RateRecord*>(record)->sampleRate;
            if (!offered(rate))
                return ERROR_NOT_SUPPORTED;
            // The handle goes along so that the client asking is left out of the reset messages.
            ChangeRate(inst, rate, handle);
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_CHECK_DEVICE_RATE): {
            auto* r = reinterpret_cast<RateCheckRecord*>(record);
            // An unsupported rate is an answer here, not an error: the request succeeds and the
            // flag says 0.
            r->offered = offered(r->sampleRate) ? 1 : 0;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_SYSTEM_STREAM_FLAG):
            word(0) = cfg.systemStreaming;
            return ERROR_SUCCESS;
        case Index(IOCTL_SET_STREAM_RATE): {
            const uint32_t rate = reinterpret_cast<const StreamRateRecord*>(record)->sampleRate;
            if (!offered(rate))
                return ERROR_NOT_SUPPORTED;
            ChangeRate(inst, rate, handle);
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_CHECK_STREAM_RATE): {
            // A supported rate comes back as asked; any other answer is a refusal.
            auto* r = reinterpret_cast<StreamRateRecord*>(record);
            if (!offered(r->sampleRate))
                r->sampleRate = 0;
            return ERROR_SUCCESS;
        }
        case Index(IOCTL_GET_ASIO_MESSAGE): {
            // The caller's own word: a client reads only what was posted for it.
            uint32_t& pending = handles[handle].messages;
            reinterpret_cast<AsioMessageRecord*>(record)->messages = pending;
            // Read and cleared under the lock that Control holds, so no message posted in between
            // can be lost. Each message is delivered once per handle.
            pending = 0;
            return ERROR_SUCCESS;
        }
        // Reached by an index without a case of its own, such as the map request, which Control
        // sends to Map instead.
        default:
            break;
    }
    return ERROR_INVALID_FUNCTION;
}

Component::Component(const Config& config) : impl_(new Impl(config)) {}

// Pending maps are completed so that callers waiting on their events are released. No other thread
// may still be inside a call on this object.
Component::~Component() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->quit = true;
        for (Instance& inst : impl_->instances) {
            inst.streaming = false;
            impl_->CompleteMap(inst);
        }
        // The thread is taken out under the lock but joined after it is released; a join under the
        // lock would never return if the clock thread were waiting for that same lock.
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

// A handle can be closed once; a second close finds no entry and reports an invalid handle.
// Handles of removed instances still close normally.
BOOL Component::Close(HANDLE device) {
    std::thread clock;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->ForgetHandle(reinterpret_cast<uintptr_t>(device))) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The last client is gone: so is the clock, before the caller may unload the module.
        if (impl_->handles.empty())
            clock = impl_->EndClockThread();
    }
    // Joinable only if this call took the clock thread, that is, when the last handle of all
    // instances was closed. Waking and joining happen outside the lock for the same reason as in
    // the destructor.
    if (clock.joinable()) {
        impl_->wake.notify_all();
        JoinClockThread(clock);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The caller must hold the lock. The entry is erased first, so the search for other handles below
// does not count the one being closed.
bool Component::Impl::ForgetHandle(uintptr_t value) {
    auto it = handles.find(value);
    if (it == handles.end())
        return false;
    const uintptr_t handle = it->first;
    // Copied before the erase, which invalidates the iterator and the entry it refers to.
    const HandleEntry entry = it->second;
    handles.erase(it);
    Instance& inst = instances[static_cast<size_t>(entry.number - 1)];
    // A handle from before a removal has no claim on the instance as it is now, so closing it must
    // not stop a newer stream.
    if (entry.generation == inst.generation) {
        // Closing cancels what the handle left behind, as the system does with a file object.
        if (inst.map.pending && inst.map.handle == handle)
            CompleteMap(inst);
        DropClientsOf(inst, handle);
        bool others = false;
        for (const auto& h : handles) {
            if (h.second.number == entry.number && h.second.generation == inst.generation) {
                others = true;
            }
        }
        // The stream belongs to the instance, not to one handle, so it runs on until the last
        // current handle is closed.
        if (!others) {
            inst.streaming = false;
            inst.periodEvent = 0;
        }
    }
    return true;
}

// Checks run from the handle to the device, the code, the form of the call and a forced failure,
// and the first that fails decides the error. Only then does the request reach Map or Execute.
BOOL Component::Control(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out,
                        DWORD outBytes, DWORD* bytesReturned, OVERLAPPED* overlapped) {
    DWORD result = ERROR_SUCCESS;
    DWORD returned = 0;
    {
        // Held through the whole request, so requests on all instances run one at a time and the
        // methods of Impl need no locking of their own.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->handles.find(reinterpret_cast<uintptr_t>(device));
        const int request = RequestIndex(code);
        if (it == impl_->handles.end()) {
            result = ERROR_INVALID_HANDLE;
        } else {
            const uintptr_t handle = it->first;
            Instance& inst = impl_->instances[static_cast<size_t>(it->second.number - 1)];
            // A handle survives its device in the map, which lets a removed device be told apart
            // from a handle that was never opened.
            if (!inst.present || it->second.generation != inst.generation) {
                result = ERROR_DEVICE_NOT_CONNECTED;
            } else if (request < 0) {
                result = ERROR_INVALID_FUNCTION;
            } else {
                // Counted before the form is checked, so malformed and deliberately failed calls
                // are included. Unknown codes have no counter.
                ++inst.requests[static_cast<size_t>(request)];
                const uint32_t size = kRequests[request].size;
                const bool isMap = code == protocol::IOCTL_MAP_BUFFER;
                bool wellFormed = false;
                if (isMap) {
                    // The block must hold the header, aligned for its 64-bit words, and the
                    // request needs an event to complete by.
                    wellFormed = inBytes == size && in != nullptr && out != nullptr &&
                                 outBytes >= protocol::kSharedHeaderBytes &&
                                 reinterpret_cast<uintptr_t>(out) % 8 == 0 &&
                                 overlapped != nullptr && overlapped->hEvent != nullptr;
                } else {
                    // Both lengths must equal the table's size even when a request uses the record
                    // in one direction only. The release request has size 0 and may pass null
                    // pointers.
                    wellFormed = inBytes == size && outBytes == size &&
                                 (size == 0 || (in != nullptr && out != nullptr));
                }
                // A positive value fails that many calls and then stops: with 2, two calls fail
                // and the third runs. A negative value is never counted down, so it fails every
                // call. Malformed calls are refused earlier and do not use one up.
                int& fail = inst.failCount[static_cast<size_t>(request)];
                if (!wellFormed) {
                    result = ERROR_INVALID_PARAMETER;
                } else if (fail != 0) {
                    if (fail > 0)
                        --fail;
                    result = ERROR_GEN_FAILURE;
                } else if (isMap) {
                    result = impl_->Map(inst, handle, in, out, outBytes, overlapped);
                } else {
                    // The record goes through a copy, so `in` and `out` may be one buffer or
                    // two, and a refused request leaves the caller's output untouched.
                    alignas(8) uint8_t record[sizeof(protocol::DeviceIdentityRecord)];
                    if (size > 0)
                        std::memcpy(record, in, size);
                    result = impl_->Execute(inst, request, handle, record);
                    if (result == ERROR_SUCCESS) {
                        if (size > 0)
                            std::memcpy(out, record, size);
                        returned = size;
                    }
                }
                // A pending map is on its way, not failed, so it stays out of the failure count.
                if (result != ERROR_SUCCESS && result != ERROR_IO_PENDING) {
                    ++inst.failures[static_cast<size_t>(request)];
                }
            }
        }
    }
    // Written on every path, so a failed or pending request reports 0 instead of leaving an old
    // value behind.
    if (bytesReturned != nullptr)
        *bytesReturned = returned;
    // A request that completes at once on an overlapped call still signals its event.
    if (result == ERROR_SUCCESS && overlapped != nullptr && overlapped->hEvent != nullptr) {
        SetEvent(overlapped->hEvent);
    }
    // Set last, because SetEvent may itself change the thread's last error. ERROR_SUCCESS is
    // stored as well, so no earlier error lingers after a good call.
    SetLastError(result);
    return result == ERROR_SUCCESS ? TRUE : FALSE;
}

}  // namespace sim
