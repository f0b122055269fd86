// The registry of the POSIX subset: keys and typed values in an SQLite file, so that every
// process of the user sees the same registry, as on Windows. Each call is one transaction.
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/hooks.h"
#include "platform/posix/text.h"
#include "platform/winapi.h"

using posix_platform::Utf8;
using posix_platform::Wide;

namespace {

// Key ids of the three roots; every other key is a row below one of them.
constexpr int64_t kClassesRootId = 1;
// The root ids must agree with the rows that kSchema inserts, and kCurrentUserId must stay the
// highest, since DeleteKeyUtf8 takes every id up to it for a root.
constexpr int64_t kLocalMachineId = 2;
constexpr int64_t kCurrentUserId = 3;
// No row has this id, so Resolve answers ERROR_KEY_DELETED for such a handle.
constexpr int64_t kDeletedKeyId = -1;  // what open handles to a deleted key point at

// Runs each time the store is opened, so every statement has to leave a filled store as it is:
// tables are made only when absent, and OR IGNORE skips rows already there. UNIQUE(parent, fold)
// makes that work for keys inserted without an id, and also keeps siblings from differing only in
// case. AUTOINCREMENT keeps the id of a deleted key from being given out again. The roots come
// first because the last insert names their ids as parents.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    "  fold TEXT NOT NULL, readonly INTEGER NOT NULL DEFAULT 0, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL,"
    "  data BLOB, PRIMARY KEY(key, fold));"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
    "  (1, 0, 'HKEY_CLASSES_ROOT', 'hkey_classes_root'),"
    "  (2, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
    "  (3, 0, 'HKEY_CURRENT_USER', 'hkey_current_user');"
    // Keys that every Windows installation has, and that installers take for granted.
    "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES"
    "  (1, 'CLSID', 'clsid'), (2, 'SOFTWARE', 'software'), (3, 'Software', 'software');";

// Key and value names compare without regard to case, as on Windows.
std::string Fold(const std::string& name) {
    // Only the letters A to Z change; the other bytes of a UTF-8 name pass through. Writers fill
    // the fold columns with this result and lookups search them with it, so both sides must use
    // the same folding: "SoftWare" is found as "software".
    std::string folded = name;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Empty parts are dropped, so extra backslashes do no harm: "\Software\\Test\" gives "Software"
// and "Test". A path without any name gives no parts, and then Walk stays on the key it started
// from.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

std::string DefaultStorePath() {
    std::string base;
    // A variable that is set but empty counts as unset, which keeps the path from starting at the
    // root folder by accident.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::string(home) + "/.local/share";
    } else {
        base = "/tmp";
    }
    return base + "/merva/registry.sqlite";
}

void MakeParentFolders(const std::string& file) {
    // mkdir makes one level at a time, so the folders are made from the outside in: for
    // "/a/b/c.sqlite" first "/a", then "/a/b". The search starts at 1 to pass over a leading
    // slash. Results are ignored because existing folders fail too; if a folder is really missing,
    // opening the database fails afterwards.
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        mkdir(file.substr(0, slash).c_str(), 0700);
    }
}

// What a key handle stands for: the id of the key's row and the rights asked for at opening. The
// row may be gone by now, so Resolve looks for it at each use.
struct OpenKey {
    int64_t id;
    REGSAM access;
};

// Owns one prepared statement and finalizes it at the end of its scope. SQLite refuses to close a
// connection that still has statements, so none may outlive the call that made it. If preparing
// fails, stmt is null and ok() is false.
struct Statement {
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt != nullptr; }
    void Bind(int i, int64_t v) { sqlite3_bind_int64(stmt, i, v); }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the
    // result of Fold() may be gone before Step() runs.
    void Bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void BindBlob(int i, const void* data, int bytes) {
        sqlite3_bind_blob(stmt, i, data, bytes, SQLITE_TRANSIENT);
    }
    int Step() { return sqlite3_step(stmt); }
    sqlite3_stmt* stmt = nullptr;
};

