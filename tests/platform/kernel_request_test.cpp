// Requests on instance handles, which are opened for overlapped I/O: what every request
// carries, how it waits for an answer the component gives later, and how one that stays
// pending too long ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <ostream>
#include <string>

#include "platform/kernel_port.h"
#include "tests/support/patience.h"
#include "tests/support/request_thread.h"
#if !defined(_WIN32)
#include "platform/posix/hooks.h"
#endif

namespace {

using testsupport::kPatienceMs;
using testsupport::RequestThread;

// Statuses as the kernel writes them into a request's OVERLAPPED.
constexpr ULONG_PTR kPendingStatus = 0x103;
constexpr ULONG_PTR kSuccessStatus = 0;
constexpr ULONG_PTR kUnsuccessfulStatus = 0xC0000001u;
constexpr ULONG_PTR kInvalidParameterStatus = 0xC000000Du;
constexpr ULONG_PTR kCancelledStatus = 0xC0000120u;

const HANDLE kInstance = reinterpret_cast<HANDLE>(uintptr_t{0x5000});

// A component that answers later, as a kernel driver may: a request stays pending until the
// test completes it, the way the system completes one (status last, then the event).
class LaterPort final : public kport::KernelPort {
  public:
    LaterPort() : issued_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~LaterPort() override { CloseHandle(issued_); }

    HANDLE OpenA(const char*) override { return kInstance; }
    HANDLE OpenW(const wchar_t*) override { return kInstance; }
    BOOL Close(HANDLE) override { return TRUE; }

    BOOL Control(HANDLE device, DWORD, void*, DWORD, void* out, DWORD, DWORD* returned,
                 OVERLAPPED* overlapped) override {
        ++requests_;
        std::lock_guard<std::mutex> lock(mutex_);
        // The handle is overlapped: a request without a record of its own has nowhere to
        // complete into.
        if (device != kInstance || overlapped == nullptr || overlapped->hEvent == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        out_ = out;
        overlapped_ = overlapped;
        if (answerAtOnce_) {
            std::memcpy(out, kAnswer, sizeof kAnswer);
            *returned = sizeof kAnswer;
            SetEvent(overlapped->hEvent);
            return TRUE;
        }
        ResetEvent(overlapped->hEvent);  // as the system does for a request that pends
        __atomic_store_n(&overlapped->Internal, kPendingStatus, __ATOMIC_RELEASE);
        SetEvent(issued_);
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    BOOL Cancel(HANDLE device, OVERLAPPED* overlapped) override {
        ++cancels_;
        std::lock_guard<std::mutex> lock(mutex_);
        if (device != kInstance || overlapped != overlapped_) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        if (completeOnCancel_)
            CompleteLocked(kCancelledStatus, 0);
        return TRUE;
    }

    // Ends the pending request with `status` and `bytes` of the answer.
    void Complete(ULONG_PTR status, DWORD bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        CompleteLocked(status, bytes);
    }

    static constexpr uint8_t kAnswer[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};

    HANDLE issued_;
    bool answerAtOnce_ = false;
    bool completeOnCancel_ = true;
    std::atomic<int> requests_{0};
    std::atomic<int> cancels_{0};

  private:
    // The component's side is touched by the requesting thread and by the test's own.
    void CompleteLocked(ULONG_PTR status, DWORD bytes) {
        const HANDLE event = overlapped_->hEvent;
        std::memcpy(out_, kAnswer, bytes);
        overlapped_->InternalHigh = bytes;
        __atomic_store_n(&overlapped_->Internal, status, __ATOMIC_RELEASE);
        overlapped_ = nullptr;
        SetEvent(event);
    }

    std::mutex mutex_;
    void* out_ = nullptr;
    OVERLAPPED* overlapped_ = nullptr;
};

constexpr uint8_t LaterPort::kAnswer[8];

class KernelRequest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = kport::InstallPort(&port); }
    void TearDown() override { kport::InstallPort(previous_); }

    LaterPort port;

