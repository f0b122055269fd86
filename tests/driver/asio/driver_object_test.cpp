// The driver object as a host sees it: creation through the class factory, its reference
// counts and interfaces, what it says about itself, and what it does without a device.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/asio/asio_ours.h"
#include "driver/com/class_table.h"
#include "protocol/tables.h"
#include "tests/driver/asio/driver_object_fixture.h"
#include "tests/support/driver_factory.h"
#include "tests/support/sim_device.h"
#include "tests/support/driver_test_access.h"

namespace {

using testsupport::CreateAsio;
using testsupport::CreateDriver;
using testsupport::DriverObjectTest;
using testsupport::Instances;
using testsupport::ObjectOf;
using testsupport::SimDevice;

// An id for which the driver has no interface. Three paths must refuse it: a query on a plain
// object, a query forwarded to an outer object, and creation itself.
const IID kOtherIid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// ---- IUnknown side ------------------------------------------------------------------------

TEST_F(DriverObjectTest, CreatedWithOneReferenceAndCountedAsLive) {
    Create(Instances({1}));
    // The count of live objects is separate from the reference count below: AddRef and Release
    // move the second and leave the first at 1 until the object ends. The pair here returns to one
    // reference, the one TearDown gives back.
    EXPECT_EQ(liveObjectCount.load(), 1);
    EXPECT_EQ(ObjectOf(asio)->OutsideReferences(), 1u);
    EXPECT_EQ(asio->AddRef(), 2u);
    EXPECT_EQ(asio->Release(), 1u);
}

// The IUnknown a host gets is a different pointer from its IASIO, yet without an outer object both
// count on the same counter. Traced through the test: 1 after creation, 2 with inner, 3 with
// again, then back to 2 and 1 as the two are released. TearDown relies on that final 1.
TEST_F(DriverObjectTest, QueryInterfaceGrantsTheInnerUnknownAndIasioOnly) {
    Create(Instances({1}));

    IUnknown* inner = nullptr;
    ASSERT_EQ(asio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_NE(static_cast<void*>(inner), static_cast<void*>(asio));
    EXPECT_EQ(inner, ObjectOf(asio)->InnerUnknown());
    EXPECT_EQ(ObjectOf(asio)->OutsideReferences(), 2u);

    IASIO* again = nullptr;
    ASSERT_EQ(inner->QueryInterface(CLSID_AsioOurs, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, asio);
    EXPECT_EQ(ObjectOf(asio)->OutsideReferences(), 3u);
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(inner->Release(), 1u);

    // A non-null start value shows that a refusal writes null into the result instead of leaving
    // it alone. It is set again before the second query because the first has already cleared it.
    void* refused = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(asio->QueryInterface(IID_IClassFactory, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    refused = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(asio->QueryInterface(kOtherIid, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    // A missing result pointer is answered with E_POINTER even for the two ids the object does
    // grant.
    EXPECT_EQ(asio->QueryInterface(CLSID_AsioOurs, nullptr), E_POINTER);
    EXPECT_EQ(asio->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(ObjectOf(asio)->OutsideReferences(), 1u) << "refused queries must not count";
}

// While the driver's own thread holds the object (a wake-up calling into the host), the host's
// releases count down what the host holds: a host that releases until it sees 0 stops there
// and never takes the thread's reference, and the object ends when the thread lets go.
TEST_F(DriverObjectTest, TheDriversOwnHoldIsNotTheHostsToRelease) {
    Create(Instances({1}));
    AsioOurs* object = ObjectOf(asio);
    // From here two kinds of hold exist side by side: the host's counted references and the
    // driver's own. OutsideReferences and the values returned by AddRef and Release cover the
    // host's part only, so the next AddRef gives 2, not 3.
    ASSERT_TRUE(object->HoldSelf());
    EXPECT_EQ(asio->AddRef(), 2u);
    EXPECT_TRUE(object->HeldFromOutside());

    ULONG left = 0;
    int releases = 0;
    // The host's count goes 2, 1, 0, so the loop ends after two rounds. The limit of 5 only stops
    // the loop if the count never reaches 0.
    do {
        left = asio->Release();
        ++releases;
    } while (left != 0 && releases < 5);
    // The host's pointer is given up here so that TearDown does not release it again. The raw
    // object pointer stays valid because the driver's own hold is still in place.
    asio = nullptr;
    EXPECT_EQ(releases, 2) << "the host saw its own references only";
    EXPECT_EQ(object->OutsideReferences(), 0u);
    EXPECT_FALSE(object->HeldFromOutside());
    EXPECT_EQ(liveObjectCount.load(), 1) << "the thread's hold keeps the object";

    // A release too many by the host leaves the thread's hold alone.
    EXPECT_EQ(object->InnerRelease(), 0u);
    EXPECT_EQ(liveObjectCount.load(), 1);

    // The last hold gone, its holder ends the object.
    ASSERT_TRUE(object->DropSelf());
    delete object;
    EXPECT_EQ(liveObjectCount.load(), 0);
}

// Calling createAsioOurs directly, without the class factory, shows the starting state: a new
// object has no reference yet, so the first InnerAddRef gives 1. The last InnerRelease has to end
// the object, which TearDown confirms through the live count, since asio stays null in this test.
TEST_F(DriverObjectTest, InnerAddRefOnAFreshObjectGivesOne) {
    sim = std::make_unique<SimDevice>(Instances({1}));
    HRESULT result = S_OK;
    INonDelegatingUnknown* object = createAsioOurs(nullptr, &result);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(object->InnerAddRef(), 1u);
    EXPECT_EQ(object->InnerAddRef(), 2u);
    EXPECT_EQ(object->InnerRelease(), 1u);
    EXPECT_EQ(object->InnerRelease(), 0u);
}

// An aggregating object: counts what the driver forwards to it.
class OuterUnknown final : public IUnknown {
  public:
    // Clears the result and refuses whatever is asked, so a forwarded query leaves its trace in
    // the counter alone.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        ++queries;
        if (ppv != nullptr)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    // Starts at 1 for the test's own reference. The object lives on the test's stack, so reaching
    // 0 would delete nothing; the counts are there to be compared.
    int refs = 1;
    int queries = 0;
};

// Under aggregation the two pointers count in different places: inner on the driver object, the
// IASIO pointer on the outer object. Releasing the IASIO pointer therefore cannot end the driver
// object, and the inner reference has to be released last to do so.
TEST_F(DriverObjectTest, AggregatedObjectForwardsItsIasioUnknownToTheOuter) {
    sim = std::make_unique<SimDevice>(Instances({1}));
    OuterUnknown outer;
    IUnknown* inner = nullptr;
    ASSERT_EQ(CreateDriver(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(outer.refs, 1) << "creation counts on the inner unknown only";

    IASIO* aggregated = nullptr;
    ASSERT_EQ(inner->QueryInterface(CLSID_AsioOurs, reinterpret_cast<void**>(&aggregated)), S_OK);
    EXPECT_EQ(outer.refs, 2) << "the IASIO reference belongs to the outer object";
    EXPECT_EQ(ObjectOf(aggregated)->outerUnknown, &outer);

    void* other = nullptr;
    // The returned code is not examined; the outer object's query counter rising to 1 is the proof
    // that the call was forwarded.
    aggregated->QueryInterface(kOtherIid, &other);
    EXPECT_EQ(outer.queries, 1);
    aggregated->Release();
    EXPECT_EQ(outer.refs, 1);

    EXPECT_EQ(liveObjectCount.load(), 1);
    EXPECT_EQ(inner->Release(), 0u);
}

// COM lets an aggregating caller ask only for IUnknown at creation, because it needs the inner
// unknown to control the object's life. The request is turned down before an object is built, so
// the simulated device sees no main flag request.
TEST_F(DriverObjectTest, AggregationAskingForAnythingButIUnknownCreatesNothing) {
    sim = std::make_unique<SimDevice>(Instances({1}));
    OuterUnknown outer;
    void* sentinel = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CreateDriver(&outer, CLSID_AsioOurs, &sentinel), E_NOINTERFACE);
    EXPECT_EQ(sentinel, reinterpret_cast<void*>(0x1)) << "the result pointer is not touched";
    EXPECT_EQ(liveObjectCount.load(), 0);
    EXPECT_EQ(sim->Requests(1, "IOCTL_GET_MAIN_FLAG"), 0u) << "no object means no device work";
}

// Here the object is built first and its own query then refuses the id, so the result is nulled,
// unlike the aggregation case above where it is left untouched. The single detach shows that the
// device had been opened and that the failed creation closed it again.
TEST_F(DriverObjectTest, AnInterfaceTheObjectLacksDestroysTheNewObject) {
    sim = std::make_unique<SimDevice>(Instances({1}));
    void* result = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CreateDriver(nullptr, kOtherIid, &result), E_NOINTERFACE);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(liveObjectCount.load(), 0);
    EXPECT_EQ(sim->Requests(1, "IOCTL_DETACH_CLIENT"), 1u) << "the object opened and closed";
}

TEST_F(DriverObjectTest, ReleasingTheLastReferenceClosesTheDevice) {
    Create(Instances({1}));
    EXPECT_EQ(sim->State(1).attachedClients, 1);
    EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
    // Without this, TearDown would release an object that has already ended.
    asio = nullptr;
    EXPECT_EQ(sim->Requests(1, "IOCTL_DETACH_CLIENT"), 1u);
    EXPECT_EQ(sim->State(1).openHandles, 0);
    EXPECT_EQ(liveObjectCount.load(), 0);
}

// The device disappears while the object still has it open, so closing has to work on an instance
// that no longer answers.
TEST_F(DriverObjectTest, ReleasingAfterTheDeviceWentAwayStillClosesCleanly) {
    Create(Instances({1}));
    ASSERT_TRUE(sim->component.Unplug(1));
    // TearDown releases the object and checks that nothing is left open.
}

// ---- Construction with a device -----------------------------------------------------------

TEST_F(DriverObjectTest, ConstructionWithADeviceReadsTheStoredSettings) {
    // Starts from an empty configuration and adds one instance by hand, so that the stored
    // settings can be changed before the simulated device is built from them.
    sim::Config config = Instances({});
    sim::InstanceConfig instance = sim::DefaultInstance(1);
    instance.settings.bufferLevel = 7;
    instance.settings.outputMode = 1;
    config.instances.push_back(instance);
    Create(config);

    AsioOurs* object = ObjectOf(asio);
    EXPECT_EQ(asio->init(nullptr), ASIOTrue);
    EXPECT_EQ(DriverTestAccess::Settings(*object).bufferLevel, 7);
    EXPECT_EQ(DriverTestAccess::Settings(*object).outputMode, 1u);
    EXPECT_EQ(std::memcmp(DriverTestAccess::Settings(*object).rateTable, protocol::kRateTable,
                          sizeof protocol::kRateTable),
              0);
    EXPECT_EQ(DriverTestAccess::LastError(*object).load(), ASE_OK);
    // With a device the reset record points back at its object; without one the owner stays null,
    // as InitIsFalseAndTheMessageSaysWhy checks.
    EXPECT_EQ(DriverTestAccess::Reset(*object).owner, object);
    EXPECT_EQ(sim->Requests(1, "IOCTL_SET_CLIENT_OPTION"), 1u);
    EXPECT_EQ(sim->State(1).clientOption, 0u);
    EXPECT_EQ(sim->Requests(1, "IOCTL_GET_SETTINGS"), 2u)
        << "the set's check and the object's copy";
}

TEST_F(DriverObjectTest, InitChangesNothingAndCanBeCalledAgain) {
    Create(Instances({1}));
    // The argument is a made-up address, so init must not read through it. Repeating the call
    // shows that success does not depend on being the first call.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(asio->init(reinterpret_cast<void*>(0x1234)), ASIOTrue);
    EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio)).load(), ASE_OK);
}

// ---- What the object says about itself ----------------------------------------------------

TEST_F(DriverObjectTest, DriverNameIsNineBytesAndTheRestIsLeftAlone) {
    Create(Instances({1}));
    char name[32];
    std::memset(name, 'x', sizeof name);
    asio->getDriverName(name);
    // The name has eight characters, so nine bytes include its terminator. The loop below checks
    // that bytes 9 to 31 still hold the host's 'x', which rules out padding the field with zeros.
    EXPECT_EQ(std::memcmp(name, "KAVELO-6\0", 9), 0);
    for (size_t i = 9; i < sizeof name; ++i)
        EXPECT_EQ(name[i], 'x') << "byte " << i;
    // A null buffer has to be tolerated; the version call after it shows the object still answers.
    asio->getDriverName(nullptr);
    EXPECT_EQ(asio->getDriverVersion(), 1);
}

TEST_F(DriverObjectTest, ErrorMessageWithADeviceIs124NulBytes) {
    Create(Instances({1}));
    // Six bytes longer than the field the driver fills, so a write past byte 123 changes the
    // pattern in bytes 124 to 129.
    char message[130];
    std::memset(message, 0x55, sizeof message);
    asio->getErrorMessage(message);
    for (int i = 0; i < 124; ++i)
        EXPECT_EQ(message[i], '\0') << "byte " << i;
    for (size_t i = 124; i < sizeof message; ++i)
        EXPECT_EQ(message[i], 0x55) << "byte " << i;
}

// One selector for future and the answer expected for it, the same with and without a device.
struct FutureCase {
    ASIOLong selector;
    ASIOError result;
};

// The first sixteen rows are selectors ASIO defines; only setting input monitoring and asking
// about it succeed, and the rest are declined as not present. Selectors outside that range, here
// 0, -1 and 17, and the three format selectors count as invalid parameters. Success is
// ASE_SUCCESS, a different value from the ASE_OK other methods return.
const FutureCase kFutureTable[] = {
    {kAsioEnableTimeCodeRead, ASE_NotPresent},
    {kAsioDisableTimeCodeRead, ASE_NotPresent},
    {kAsioSetInputMonitor, ASE_SUCCESS},
    {kAsioTransport, ASE_NotPresent},
    {kAsioSetInputGain, ASE_NotPresent},
    {kAsioGetInputMeter, ASE_NotPresent},
    {kAsioSetOutputGain, ASE_NotPresent},
    {kAsioGetOutputMeter, ASE_NotPresent},
    {kAsioCanInputMonitor, ASE_SUCCESS},
    {kAsioCanTimeInfo, ASE_NotPresent},
    {kAsioCanTimeCode, ASE_NotPresent},
    {kAsioCanTransport, ASE_NotPresent},
    {kAsioCanInputGain, ASE_NotPresent},
    {kAsioCanInputMeter, ASE_NotPresent},
    {kAsioCanOutputGain, ASE_NotPresent},
    {kAsioCanOutputMeter, ASE_NotPresent},
    {0, ASE_InvalidParameter},
    {-1, ASE_InvalidParameter},
    {17, ASE_InvalidParameter},
    {kAsioSetIoFormat, ASE_InvalidParameter},
    {kAsioGetIoFormat, ASE_InvalidParameter},
    {kAsioCanDoIoFormat, ASE_InvalidParameter},
};

// The answers do not depend on the device, never touch `opt` and leave lastError alone.
void ExpectFutureTable(IASIO* asio) {
    for (const FutureCase& c : kFutureTable) {
        // Read afresh for each selector, so a stored error is reported against the call that
        // stored it.
        const ASIOError before = DriverTestAccess::LastError(*ObjectOf(asio)).load();
        unsigned char opt[16];
        std::memset(opt, 0xAB, sizeof opt);
        EXPECT_EQ(asio->future(c.selector, opt), c.result) << "selector " << c.selector;
        for (unsigned char b : opt)
            EXPECT_EQ(b, 0xAB) << "selector " << c.selector;
        EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio)).load(), before)
            << "selector " << c.selector;
        // The same answer with a null argument shows that opt is not needed to choose it.
        EXPECT_EQ(asio->future(c.selector, nullptr), c.result) << "selector " << c.selector;
    }
}

TEST_F(DriverObjectTest, FutureAnswersFromItsTableWithADevice) {
    Create(Instances({1}));
    ExpectFutureTable(asio);
    DriverTestAccess::LastError(*ObjectOf(asio)) =
        ASE_InvalidMode;  // a value future could not have produced
    ExpectFutureTable(asio);
}

TEST_F(DriverObjectTest, FutureAnswersFromItsTableWithoutADevice) {
    Create(Instances({}));
    ExpectFutureTable(asio);
}

TEST_F(DriverObjectTest, OutputReadyAcceptsWithAndWithoutADevice) {
    // Two objects are made in one test, so each round does the work of TearDown itself: release,
    // forget the pointer, drop the simulated device. Resetting sim before the next Create matters
    // because the new device is constructed before the assignment would destroy the old one.
    for (bool withDevice : {true, false}) {
        SCOPED_TRACE(withDevice ? "with a device" : "without a device");
        Create(withDevice ? Instances({1}) : Instances({}));
        // outputReady returns ASE_OK but must not store it; a different value placed here
        // beforehand makes such a store visible.
        DriverTestAccess::LastError(*ObjectOf(asio)) = ASE_InvalidMode;
        EXPECT_EQ(asio->outputReady(), ASE_OK);
        EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio)).load(), ASE_InvalidMode);
        EXPECT_TRUE(testsupport::ReleasedAndEnded(asio));
        asio = nullptr;
        sim.reset();
    }
}

