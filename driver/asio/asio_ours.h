// AsioOurs: the driver object a host creates. It opens the device set while it is constructed
// and keeps it until it is destroyed; every device call goes through that set.
#pragma once

#include "driver/asio/asio_ours_base.h"
#include "driver/engine/device_event_sink.h"

class AsioOurs final : public AsioOursBase, public DeviceEventSink {
  public:
    // Never fails: without a device the object still exists and says so through init and
    // getErrorMessage.
    explicit AsioOurs(IUnknown* outer);
    ~AsioOurs() override;

    ASIOBool init(void* sysHandle) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(ASIOLong* numInputChannels, ASIOLong* numOutputChannels) override;
    ASIOError getLatencies(ASIOLong* inputLatency, ASIOLong* outputLatency) override;
    ASIOError getBufferSize(ASIOLong* minSize, ASIOLong* maxSize, ASIOLong* preferredSize,
                            ASIOLong* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, ASIOLong* numSources) override;
    ASIOError setClockSource(ASIOLong reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, ASIOLong numChannels, ASIOLong bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;

    // Run on the device set's event thread.
    void OnDeviceMessage() override;
    void OnPeriod() override;

  private:
    // Every flag of the reset state that a failed or refused buffer call clears.
    void ClearBufferFlags();
};

// The panel program and the command line that starts it.
inline constexpr char kPanelProgram[] = "Mervapnl.exe";
inline constexpr char kPanelCommandFormat[] = "%s DrvConfig %d";
