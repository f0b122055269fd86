// Every request through the kernel port, the records both ways, and the refusals.
#include <cstring>

#include "tests/sim/sim_test_support.h"

namespace {

using namespace protocol;
using simtest::DriverBlock;
using simtest::Event;
using simtest::SimTest;

// Fixture that shares one lazily opened handle to instance 1 within a test. Nothing is opened
// until Device() is first called, so a test can install its own configuration with Build first.
class Requests : public SimTest {
  protected:
    // Closes the shared handle if one was opened but leaves device_ holding the old value. Code
    // that calls this by hand and goes on using the fixture has to reset device_ to
    // INVALID_HANDLE_VALUE, or Device() will hand out the closed handle.
    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE)
            kport::CloseInstance(device_);
    }
    HANDLE Device() {
        if (device_ == INVALID_HANDLE_VALUE)
            device_ = Open(1);
        return device_;
    }
    HANDLE device_ = INVALID_HANDLE_VALUE;
};

// This test opens its handles itself and does not use Device(), so the handle counts below are
// exact.
TEST_F(Requests, InstancesOpenByNarrowAndWideNameOnlyWhilePresent) {
    sim::Config config = simtest::ManualConfig();
    config.instances = {sim::DefaultInstance(1), sim::DefaultInstance(3)};
    Build(config);

    HANDLE one = kport::OpenInstanceA("\\\\.\\Mervakrn001");
    ASSERT_NE(one, INVALID_HANDLE_VALUE);
    // The upper-case spelling opens too, so the name match ignores case.
    HANDLE three = kport::OpenInstanceW(L"\\\\.\\MERVAKRN003");
    ASSERT_NE(three, INVALID_HANDLE_VALUE);
    HANDLE again = kport::OpenInstanceA("\\\\.\\Mervakrn001");
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_NE(again, one);
    // The count is per instance: handles one and again belong to instance 1, while
    // OpenHandleCount() further down also includes the handle to instance 3 and gives 3.
    EXPECT_EQ(State(1).openHandles, 2);

    // 002 and 009 are well-formed names of instances that are not configured. Others break the
    // form instead: two digits, four digits, a missing device prefix, a trailing letter.
    for (const char* absent : {"\\\\.\\Mervakrn002", "\\\\.\\Mervakrn009", "\\\\.\\Mervakrn01",
                               "\\\\.\\Mervakrn0010", "Mervakrn001", "\\\\.\\Mervakrn001x", ""}) {
        // Clears the code left by the previous round, which would otherwise satisfy the check even
        // if this open set no error.
        SetLastError(0);
        EXPECT_EQ(kport::OpenInstanceA(absent), INVALID_HANDLE_VALUE) << absent;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << absent;
    }
    // Here the last digit is replaced by a character outside ASCII, which the wide-name path has
    // to reject rather than narrow to something that matches.
    EXPECT_EQ(kport::OpenInstanceW(L"\\\\.\\Mervakrn00\x00e9"), INVALID_HANDLE_VALUE);

    EXPECT_EQ(sim_->OpenHandleCount(), 3u);
    EXPECT_TRUE(kport::CloseInstance(one));
    EXPECT_TRUE(kport::CloseInstance(three));
    EXPECT_TRUE(kport::CloseInstance(again));
    EXPECT_EQ(sim_->OpenHandleCount(), 0u);
    SetLastError(0);
    // A handle is good for one close; the second is refused like any unknown handle.
    EXPECT_FALSE(kport::CloseInstance(one));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Requests, ForeignHandlesAndUnknownCodesAreRefused) {
    // The preset 7 is a marker: it must survive each refused request, showing that a refusal
    // writes nothing to the record.
    MainFlagValue flag{7};
    SetLastError(0);
    EXPECT_FALSE(
        kport::Request(reinterpret_cast<HANDLE>(0x1234), IOCTL_GET_MAIN_FLAG, &flag, sizeof flag));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(kport::Request(INVALID_HANDLE_VALUE, IOCTL_GET_MAIN_FLAG, &flag, sizeof flag));
    EXPECT_EQ(flag.value, 7u);

    // Near misses of real codes: another method, another function, another device type.
    for (uint32_t code : {0x222000u, IOCTL_MAP_BUFFER & ~3u, IOCTL_GET_MAIN_FLAG | 3u,
                          IOCTL_GET_MAIN_FLAG + 0x10000u, 0u}) {
        // In a Windows control code the two lowest bits hold the transfer method and the bits from
        // 16 up the device type. Masking with ~3u or setting 3u therefore alters only the method,
        // and adding 0x10000 moves to the next device type.
        SetLastError(0);
        EXPECT_FALSE(kport::Request(Device(), code, &flag, sizeof flag)) << std::hex << code;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION) << std::hex << code;
        EXPECT_EQ(flag.value, 7u);
    }
}