// ---- Without a device ---------------------------------------------------------------------

struct NoDeviceCase {
    // Also becomes the last part of the test's name, so it may contain only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::pair<int, uint32_t>> instances;  // number, main flag
    // Unplugs every listed instance after the simulated device is built and before the driver
    // object is created.
    bool unplugFirst;
};

// Test names stay the same from run to run.
std::ostream& operator<<(std::ostream& out, const NoDeviceCase& c) {
    return out << c.name;
}

// Runs each test once for every way a device can be missing. The driver object is still created in
// all of them, and the tests check what it then answers.
class WithoutDevice : public DriverObjectTest, public ::testing::WithParamInterface<NoDeviceCase> {
  protected:
    void CreateWithoutDevice() {
        sim::Config config = Instances({});
        for (const auto& i : GetParam().instances) {
            sim::InstanceConfig instance = sim::DefaultInstance(i.first);
            instance.mainFlag = i.second;
            config.instances.push_back(instance);
        }
        // The fixture's Create is not used because the unplugging has to happen between building
        // the simulated device and creating the driver object.
        sim = std::make_unique<SimDevice>(config);
        if (GetParam().unplugFirst) {
            for (const auto& i : GetParam().instances)
                ASSERT_TRUE(sim->component.Unplug(i.first));
        }
        asio = CreateAsio();
        ASSERT_NE(asio, nullptr) << "the object exists without a device";
    }
};

