#include "tests/reliability/transport_judge.h"

#include <vector>

#include "driver/asio/asio_ours.h"
#include "tests/support/driver_test_access.h"

namespace seqfuzz {
namespace {

// The starts this thread is inside, innermost last, and whether each has had its first
// bufferSwitch. A callback may start again from inside a start's first call, on the same
// thread, so they nest.
struct StartFrame {
    const TransportJudge* judge;
    bool begun;
};
thread_local std::vector<StartFrame> startFrames;

}  // namespace

TransportJudge::StartScope::StartScope(TransportJudge& judge) {
    startFrames.push_back(StartFrame{&judge, false});
}

TransportJudge::StartScope::~StartScope() {
    startFrames.pop_back();
}

uint32_t TransportJudge::BeforeEnd() {
    ReentrantLock& lock = DriverTestAccess::StateLock(*object_);
    lock.Enter();
    const uint32_t epoch = DriverTestAccess::TransportEpoch(*object_);
    lock.Leave();
    return epoch;
}

void TransportJudge::Ended(uint32_t before) {
    // The stream named `before` began while the count was `before`, so before this call moved
    // it: this call, or an end before it, ended that stream and every earlier one.
    const int64_t quiet = int64_t{before} + 1;
    int64_t seen = quietBelow_.load();
    while (seen < quiet && !quietBelow_.compare_exchange_weak(seen, quiet)) {
    }
}

std::string TransportJudge::OnBufferSwitch() {
    const int64_t epoch = DriverTestAccess::TransportEpoch(*object_);
    if (!startFrames.empty() && startFrames.back().judge == this && !startFrames.back().begun) {
        startFrames.back().begun = true;
        // A start called after a stop returned comes after that stop's end in the driver.
        if (epoch < quietBelow_.load())
            return "a start's first bufferSwitch in a stream that a returned stop had ended";
        if (epoch <= stream_.load())
            return "a start began a stream while the one before had not ended";
        stream_.store(epoch);
        return {};
    }
    const int64_t stream = stream_.load();
    if (stream < 0)
        return "bufferSwitch before any start had called it";
    if (epoch != stream)
        return "bufferSwitch of a stream the driver had already ended";
    if (stream < quietBelow_.load())
        return "bufferSwitch after stop or disposeBuffers had returned";
    return {};
}

}  // namespace seqfuzz
