// The simulated component's text commands and queries, mixed with requests a driver sends
// (map, start, stop, release, any other request by name). Whatever the lines say, the
// component writes only inside the blocks it was given, answers every query with JSON and
// leaves no handle behind.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/winapi.h"
#include "protocol/naming.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "sim/sim.h"

namespace fuzz {
namespace {

constexpr size_t kMaxLines = 64;
constexpr size_t kMaxLineBytes = 512;
constexpr long kMaxTicks = 256;  // per line: keeps one input fast
constexpr uint32_t kMaxBufferSize = 512;
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuard = 0x5A;

// A driver's block with a guard behind it that the component must never touch.
struct Block {
    // The size is rounded up to whole 64-bit words, which also align the block for its header: 100
    // bytes and the guard come to 171 / 8 = 21 words, 168 bytes for the 164 needed.
    explicit Block(size_t bytes) : bytes(bytes), storage((bytes + kGuardBytes + 7) / 8, 0) {
        std::memset(Data() + bytes, kGuard, kGuardBytes);
    }
    uint8_t* Data() { return reinterpret_cast<uint8_t*>(storage.data()); }
    bool GuardIntact() {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (Data()[bytes + i] != kGuard)
                return false;
        }
        return true;
    }
    size_t bytes;
    std::vector<uint64_t> storage;
    OVERLAPPED overlapped{};
};

struct Event {
    Event() : handle(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE handle;
};

sim::Config Device() {
    sim::Config config;
    config.clock = sim::ClockMode::Manual;
    // Numbers 1 and 3 leave a gap at 2, so a line can also ask for an instance that is not
    // configured.
    config.instances = {sim::DefaultInstance(1), sim::DefaultInstance(3)};
    config.instances[1].mainFlag = 0;
    config.instances[1].inputs = 1;
    config.instances[1].outputs = 3;
    config.instances[1].sampleWidth = 3;
    return config;
}

// Everything one input works with: the component, the memory and events lent to it, and the
// handles it has open. Line feeds it one line of text; Intact then checks all blocks so far, as
// those from earlier lines may still be mapped.
class Session {
  public:
    // Blocks and events outlive the component: a map may still point at one when it goes.
    std::vector<std::unique_ptr<Block>> blocks;
    Event periodEvent;
    Event mapEvent;
    std::unique_ptr<sim::Component> component{new sim::Component(Device())};
    std::vector<HANDLE> handles;

    // Does its work when a failed check ends the input early; otherwise the target has closed the
    // handles and emptied the list. Resetting the component here ends it while the blocks and
    // events still exist.
    ~Session() {
        for (HANDLE h : handles)
            component->Close(h);
        component.reset();
    }

    HANDLE Current(int instance) {
        char name[protocol::kInstanceNameChars];
        protocol::FormatInstanceName(name, instance);
        HANDLE h = component->OpenA(name);
        // Only handles that did open are kept, which the check in "close" and the final count rely
        // on.
        if (h != INVALID_HANDLE_VALUE)
            handles.push_back(h);
        return h;
    }

    // With nothing open, requests still go out, carrying INVALID_HANDLE_VALUE.
    HANDLE Last() const { return handles.empty() ? INVALID_HANDLE_VALUE : handles.back(); }

