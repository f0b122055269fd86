// The driver's thread classes: CThreadBase runs one thread with a start handshake, and
// CUsrThread adds the quit event that every such thread waits on.
#pragma once

#include <atomic>

#include "driver/engine/owned_event.h"
#include "platform/winapi.h"

class CThreadBase {
  public:
    CThreadBase(const CThreadBase&) = delete;
    CThreadBase& operator=(const CThreadBase&) = delete;

    // True when the thread runs (also when it already did), false when it could not be started.
    bool Start();
    // Asks the thread to quit, waits for it without limit and closes the control events.
    void Stop();

    HANDLE threadHandle = nullptr;
    std::atomic<DWORD> threadId{0};  // read by the thread itself when it ends its owner
    HANDLE startedEvent = nullptr;   // exists only while Start waits for the thread

  protected:
    CThreadBase() = default;
    virtual ~CThreadBase() = default;

    // The thread body; its result is the thread's exit code.
    virtual DWORD Run() = 0;

    // The control events belong to the derived thread class; Start and Stop reach them here.
    virtual bool CreateControlEvents() = 0;
    virtual void CloseControlEvents() = 0;
    virtual void SignalQuit() = 0;

    friend DWORD WINAPI ThreadEntry(LPVOID parameter);
};

// The start routine handed to CreateThread; its parameter is the CThreadBase to run.
DWORD WINAPI ThreadEntry(LPVOID parameter);

// Threads of this kind that have been started and have not yet left ThreadEntry. A driver
// object may end on its own event thread, which then still runs module code for a moment
// after the object is gone; the module must not be unloaded before it has left.
int32_t RunningDriverThreads();

// A driver thread with its quit event. The event thread (CAsioTh) and the map thread
// (CMapThread) each bring their own Run and the other events they wait on.
class CUsrThread : public CThreadBase {
  public:
    OwnedEvent quitEvent;  // wait index 0

  protected:
    CUsrThread() = default;
    ~CUsrThread() override = default;

    bool CreateControlEvents() override;
    void CloseControlEvents() override;
    void SignalQuit() override;
};
