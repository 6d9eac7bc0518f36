// A fixture for tests of modules that write into the current directory: each test runs in a
// fresh directory of its own, with the img/ folder where the vision modules put their pictures,
// and returns to where it was afterwards.
#ifndef BOTCORE_TESTS_WORK_DIR_TEST_H
#define BOTCORE_TESTS_WORK_DIR_TEST_H

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"

namespace testing_support {

class WorkDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        ASSERT_EQ(mkdir("img", 0755), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(saved_cwd_), 0); }

    TempDir dir_;

  private:
    char saved_cwd_[PATH_MAX] = {};
};

}  // namespace testing_support

#endif  // BOTCORE_TESTS_WORK_DIR_TEST_H