TEST_F(Requests, IdentityIsACountedBlockWithNothingBeyondItsLength) {
    sim::Config config = simtest::ManualConfig();
    // The length is passed because the text holds a zero byte: built from the literal alone, the
    // string would stop after the six letters instead of holding all 9 bytes.
    config.instances[0].identity = std::string("KAVELO\0-6", 9);
    Build(config);
    DeviceIdentityRecord rec;
    // Filling with 0xEE first means that the zeros expected after the identity must have been
    // written by the request.
    std::memset(&rec, 0xEE, sizeof rec);
    rec.selector = 0;
    ASSERT_TRUE(Send(Device(), IOCTL_GET_DEVICE_IDENTITY, rec));
    EXPECT_EQ(rec.selector, 0u);
    ASSERT_EQ(rec.length, 9u);
    EXPECT_EQ(std::memcmp(rec.identity, "KAVELO\0-6", 9), 0);
    for (uint32_t i = rec.length; i < kIdentityBytes; ++i)
        ASSERT_EQ(rec.identity[i], 0) << i;
}

// A Config filled in by code can hold values out of range, so the component has to correct them
// itself. Each request below shows one corrected value.
TEST_F(Requests, ConfigurationBuiltInCodeIsHeldToTheParsersRanges) {
    sim::Config config = simtest::ManualConfig();
    sim::InstanceConfig wild = sim::DefaultInstance(1);
    wild.identity.assign(5000, 'i');
    wild.sampleWidth = 0;
    wild.inputs = 1000;
    wild.rate = 0;
    // The zero entry must not become an offered rate. The later check asks about rate 0 with the
    // answer preset to 1, so the expected 0 has to be written.
    wild.rates = {0, 44100};
    sim::InstanceConfig numberless = sim::DefaultInstance(1);
    numberless.number = 0;
    sim::InstanceConfig twice = sim::DefaultInstance(1);
    twice.inputs = 7;
    // Order matters here. wild and twice both claim number 1 and the first is kept: the input
    // count reads 64, which is 1000 cut to the limit, and not the 7 of twice. The entry numbered 0
    // yields no instance.
    config.instances = {numberless, wild, twice};
    Build(config);

    DeviceIdentityRecord id{};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_DEVICE_IDENTITY, id));
    EXPECT_EQ(id.length, kIdentityBytes);
    SampleWidthRecord width{0, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_SAMPLE_WIDTH, width));
    EXPECT_EQ(width.bytesPerSample, 1u);
    ChannelCountRecord counts{};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_CHANNEL_COUNTS, counts));
    EXPECT_EQ(counts.inputChannels, 64);
    RateCheckRecord check{0, 0, 1};
    ASSERT_TRUE(Send(Device(), IOCTL_CHECK_DEVICE_RATE, check));
    EXPECT_EQ(check.offered, 0u);
    RateRecord rate{0, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_DEVICE_RATE, rate));
    // The configured rate of 0 must be replaced; which rate takes its place is left open here.
    EXPECT_NE(rate.sampleRate, 0u);
    EXPECT_FALSE(sim_->GetState(2, nullptr));
}

// The configured values differ from one another and from the record presets, so a swapped or
// unfilled field shows up. The top bit in mainFlag and the negative latency also catch a lost high
// bit or a lost sign.
TEST_F(Requests, DeviceDescriptionRecordsCarryTheConfiguredValues) {
    sim::Config config = simtest::ManualConfig();
    sim::InstanceConfig& c = config.instances[0];
    c.inputs = 3;
    c.outputs = 5;
    c.sampleWidth = 3;
    c.mainFlag = 0x80000001u;
    c.busy = 0x10u;
    c.systemStreaming = 2;
    c.latencies = {-7, 123};
    c.bufferLimits = {32, 4096, 512, 0};
    Build(config);

    ChannelCountRecord counts{0, 0, 0, {0x11, 0x22}};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_CHANNEL_COUNTS, counts));
    EXPECT_EQ(counts.outputChannels, 5);
    EXPECT_EQ(counts.inputChannels, 3);
    EXPECT_EQ(counts.unused[0], 0x11);  // not the component's to fill

    SampleWidthRecord width{0, 2};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_SAMPLE_WIDTH, width));
    EXPECT_EQ(width.bytesPerSample, 3u);

    MainFlagValue main{0};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_MAIN_FLAG, main));
    EXPECT_EQ(main.value, 0x80000001u);
    BusyFlagValue busy{0};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_BUSY_FLAG, busy));
    EXPECT_EQ(busy.value, 0x10u);
    SystemStreamValue system{0};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_SYSTEM_STREAM_FLAG, system));
    EXPECT_EQ(system.value, 2u);

    LatencyRecord latency{0, 0, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_LATENCIES, latency));
    EXPECT_EQ(latency.inputLatency, -7);
    EXPECT_EQ(latency.outputLatency, 123);

    // Presetting every field to -1 makes the expected granularity of 0 a value the request has to
    // write.
    BufferLimitsRecord limits{-1, -1, -1, -1};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_BUFFER_LIMITS, limits));
    EXPECT_EQ(limits.minSize, 32);
    EXPECT_EQ(limits.maxSize, 4096);
    EXPECT_EQ(limits.preferredSize, 512);
    EXPECT_EQ(limits.granularity, 0);
}