  private:
    kport::KernelPort* previous_ = nullptr;
};

// A request of the kind every test here sends, answered into its record.
constexpr DWORD kCode = 0x222004;
constexpr DWORD kRecordBytes = sizeof LaterPort::kAnswer;

TEST_F(KernelRequest, AnAnswerGivenAtOnceNeedsNoWait) {
    port.answerAtOnce_ = true;
    uint8_t buffer[8] = {};
    ASSERT_TRUE(kport::Request(kInstance, 0x222004, buffer, sizeof buffer));
    EXPECT_EQ(std::memcmp(buffer, LaterPort::kAnswer, sizeof buffer), 0);
    EXPECT_EQ(port.cancels_, 0);
}

TEST_F(KernelRequest, AnAnswerGivenAtOnceButShortIsAFailure) {
    port.answerAtOnce_ = true;
    uint8_t buffer[16] = {};
    EXPECT_FALSE(kport::Request(kInstance, 0x222004, buffer, sizeof buffer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

struct LaterCase {
    const char* name;
    ULONG_PTR status;
    DWORD answerBytes;
    BOOL ok;
    DWORD error;  // when not ok
};

std::ostream& operator<<(std::ostream& out, const LaterCase& c) {
    return out << c.name;
}

class LaterAnswer : public KernelRequest, public ::testing::WithParamInterface<LaterCase> {};

TEST_P(LaterAnswer, TheCallWaitsForItAndReturnsIt) {
    const LaterCase& c = GetParam();
    RequestThread request(kInstance, kCode, kRecordBytes);
    ASSERT_TRUE(request.Start());
    ASSERT_EQ(WaitForSingleObject(port.issued_, kPatienceMs), WAIT_OBJECT_0)
        << "the request never reached the component";
    EXPECT_EQ(WaitForSingleObject(request.thread, 0), WAIT_TIMEOUT)
        << "returned while the component still held the request";

    port.Complete(c.status, c.answerBytes);
    ASSERT_TRUE(request.Join());
    EXPECT_EQ(request.ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(std::memcmp(request.record, LaterPort::kAnswer, kRecordBytes), 0);
    } else {
        EXPECT_EQ(request.error, c.error);
    }
    EXPECT_EQ(port.cancels_, 0);
    EXPECT_EQ(port.requests_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    KernelRequest, LaterAnswer,
    ::testing::Values(LaterCase{"Answered", kSuccessStatus, 8, TRUE, ERROR_SUCCESS},
                      LaterCase{"Refused", kUnsuccessfulStatus, 0, FALSE, ERROR_GEN_FAILURE},
                      LaterCase{"RefusedAsMalformed", kInvalidParameterStatus, 0, FALSE,
                                ERROR_INVALID_PARAMETER},
                      // Success with part of the record: the rest would be the caller's
                      // preset passing for the device's answer.
                      LaterCase{"AnsweredShort", kSuccessStatus, 7, FALSE, ERROR_INVALID_DATA},
                      LaterCase{"AnsweredEmpty", kSuccessStatus, 0, FALSE, ERROR_INVALID_DATA}),
    [](const ::testing::TestParamInfo<LaterCase>& info) { return std::string(info.param.name); });

TEST_F(KernelRequest, OnePendingPastItsLimitIsCancelledAndFailsAsUnanswered) {
    uint8_t buffer[8] = {};
    EXPECT_FALSE(kport::Request(kInstance, kCode, buffer, sizeof buffer, kport::Limits{0, 0}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(port.cancels_, 1);
    EXPECT_EQ(kport::KeptRequests(), 0u) << "the cancel ended it: nothing is left to keep";
}

TEST_F(KernelRequest, AnEventLeftSignalledDoesNotPassForTheNextAnswer) {
    // The slot's storage serves its requests one after another; the last one left its event
    // signalled.
    port.answerAtOnce_ = true;
    kport::RequestStorage* storage = kport::RequestStorage::Create();
    ASSERT_NE(storage, nullptr);
    uint8_t buffer[8] = {};
    ASSERT_TRUE(storage->Send(kInstance, kCode, buffer, sizeof buffer, kport::kRequestLimits));
    port.answerAtOnce_ = false;
    EXPECT_FALSE(storage->Send(kInstance, kCode, buffer, sizeof buffer, kport::Limits{0, 0}));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT))
        << "a stale signal was taken for the request's completion";
    EXPECT_FALSE(kport::RequestStorage::Release(storage));
}

TEST_F(KernelRequest, ARecordLargerThanTheStorageIsNotSent) {
    static uint8_t buffer[kport::kMaxRecordBytes + 1] = {};
    EXPECT_FALSE(kport::Request(kInstance, kCode, buffer, sizeof buffer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(port.requests_, 0);
}

// A kernel that ignores the cancel: the call still returns within its limits, and what the
// request may write into stays alive until the kernel completes it, however late. Under the
// address sanitizer a late answer into freed storage would stop the test.
TEST_F(KernelRequest, OneTheKernelKeepsIsGivenUpButItsStorageOutlivesTheCall) {
    port.completeOnCancel_ = false;
    const size_t keptBefore = kport::KeptRequests();
    RequestThread request(kInstance, kCode, kRecordBytes);
    request.limits = kport::Limits{0, 0};
    ASSERT_TRUE(request.Start());
    ASSERT_TRUE(request.Join()) << "the call waited past its limits";
    EXPECT_FALSE(request.ok);
    EXPECT_EQ(request.error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(port.cancels_, 1);
    EXPECT_EQ(kport::KeptRequests(), keptBefore + 1);
    const uint8_t before[kRecordBytes] = {};
    EXPECT_EQ(std::memcmp(request.record, before, kRecordBytes), 0)
        << "an answer that never came was handed to the caller";

    port.Complete(kSuccessStatus, kRecordBytes);
    EXPECT_EQ(kport::KeptRequests(), keptBefore) << "a completed request is kept no longer";
    EXPECT_EQ(std::memcmp(request.record, before, kRecordBytes), 0)
        << "the late answer reached the caller's record";
}

}  // namespace
