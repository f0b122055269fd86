// The request path of the Windows port on a handle whose requests the system really completes
// later: the client end of a message pipe, opened by the port as it opens an instance. A
// transceive request on it (DeviceIoControl, as every request of ours) writes the record to
// the server end and stays pending until the server answers, or until it is cancelled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kernel_port.h"
#include "tests/support/patience.h"
#include "tests/support/request_thread.h"

namespace {

using testsupport::RequestThread;

constexpr DWORD kPipeTransceive = 0x0011C017;  // FILE_DEVICE_NAMED_PIPE, function 5, neither
constexpr DWORD kRecordBytes = 16;

class PipeRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        static int serial = 0;
        const std::string name = "\\\\.\\pipe\\merva-request-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(++serial);
        server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                  4096, 0, nullptr);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        serverEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(serverEvent, nullptr);
        ASSERT_EQ(&kport::Port(), &kport::DefaultPort()) << "the system's port is under test";
        client = kport::DefaultPort().OpenA(name.c_str());
        ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) << GetLastError();
    }

    void TearDown() override {
        if (client != INVALID_HANDLE_VALUE)
            kport::DefaultPort().Close(client);
        if (server != INVALID_HANDLE_VALUE)
            CloseHandle(server);
        if (serverEvent != nullptr)
            CloseHandle(serverEvent);
    }

    // The server's side, one overlapped operation at a time, waited for in full.
    bool ServerRead(uint8_t* record, DWORD* bytes) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = serverEvent;
        if (!ReadFile(server, record, kRecordBytes, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return GetOverlappedResult(server, &overlapped, bytes, TRUE) != FALSE;
    }
    bool ServerWrite(const uint8_t* record) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = serverEvent;
        DWORD bytes = 0;
        if (!WriteFile(server, record, kRecordBytes, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return GetOverlappedResult(server, &overlapped, &bytes, TRUE) && bytes == kRecordBytes;
    }

    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    HANDLE serverEvent = nullptr;
};

void Fill(uint8_t* record, uint8_t first) {
    for (DWORD i = 0; i < kRecordBytes; ++i)
        record[i] = static_cast<uint8_t>(first + i);
}

TEST_F(PipeRequest, TheCallReturnsTheAnswerGivenAfterItWasSent) {
    RequestThread request(client, kPipeTransceive, kRecordBytes);
    Fill(request.record, 0x10);
    ASSERT_TRUE(request.Start());

    uint8_t sent[kRecordBytes] = {};
    DWORD sentBytes = 0;
    ASSERT_TRUE(ServerRead(sent, &sentBytes)) << GetLastError();
    uint8_t expectedSent[kRecordBytes];
    Fill(expectedSent, 0x10);
    EXPECT_EQ(sentBytes, kRecordBytes);
    EXPECT_EQ(std::memcmp(sent, expectedSent, kRecordBytes), 0);
    // Nothing has answered yet, so nothing can have completed the request.
    EXPECT_EQ(WaitForSingleObject(request.thread, 0), WAIT_TIMEOUT)
        << "returned before the answer came";

    uint8_t answer[kRecordBytes];
    Fill(answer, 0x80);
    ASSERT_TRUE(ServerWrite(answer)) << GetLastError();
    ASSERT_TRUE(request.Join());
    ASSERT_TRUE(request.ok) << request.error;
    EXPECT_EQ(std::memcmp(request.record, answer, kRecordBytes), 0);
}

TEST_F(PipeRequest, AnEndedConnectionEndsTheRequestWithItsError) {
    RequestThread request(client, kPipeTransceive, kRecordBytes);
    ASSERT_TRUE(request.Start());
    uint8_t sent[kRecordBytes] = {};
    DWORD sentBytes = 0;
    ASSERT_TRUE(ServerRead(sent, &sentBytes)) << GetLastError();

    ASSERT_TRUE(DisconnectNamedPipe(server)) << GetLastError();
    ASSERT_TRUE(request.Join());
    EXPECT_FALSE(request.ok);
    EXPECT_NE(request.error, ERROR_IO_PENDING);
    EXPECT_NE(request.error, ERROR_IO_INCOMPLETE);
    EXPECT_NE(request.error, ERROR_SUCCESS);
}

TEST_F(PipeRequest, OneLeftPendingIsCancelledAndTakesNoLaterAnswer) {
    RequestThread request(client, kPipeTransceive, kRecordBytes);
    request.limits = kport::Limits{50, kport::kCancelWaitMs};
    ASSERT_TRUE(request.Start());
    uint8_t sent[kRecordBytes] = {};
    DWORD sentBytes = 0;
    ASSERT_TRUE(ServerRead(sent, &sentBytes)) << GetLastError();

    // The server answers only after the call has returned.
    ASSERT_TRUE(request.Join());
    EXPECT_FALSE(request.ok);
    EXPECT_EQ(request.error, DWORD(ERROR_TIMEOUT));
    EXPECT_EQ(kport::KeptRequests(), 0u) << "the system ended the cancelled request";
    uint8_t returned[kRecordBytes];
    std::memcpy(returned, request.record, kRecordBytes);

    uint8_t late[kRecordBytes];
    Fill(late, 0xC0);
    ASSERT_TRUE(ServerWrite(late)) << GetLastError();
    // The cancelled request is over: the late answer is still in the pipe for the next reader,
    // and nothing was written where the cancelled one had its record.
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(overlapped.hEvent, nullptr);
    uint8_t next[kRecordBytes] = {};
    DWORD bytes = 0;
    if (!ReadFile(client, next, kRecordBytes, nullptr, &overlapped)) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(client, &overlapped, &bytes, TRUE)) << GetLastError();
    CloseHandle(overlapped.hEvent);
    EXPECT_EQ(bytes, kRecordBytes);
    EXPECT_EQ(std::memcmp(next, late, kRecordBytes), 0);
    EXPECT_EQ(std::memcmp(request.record, returned, kRecordBytes), 0);
}

