// A host program's view of Mervadrv.so: it loads the module with dlopen, finds the class
// factory through DllGetClassObject and calls the driver through its own declaration of the
// interface, written here from the published slot order and not taken from the driver.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/driver/host/host_interface.h"

namespace {

using namespace host;

using SimCommandFn = int (*)(const char* line);
using SimQueryFn = int (*)(const char* what, char* out, int outLen);

// ---- The loaded module -------------------------------------------------------------------

class LoadedModule : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Loaded once and kept: the module's simulated device lives as long as the process.
        module_ = dlopen(MERVADRV_MODULE, RTLD_NOW | RTLD_LOCAL);
        // ASSERT leaves just this function, so SetUp checks the handle again for each test.
        ASSERT_NE(module_, nullptr) << dlerror();
    }

    void SetUp() override {
        // With glibc a null handle means RTLD_DEFAULT, and dlsym would then search the whole
        // process instead of this module.
        ASSERT_NE(module_, nullptr);
        getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(module_, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(module_, "DllCanUnloadNow"));
        simCommand = reinterpret_cast<SimCommandFn>(dlsym(module_, "MervaSimCommand"));
        simQuery = reinterpret_cast<SimQueryFn>(dlsym(module_, "MervaSimQuery"));
        ASSERT_NE(getClassObject, nullptr);
        ASSERT_NE(canUnloadNow, nullptr);
        ASSERT_NE(simCommand, nullptr);
        ASSERT_NE(simQuery, nullptr);
    }

    // Goes from class factory to driver as a COM host does and hands the caller one reference,
    // which the test must release. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value; a failed step yields null, which the tests assert on.
    Driver* CreateDriver() {
        Factory* factory = nullptr;
        EXPECT_EQ(
            getClassObject(&kDriverClass, &kIClassFactory, reinterpret_cast<void**>(&factory)),
            kOk);
        if (factory == nullptr)
            return nullptr;
        Driver* driver = nullptr;
        EXPECT_EQ(factory->slots->CreateInstance(factory, nullptr, &kDriverClass,
                                                 reinterpret_cast<void**>(&driver)),
                  kOk);
        // The count reaches 0 while the driver lives on, so the driver keeps no reference to its
        // factory.
        EXPECT_EQ(factory->slots->unknown.Release(factory), 0u);
        return driver;
    }

    // The component's JSON answer, compact as it writes it.
    std::string Query(const std::string& what) {
        char answer[8192];
        // A negative result becomes a visible text, so a failed comparison shows that the query
        // was refused.
        if (simQuery(what.c_str(), answer, sizeof answer) < 0)
            return "<refused>";
        return answer;
    }

    // A plain substring search: the field has to be spelled with the component's compact spacing,
    // quotes included.
    bool Says(const std::string& what, const std::string& field) {
        return Query(what).find(field) != std::string::npos;
    }

    // Shared by all tests of the suite; the function pointers below are looked up afresh for each
    // one.
    static void* module_;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    SimCommandFn simCommand = nullptr;
    SimQueryFn simQuery = nullptr;
};

void* LoadedModule::module_ = nullptr;

TEST_F(LoadedModule, ExportsTheComEntryPointsByPlainName) {
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                             "DllUnregisterServer", "DllEntryPoint"}) {
        // dlsym compares the literal symbol name, so a C++-mangled export would not be found.
        EXPECT_NE(dlsym(module_, name), nullptr) << name;
    }
}