    // "!NAME [instance] [words...]": a request by name, through the newest handle (or a new
    // one to the given instance), its record zeroed and then filled with the words.
    bool Request(std::istringstream& in) {
        std::string name;
        in >> name;
        HANDLE h = Last();
        if (name == "open") {
            int k = 0;
            in >> k;
            Current(k);
            return true;
        }
        if (name == "close") {
            if (!handles.empty()) {
                FUZZ_CHECK(component->Close(handles.back()), "close of an open handle");
                handles.pop_back();
            }
            return true;
        }
        if (name == "map") {
            uint32_t bufferSize = 0;
            in >> bufferSize;
            // The number is folded into 0 to 512, so 1000 becomes 487; this bounds the allocation
            // below.
            bufferSize %= kMaxBufferSize + 1;
            size_t shrink = 0;
            in >> shrink;
            const size_t needed =
                protocol::kSharedHeaderBytes + size_t{bufferSize} * 4 * protocol::kRingPeriods * 6;
            // Each Block is allocated on its own, so its address stays the same when the vector
            // grows; the component may keep pointers to its data and its overlapped.
            blocks.emplace_back(new Block(needed - shrink % (needed + 1)));
            Block& b = *blocks.back();
            reinterpret_cast<protocol::SharedBlockHeader*>(b.Data())->headerSize =
                protocol::kSharedHeaderBytes;
            b.overlapped.hEvent = mapEvent.handle;
            protocol::BufferMapRecord rec{0, bufferSize, bufferSize * protocol::kRingPeriods};
            DWORD returned = 0;
            component->Control(h, protocol::IOCTL_MAP_BUFFER, &rec, sizeof rec, b.Data(),
                               static_cast<DWORD>(b.bytes), &returned, &b.overlapped);
            return true;
        }
        const protocol::RequestInfo* info = protocol::FindRequestByName(name.c_str());
        // An unknown name is not an error, and mapping has its own branch above because it needs a
        // lasting Block rather than a record on the stack.
        if (info == nullptr || info->code == protocol::IOCTL_MAP_BUFFER)
            return true;
        // Has to hold the largest record of any request FindRequestByName can return, plus the
        // guard; a request with a record larger than DeviceIdentityRecord needs a larger array.
        alignas(8) uint8_t record[sizeof(protocol::DeviceIdentityRecord) + kGuardBytes] = {};
        std::memset(record + info->size, kGuard, kGuardBytes);
        uint32_t word = 0;
        // Words fill the record from the front until one is missing or is not a number; the rest
        // stays zero. With "7 x" a 12-byte record gets 7 at offset 0 and eight zero bytes.
        for (size_t offset = 0; offset + 4 <= info->size && (in >> word); offset += 4)
            std::memcpy(record + offset, &word, 4);
        if (info->code == protocol::IOCTL_START_STREAM) {
            // The period event is a handle: only ours may go in.
            const uint64_t event = reinterpret_cast<uintptr_t>(periodEvent.handle);
            std::memcpy(record + offsetof(protocol::StreamStartRecord, periodEvent), &event, 8);
        }
        // Written after the words, so that no number from the input is taken for an event handle.
        if (info->code == protocol::IOCTL_ATTACH_CLIENT ||
            info->code == protocol::IOCTL_DETACH_CLIENT) {
            const uint64_t event = reinterpret_cast<uintptr_t>(periodEvent.handle);
            std::memcpy(record + offsetof(protocol::ClientRecord, messageEvent), &event, 8);
            std::memcpy(record + offsetof(protocol::ClientRecord, removalEvent), &event, 8);
        }
        DWORD returned = 0;
        component->Control(h, info->code, record, info->size, record, info->size, &returned,
                           nullptr);
        FUZZ_CHECK(returned <= info->size, name);
        for (size_t i = 0; i < kGuardBytes; ++i)
            FUZZ_CHECK(record[info->size + i] == kGuard, name + ": wrote past its record");
        return true;
    }

    bool Line(const std::string& line) {
        if (!line.empty() && line[0] == '!') {
            std::istringstream in(line.substr(1));
            return Request(in);
        }
        if (!line.empty() && line[0] == '?') {
            std::string json;
            if (component->Query(line.substr(1), &json)) {
                // With exceptions turned off, bad JSON comes back as a discarded value, which the
                // check can report, instead of a throw.
                FUZZ_CHECK(!nlohmann::json::parse(json, nullptr, false).is_discarded(), json);
            } else {
                FUZZ_CHECK(!component->LastReason().empty(), "a refused query says why");
            }
            return true;
        }
        std::istringstream in(line);
        std::string verb;
        long count = 0;
        // "tick 256" goes to the component, while "tick 257" is dropped here without being an
        // error.
        if ((in >> verb) && verb == "tick" && (in >> count) && count > kMaxTicks)
            return true;
        if (!component->Command(line))
            FUZZ_CHECK(!component->LastReason().empty(), "a refused command says why: " + line);
        return true;
    }

    bool Intact() {
        for (const auto& b : blocks)
            FUZZ_CHECK(b->GuardIntact(), "the component wrote past a mapped block");
        return true;
    }
};

}  // namespace

int SimCommandsTarget(const uint8_t* data, size_t size) {
    Session session;
    session.Current(1);
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // A start equal to the size still counts, which lets a last empty line through: "a" and a
    // newline give "a" and then an empty line at offset 2. Empty input is a single empty line.
    for (size_t n = 0; n < kMaxLines && start <= text.size(); ++n) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, std::min(end - start, kMaxLineBytes));
        // Continues after the newline, not after the cut, so the tail of an overlong line is
        // skipped.
        start = end + 1;
        if (!session.Line(line) || !session.Intact())
            return 0;
    }
    for (HANDLE h : session.handles)
        session.component->Close(h);
    // Keeps the destructor from closing the same handles again.
    session.handles.clear();
    if (!session.Intact())
        return 0;
    if (session.component->OpenHandleCount() != 0)
        Failed("every handle closed", __FILE__, __LINE__, "handles left");
    return 0;
}

}  // namespace fuzz
