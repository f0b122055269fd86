// The POSIX registry store driven by random sequences of calls and checked against a model:
// what was set reads back with its type and bytes, sizes follow the query contract, names
// compare without regard to case, listings come in order, deletion refuses keys with
// subkeys, a handle to a deleted key stays dead, and no call writes past a buffer it was given.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/posix/hooks.h"
#include "platform/winapi.h"
#include "tests/platform/registry_tree.h"

namespace fuzz {
namespace {

constexpr size_t kMaxOperations = 48;
// Each output buffer is allocated this much longer than the size told to the call, and starts
// filled with kGuard, so that bytes written just past the end show up as changed.
constexpr size_t kGuardBytes = 32;
constexpr uint8_t kGuard = 0xC3;
constexpr const char* kRoot = "Software\\MervaFuzz";

// Turns the fuzz input into a stream of choices. Past the end Byte gives 0 and Take gives what is
// left, possibly nothing, so an input that stops in the middle of an operation still completes it.
class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string Take(size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Lowers A to Z only, whatever the locale, and leaves every other byte alone. The model files
// names under this form, so "Key" and "KEY" find the same entry.
std::string Fold(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Key names from a small set so that names collide, differ in case and nest.
std::string KeyName(Bytes& in) {
    static const char* const kNames[] = {"a", "A", "b", "Key", "KEY", "k\xc3\xa9", "long"};
    // One byte picks both the name and, for the long one, its length: 6 gives 206 letters, while
    // 62 also lands on the long name and gives 262, too many for the largest buffer Enumerate
    // offers.
    const uint8_t pick = in.Byte();
    std::string name = kNames[pick % 7];
    if (name == "long")
        name = std::string(200 + pick % 120, 'L');  // around the enumeration buffer's size
    return name;
}

std::string ValueName(Bytes& in) {
    static const char* const kNames[] = {"", "v", "V", "version", "Version", "x"};
    return kNames[in.Byte() % 6];
}

struct Value {
    DWORD type;
    std::string data;
};

// One key of the expected tree. Keys refer to each other by index into Run::keys_, which survives
// the vector's reallocation. An entry is never removed, only marked dead, so an old handle still
// finds its own key even after a new one was created under the same name.
struct ModelKey {
    std::string name;                     // as first created
    std::map<std::string, Value> values;  // by folded name
    // The map's order is also the order in which Enumerate expects the store to list the subkeys.
    std::map<std::string, int> children;  // folded name -> model key
    int parent = -1;
    bool alive = true;
};

// An open store handle and the model key it stands for. It stays in the list after its key is
// deleted, so that later operations try it.
struct Handle {
    HKEY key;
    int model;
    bool writable;
};

// Makes each call on the store and checks the outcome against the model as it stood before the
// call; the model changes only once the store's answer has been accepted. A false result means
// that a check failed, and ends the run.
class Run {
  public:
    explicit Run(HKEY root) {
        keys_.push_back({"MervaFuzz", {}, {}, -1, true});
        handles_.push_back({root, 0, true});
    }

    bool Step(Bytes& in) {
        const uint8_t op = in.Byte() % 7;
        // The root handle is never removed, so the modulus is not zero. The reference points into
        // handles_, so Create and Reopen must read from it before their push_back, which can move
        // the elements.
        Handle& h = handles_[in.Byte() % handles_.size()];
        switch (op) {
            case 0:
                return Create(in, h);
            case 1:
                return SetValue(in, h);
            case 2:
                return Query(in, h);
            case 3:
                return Enumerate(in, h);
            case 4:
                return Delete(in, h);
            case 5:
                return QueryWide(in, h);
            default:
                return Reopen(in, h);
        }
    }

    void CloseAll() {
        // Starts at 1 because handle 0 is the caller's root, which the target closes itself.
        // Handles to deleted keys are closed too.
        for (size_t i = 1; i < handles_.size(); ++i)
            RegCloseKey(handles_[i].key);
    }

  private:
    bool Alive(const Handle& h) const { return keys_[static_cast<size_t>(h.model)].alive; }

    bool Create(Bytes& in, const Handle& h) {
        std::string path = KeyName(in);
        const bool nested = (in.Byte() & 1) != 0;
        std::string second;
        if (nested) {
            second = KeyName(in);
            path += "\\" + second;
        }
        HKEY key = nullptr;
        DWORD disposition = 0;
        const LONG rc = RegCreateKeyExA(h.key, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                        &key, &disposition);
        if (!Alive(h)) {
            FUZZ_CHECK(rc != ERROR_SUCCESS, "created below a deleted key");
            return true;
        }
        // Cuts the second part and its backslash off again: for "a\KEY", 5 - 3 - 1 leaves one
        // character, "a".
        const std::string first = nested ? path.substr(0, path.size() - second.size() - 1) : path;
        // Read-only rights matter only where the first part would have to be created directly
        // under the handle. If "a" exists, creating "a\b" is expected to succeed even through such
        // a handle; if it does not, the call must be refused.
        if (!h.writable && keys_[static_cast<size_t>(h.model)].children.count(Fold(first)) == 0) {
            FUZZ_CHECK(rc == ERROR_ACCESS_DENIED, "created through a read-only handle");
            return true;
        }
        FUZZ_CHECK(rc == ERROR_SUCCESS, "create " + path + ": " + std::to_string(rc));
        int at = h.model;
        bool created = false;
        for (const std::string& part :
             nested ? std::vector<std::string>{first, second} : std::vector<std::string>{first}) {
            auto& children = keys_[static_cast<size_t>(at)].children;
            auto it = children.find(Fold(part));
            if (it == children.end()) {
                keys_.push_back({part, {}, {}, at, true});
                const int id = static_cast<int>(keys_.size()) - 1;
                // Looked up afresh, because the push_back above may have moved the keys and left
                // the children reference dangling.
                keys_[static_cast<size_t>(at)].children[Fold(part)] = id;
                at = id;
                created = true;
            } else {
                at = it->second;
            }
        }
        // A new key has no children, so a missing first part means that the second is missing as
        // well; created therefore tells whether the last key of the path is new.
        FUZZ_CHECK(disposition == (created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY),
                   "disposition of " + path);
        handles_.push_back({key, at, true});
        return true;
    }

    bool SetValue(Bytes& in, const Handle& h) {
        const std::string name = ValueName(in);
        static const DWORD kTypes[] = {REG_SZ, REG_BINARY, REG_DWORD, REG_EXPAND_SZ, REG_NONE};
        const DWORD type = kTypes[in.Byte() % 5];
        size_t bytes = in.Byte() % 64;
        // One remainder in four makes a value of 400 to 463 bytes. Near the end of the input Take
        // returns less, so the length passed and stored is that of data, not bytes.
        if (in.Byte() % 4 == 0)
            bytes += 400;  // beyond the panel's 360-byte buffers
        const std::string data = in.Take(bytes);
        const LONG rc =
            RegSetValueExA(h.key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
        if (!Alive(h)) {
            FUZZ_CHECK(rc != ERROR_SUCCESS, "value set in a deleted key");
            return true;
        }
        if (!h.writable) {
            FUZZ_CHECK(rc == ERROR_ACCESS_DENIED, "value set through a read-only handle");
            return true;
        }
        FUZZ_CHECK(rc == ERROR_SUCCESS, "set " + name + ": " + std::to_string(rc));
        keys_[static_cast<size_t>(h.model)].values[Fold(name)] = {type, data};
        return true;
    }

    // Does not look at alive: a deleted key keeps its last values in the model, so callers must
    // test Alive first. The pointer holds until the model is changed.
    const Value* Expected(const Handle& h, const std::string& name) const {
        const auto& values = keys_[static_cast<size_t>(h.model)].values;
        const auto it = values.find(Fold(name));
        return it != values.end() ? &it->second : nullptr;
    }

    bool Query(Bytes& in, const Handle& h) {
        const std::string name = ValueName(in);
        const uint8_t mode = in.Byte();
        const DWORD room = mode % 3 == 0 ? 0 : in.Byte() * 2u;
        std::vector<uint8_t> buffer(room + kGuardBytes, kGuard);
        DWORD size = room;
        // None of the types SetValue uses has this number, so a call that leaves the type unset
        // fails the comparison below.
        DWORD type = 0xFFFF;
        const bool sizeOnly = mode % 3 == 0;
        const LONG rc = RegQueryValueExA(h.key, name.c_str(), nullptr, &type,
                                         sizeOnly ? nullptr : buffer.data(), &size);
        for (size_t i = sizeOnly ? 0 : room; i < buffer.size(); ++i)
            FUZZ_CHECK(buffer[i] == kGuard, "query wrote past its buffer");
        const Value* expected = Alive(h) ? Expected(h, name) : nullptr;
        if (expected == nullptr) {
            FUZZ_CHECK(rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA, "phantom value " + name);
            return true;
        }
        // Type and full size must be reported even when the data does not fit: a 300-byte value
        // read into 100 bytes gives size 300 and ERROR_MORE_DATA. That is why both are checked
        // before the result code.
        FUZZ_CHECK(type == expected->type, "type of " + name);
        FUZZ_CHECK(size == expected->data.size(), "size of " + name);
        if (sizeOnly || room >= expected->data.size()) {
            FUZZ_CHECK(rc == ERROR_SUCCESS, "query " + name + ": " + std::to_string(rc));
            if (!sizeOnly) {
                FUZZ_CHECK(std::memcmp(buffer.data(), expected->data.data(), size) == 0,
                           "what was set reads back: " + name);
            }
        } else {
            FUZZ_CHECK(rc == ERROR_MORE_DATA, "short buffer for " + name);
        }
        return true;
    }

    bool QueryWide(Bytes& in, const Handle& h) {
        const std::string name = ValueName(in);
        const std::wstring wide(name.begin(), name.end());
        const DWORD room = in.Byte() * 8u;
        std::vector<uint8_t> buffer(room + kGuardBytes, kGuard);
        DWORD size = room;
        DWORD needed = 0;
        const LONG sized =
            RegQueryValueExW(h.key, wide.c_str(), nullptr, nullptr, nullptr, &needed);
        const LONG rc =
            RegQueryValueExW(h.key, wide.c_str(), nullptr, nullptr, buffer.data(), &size);
        for (size_t i = room; i < buffer.size(); ++i)
            FUZZ_CHECK(buffer[i] == kGuard, "wide query wrote past its buffer");
        const Value* expected = Alive(h) ? Expected(h, name) : nullptr;
        if (expected == nullptr) {
            FUZZ_CHECK(rc != ERROR_SUCCESS && sized != ERROR_SUCCESS, "phantom value " + name);
            return true;
        }
        FUZZ_CHECK(sized == ERROR_SUCCESS && size == needed, "wide size of " + name);
        const LONG wanted = room >= needed ? ERROR_SUCCESS : ERROR_MORE_DATA;
        FUZZ_CHECK(rc == wanted, "wide " + name);
        const bool text = expected->type == REG_SZ || expected->type == REG_EXPAND_SZ;
        // Text can change its length when converted, so it is not compared with the stored bytes;
        // only whole characters and a closing null are demanded, even if the stored data had no
        // terminator.
        if (rc == ERROR_SUCCESS && text) {
            FUZZ_CHECK(size % sizeof(wchar_t) == 0 && size >= sizeof(wchar_t), "wide text size");
            wchar_t last = 0;
            std::memcpy(&last, buffer.data() + size - sizeof(wchar_t), sizeof last);
            FUZZ_CHECK(last == L'\0', "wide text is terminated");
        }
        if (rc == ERROR_SUCCESS && !text && expected->type != REG_MULTI_SZ) {
            FUZZ_CHECK(size == expected->data.size() &&
                           std::memcmp(buffer.data(), expected->data.data(), size) == 0,
                       "other types come back as stored");
        }
        return true;
    }

    bool Enumerate(Bytes& in, const Handle& h) {
        const DWORD index = in.Byte() % 8;
        const DWORD room = in.Byte() % 2 == 0 ? 256 : in.Byte() + 1u;
        std::vector<char> buffer(room + kGuardBytes, static_cast<char>(kGuard));
        DWORD chars = room;
        const LONG rc =
            RegEnumKeyExA(h.key, index, buffer.data(), &chars, nullptr, nullptr, nullptr, nullptr);
        for (size_t i = room; i < buffer.size(); ++i)
            FUZZ_CHECK(static_cast<uint8_t>(buffer[i]) == kGuard, "enumeration wrote past");
        if (!Alive(h)) {
            FUZZ_CHECK(rc != ERROR_SUCCESS, "listed a deleted key");
            return true;
        }
        const auto& children = keys_[static_cast<size_t>(h.model)].children;
        if (index >= children.size()) {
            FUZZ_CHECK(rc == ERROR_NO_MORE_ITEMS, "past the last subkey");
            return true;
        }
        auto it = children.begin();
        std::advance(it, index);
        const std::string& name = keys_[static_cast<size_t>(it->second)].name;
        // The buffer must also hold the terminator, though the returned count leaves it out: "Key"
        // needs room for 4 and reports 3.
        if (name.size() + 1 > room) {
            FUZZ_CHECK(rc == ERROR_MORE_DATA, "short name buffer");
            return true;
        }
        FUZZ_CHECK(rc == ERROR_SUCCESS, "enumerate: " + std::to_string(rc));
        FUZZ_CHECK(chars == name.size() && std::string(buffer.data()) == name,
                   "subkeys listed in order of their folded names: " + name);
        return true;
    }

    // The handle's rights play no part: deletion is expected to work through a read-only handle as
    // well.
    bool Delete(Bytes& in, const Handle& h) {
        const std::string name = KeyName(in);
        const LONG rc = RegDeleteKeyA(h.key, name.c_str());
        if (!Alive(h)) {
            FUZZ_CHECK(rc != ERROR_SUCCESS, "deleted below a deleted key");
            return true;
        }
        auto& children = keys_[static_cast<size_t>(h.model)].children;
        const auto it = children.find(Fold(name));
        if (it == children.end()) {
            FUZZ_CHECK(rc == ERROR_FILE_NOT_FOUND, "delete of a missing key " + name);
            return true;
        }
        ModelKey& victim = keys_[static_cast<size_t>(it->second)];
        if (!victim.children.empty()) {
            FUZZ_CHECK(rc == ERROR_ACCESS_DENIED, "delete of a key with subkeys");
            return true;
        }
        FUZZ_CHECK(rc == ERROR_SUCCESS, "delete " + name + ": " + std::to_string(rc));
        victim.alive = false;
        // Frees the name, so that creating it again makes a new entry, apart from the dead one.
        children.erase(it);
        return true;
    }

    bool Reopen(Bytes& in, const Handle& h) {
        const bool writable = (in.Byte() & 1) != 0;
        HKEY key = nullptr;
        // Opens the handle's own key a second time. This is the one source of read-only handles,
        // and such a handle can be reopened with full access.
        const LONG rc = RegOpenKeyExA(h.key, "", 0, writable ? KEY_ALL_ACCESS : KEY_READ, &key);
        if (!Alive(h)) {
            FUZZ_CHECK(rc != ERROR_SUCCESS, "opened a deleted key");
            return true;
        }
        FUZZ_CHECK(rc == ERROR_SUCCESS, "reopen: " + std::to_string(rc));
        handles_.push_back({key, h.model, writable});
        return true;
    }

    std::vector<ModelKey> keys_;
    std::vector<Handle> handles_;
};

void DeleteTree(HKEY parent, const char* name) {
    testsupport::DeleteRegistryTree(parent, name);
}

// One store for the whole process; every input starts below an empty key of its own.
void UseTemporaryStore() {
    static const bool once = [] {
        // Every call is a transaction that syncs: a store in memory-backed /dev/shm keeps the
        // target fast enough to be worth running.
        const char* dir = std::getenv("TMPDIR");
        std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
        if (access("/dev/shm", W_OK) == 0)
            folder = "/dev/shm";
        const std::string path =
            folder + "/merva-fuzz-registry-" + std::to_string(getpid()) + ".sqlite";
        unlink(path.c_str());
        // A write-ahead log spares each transaction the creation of a journal file; the mode
        // stays with the file when the platform opens it.
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) == SQLITE_OK)
            sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // Outside the condition because sqlite3_open usually hands back a connection even when it
        // fails, and that must be closed too.
        sqlite3_close(db);
        posix_platform::SetRegistryPath(path);
        std::atexit([] {
            const std::string file = posix_platform::RegistryPath();
            for (const char* suffix : {"", "-wal", "-shm"})
                unlink((file + suffix).c_str());
        });
        return true;
    }();
    (void)once;
}

}  // namespace

int RegistryStoreTarget(const uint8_t* data, size_t size) {
    UseTemporaryStore();
    // Clears what an earlier input may have left, since the model starts with an empty root.
    DeleteTree(HKEY_CURRENT_USER, kRoot);
    HKEY root = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                        nullptr) != ERROR_SUCCESS) {
        Failed("the fuzz root can be created", __FILE__, __LINE__, kRoot);
        return 0;
    }
    // Counted with the root already open and compared before it is closed, so only handles the run
    // opened can make a difference.
    const size_t keysBefore = posix_platform::OpenRegistryKeyCount();
    Bytes in(data, size);
    Run run(root);
    for (size_t n = 0; n < kMaxOperations && !in.Empty(); ++n) {
        if (!run.Step(in))
            break;
    }
    run.CloseAll();
    if (posix_platform::OpenRegistryKeyCount() != keysBefore)
        Failed("every handle closed", __FILE__, __LINE__, "");
    RegCloseKey(root);
    DeleteTree(HKEY_CURRENT_USER, kRoot);
    return 0;
}

}  // namespace fuzz