// The process's one database connection and its table of open key handles. The methods take no
// lock themselves: the caller holds mutex, and calls Open() before using db. InStore arranges this
// and puts the work between Begin() and End(). Handles belong to this process alone, while keys
// and values are in the file, where another process may change them between two calls.
class Store {
  public:
    static Store& Get() {
        static auto* store = new Store;  // alive for late callers at process exit
        return *store;
    }

    std::mutex mutex;
    std::string path;
    // Set once the path is settled, so that the environment is read only once for it.
    bool pathSet = false;
    sqlite3* db = nullptr;
    std::unordered_map<uintptr_t, OpenKey> handles;
    uintptr_t nextHandle = 0x1000;

    void Close() {
        if (db != nullptr)
            sqlite3_close(db);
        db = nullptr;
    }

    std::string CurrentPath() {
        if (!pathSet) {
            const char* env = std::getenv("MERVA_REGISTRY");
            path = (env != nullptr && *env != '\0') ? env : DefaultStorePath();
            pathSet = true;
        }
        return path;
    }

    // Opens the store on first use. A file that is not a database, or cannot be created,
    // gives an error here and for every later call until it is mended.
    LONG Open() {
        if (db != nullptr)
            return ERROR_SUCCESS;
        const std::string file = CurrentPath();
        MakeParentFolders(file);
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            // SQLite can hand out a connection even when opening fails. It has to be closed, and
            // db must be null again, or the next Open() would take the store for ready.
            Close();
            return ERROR_CANTOPEN;
        }
        // Another process may hold the file's lock; SQLite keeps trying for up to ten seconds
        // before it reports the store as busy.
        sqlite3_busy_timeout(db, 10000);
        char* message = nullptr;
        const int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &message);
        sqlite3_free(message);
        if (rc != SQLITE_OK) {
            // A read-only store that already has its tables is still readable.
            const bool readable = (rc == SQLITE_READONLY || rc == SQLITE_CANTOPEN) &&
                                  sqlite3_exec(db, "SELECT 1 FROM keys LIMIT 1", nullptr, nullptr,
                                               nullptr) == SQLITE_OK;
            if (!readable) {
                Close();
                return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT ? ERROR_BADDB : ERROR_CANTOPEN;
            }
        }
        return ERROR_SUCCESS;
    }

    // Turns SQLite results into registry errors. The three success codes are alike here, so a
    // caller that needs a row or the end of the rows must test for that first. Codes not listed, a
    // busy store among them, become ERROR_CANTREAD.
    static LONG ErrorOf(int rc) {
        switch (rc) {
            case SQLITE_OK:
            case SQLITE_DONE:
            case SQLITE_ROW:
                return ERROR_SUCCESS;
            case SQLITE_READONLY:
            case SQLITE_PERM:
            case SQLITE_FULL:
            case SQLITE_IOERR:
                return ERROR_CANTWRITE;
            case SQLITE_NOTADB:
            case SQLITE_CORRUPT:
                return ERROR_BADDB;
            default:
                return ERROR_CANTREAD;
        }
    }

    // Root handles have every right; opened handles carry the rights asked for.
    LONG Resolve(HKEY key, OpenKey* out) {
        // The roots are fixed values that are not in handles, so they are compared before the
        // table is searched.
        if (key == HKEY_CLASSES_ROOT) {
            *out = {kClassesRootId, KEY_ALL_ACCESS};
        } else if (key == HKEY_LOCAL_MACHINE) {
            *out = {kLocalMachineId, KEY_ALL_ACCESS};
        } else if (key == HKEY_CURRENT_USER) {
            *out = {kCurrentUserId, KEY_ALL_ACCESS};
        } else {
            auto it = handles.find(reinterpret_cast<uintptr_t>(key));
            if (it == handles.end())
                return ERROR_INVALID_HANDLE;
            *out = it->second;
        }
        // Looked up on every call, because another process may have deleted the key since the
        // handle was opened.
        return KeyExists(out->id) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
    }

    bool KeyExists(int64_t id) {
        Statement s(db, "SELECT 1 FROM keys WHERE id = ?");
        s.Bind(1, id);
        return s.ok() && s.Step() == SQLITE_ROW;
    }

    bool ReadOnly(int64_t id) {
        Statement s(db, "SELECT readonly FROM keys WHERE id = ?");
        s.Bind(1, id);
        return s.ok() && s.Step() == SQLITE_ROW && sqlite3_column_int(s.stmt, 0) != 0;
    }

    // The child's id, 0 when absent, -1 on a store error.
    int64_t Child(int64_t parent, const std::string& name) {
        // UNIQUE(parent, fold) allows one match at most, so a single step settles it.
        Statement s(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
        if (!s.ok())
            return -1;
        s.Bind(1, parent);
        s.Bind(2, Fold(name));
        const int rc = s.Step();
        if (rc == SQLITE_ROW)
            return sqlite3_column_int64(s.stmt, 0);
        return rc == SQLITE_DONE ? 0 : -1;
    }

    // Goes down one name at a time: for "Software\Test" below key 2 it looks for Software under 2,
    // then for Test under the id just found. *id is written only if the whole path exists.
    LONG Walk(int64_t from, const std::string& keyPath, int64_t* id) {
        int64_t current = from;
        for (const std::string& part : SplitPath(keyPath)) {
            current = Child(current, part);
            if (current < 0)
                return ERROR_CANTREAD;
            if (current == 0)
                return ERROR_FILE_NOT_FOUND;
        }
        *id = current;
        return ERROR_SUCCESS;
    }

    // The key named by an open key and a path below it.
    LONG Find(HKEY key, const std::string& keyPath, int64_t* id) {
        OpenKey start{};
        if (LONG rc = Resolve(key, &start); rc != ERROR_SUCCESS)
            return rc;
        return Walk(start.id, keyPath, id);
    }

    HKEY NewHandle(int64_t id, REGSAM access) {
        // Values are not given out a second time, so a closed handle stays invalid instead of
        // naming a key opened later.
        const uintptr_t value = nextHandle;
        nextHandle += 8;
        handles[value] = {id, access};
        return reinterpret_cast<HKEY>(value);
    }

    // An immediate transaction takes the write lock at the start, so what the work checks, such as
    // a read-only flag, still holds when it writes. A plain BEGIN would ask for the lock only at
    // the first write, which could then fail after the checks.
    bool Begin(bool write) {
        return sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) ==
               SQLITE_OK;
    }
    // The transaction must be over when this returns, or the next BEGIN on the connection would
    // fail. An error from the work therefore rolls back everything it wrote, and so does a failed
    // COMMIT, since SQLite can leave the transaction open after one.
    LONG End(LONG result) {
        const char* sql = result == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK";
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (result == ERROR_SUCCESS && rc != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return ErrorOf(rc);
        }
        return result;
    }
};