TEST_F(Requests, SettingsAreStoredAcrossHandlesAndTheRateTableStaysTheDevices) {
    sim::Config config = simtest::ManualConfig();
    config.instances[0].settingsStatus = 0;
    // Reads and writes report separate status values, so 0 and 2 tell which of the two filled the
    // status word.
    config.instances[0].writeStatus = 2;
    Build(config);

    SettingsRecord read;
    std::memset(&read, 0xCC, sizeof read);
    ASSERT_TRUE(Send(Device(), IOCTL_GET_SETTINGS, read));
    const SettingsRecord defaults = DefaultStoredSettings();
    EXPECT_EQ(std::memcmp(&read, &defaults, kSettingsBytes), 0);
    EXPECT_EQ(read.status, 0u);

    SettingsRecord write = defaults;
    // The caller sends an empty rate table and must get kRateTable back, both in this reply and in
    // a later read. A caller can change the other settings checked here, but not the table.
    std::memset(write.rateTable, 0, sizeof write.rateTable);
    write.bufferLevel = 9;
    write.adjustA = -70;
    write.optionG = 0xDEADBEEF;
    // The caller's status is not stored or echoed: 77 goes in and the configured write status 2
    // comes out.
    write.status = 77;
    ASSERT_TRUE(Send(Device(), IOCTL_SET_SETTINGS, write));
    EXPECT_EQ(write.status, 2u);
    EXPECT_EQ(std::memcmp(write.rateTable, kRateTable, sizeof kRateTable), 0);

    // Reading through a second handle shows that settings belong to the instance and not to the
    // handle that wrote them.
    HANDLE other = Open(1);
    SettingsRecord again{};
    ASSERT_TRUE(Send(other, IOCTL_GET_SETTINGS, again));
    EXPECT_EQ(again.bufferLevel, 9);
    EXPECT_EQ(again.adjustA, -70);
    EXPECT_EQ(again.optionG, 0xDEADBEEFu);
    EXPECT_EQ(std::memcmp(again.rateTable, kRateTable, sizeof kRateTable), 0);
    kport::CloseInstance(other);
}