TEST_P(WithoutDevice, InitIsFalseAndTheMessageSaysWhy) {
    CreateWithoutDevice();
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    EXPECT_EQ(DriverTestAccess::Reset(*ObjectOf(asio)).owner, nullptr);

    // The text has 50 characters, 51 bytes with its terminator. The driver must fill bytes 51 to
    // 123 with zeros and leave 124 to 129 with the host's pattern.
    const char expected[] = "Can not found a device. Please connect the device.";
    char message[130];
    std::memset(message, 0x55, sizeof message);
    asio->getErrorMessage(message);
    EXPECT_EQ(std::memcmp(message, expected, sizeof expected), 0);
    for (size_t i = sizeof expected; i < 124; ++i)
        EXPECT_EQ(message[i], '\0') << "byte " << i;
    for (size_t i = 124; i < sizeof message; ++i)
        EXPECT_EQ(message[i], 0x55) << "byte " << i;
}

// Every device method, called as a host would; each must answer ASE_NotPresent and store it.
struct DeviceCall {
    const char* name;
    std::function<ASIOError(IASIO*)> call;
};

// The outputs follow two patterns. Channel counts, latencies and buffer sizes are set to 0, while
// sample rate, clock sources, sample position and channel info are left as the host had them. Each
// lambda fills its outputs with a recognisable value first, so both a missing write and an
// unwanted one show up.
std::vector<DeviceCall> DeviceCalls() {
    return {
        {"start", [](IASIO* a) { return a->start(); }},
        {"stop", [](IASIO* a) { return a->stop(); }},
        {"getChannels",
         [](IASIO* a) {
             ASIOLong in = 7, out = 7;
             const ASIOError r = a->getChannels(&in, &out);
             EXPECT_EQ(in, 0);
             EXPECT_EQ(out, 0);
             return r;
         }},
        {"getLatencies",
         [](IASIO* a) {
             ASIOLong in = 7, out = 7;
             const ASIOError r = a->getLatencies(&in, &out);
             EXPECT_EQ(in, 0);
             EXPECT_EQ(out, 0);
             return r;
         }},
        {"getBufferSize",
         [](IASIO* a) {
             ASIOLong v[4] = {7, 7, 7, 7};
             const ASIOError r = a->getBufferSize(&v[0], &v[1], &v[2], &v[3]);
             for (ASIOLong x : v)
                 EXPECT_EQ(x, 0);
             return r;
         }},
        {"canSampleRate", [](IASIO* a) { return a->canSampleRate(48000.0); }},
        {"getSampleRate",
         [](IASIO* a) {
             ASIOSampleRate rate = 7.0;
             const ASIOError r = a->getSampleRate(&rate);
             EXPECT_EQ(rate, 7.0);
             return r;
         }},
        {"setSampleRate", [](IASIO* a) { return a->setSampleRate(48000.0); }},
        {"getClockSources",
         [](IASIO* a) {
             ASIOClockSource clocks[2];
             std::memset(clocks, 0x55, sizeof clocks);
             ASIOLong count = 7;
             const ASIOError r = a->getClockSources(clocks, &count);
             EXPECT_EQ(count, 7);
             // Four untouched bytes of 0x55 read as one 32-bit integer.
             EXPECT_EQ(clocks[0].index, 0x55555555);
             return r;
         }},
        {"setClockSource", [](IASIO* a) { return a->setClockSource(0); }},
        {"getSamplePosition",
         [](IASIO* a) {
             ASIOSamples position{7, 7};
             ASIOTimeStamp stamp{7, 7};
             const ASIOError r = a->getSamplePosition(&position, &stamp);
             EXPECT_EQ(position.lo, 7u);
             EXPECT_EQ(stamp.lo, 7u);
             return r;
         }},
        {"getChannelInfo",
         [](IASIO* a) {
             ASIOChannelInfo info;
             std::memset(&info, 0x55, sizeof info);
             info.channel = 0;
             info.isInput = ASIOTrue;
             const ASIOError r = a->getChannelInfo(&info);
             EXPECT_EQ(info.isActive, 0x55555555);
             EXPECT_EQ(info.name[0], 0x55);
             return r;
         }},
        {"createBuffers",
         [](IASIO* a) {
             ASIOBufferInfo info{ASIOTrue, 0, {nullptr, nullptr}};
             // All callbacks are null, which a driver with a device refuses as
             // ASE_InvalidParameter. Expecting ASE_NotPresent here means the missing device is
             // noticed before the arguments are judged.
             ASIOCallbacks callbacks{};
             return a->createBuffers(&info, 1, 256, &callbacks);
         }},
        {"disposeBuffers", [](IASIO* a) { return a->disposeBuffers(); }},
    };
}