// The rule the driver's map thread exists for: the system cancels what a thread left pending
// when that thread exits, so a request that must outlive a host's thread is sent from one the
// driver owns. Both halves of the rule, on a pipe the system really pends.
struct PendedOnAThread {
    HANDLE device = nullptr;
    OVERLAPPED overlapped{};
    uint8_t in[kRecordBytes] = {};
    uint8_t out[kRecordBytes] = {};
    BOOL sent = FALSE;
    DWORD error = 0;
    HANDLE stay = nullptr;  // set: the thread waits for it before it exits

    static DWORD WINAPI Send(LPVOID raw) {
        auto* self = static_cast<PendedOnAThread*>(raw);
        self->sent = DeviceIoControl(self->device, kPipeTransceive, self->in, kRecordBytes,
                                     self->out, kRecordBytes, nullptr, &self->overlapped);
        self->error = self->sent ? ERROR_SUCCESS : GetLastError();
        if (self->stay != nullptr)
            WaitForSingleObject(self->stay, INFINITE);
        return 0;
    }
};

TEST_F(PipeRequest, ARequestPendedByAThreadEndsWhenThatThreadExitsAndNotBefore) {
    PendedOnAThread pended;
    pended.device = client;
    pended.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pended.stay = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(pended.overlapped.hEvent, nullptr);
    ASSERT_NE(pended.stay, nullptr);
    const HANDLE thread = CreateThread(nullptr, 0, PendedOnAThread::Send, &pended, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    uint8_t sent[kRecordBytes] = {};
    DWORD sentBytes = 0;
    ASSERT_TRUE(ServerRead(sent, &sentBytes)) << GetLastError();
    EXPECT_EQ(pended.error, DWORD(ERROR_IO_PENDING));

    // While the thread that sent it lives, the request stays pending.
    EXPECT_EQ(WaitForSingleObject(pended.overlapped.hEvent, 200), WAIT_TIMEOUT);
    EXPECT_FALSE(HasOverlappedIoCompleted(&pended.overlapped));

    // Its exit ends it as cancelled.
    SetEvent(pended.stay);
    ASSERT_EQ(WaitForSingleObject(thread, testsupport::kPatienceMs), WAIT_OBJECT_0);
    CloseHandle(thread);
    ASSERT_EQ(WaitForSingleObject(pended.overlapped.hEvent, testsupport::kPatienceMs),
              WAIT_OBJECT_0)
        << "the request outlived the thread that sent it";
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(client, &pended.overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(pended.overlapped.hEvent);
    CloseHandle(pended.stay);
}

}  // namespace
