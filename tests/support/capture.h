// What code under test prints on standard output.
#ifndef BOTCORE_TESTS_CAPTURE_H
#define BOTCORE_TESTS_CAPTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace testing_support {

// Runs `action` and returns what it printed (flushed before and after, so nothing of the test's
// own output mixes in and nothing of the action's stays behind in the buffer).
template <typename Action>
std::string printed(Action action) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace testing_support

#endif  // BOTCORE_TESTS_CAPTURE_H