// Rights that cannot be had on a read-only key; opening it just for reading still works.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

// Runs `work` on the open store inside one transaction.
template <class Work>
LONG InStore(bool write, Work work) {
    // The lock is held for the whole transaction, because threads sharing one connection would
    // otherwise mix their statements in it. It is not recursive, so the work must use the Store it
    // is given and call no registry function, which would deadlock. Its return value also decides
    // between commit and rollback in End().
    Store& store = Store::Get();
    std::lock_guard<std::mutex> lock(store.mutex);
    if (LONG rc = store.Open(); rc != ERROR_SUCCESS)
        return rc;
    if (!store.Begin(write))
        return write ? ERROR_CANTWRITE : ERROR_CANTREAD;
    return store.End(work(store));
}

LONG OpenKeyUtf8(HKEY key, const std::string& subKey, REGSAM access, PHKEY result) {
    // A path without names opens the key itself once more, under a new handle that needs its own
    // RegCloseKey.
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return InStore(false, [&](Store& store) -> LONG {
        int64_t id = 0;
        if (LONG rc = store.Find(key, subKey, &id); rc != ERROR_SUCCESS)
            return rc;
        if ((access & kWriteRights) != 0 && store.ReadOnly(id))
            return ERROR_ACCESS_DENIED;
        *result = store.NewHandle(id, access);
        return ERROR_SUCCESS;
    });
}