// kport::Request takes a single buffer, so this test calls the port's Control directly to pass
// two. The input must stay as it was while the full record arrives in the output.
TEST_F(Requests, SeparateInputAndOutputBuffersEachKeepTheirRole) {
    AsioStateRecord in{};
    in.deviceCount = 1;
    in.sampleRate = 96000;
    AsioStateRecord out;
    std::memset(&out, 0x5C, sizeof out);
    DWORD returned = 0;
    ASSERT_TRUE(kport::Port().Control(Device(), IOCTL_SET_ASIO_STATE, &in, sizeof in, &out,
                                      sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, sizeof out);
    EXPECT_EQ(in.sampleRate, 96000u);
    EXPECT_EQ(out.deviceCount, 1u);  // the record comes back through the output buffer

    HANDLE panel = Open(1);
    AsioStateRecord get{};
    ASSERT_TRUE(Send(panel, IOCTL_GET_ASIO_STATE, get));
    EXPECT_EQ(get.deviceCount, 1u);
    EXPECT_EQ(get.sampleRate, 96000u);
    kport::CloseInstance(panel);
}

TEST_F(Requests, RatesChangeOnlyToOfferedRatesAndTheDeviceRateSettlesAfterItsPolls) {
    sim::Config config = simtest::ManualConfig();
    config.instances[0].rates = {44100, 48000, 96000};
    // After a rate change the device goes on reporting its old rate for three polls; the fourth
    // reports the new one.
    config.instances[0].rateSettlePolls = 3;
    Build(config);

    RateRecord rate{0, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_OPEN_RATE, rate));
    EXPECT_EQ(rate.sampleRate, 48000u);

    RateCheckRecord check{0, 96000, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_CHECK_DEVICE_RATE, check));
    EXPECT_EQ(check.offered, 1u);
    check = {0, 88200, 1};
    ASSERT_TRUE(Send(Device(), IOCTL_CHECK_DEVICE_RATE, check));
    EXPECT_EQ(check.offered, 0u);

    // Checking a stream rate succeeds even for a rate that is not offered, and the answer is in
    // the record: an offered rate comes back unchanged, 88200 comes back as something else.
    StreamRateRecord stream{0, 88200, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_CHECK_STREAM_RATE, stream));
    EXPECT_NE(stream.sampleRate, 88200u);
    stream = {0, 44100, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_CHECK_STREAM_RATE, stream));
    EXPECT_EQ(stream.sampleRate, 44100u);

    // Setting, unlike checking, fails outright for a rate that is not offered, and the stream rate
    // stays at 48000.
    stream = {0, 88200, 1};
    SetLastError(0);
    EXPECT_FALSE(Send(Device(), IOCTL_SET_STREAM_RATE, stream));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(State().streamRate, 48000u);

    stream = {0, 96000, 1};
    ASSERT_TRUE(Send(Device(), IOCTL_SET_STREAM_RATE, stream));
    rate = {0, 0};
    // The stream rate takes the new value at once. This read does not count as a poll, as the
    // count that follows shows.
    ASSERT_TRUE(Send(Device(), IOCTL_GET_STREAM_RATE, rate));
    EXPECT_EQ(rate.sampleRate, 96000u);
    ClockStateRecord clock{};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_CLOCK_STATE, clock));  // poll 1
    EXPECT_EQ(clock.selectedRate, 96000u);
    EXPECT_EQ(clock.runningRate, 48000u);
    // The clock state read was the first poll, so two device rate reads still give 48000 and the
    // one after the loop gives 96000. An extra device rate or clock state read before this point
    // would shift the count.
    for (int poll = 2; poll <= 3; ++poll) {
        rate = {0, 0};
        ASSERT_TRUE(Send(Device(), IOCTL_GET_DEVICE_RATE, rate));
        EXPECT_EQ(rate.sampleRate, 48000u) << "poll " << poll;
    }
    ASSERT_TRUE(Send(Device(), IOCTL_GET_DEVICE_RATE, rate));
    EXPECT_EQ(rate.sampleRate, 96000u);
    ASSERT_TRUE(Send(Device(), IOCTL_GET_CLOCK_STATE, clock));
    EXPECT_EQ(clock.runningRate, 96000u);

    RateRecord set{0, 32000};
    EXPECT_FALSE(Send(Device(), IOCTL_SET_DEVICE_RATE, set));
    set = {0, 44100};
    ASSERT_TRUE(Send(Device(), IOCTL_SET_DEVICE_RATE, set));
    EXPECT_EQ(State().streamRate, 44100u);
    // Setting the device rate moves the stream rate to 44100 immediately, but no poll has followed
    // yet, so the device is still at 96000.
    EXPECT_EQ(State().deviceRate, 96000u);
}

TEST_F(Requests, ConfiguredClockStateOverridesTheDeviceRates) {
    sim::Config config = simtest::ManualConfig();
    // The fields are the running rate, the selected rate, external clock and external lock. A
    // running rate of 44100 differs from the 48000 the instance otherwise starts with, so the
    // answer must come from here.
    config.instances[0].clockState = {44100, 48000, 1, 0};
    Build(config);
    ClockStateRecord clock{};
    // The unused bytes are marked to show that the request leaves them alone.
    std::memset(clock.unused, 0x3E, sizeof clock.unused);
    ASSERT_TRUE(Send(Device(), IOCTL_GET_CLOCK_STATE, clock));
    EXPECT_EQ(clock.runningRate, 44100u);
    EXPECT_EQ(clock.selectedRate, 48000u);
    EXPECT_EQ(clock.externalClock, 1);
    EXPECT_EQ(clock.externalLocked, 0);
    EXPECT_EQ(clock.unused[5], 0x3E);
}

TEST_F(Requests, OptionWordsAreKeptForInspection) {
    OutputModeValue mode{kOutputModeReleased};
    ASSERT_TRUE(Send(Device(), IOCTL_SET_OUTPUT_MODE, mode));
    ClientOptionRecord option{0, 5};
    ASSERT_TRUE(Send(Device(), IOCTL_SET_CLIENT_OPTION, option));
    EXPECT_EQ(State().outputMode, kOutputModeReleased);
    EXPECT_EQ(State().clientOption, 5u);
}

