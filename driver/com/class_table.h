// The classes this module can create: one, the driver object.
#pragma once

#include "driver/asio/unknown.h"
#include "platform/winapi.h"

// Creates an object of the class with `outer` as its controlling unknown and returns its inner
// unknown, or null when there is no memory. A failure code may go through `result`.
using CreateRoutine = INonDelegatingUnknown* (*)(IUnknown* outer, HRESULT* result);
// What a class is told of its module.
enum class ModuleEvent { Loaded, Unloading };
using LoadRoutine = void (*)(ModuleEvent event, const CLSID* clsid);

struct ClassTableEntry {
    const wchar_t* name;
    const CLSID* clsid;
    CreateRoutine create;
    LoadRoutine load;  // null: nothing to do
};

extern const ClassTableEntry classTable[];
extern const int classTableCount;

INonDelegatingUnknown* createAsioOurs(IUnknown* outer, HRESULT* result);
