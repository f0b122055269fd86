// A Windows host's view of Mervadrv.dll: loaded with LoadLibrary, entry points found by their
// plain names, the driver called through the host's own declaration of the interface. The
// module talks to the real kernel driver, which is not installed here: the driver comes up
// without a device.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/winapi.h"
#include "tests/driver/host/host_interface.h"

namespace {

using namespace host;

// Loads the DLL once for the suite and checks it from a host's side. SetUp looks up the two entry
// points before each test, and CreateDriver uses them to obtain a factory and from it a driver.
// Each test must release what it created, because TearDownTestSuite frees the library and with it
// the code behind the slot tables.
class LoadedDll : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { module_ = LoadLibraryA("Mervadrv.dll"); }

    static void TearDownTestSuite() {
        if (module_ != nullptr)
            FreeLibrary(module_);
        module_ = nullptr;
    }

    void SetUp() override {
        // Repeats the check for each test, as SetUpTestSuite only stores the handle. The error
        // code is read when the assertion fails.
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
        getClassObject = Entry<GetClassObjectFn>("DllGetClassObject");
        canUnloadNow = Entry<CanUnloadNowFn>("DllCanUnloadNow");
        ASSERT_NE(getClassObject, nullptr);
        ASSERT_NE(canUnloadNow, nullptr);
    }

    // GetProcAddress gives every entry point one generic type; the host knows the real one.
    template <class Fn>
    static Fn Entry(const char* name) {
        // The step through void* avoids a direct cast between unrelated function pointer types,
        // which compilers may warn about.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }

    // Returns a driver holding one reference owned by the caller, or null if a step failed.
    ComObject<DriverSlots>* CreateDriver() {
        ComObject<FactorySlots>* factory = nullptr;
        EXPECT_EQ(
            getClassObject(&kDriverClass, &kIClassFactory, reinterpret_cast<void**>(&factory)),
            kOk);
        if (factory == nullptr)
            return nullptr;
        ComObject<DriverSlots>* driver = nullptr;
        EXPECT_EQ(factory->slots->CreateInstance(factory, nullptr, &kDriverClass,
                                                 reinterpret_cast<void**>(&driver)),
                  kOk);
        // The driver does not keep the factory alive, so this is its last reference.
        EXPECT_EQ(factory->slots->unknown.Release(factory), 0u);
        return driver;
    }

    static HMODULE module_;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
};

HMODULE LoadedDll::module_ = nullptr;

TEST_F(LoadedDll, ExportsTheComEntryPointsByPlainName) {
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                             "DllUnregisterServer", "DllEntryPoint"}) {
        EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
    }
}

TEST_F(LoadedDll, WithoutTheKernelDriverTheObjectStillComesUpAndSaysSo) {
    ComObject<DriverSlots>* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    const DriverSlots& d = *driver->slots;
    EXPECT_EQ(canUnloadNow(), 1);

    EXPECT_EQ(d.init(driver, nullptr), 0);
    // Six bytes larger than the 124 the driver fills: byte 123 must become zero and byte 124 must
    // keep its 'x', which pins the written length from both sides.
    char message[130];
    std::memset(message, 'x', sizeof message);
    d.getErrorMessage(driver, message);
    EXPECT_STREQ(message, kNoDeviceText);
    EXPECT_EQ(message[123], '\0');
    EXPECT_EQ(message[124], 'x');
    char name[32];
    std::memset(name, 'x', sizeof name);
    d.getDriverName(driver, name);
    // Eight characters, the terminator, then an untouched 'x' from the fill.
    EXPECT_EQ(std::memcmp(name, "KAVELO-6\0x", 10), 0);
    EXPECT_EQ(d.getDriverVersion(driver), 1);
    // Non-zero at first, so the zeros below must come from the failing call.
    int32_t inputs = 5, outputs = 5;
    EXPECT_EQ(d.getChannels(driver, &inputs, &outputs), kNotPresent);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 0);
    // Selector queries are answered without a device; selector 0 is refused as a bad parameter,
    // not as a missing device.
    EXPECT_EQ(d.future(driver, 9, nullptr), kSuccess);
    EXPECT_EQ(d.future(driver, 0, nullptr), kInvalidParameter);
    EXPECT_EQ(d.outputReady(driver), 0);

    ComObject<UnknownSlots>* inner = nullptr;
    ASSERT_EQ(d.unknown.QueryInterface(driver, &kIUnknown, reinterpret_cast<void**>(&inner)), kOk);
    EXPECT_NE(static_cast<void*>(inner), static_cast<void*>(driver));
    // The query raised the shared count to 2, so this leaves the driver's own reference.
    EXPECT_EQ(inner->slots->Release(inner), 1u);

    EXPECT_EQ(d.unknown.Release(driver), 0u);
    EXPECT_EQ(canUnloadNow(), 0);
}

}  // namespace
