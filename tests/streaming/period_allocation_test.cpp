// The period path allocates nothing: every allocation of this program is counted, and the
// event thread's count must not move while it streams, catches up and calls the host.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/stream_host.h"

// The sanitizers bring their own operator new; counting is left to the plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MERVA_COUNT_ALLOCATIONS 0
#else
#define MERVA_COUNT_ALLOCATIONS 1
#endif

namespace {

// Set on the event thread at its first bufferSwitch; from then on its allocations count.
thread_local bool countThisThread = false;
std::atomic<uint64_t> eventThreadAllocations{0};

#if MERVA_COUNT_ALLOCATIONS
void* Allocate(std::size_t bytes) {
    if (countThisThread)
        eventThreadAllocations.fetch_add(1);
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
#endif

}  // namespace

#if MERVA_COUNT_ALLOCATIONS
void* operator new(std::size_t bytes) {
    return Allocate(bytes);
}
void* operator new[](std::size_t bytes) {
    return Allocate(bytes);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#endif

namespace streaming {
namespace {

using testsupport::ManualDevice;
using testsupport::StreamHost;

TEST(PeriodAllocation, EventThreadAllocatesNothingWhileStreaming) {
    if (!MERVA_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are counted only without sanitizers";
    StreamHost host(ManualDevice());
    ASSERT_TRUE(host.Create());
    ASSERT_EQ(host.CreateBuffers(2, 2, 64), ASE_OK);
    host.Record(2048);
    host.inside = [](ASIOLong) { countThisThread = true; };
    ASSERT_EQ(host.asio->start(), ASE_OK);
    countThisThread = false;  // the priming call ran here, on the test's thread
    ASSERT_TRUE(host.TickAndWait(1, 1));
    const uint64_t before = eventThreadAllocations.load();

    // Single periods, catch-up, and more than one lap of the rings.
    for (int k = 0; k < 100; ++k)
        ASSERT_TRUE(host.TickAndWait(1, 1));
    for (int k = 0; k < 20; ++k)
        ASSERT_TRUE(host.TickAndWait(4, 2));
    // One more period, so that the wake-up before it has run to its end.
    ASSERT_TRUE(host.TickAndWait(1, 1));
    EXPECT_EQ(eventThreadAllocations.load(), before);
    ASSERT_EQ(host.asio->stop(), ASE_OK);
    host.inside = nullptr;
    ASSERT_EQ(host.asio->disposeBuffers(), ASE_OK);
}

}  // namespace
}  // namespace streaming