// Reads a value's type and bytes.
LONG ReadValue(HKEY key, const std::string& name, DWORD* type, std::string* data) {
    return InStore(false, [&](Store& store) -> LONG {
        OpenKey k{};
        if (LONG rc = store.Resolve(key, &k); rc != ERROR_SUCCESS)
            return rc;
        // Rights belong to the handle, not to the key: one opened with KEY_SET_VALUE alone can
        // write values but not read them.
        if ((k.access & KEY_QUERY_VALUE) == 0)
            return ERROR_ACCESS_DENIED;
        Statement s(store.db, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
        if (!s.ok())
            return ERROR_CANTREAD;
        s.Bind(1, k.id);
        s.Bind(2, Fold(name));
        const int rc = s.Step();
        if (rc == SQLITE_DONE)
            return ERROR_FILE_NOT_FOUND;
        if (rc != SQLITE_ROW)
            return Store::ErrorOf(rc);
        *type = static_cast<DWORD>(sqlite3_column_int64(s.stmt, 0));
        // The blob belongs to the statement, so its bytes are copied before the statement ends.
        // SQLite returns a null pointer for an empty blob, and the length is then taken as 0.
        const void* blob = sqlite3_column_blob(s.stmt, 1);
        const int bytes = sqlite3_column_bytes(s.stmt, 1);
        data->assign(static_cast<const char*>(blob),
                     blob != nullptr ? static_cast<size_t>(bytes) : 0);
        return ERROR_SUCCESS;
    });
}

// Windows' query contract: a null buffer asks for the size; a short buffer gets
// ERROR_MORE_DATA and the size needed.
LONG DeliverValue(DWORD type, const std::string& bytes, LPDWORD typeOut, LPBYTE data,
                  LPDWORD size) {
    if (data != nullptr && size == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (typeOut != nullptr)
        *typeOut = type;
    if (size == nullptr)
        return ERROR_SUCCESS;
    // *size is both the room offered and the answer, so the room is saved before it is
    // overwritten. With 10 bytes stored and room for 4, *size becomes 10, data stays untouched and
    // the result is ERROR_MORE_DATA.
    const DWORD needed = static_cast<DWORD>(bytes.size());
    const DWORD room = *size;
    *size = needed;
    if (data == nullptr)
        return ERROR_SUCCESS;
    if (room < needed)
        return ERROR_MORE_DATA;
    std::copy_n(bytes.data(), needed, data);  // the value's bytes as stored, terminator or not
    return ERROR_SUCCESS;
}

// The types whose bytes RegQueryValueExW treats as text and converts; converting numbers or binary
// data would spoil them.
bool IsString(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

LONG DeleteKeyUtf8(HKEY key, const std::string& subKey) {
    // Handles are marked only after the commit has succeeded: a rollback brings the rows back but
    // would not undo a change to the handle table.
    int64_t deleted = 0;
    const LONG result = InStore(true, [&](Store& store) -> LONG {
        int64_t id = 0;
        if (LONG rc = store.Find(key, subKey, &id); rc != ERROR_SUCCESS)
            return rc;
        // A path made only of backslashes has no parts and ends on the starting key, so a root can
        // get here although RegDeleteKeyA refuses empty paths.
        if (id <= kCurrentUserId)
            return ERROR_ACCESS_DENIED;  // the roots stay
        // Deleting a key that has subkeys would leave their rows pointing to a parent that is
        // gone, out of reach of any path.
        Statement children(store.db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        children.Bind(1, id);
        if (children.Step() == SQLITE_ROW)
            return ERROR_ACCESS_DENIED;  // not recursive
        // The path may have several parts, so the parent is read from the key's row and not taken
        // from the handle.
        Statement parentOf(store.db, "SELECT parent FROM keys WHERE id = ?");
        parentOf.Bind(1, id);
        const int64_t directParent =
            parentOf.Step() == SQLITE_ROW ? sqlite3_column_int64(parentOf.stmt, 0) : 0;
        // Deleting a key also changes its parent's list of subkeys, so the flag on either one
        // forbids it.
        if (store.ReadOnly(id) || store.ReadOnly(directParent))
            return ERROR_ACCESS_DENIED;
        // The tables are not linked by a foreign key, so the values have to be deleted separately.
        // Being in one transaction, both deletions take effect or neither does.
        Statement values(store.db, "DELETE FROM vals WHERE key = ?");
        values.Bind(1, id);
        Statement row(store.db, "DELETE FROM keys WHERE id = ?");
        row.Bind(1, id);
        const int rc1 = values.Step();
        const int rc2 = row.Step();
        deleted = id;
        return rc1 == SQLITE_DONE && rc2 == SQLITE_DONE
                   ? LONG{ERROR_SUCCESS}
                   : Store::ErrorOf(rc1 != SQLITE_DONE ? rc1 : rc2);
    });
    if (result == ERROR_SUCCESS) {
        // Open handles to the key stay dead, as on Windows, also in stores made before key ids
        // became unique, where a new key may get the deleted key's id.
        Store& store = Store::Get();
        std::lock_guard<std::mutex> lock(store.mutex);
        for (auto& handle : store.handles) {
            if (handle.second.id == deleted)
                handle.second.id = kDeletedKeyId;
        }
    }
    return result;
}

std::string& SystemDirectorySetting() {
    // Never destroyed, so it can still be read while the process exits.
    static auto* folder = new std::string;
    return *folder;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return OpenKeyUtf8(key, subKey != nullptr ? subKey : "", access, result);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM access, PHKEY result) {
    return OpenKeyUtf8(key, Utf8(subKey), access, result);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    if (result == nullptr || subKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // Follows the path as Walk() does, but adds the keys that are missing. If only A exists,
    // "A\B\C" inserts B and C and reports REG_CREATED_NEW_KEY; REG_OPENED_EXISTING_KEY means that
    // every part was there. If inserting C fails, the rollback removes B too.
    return InStore(true, [&](Store& store) -> LONG {
        OpenKey parent{};
        if (LONG rc = store.Resolve(key, &parent); rc != ERROR_SUCCESS)
            return rc;
        int64_t current = parent.id;
        bool created = false;
        for (const std::string& part : SplitPath(subKey)) {
            int64_t child = store.Child(current, part);
            if (child < 0)
                return ERROR_CANTREAD;
            if (child == 0) {
                // Only the starting key has a handle whose rights can be checked; for the keys
                // below it the read-only flag alone decides.
                if (current == parent.id && (parent.access & KEY_CREATE_SUB_KEY) == 0) {
                    return ERROR_ACCESS_DENIED;
                }
                if (store.ReadOnly(current))
                    return ERROR_ACCESS_DENIED;
                Statement insert(store.db, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
                insert.Bind(1, current);
                insert.Bind(2, part);
                insert.Bind(3, Fold(part));
                if (int rc = insert.Step(); rc != SQLITE_DONE)
                    return Store::ErrorOf(rc);
                // The id column is the table's rowid, so this is the new key's id and serves as
                // the parent of the next part.
                child = sqlite3_last_insert_rowid(store.db);
                created = true;
            }
            current = child;
        }
        // The key may have existed before, and creating it again must not give write rights that
        // opening it would refuse.
        if ((access & kWriteRights) != 0 && store.ReadOnly(current))
            return ERROR_ACCESS_DENIED;
        if (disposition != nullptr) {
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
        *result = store.NewHandle(current, access);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD bytes) {
    // A null pointer with length 0 is allowed and stores an empty value.
    if (data == nullptr && bytes != 0)
        return ERROR_INVALID_PARAMETER;
    const std::string name = valueName != nullptr ? valueName : "";
    return InStore(true, [&](Store& store) -> LONG {
        OpenKey k{};
        if (LONG rc = store.Resolve(key, &k); rc != ERROR_SUCCESS)
            return rc;
        // The flag is tested at each write as well, because the key may have become read-only
        // after this handle was opened.
        if ((k.access & KEY_SET_VALUE) == 0 || store.ReadOnly(k.id))
            return ERROR_ACCESS_DENIED;
        // The primary key is (key, fold), so a name that differs only in case replaces the old
        // value and its spelling.
        Statement s(
            store.db,
            "INSERT OR REPLACE INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?)");
        if (!s.ok())
            return ERROR_CANTWRITE;
        s.Bind(1, k.id);
        s.Bind(2, name);
        s.Bind(3, Fold(name));
        s.Bind(4, static_cast<int64_t>(type));
        // Binding a null pointer would store NULL; any other pointer with length 0 stores an empty
        // blob.
        s.BindBlob(5, data != nullptr ? data : reinterpret_cast<const BYTE*>(""),
                   static_cast<int>(bytes));
        const int rc = s.Step();
        return rc == SQLITE_DONE ? LONG{ERROR_SUCCESS} : Store::ErrorOf(rc);
    });
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD bytes) {
    DWORD storedType = REG_NONE;
    std::string stored;
    if (LONG rc = ReadValue(key, valueName != nullptr ? valueName : "", &storedType, &stored);
        rc != ERROR_SUCCESS) {
        return rc;
    }
    return DeliverValue(storedType, stored, type, data, bytes);
}

// Strings come back as wide characters (sizes in bytes of WCHAR, terminator included);
// other types come back as stored.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data,
                         LPDWORD bytes) {
    DWORD storedType = REG_NONE;
    std::string stored;
    if (LONG rc = ReadValue(key, Utf8(valueName), &storedType, &stored); rc != ERROR_SUCCESS) {
        return rc;
    }
    if (!IsString(storedType))
        return DeliverValue(storedType, stored, type, data, bytes);
    // The stored bytes may lack a terminator, but callers of the wide version can count on one.
    // "abc" stored as 3 bytes is delivered as 4 wide characters, and the size reported is 4 *
    // sizeof(wchar_t).
    std::wstring wide = Wide(stored);
    if (wide.empty() || wide.back() != L'\0')
        wide.push_back(L'\0');
    const std::string asBytes(reinterpret_cast<const char*>(wide.data()),
                              wide.size() * sizeof(wchar_t));
    return DeliverValue(storedType, asBytes, type, data, bytes);
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD, LPSTR, LPDWORD,
                      PFILETIME lastWrite) {
    if (name == nullptr || nameChars == nullptr)
        return ERROR_INVALID_PARAMETER;
    return InStore(false, [&](Store& store) -> LONG {
        OpenKey k{};
        if (LONG rc = store.Resolve(key, &k); rc != ERROR_SUCCESS)
            return rc;
        if ((k.access & KEY_ENUMERATE_SUB_KEYS) == 0)
            return ERROR_ACCESS_DENIED;
        // Subkeys come in name order without regard to case, as Windows lists them.
        Statement s(store.db,
                    "SELECT name FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?");
        if (!s.ok())
            return ERROR_CANTREAD;
        s.Bind(1, k.id);
        // The index is a position in the present order, not a fixed number of a key. If the subkey
        // at 0 is deleted between two calls, the one that was at 1 moves to 0, so a loop that
        // deletes as it goes must keep asking for 0.
        s.Bind(2, static_cast<int64_t>(index));
        const int rc = s.Step();
        if (rc == SQLITE_DONE)
            return ERROR_NO_MORE_ITEMS;
        if (rc != SQLITE_ROW)
            return Store::ErrorOf(rc);
        const std::string found = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
        // The room counts the NUL but the length returned does not: a name of 5 bytes needs
        // *nameChars to be at least 6 and sets it to 5. If it does not fit, name and *nameChars
        // stay as they were.
        if (found.size() + 1 > *nameChars)
            return ERROR_MORE_DATA;
        std::memcpy(name, found.c_str(), found.size() + 1);
        *nameChars = static_cast<DWORD>(found.size());
        // The store keeps no times, so the caller gets a zero time instead of an unset one.
        if (lastWrite != nullptr)
            *lastWrite = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (subKey == nullptr || *subKey == '\0')
        return ERROR_INVALID_PARAMETER;
    return DeleteKeyUtf8(key, subKey);
}

LSTATUS RegCloseKey(HKEY key) {
    // Roots are never entered in the handle table, so without this test closing one would be
    // reported as an invalid handle.
    if (key == HKEY_CLASSES_ROOT || key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) {
        return ERROR_SUCCESS;
    }
    // Closing needs only the handle table and not the database, so it works for deleted keys and
    // when the store cannot be opened.
    Store& store = Store::Get();
    std::lock_guard<std::mutex> lock(store.mutex);
    return store.handles.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS
                                                                      : ERROR_INVALID_HANDLE;
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
    std::string folder;
    if (const char* env = std::getenv("MERVA_SYSTEM_DIR"); env != nullptr && *env != '\0') {
        folder = env;
    } else if (!SystemDirectorySetting().empty()) {
        folder = SystemDirectorySetting();
    } else {
        Dl_info info{};
        // The function's own address leads to the module it was linked into, be that the program
        // or a shared library.
        if (dladdr(reinterpret_cast<void*>(&GetSystemDirectoryA), &info) != 0 &&
            info.dli_fname != nullptr) {
            // The loader may know the module by a relative name; the registry needs a path
            // that holds from any working directory.
            char* resolved = realpath(info.dli_fname, nullptr);
            folder = resolved != nullptr ? resolved : info.dli_fname;
            std::free(resolved);
            // "/opt/x/lib.so" gives "/opt/x"; a bare file name gives the current folder.
            const size_t slash = folder.rfind('/');
            folder = slash == std::string::npos ? "." : folder.substr(0, slash);
        }
    }
    // As on Windows: the length copied, or the size needed (with the NUL) when too small.
    if (buffer == nullptr || size <= folder.size())
        return static_cast<UINT>(folder.size() + 1);
    // The size is now known to cover the NUL. For a folder of 10 characters, size 10 copies
    // nothing and returns 11, while size 11 copies 11 bytes and returns 10.
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<UINT>(folder.size());
}

namespace posix_platform {

void SetRegistryPath(const std::string& path) {
    Store& store = Store::Get();
    std::lock_guard<std::mutex> lock(store.mutex);
    // Holding the lock means that no transaction is running on the connection being closed.
    store.Close();
    store.path = path;
    // An empty path makes CurrentPath() work out the path again from the environment or the
    // default.
    store.pathSet = !path.empty();
}

std::string RegistryPath() {
    Store& store = Store::Get();
    std::lock_guard<std::mutex> lock(store.mutex);
    // Does not open the store, but does settle the path: later changes to the environment have no
    // effect until SetRegistryPath is called.
    return store.CurrentPath();
}

LONG SetRegistryKeyReadOnly(HKEY root, const char* subKey, bool readOnly) {
    return InStore(true, [&](Store& store) -> LONG {
        int64_t id = 0;
        // The present flag is not checked, or a read-only key could never be made writable again.
        // It applies to this key alone; subkeys have flags of their own.
        if (LONG rc = store.Find(root, subKey != nullptr ? subKey : "", &id); rc != ERROR_SUCCESS)
            return rc;
        Statement s(store.db, "UPDATE keys SET readonly = ? WHERE id = ?");
        s.Bind(1, readOnly ? 1 : 0);
        s.Bind(2, id);
        const int rc = s.Step();
        return rc == SQLITE_DONE ? LONG{ERROR_SUCCESS} : Store::ErrorOf(rc);
    });
}

size_t OpenRegistryKeyCount() {
    Store& store = Store::Get();
    std::lock_guard<std::mutex> lock(store.mutex);
    // Counts handles, not keys: a key opened twice counts twice, and a handle to a deleted key
    // counts until it is closed.
    return store.handles.size();
}

void SetSystemDirectory(const std::string& folder) {
    SystemDirectorySetting() = folder;
}

}  // namespace posix_platform
