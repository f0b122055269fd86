// What the event thread hands on to the driver object. The engine knows the driver only
// through this, so it never depends on the ASIO layer above it.
#pragma once

class DeviceEventSink {
  public:
    // The kernel component has message bits for the driver.
    virtual void OnDeviceMessage() = 0;
    // The kernel component finished a period.
    virtual void OnPeriod() = 0;

  protected:
    ~DeviceEventSink() = default;
};