TEST_F(Requests, AttachedClientsHearMessagesAndMessagesAreReadOnce) {
    Event message;
    Event removal;
    ClientRecord client{0, 1, message.Value(), 0, removal.Value(), 0};
    ASSERT_TRUE(Send(Device(), IOCTL_ATTACH_CLIENT, client));
    // Repeating an identical registration succeeds without adding a client, so the count stays at
    // 1 and a single detach is enough.
    ASSERT_TRUE(Send(Device(), IOCTL_ATTACH_CLIENT, client));  // the same registration again
    EXPECT_EQ(State().attachedClients, 1);
    AsioStateRecord asio{0, 1, 48000, {}};
    ASSERT_TRUE(Send(Device(), IOCTL_SET_ASIO_STATE, asio));

    // Both messages are posted before the client reads. They gather as bits in one pending word,
    // so one read returns the two combined and the next returns 0.
    ASSERT_TRUE(sim_->Message(1, kMessageNoAction));
    ASSERT_TRUE(sim_->Message(1, kMessageResetRequest));
    EXPECT_TRUE(message.Signalled());
    // The removal event was registered in the same record but must not be set by ordinary
    // messages.
    EXPECT_FALSE(removal.Signalled());

    AsioMessageRecord msg{0, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_ASIO_MESSAGE, msg));
    EXPECT_EQ(msg.messages, kMessageResetRequest | kMessageNoAction);
    ASSERT_TRUE(Send(Device(), IOCTL_GET_ASIO_MESSAGE, msg));
    EXPECT_EQ(msg.messages, 0u);

    ASSERT_TRUE(Send(Device(), IOCTL_DETACH_CLIENT, client));
    EXPECT_EQ(State().attachedClients, 0);
    // Without a driver attached, the panel must not think one holds the device.
    EXPECT_EQ(State().asioState.deviceCount, 0u);
    ASSERT_TRUE(sim_->Message(1, kMessageResetRequest));
    // This also relies on the event no longer being set from the first two messages, which were
    // observed above.
    EXPECT_FALSE(message.Signalled());
}

// The second client is never detached; closing its handle has to remove it. Its event still exists
// when the message is sent, so a leftover registration would be seen as a signal on b.
TEST_F(Requests, ClosingAHandleDropsItsClientsButNotOthers) {
    Event a;
    Event b;
    HANDLE other = Open(1);
    ClientRecord first{0, 1, a.Value(), 0, 0, 0};
    ClientRecord second{0, 1, b.Value(), 0, 0, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_ATTACH_CLIENT, first));
    ASSERT_TRUE(Send(other, IOCTL_ATTACH_CLIENT, second));
    ASSERT_TRUE(kport::CloseInstance(other));
    EXPECT_EQ(State().attachedClients, 1);
    ASSERT_TRUE(sim_->Message(1, 2));
    EXPECT_TRUE(a.Signalled());
    EXPECT_FALSE(b.Signalled());
}

// The second argument of Start marks the main call. With 0 the stream starts but the event passed
// is ignored; with 1 it is recorded as the period event.
TEST_F(Requests, StartTakesThePeriodEventFromTheMainCallOnly) {
    Event period;
    ASSERT_TRUE(Start(Device(), 0, period.Value()));
    EXPECT_TRUE(State().streaming);
    EXPECT_EQ(State().periodEvent, 0u);
    ASSERT_TRUE(Start(Device(), 1, period.Value()));
    EXPECT_EQ(State().periodEvent, period.Value());

    const DWORD before = timeGetTime();
    ASSERT_TRUE(sim_->Tick(3));
    EXPECT_TRUE(period.Signalled());
    StreamPositionRecord pos{0, timeGetTime(), 0xFFFF, 0xFFFF};
    ASSERT_TRUE(Send(Device(), IOCTL_GET_STREAM_POSITION, pos));
    EXPECT_EQ(pos.periodIndex, 3u);
    // The subtraction is unsigned, so it survives a wrap of the millisecond clock, and a stamp
    // earlier than before would turn into a huge number and fail. For example, 5002 - 5000 gives
    // 2, while 4990 - 5000 gives 4294967286.
    EXPECT_LE(pos.periodTime - before, 1000u);  // stamped at the tick, on the same clock

    ASSERT_TRUE(Stop(Device(), 0));
    // The stop call with 0 already ends streaming. The tick after both stops neither sets the
    // event nor adds to the 3 periods counted.
    EXPECT_FALSE(State().streaming);
    ASSERT_TRUE(Stop(Device(), 1));
    ASSERT_TRUE(sim_->Tick(1));
    EXPECT_FALSE(period.Signalled());
    EXPECT_EQ(Stats().periods, 3u);
}

TEST_F(Requests, InjectedFailuresHitTheNamedRequestOnlyAndCanBeCleared) {
    // With a count the failure wears off by itself, here after two requests. Without one it lasts
    // until Fail is called with 0.
    ASSERT_TRUE(sim_->Fail(1, "IOCTL_GET_SAMPLE_WIDTH", 2));
    ASSERT_TRUE(sim_->Fail(1, "IOCTL_GET_MAIN_FLAG"));
    SampleWidthRecord width{0, 2};
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_FALSE(Send(Device(), IOCTL_GET_SAMPLE_WIDTH, width));
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
        EXPECT_EQ(width.bytesPerSample, 2u);  // a failed read leaves the preset
    }
    EXPECT_TRUE(Send(Device(), IOCTL_GET_SAMPLE_WIDTH, width));
    EXPECT_EQ(width.bytesPerSample, 4u);

    MainFlagValue flag{0};
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(Send(Device(), IOCTL_GET_MAIN_FLAG, flag));
    // A different request on the same instance still succeeds while the main flag request is set
    // to fail.
    EXPECT_TRUE(Send(Device(), IOCTL_GET_BUSY_FLAG, flag));
    ASSERT_TRUE(sim_->Fail(1, "IOCTL_GET_MAIN_FLAG", 0));
    EXPECT_TRUE(Send(Device(), IOCTL_GET_MAIN_FLAG, flag));

    const sim::Component::Stats s = Stats();
    // Failed requests are counted as requests too: five injected failures plus the one success
    // after clearing make 6.
    EXPECT_EQ(s.requests.at("IOCTL_GET_MAIN_FLAG"), 6u);
    EXPECT_EQ(s.failures.at("IOCTL_GET_MAIN_FLAG"), 5u);
    EXPECT_EQ(s.failures.at("IOCTL_GET_SAMPLE_WIDTH"), 2u);
    // An unknown request name and an instance that is not configured are both refused, so a
    // mistyped injection does not pass unnoticed.
    EXPECT_FALSE(sim_->Fail(1, "IOCTL_NOT_A_REQUEST", 1));
    EXPECT_FALSE(sim_->Fail(2, "IOCTL_GET_MAIN_FLAG", 1));
}