void ExpectEveryDeviceCallNotPresent(IASIO* asio) {
    for (const DeviceCall& c : DeviceCalls()) {
        SCOPED_TRACE(c.name);
        // Set back before each call; otherwise the ASE_NotPresent stored by the previous method
        // would hide one that stores nothing.
        DriverTestAccess::LastError(*ObjectOf(asio)) = ASE_OK;
        EXPECT_EQ(c.call(asio), ASE_NotPresent);
        EXPECT_EQ(DriverTestAccess::LastError(*ObjectOf(asio)).load(), ASE_NotPresent);
    }
}

TEST_P(WithoutDevice, EveryDeviceMethodAnswersNotPresent) {
    CreateWithoutDevice();
    ExpectEveryDeviceCallNotPresent(asio);
}

TEST_P(WithoutDevice, ADeviceArrivingLaterIsNotSeen) {
    CreateWithoutDevice();
    // Whatever kept the device away goes away.
    for (const auto& i : GetParam().instances) {
        // Undoes the cause for the case at hand: plugs the instance back in, or gives it the main
        // flag. The case with no instances skips both loops, so it only repeats the checks.
        if (GetParam().unplugFirst) {
            ASSERT_TRUE(sim->component.Plug(i.first));
        } else {
            ASSERT_TRUE(sim->component.Set(i.first, "mainFlag", "1"))
                << sim->component.LastReason();
        }
    }
    // The search for a device belongs to creation, so init keeps answering from what was found
    // then. A host has to create a new object to get the device.
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    ExpectEveryDeviceCallNotPresent(asio);
    // The instance is usable by now, so zero handles shows that none of the calls above tried to
    // open it.
    for (const auto& i : GetParam().instances)
        EXPECT_EQ(sim->State(i.first).openHandles, 0);
}

// These methods answer from fixed data and need no device, so a host can still show the driver's
// name and version after init has failed.
TEST_P(WithoutDevice, TheRestStillWorks) {
    CreateWithoutDevice();
    char name[32] = {};
    asio->getDriverName(name);
    EXPECT_STREQ(name, "KAVELO-6");
    EXPECT_EQ(asio->getDriverVersion(), 1);
    EXPECT_EQ(asio->outputReady(), ASE_OK);
    EXPECT_EQ(asio->future(kAsioCanInputMonitor, nullptr), ASE_SUCCESS);
}

// Three ways to have no device: no instance at all, two instances of which neither has the main
// flag, and a main instance that is unplugged.
INSTANTIATE_TEST_SUITE_P(DriverObject, WithoutDevice,
                         ::testing::Values(NoDeviceCase{"NoInstance", {}, false},
                                           NoDeviceCase{"NoMainFlag", {{1, 0}, {2, 0}}, false},
                                           NoDeviceCase{"Unplugged", {{1, 1}}, true}),
                         [](const ::testing::TestParamInfo<NoDeviceCase>& info) {
                             return info.param.name;
                         });

}  // namespace
