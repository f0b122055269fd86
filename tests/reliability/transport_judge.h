// Whether a host's bufferSwitch may come at all, judged from the driver's own count of ended
// streams rather than from counters the host threads keep beside their calls.
//
// The driver counts every stream and session it ends (its transport epoch, under stateLock)
// and never changes the count when a stream begins, so at most one stream runs at a time and
// each is named by the count at its start: it is over once the count moved. A host thread's
// own counters cannot order its stop against another thread's start that waits for the
// driver's locks; the count can, because the driver moves it under the same lock under which
// a start makes its stream and calls the first bufferSwitch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class AsioOurs;

namespace seqfuzz {

class TransportJudge {
  public:
    explicit TransportJudge(AsioOurs* object = nullptr) : object_(object) {}
    void SetObject(AsioOurs* object) { object_ = object; }

    // Around every start the host makes, on the calling thread: the first bufferSwitch on this
    // thread inside it is the call that begins the new stream (the driver makes it on the
    // start's thread before the device runs).
    class StartScope {
      public:
        explicit StartScope(TransportJudge& judge);
        ~StartScope();
        StartScope(const StartScope&) = delete;
        StartScope& operator=(const StartScope&) = delete;
    };

    // Right before a stop or disposeBuffers: the driver's count of ended streams.
    uint32_t BeforeEnd();
    // That call returned having ended the stream (ASE_OK; a stop the device refused ends the
    // host's callbacks too): no stream named `before` or earlier may call the host again.
    void Ended(uint32_t before);

    // From the host's bufferSwitch, whose caller holds stateLock: empty, or what is wrong.
    std::string OnBufferSwitch();

  private:
    AsioOurs* object_;
    // The count at the last stream's first bufferSwitch; -1 before any. Written under stateLock.
    std::atomic<int64_t> stream_{-1};
    // Streams named below this had ended when a stop or disposeBuffers returned.
    std::atomic<int64_t> quietBelow_{0};
};

}  // namespace seqfuzz