// Malformed sizes for every request: each variant fails with ERROR_INVALID_PARAMETER, leaves
// the caller's buffers as they were, and changes nothing in the component.
TEST_F(Requests, EveryRequestRefusesEveryWrongSizeAndChangesNothing) {
    // The setup puts as much state in motion as it can before the malformed calls: a pending map,
    // an attached client, a running stream, an unread message and an unsettled rate. A side effect
    // of a refused call then has something to disturb.
    sim::Config config = simtest::ManualConfig();
    config.instances[0].rateSettlePolls = 2;
    Build(config);
    Event mapEvent(true);
    Event message;
    Event period;
    DriverBlock block(64, 4, 4);
    // The map stays pending through the whole test, so this structure, its event and the block
    // must outlive it; the Release at the end finishes with the request before they go out of
    // scope.
    OVERLAPPED overlapped{};
    overlapped.hEvent = mapEvent.handle;
    ASSERT_FALSE(block.Map(Device(), &overlapped));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    ClientRecord client{0, 1, message.Value(), 0, 0, 0};
    ASSERT_TRUE(Send(Device(), IOCTL_ATTACH_CLIENT, client));
    ASSERT_TRUE(Start(Device(), 1, period.Value()));
    ASSERT_TRUE(sim_->Tick(2));
    ASSERT_TRUE(sim_->Message(1, 1));
    StreamRateRecord rate{0, 96000, 1};
    ASSERT_TRUE(Send(Device(), IOCTL_SET_STREAM_RATE, rate));  // a rate change in progress
    const sim::Component::State before = State();

    // One way to malform a call. The deltas are added to the request's proper size, except that
    // INT32_MIN stands for a size of zero whatever the proper size is.
    struct Variant {
        const char* what;
        int64_t inDelta;
        int64_t outDelta;
        bool nullIn;
        bool nullOut;
    };
    const Variant variants[] = {
        {"both one short", -1, -1, false, false},
        {"both one long", 1, 1, false, false},
        {"input one short", -1, 0, false, false},
        {"output one short", 0, -1, false, false},
        {"output one long", 0, 1, false, false},
        {"both empty", INT32_MIN, INT32_MIN, false, false},
        {"input null", 0, 0, true, false},
        {"output null", 0, 0, false, true},
    };
    alignas(8) uint8_t in[4096];
    alignas(8) uint8_t out[4096];
    for (const RequestInfo& r : kRequests) {
        for (const Variant& v : variants) {
            const bool isMap = r.code == IOCTL_MAP_BUFFER;
            // For a request of 8 bytes a delta of -1 gives 7, 1 gives 9 and INT32_MIN gives 0.
            auto size = [](int64_t base, int64_t delta) {
                return static_cast<DWORD>(delta == INT32_MIN ? 0 : base + delta);
            };
            DWORD inBytes = size(r.size, v.inDelta);
            DWORD outBytes = size(r.size, v.outDelta);
            // A map accepts any output of 104 bytes or more, so 103 is the nearest size that is
            // too short and 200 is an acceptable one. An output that is one byte too long has no
            // meaning for a map.
            if (isMap) {
                // The map's output is the block: only the header-sized floor can be missed.
                outBytes = v.outDelta > 0 ? 200 : (v.outDelta < 0 ? 103 : 200);
                if (v.outDelta == INT32_MIN)
                    outBytes = 0;
            }
            // A request without a record can only be malformed by being given bytes. Skipping the
            // rest also avoids a size of 0 - 1, which would wrap to a huge DWORD.
            if (r.size == 0 && !(v.inDelta > 0 || v.outDelta > 0))
                continue;  // not malformed
            if (!isMap && inBytes == r.size && outBytes == r.size && !v.nullIn && !v.nullOut) {
                continue;
            }
            // This drops the "output one long" case for the map, where the input is right and 200
            // bytes of output are acceptable.
            if (isMap && inBytes == r.size && outBytes >= 104 && !v.nullIn && !v.nullOut) {
                continue;
            }
            std::memset(in, 0x11, sizeof in);
            std::memset(out, 0xCD, sizeof out);
            // Replaces the 0x11 filler in two map fields with small values, so that those fields
            // are not absurd on top of the wrong size. For other requests these are just different
            // filler bytes.
            reinterpret_cast<BufferMapRecord*>(in)->bufferSize = 1;
            reinterpret_cast<BufferMapRecord*>(in)->ringSamples = 64;
            OVERLAPPED ov{};
            ov.hEvent = mapEvent.handle;
            // The preset 99 shows that a refused call sets the returned count to 0 instead of
            // leaving it untouched.
            DWORD returned = 99;
            SetLastError(0);
            const BOOL ok = kport::Port().Control(Device(), r.code, v.nullIn ? nullptr : in,
                                                  inBytes, v.nullOut ? nullptr : out, outBytes,
                                                  &returned, isMap ? &ov : nullptr);
            EXPECT_FALSE(ok) << r.name << ": " << v.what;
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << r.name << ": " << v.what;
            EXPECT_EQ(returned, 0u) << r.name << ": " << v.what;
            // The whole array is checked, not just the outBytes passed, so a write past the stated
            // size is caught as well.
            for (size_t i = 0; i < sizeof out; ++i) {
                ASSERT_EQ(out[i], 0xCD) << r.name << ": " << v.what << " wrote byte " << i;
            }
        }
    }

    const sim::Component::State after = State();
    EXPECT_TRUE(after.mapPending);
    EXPECT_FALSE(mapEvent.Signalled());
    EXPECT_TRUE(after.streaming);
    EXPECT_EQ(after.periodEvent, before.periodEvent);
    EXPECT_EQ(after.devicePeriod, before.devicePeriod);
    EXPECT_EQ(after.messages, before.messages);
    EXPECT_EQ(after.attachedClients, before.attachedClients);
    EXPECT_EQ(after.streamRate, before.streamRate);
    EXPECT_EQ(after.deviceRate, before.deviceRate);
    EXPECT_EQ(std::memcmp(&after.asioState, &before.asioState, sizeof before.asioState), 0);
    EXPECT_EQ(std::memcmp(&after.settings, &before.settings, sizeof before.settings), 0);
    EXPECT_EQ(after.outputMode, before.outputMode);
    EXPECT_EQ(after.clientOption, before.clientOption);
    // The settling rate change saw none of the malformed polls.
    RateRecord device{0, 0};
    // With two settling polls, two reads give 48000 and the third gives 96000. Had a refused call
    // counted as a poll, the new rate would appear too early.
    for (int poll = 1; poll <= 2; ++poll) {
        ASSERT_TRUE(Send(Device(), IOCTL_GET_DEVICE_RATE, device));
        EXPECT_EQ(device.sampleRate, 48000u) << "poll " << poll;
    }
    ASSERT_TRUE(Send(Device(), IOCTL_GET_DEVICE_RATE, device));
    EXPECT_EQ(device.sampleRate, 96000u);
    EXPECT_TRUE(block.GuardIntact());
    EXPECT_GT(Stats().failures.at("IOCTL_GET_SETTINGS"), 0u);
    ASSERT_TRUE(Release(Device()));
}

