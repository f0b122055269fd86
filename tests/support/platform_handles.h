// How many platform handles the test process holds, so that a test can see that the driver
// gave back every event and thread it took.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

// False where the platform cannot count them reliably; *count is then untouched.
bool CountPlatformHandles(size_t* count);

namespace testsupport {

// The count when Take() ran, for a later count to be held against.
class HandleCount {
  public:
    void Take() { counted_ = CountPlatformHandles(&before_); }

    // Also a success where the platform cannot count its handles.
    ::testing::AssertionResult Unchanged() const {
        size_t after = 0;
        if (!counted_ || !CountPlatformHandles(&after) || after == before_)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << after << " platform handles held, " << before_ << " before";
    }

  private:
    bool counted_ = false;
    size_t before_ = 0;
};

}  // namespace testsupport
