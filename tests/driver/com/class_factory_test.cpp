// The module's COM side: class objects, the factory's counts and interfaces, creation, and
// when the module may be unloaded.
#include <gtest/gtest.h>

#include <ostream>

#include <memory>

#include "driver/asio/driver_ids.h"
#include "driver/asio/unknown.h"
#include "driver/com/module.h"
#include "platform/kernel_port.h"
#include "protocol/records.h"
#include "protocol/requests.h"
#include "tests/support/driver_factory.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_device.h"

namespace {

using testsupport::CreateAsio;
using testsupport::Instances;
using testsupport::SimDevice;

// A class id that differs from the driver's, so DllGetClassObject has a class to refuse.
const CLSID kOtherClsid = {
    0x9E60DD2F, 0xD010, 0x45E4, {0x8B, 0xA5, 0x7A, 0x5E, 0xB7, 0xA8, 0x2C, 0xA5}};

// One request to DllGetClassObject. The name becomes the last part of the test's name, and the
// expected result also chooses what is checked about the out pointer.
struct ClassObjectCase {
    const char* name;
    const CLSID* clsid;
    const IID* iid;
    HRESULT result;
};

// Test names stay the same from run to run.
std::ostream& operator<<(std::ostream& out, const ClassObjectCase& c) {
    // Without this operator gtest prints the raw bytes of the struct, and those hold pointers
    // whose values can change with each load.
    return out << c.name;
}

class ClassObject : public ::testing::TestWithParam<ClassObjectCase> {};

// On success the out pointer must be a usable factory, and on E_NOINTERFACE it must keep its old
// value. For CLASS_E_CLASSNOTAVAILABLE only the result code is checked.
TEST_P(ClassObject, AnswersByInterfaceThenClass) {
    const ClassObjectCase& c = GetParam();
    // A value that is neither null nor a real object shows whether the call wrote to the pointer
    // at all.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, &out), c.result);
    if (c.result == S_OK) {
        ASSERT_NE(out, nullptr);
        auto* factory = static_cast<IClassFactory*>(out);
        // A return of 0 proves the single reference and also frees the factory, so the case leaves
        // nothing behind.
        EXPECT_EQ(factory->Release(), 0u) << "handed out with exactly one reference";
    } else if (c.result == E_NOINTERFACE) {
        EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << "the result pointer is not touched";
    }
}

// In the last row both the class and the interface are wrong. E_NOINTERFACE there, and not
// CLASS_E_CLASSNOTAVAILABLE, is what proves the order of the two checks.
INSTANTIATE_TEST_SUITE_P(
    Module, ClassObject,
    ::testing::Values(
        ClassObjectCase{"FactoryOfTheDriver", &CLSID_AsioOurs, &IID_IClassFactory, S_OK},
        ClassObjectCase{"UnknownOfTheDriver", &CLSID_AsioOurs, &IID_IUnknown, S_OK},
        ClassObjectCase{"OtherClass", &kOtherClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        ClassObjectCase{"DriverIdAsInterface", &CLSID_AsioOurs, &CLSID_AsioOurs, E_NOINTERFACE},
        ClassObjectCase{"InterfaceCheckedFirst", &kOtherClsid, &CLSID_AsioOurs, E_NOINTERFACE}),
    [](const ::testing::TestParamInfo<ClassObjectCase>& info) { return info.param.name; });

// The caller owns the one reference returned and must release it. The check is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
IClassFactory* Factory() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(
        DllGetClassObject(CLSID_AsioOurs, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
        S_OK);
    return factory;
}

// The count runs 1 from Factory, 2 after AddRef, and 4 after the two granted queries. The four
// releases then return 3, 2, 1 and 0.
TEST(ClassFactory, CountsItsReferencesAndGrantsItsTwoInterfaces) {
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->AddRef(), 2u);

    void* out = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, factory);
    out = nullptr;
    EXPECT_EQ(factory->QueryInterface(IID_IClassFactory, &out), S_OK);
    EXPECT_EQ(out, factory);
    // A refused QueryInterface sets the result to null, unlike a DllGetClassObject refused for its
    // interface, which leaves it as it was.
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->QueryInterface(CLSID_AsioOurs, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // This query must not add a reference either: if it did, the first release below would return
    // 4 and not 3.
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(factory->Release(), 3u);
    EXPECT_EQ(factory->Release(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);  // freed; the sanitizers see a second free or a leak
    EXPECT_EQ(DllCanUnloadNow(), S_OK) << "factories do not hold the module";
}

TEST(ClassFactory, CreateInstanceNeedsAResultPointer) {
    SimDevice device(Instances({1}));
    IClassFactory* factory = Factory();
    // The null pointer has to be noticed before an object is made or the device is asked anything,
    // which the two counts below confirm.
    EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_AsioOurs, nullptr), E_POINTER);
    EXPECT_EQ(liveObjectCount.load(), 0);
    EXPECT_EQ(device.Requests(1, "IOCTL_GET_MAIN_FLAG"), 0u);
    factory->Release();
}