TEST_F(LoadedModule, HostCreatesTheDriverAndCallsItThroughItsOwnVtable) {
    Driver* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    const DriverSlots& d = *driver->slots;
    // 1 is S_FALSE, the COM answer for "do not unload yet".
    EXPECT_EQ(canUnloadNow(), 1) << "a live object holds the module";

    // init answers with a boolean, so 1 is success here, whereas 0 is success for calls such as
    // outputReady.
    EXPECT_EQ(d.init(driver, nullptr), 1);
    char name[32];
    std::memset(name, 'x', sizeof name);
    d.getDriverName(driver, name);
    // The name fills bytes 0 to 7 and its terminator byte 8; byte 9 must still hold the 'x' of the
    // fill, so nothing is written past the terminator.
    EXPECT_EQ(std::memcmp(name, "KAVELO-6\0x", 10), 0);
    EXPECT_EQ(d.getDriverVersion(driver), 1);
    char message[124];
    std::memset(message, 'x', sizeof message);
    d.getErrorMessage(driver, message);
    EXPECT_EQ(message[0], '\0');
    // After the 'x' fill, a zero in the last byte shows that the call writes to the end of the 124
    // bytes, even for an empty message.
    EXPECT_EQ(message[123], '\0');
    EXPECT_EQ(d.future(driver, 9, nullptr), 0x3F4847A0);
    EXPECT_EQ(d.future(driver, 10, nullptr), -1000);
    EXPECT_EQ(d.future(driver, 17, nullptr), -998);
    EXPECT_EQ(d.outputReady(driver), 0);

    EXPECT_TRUE(Says("state 1", "\"attachedClients\":1")) << Query("state 1");
    EXPECT_TRUE(Says("state 1", "\"deviceCount\":1")) << Query("state 1");

    // The last reference goes here, and the checks below rely on it: the module may unload, no
    // device handle stays open and the client is detached.
    EXPECT_EQ(d.unknown.Release(driver), 0u);
    EXPECT_EQ(canUnloadNow(), 0);
    EXPECT_EQ(Query("handles"), "{\"openHandles\":0}");
    EXPECT_TRUE(Says("state 1", "\"attachedClients\":0")) << Query("state 1");
}

TEST_F(LoadedModule, QueryInterfaceThroughTheHostsVtable) {
    Driver* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    const UnknownSlots& u = driver->slots->unknown;

    Unknown* inner = nullptr;
    ASSERT_EQ(u.QueryInterface(driver, &kIUnknown, reinterpret_cast<void**>(&inner)), kOk);
    // The IUnknown of this object has an address of its own, so a host must not compare it with
    // the driver pointer.
    EXPECT_NE(static_cast<void*>(inner), static_cast<void*>(driver));
    Driver* same = nullptr;
    // Asking the inner IUnknown for the driver interface has to lead back to the very pointer the
    // factory gave out.
    ASSERT_EQ(inner->slots->QueryInterface(inner, &kDriverClass, reinterpret_cast<void**>(&same)),
              kOk);
    EXPECT_EQ(same, driver);
    // Starts non-null so that the null below proves that the refused call cleared the output.
    void* refused = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(u.QueryInterface(driver, &kIClassFactory, &refused), kNoInterface);
    EXPECT_EQ(refused, nullptr);

    // Both pointers share one count: creation made it 1, the two queries 3, and the releases bring
    // it to 2, 1 and 0.
    EXPECT_EQ(u.Release(same), 2u);
    EXPECT_EQ(inner->slots->Release(inner), 1u);
    EXPECT_EQ(u.Release(driver), 0u);
    EXPECT_EQ(canUnloadNow(), 0);
}

TEST_F(LoadedModule, WithoutTheDeviceTheDriverStillComesUpAndSaysSo) {
    ASSERT_EQ(simCommand("unplug 1"), 0);
    Driver* driver = CreateDriver();
    // Plugged in again before anything can end the test early, because the simulated device is
    // shared with the other tests.
    ASSERT_EQ(simCommand("plug 1"), 0);
    ASSERT_NE(driver, nullptr);
    const DriverSlots& d = *driver->slots;
    // The device is back by now, yet init still answers 0: the driver does not pick up a device
    // that was absent when it was created.
    EXPECT_EQ(d.init(driver, nullptr), 0);
    char message[124];
    d.getErrorMessage(driver, message);
    EXPECT_STREQ(message, "Can not found a device. Please connect the device.");
    // Non-zero start values show that getChannels writes zeros even when it fails.
    int32_t inputs = 5, outputs = 5;
    EXPECT_EQ(d.getChannels(driver, &inputs, &outputs), -1000);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 0);
    EXPECT_EQ(d.unknown.Release(driver), 0u);
    EXPECT_EQ(Query("handles"), "{\"openHandles\":0}");
}

}  // namespace
