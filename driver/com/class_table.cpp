#include "driver/com/class_table.h"

#include <new>

#include "driver/asio/asio_ours.h"
#include "driver/asio/driver_ids.h"

const ClassTableEntry classTable[] = {
    {DRIVER_NAME_W, &CLSID_AsioOurs, createAsioOurs, nullptr},
};
const int classTableCount = static_cast<int>(sizeof classTable / sizeof classTable[0]);

INonDelegatingUnknown* createAsioOurs(IUnknown* outer, HRESULT*) {
    // Null when memory runs out, which CreateInstance turns into E_OUTOFMEMORY.
    AsioOurs* object = new (std::nothrow) AsioOurs(outer);
    return object;
}
