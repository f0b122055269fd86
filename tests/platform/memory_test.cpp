/*
 * Checks zero-filled moveable memory, the millisecond clock and wsprintfA formatting against the
 * declarations in platform/winapi.h; the tests share no state and run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/winapi.h"

TEST(GlobalMemory, MoveableZeroFilledBlockKeepsItsAddress) {
    // 12305 bytes is no multiple of 4096, so GlobalSize may round up and only the lower bound is
    // checked.
    const SIZE_T bytes = 3 * 4096 + 17;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(GlobalSize(block), bytes);
    auto* data = static_cast<unsigned char*>(GlobalLock(block));
    ASSERT_NE(data, nullptr);
    for (SIZE_T i = 0; i < bytes; ++i)
        ASSERT_EQ(data[i], 0) << "byte " << i;
    std::memset(data, 0x5A, bytes);
    GlobalUnlock(block);
    auto* again = static_cast<unsigned char*>(GlobalLock(block));
    EXPECT_EQ(again, data);
    EXPECT_EQ(again[bytes - 1], 0x5A);
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(Clock, MillisecondsAdvance) {
    const DWORD a = timeGetTime();
    Sleep(20);
    const DWORD elapsed = timeGetTime() - a;
    // The bound is below the 20 ms slept because a coarse tick can make the difference read short.
    EXPECT_GE(elapsed, 15u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(Formatting, WsprintfFormatsLikeTheDriverNeeds) {
    char text[64];
    EXPECT_EQ(wsprintfA(text, "%s DrvConfig %d", "Mervapnl.exe", 0), 24);
    EXPECT_STREQ(text, "Mervapnl.exe DrvConfig 0");
    wsprintfA(text, "OUT(R) (%d)", 3);
    EXPECT_STREQ(text, "OUT(R) (3)");
}
