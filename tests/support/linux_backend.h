// The Linux backend, installed for the whole of a test program whose tests drive real Linux
// interfaces (a pseudo-terminal, a file named as the I2C bus, a picture as the camera): they say
// which backend they mean instead of taking the one the process would choose.
#ifndef BOTCORE_TESTS_LINUX_BACKEND_H
#define BOTCORE_TESTS_LINUX_BACKEND_H

#include <gtest/gtest.h>

#include <memory>

#include "botcore/platform/backends.h"

namespace testing_support {

class LinuxBackendForTests : public testing::Environment {
  public:
    void SetUp() override {
        backend_ = botcore::make_linux_backend();
        botcore::install_backend(backend_.get());
    }
    void TearDown() override {
        botcore::install_backend(nullptr);
        backend_.reset();
    }

  private:
    std::unique_ptr<botcore::Backend> backend_;
};

inline testing::Environment *const linux_backend_for_tests =
    testing::AddGlobalTestEnvironment(new LinuxBackendForTests);

}  // namespace testing_support

#endif  // BOTCORE_TESTS_LINUX_BACKEND_H