// Two drivers on one instance: each attached through a handle of its own.
struct TwoClients {
    // The first handle is borrowed from the caller and the second is opened here. The checks use
    // EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    explicit TwoClients(HANDLE first) : handles{first, OpenFirstInstance()} {
        for (int i = 0; i < 2; ++i) {
            ClientRecord client{0, 1, events[i].Value(), 0, 0, 0};
            EXPECT_TRUE(kport::Request(handles[i], IOCTL_ATTACH_CLIENT, &client, sizeof client));
        }
    }
    // Closes just the handle opened here; the first stays with its owner. This body runs before
    // the events are destroyed, so the second client is dropped while its event still exists.
    ~TwoClients() { kport::CloseInstance(handles[1]); }
    static HANDLE OpenFirstInstance() {
        char name[kInstanceNameChars];
        FormatInstanceName(name, 1);
        return kport::OpenInstanceA(name);
    }
    // What a client's message request reads now.
    uint32_t Read(int i) {
        // The preset 0xDEAD keeps a request that writes nothing from being taken for one that
        // found no messages.
        AsioMessageRecord msg{0, 0xDEAD};
        EXPECT_TRUE(kport::Request(handles[i], IOCTL_GET_ASIO_MESSAGE, &msg, sizeof msg));
        return msg.messages;
    }
    HANDLE handles[2];
    Event events[2];
};

