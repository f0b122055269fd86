// What the event thread hands on to the driver object. The engine knows the driver only
// through this, so it never depends on the ASIO layer above it.
#pragma once

// After a handler: wait for the next event, or end the object. A handler holds a reference to
// the object while it calls into the host, and a host may drop every other reference there;
// the handler then answers LastReference and the thread ends the object itself, since nobody
// else can (and nobody may join the thread from it).
enum class SinkResult { Continue, LastReference };

class DeviceEventSink {
  public:
    // The kernel component has message bits for the driver.
    virtual SinkResult OnDeviceMessage() = 0;
    // The kernel component finished a period.
    virtual SinkResult OnPeriod() = 0;
    // A removal closed the main instance and no other instance is open to take its place.
    virtual SinkResult OnMainLost() = 0;
    // Destroys the object on the event thread after a handler answered LastReference. The
    // thread touches nothing of the device set afterwards.
    virtual void DestroyOnEventThread() = 0;

  protected:
    ~DeviceEventSink() = default;
};