TEST(ClassFactory, CreateInstanceHandsOutIasioWithOneReference) {
    SimDevice device(Instances({1}));
    IClassFactory* factory = Factory();
    IASIO* asio = nullptr;
    // The driver's class id is also passed as the interface id, which is how ASIO hosts ask for
    // IASIO.
    ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_AsioOurs, reinterpret_cast<void**>(&asio)),
              S_OK);
    // The factory goes before the object is used, so the object must not depend on it.
    factory->Release();
    ASSERT_NE(asio, nullptr);
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
    EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
}

// Live objects and server locks each hold the module on their own, so they are tested one after
// the other, with a return to S_OK in between.
TEST(Module, CanUnloadOnlyWithoutObjectsAndLocks) {
    SimDevice device(Instances({}));
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    IASIO* asio = CreateAsio();
    ASSERT_NE(asio, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    asio->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    IClassFactory* factory = Factory();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // The lock must outlive the factory it was taken through. The count belongs to the module, so
    // another factory can undo it: 1 here, 2 after the next lock, then 1 and 0 as the two unlocks
    // follow.
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    factory = Factory();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "one lock is still outstanding";
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Unlocks the host never locked for cannot cancel a later lock: whatever came before, a lock
// that is held keeps the module loaded, and its unlock lets it go again.
TEST(Module, SurplusUnlocksDoNotCancelALaterLock) {
    SimDevice device(Instances({}));
    IClassFactory* factory = Factory();
    // A plain signed count would stand at -1 or -3 after the surplus unlocks. The next lock would
    // bring it only to 0 or -2, and the module would report that it can go while the host holds a
    // lock.
    for (int surplus : {1, 3}) {
        SCOPED_TRACE(testing::Message() << surplus << " surplus unlocks");
        for (int i = 0; i < surplus; ++i)
            EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
        EXPECT_EQ(factory->LockServer(TRUE), S_OK);
        EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the host holds a lock";
        EXPECT_EQ(factory->LockServer(FALSE), S_OK);
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

#if !defined(_WIN32)
// The module's simulated device runs its clock on a thread of the module: no unload while it
// runs, and none left once the host has released the driver after a stream.
TEST(Module, CanUnloadOnlyOnceTheSimulatedDevicesClockIsJoined) {
    sim::Config config = Instances({1});
    // In this mode the device's clock runs on a thread of its own, which sim::RunningThreads
    // counts.
    config.clock = sim::ClockMode::Realtime;
    SimDevice device(config);
    IASIO* asio = CreateAsio();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {nullptr, nullptr}},
                               {ASIOFalse, 0, {nullptr, nullptr}}};
    // The callbacks do nothing and asioMessage answers 0 to every selector. Zero initialisation
    // leaves bufferSwitchTimeInfo null.
    ASIOCallbacks callbacks{};
    callbacks.bufferSwitch = [](ASIOLong, ASIOBool) {};
    callbacks.sampleRateDidChange = [](ASIOSampleRate) {};
    callbacks.asioMessage = [](ASIOLong, ASIOLong, void*, double*) -> ASIOLong { return 0; };
    ASSERT_EQ(asio->createBuffers(infos, 2, 256, &callbacks), ASE_OK);
    ASSERT_EQ(asio->start(), ASE_OK);
    EXPECT_EQ(sim::RunningThreads(), 1);
    ASSERT_EQ(asio->stop(), ASE_OK);
    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);

    // Stream stopped, object alive: the driver still holds the device, and so the clock.
    EXPECT_EQ(sim::RunningThreads(), 1);
    EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
    EXPECT_EQ(sim::RunningThreads(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    // A client of the device other than a driver object holds the module through the clock.
    const HANDLE handle = device.component.OpenA("\\\\.\\Mervakrn001");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    protocol::StreamStartRecord start{0, 0, 1, 0, 0};
    ASSERT_TRUE(kport::Request(handle, protocol::IOCTL_START_STREAM, &start, sizeof start));
    // No driver object is alive at this point, so only the clock that the stream started can be
    // what holds the module.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // Close has to join the clock thread before it returns, because the next line expects S_OK
    // without waiting.
    ASSERT_TRUE(device.component.Close(handle));
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}
#endif

TEST(Module, EntryPointAcceptsEveryReason) {
    // The value 77 is none of the four defined reasons and must be accepted like them.
    const DWORD reasons[] = {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH,
                             DLL_PROCESS_DETACH, 77};
    for (DWORD reason : reasons) {
        EXPECT_EQ(DllEntryPoint(nullptr, reason, nullptr), TRUE) << "reason " << reason;
    }
    EXPECT_EQ(liveObjectCount.load(), 0) << "loading counts nothing";
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