TEST_F(Requests, EveryAttachedClientReadsEveryMessageForItself) {
    TwoClients clients(Device());
    EXPECT_EQ(State().attachedClients, 2);
    ASSERT_TRUE(sim_->Message(1, kMessageResetRequest | kMessageNoAction));
    EXPECT_TRUE(clients.events[0].Signalled());
    EXPECT_TRUE(clients.events[1].Signalled());
    // Whichever client asks first, the other still finds the message.
    EXPECT_EQ(clients.Read(1), kMessageResetRequest | kMessageNoAction);
    EXPECT_EQ(clients.Read(0), kMessageResetRequest | kMessageNoAction);
    // Each client has its own pending word, so reading clears it for that client alone. The
    // instance's messages value is 0 once both have read.
    EXPECT_EQ(clients.Read(1), 0u);
    EXPECT_EQ(clients.Read(0), 0u);
    EXPECT_EQ(State().messages, 0u);

    // A client that attaches later starts with nothing pending.
    ASSERT_TRUE(sim_->Message(1, kMessageNoAction));
    // The handle is opened between the two messages but attached after both. Nothing is pending
    // for it, so collecting starts at the attach and not at the open.
    HANDLE late = Open(1);
    ASSERT_TRUE(sim_->Message(1, kMessageResetRequest));
    Event lateEvent;
    ClientRecord client{0, 1, lateEvent.Value(), 0, 0, 0};
    ASSERT_TRUE(Send(late, IOCTL_ATTACH_CLIENT, client));
    AsioMessageRecord msg{0, 0xDEAD};
    ASSERT_TRUE(Send(late, IOCTL_GET_ASIO_MESSAGE, msg));
    EXPECT_EQ(msg.messages, 0u);
    EXPECT_EQ(clients.Read(0), kMessageResetRequest | kMessageNoAction);
    kport::CloseInstance(late);
}

// One way to move the rate, with the stream rate and the notices expected afterwards. The code is
// 0 for a change made by the device, which goes through no request.
struct RateMoveCase {
    const char* what;
    enum By { FirstClient, HandleWithoutClient, DeviceItself } by;
    uint32_t code;  // the request, for the two handles
    uint32_t rate;
    uint32_t streamRate;  // afterwards
    bool told[2];         // which clients get a reset request
};

TEST_F(Requests, ARateChangeIsAResetRequestForEveryOtherClient) {
    // clang-format off
    const RateMoveCase cases[] = {
        {"a client sets the stream rate",            RateMoveCase::FirstClient,         IOCTL_SET_STREAM_RATE, 96000, 96000, {false, true}},
        {"the panel sets the device rate",           RateMoveCase::HandleWithoutClient, IOCTL_SET_DEVICE_RATE, 96000, 96000, {true, true}},
        {"the device changes its own rate",          RateMoveCase::DeviceItself,        0,                     44100, 44100, {true, true}},
        {"a client sets the rate the device runs at", RateMoveCase::FirstClient,        IOCTL_SET_STREAM_RATE, 48000, 48000, {false, false}},
        {"a client asks for a rate not offered",     RateMoveCase::FirstClient,         IOCTL_SET_STREAM_RATE, 12345, 48000, {false, false}},
        {"the device is set to the rate it runs at", RateMoveCase::DeviceItself,        0,                     48000, 48000, {false, false}},
    };
    // clang-format on
    for (const RateMoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh component with its default rate of 48000. The old handle is
        // closed before Build, and the member is reset so that Device() opens a new one.
        TearDown();
        device_ = INVALID_HANDLE_VALUE;
        Build(simtest::ManualConfig());
        TwoClients clients(Device());
        switch (c.by) {
            case RateMoveCase::FirstClient: {
                StreamRateRecord set{0, c.rate, 0};
                // The result is not checked because one case asks for 12345, which is refused; the
                // stream rate and the notices below decide for all cases.
                Send(clients.handles[0], c.code, set);
                break;
            }
            case RateMoveCase::HandleWithoutClient: {
                // This handle has no client attached, so there is no originator to leave out and
                // both clients are told.
                HANDLE panel = Open(1);
                RateRecord set{0, c.rate};
                EXPECT_TRUE(Send(panel, c.code, set));
                kport::CloseInstance(panel);
                break;
            }
            case RateMoveCase::DeviceItself:
                ASSERT_TRUE(sim_->Set(1, "rate", std::to_string(c.rate))) << sim_->LastReason();
                break;
        }
        EXPECT_EQ(State().streamRate, c.streamRate);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "first client" : "second client");
            // The event and the pending message must agree: a client that is told gets both, and
            // one that is not gets neither. When 48000 is set again nothing moves, so nobody is
            // told.
            EXPECT_EQ(clients.events[i].Signalled(), c.told[i]);
            EXPECT_EQ(clients.Read(i), c.told[i] ? kMessageResetRequest : 0u);
        }
    }
}

}  // namespace
