// The Linux I2C calls on bus devices that are not I2C buses: every call fails with -1, leaves no
// descriptor behind, and writes nothing into the file. (No machine that runs the tests has the
// robot's bus; the transfers themselves are the kernel's.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "botcore/platform/platform.h"
#include "linux_backend.h"
#include "process.h"

namespace {

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

class LinuxI2c : public testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(regular_file_).close();
        std::filesystem::create_directory(directory_);
    }
    void TearDown() override { unsetenv("BOTCORE_I2C_DEVICE"); }

    testing_support::TempDir dir_;
    const std::string regular_file_ = dir_.file("not-a-bus");
    const std::string directory_ = dir_.file("a-directory");
};

TEST_F(LinuxI2c, SetUpFailsCleanlyOnAnythingButAnI2cBus) {
    const std::string devices[] = {dir_.file("missing"), "/dev/null", regular_file_, directory_};
    for (const auto &device : devices) {
        SCOPED_TRACE(device);
        setenv("BOTCORE_I2C_DEVICE", device.c_str(), 1);
        const int before = open_descriptors();
        for (int address : {112, 113, 8}) EXPECT_EQ(wiringPiI2CSetup(address), -1);
        EXPECT_EQ(open_descriptors(), before);
    }
    EXPECT_EQ(std::filesystem::file_size(regular_file_), 0u);
}

TEST_F(LinuxI2c, AddressesBeyondSevenBitsAreRefused) {
    setenv("BOTCORE_I2C_DEVICE", "/dev/null", 1);
    const int before = open_descriptors();
    for (int address : {-1, 128, 0x3FF}) EXPECT_EQ(wiringPiI2CSetup(address), -1);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(LinuxI2c, TransfersOnHandlesThatAreNoBusFail) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int file_fd = open(regular_file_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    ASSERT_GE(file_fd, 0);
    const int closed_fd = dup(null_fd);
    ASSERT_GE(closed_fd, 0);
    close(closed_fd);
    for (int fd : {null_fd, file_fd, closed_fd, -1}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(wiringPiI2CReadReg8(fd, 0), -1);
        EXPECT_EQ(wiringPiI2CReadReg8(fd, 3), -1);
        EXPECT_EQ(wiringPiI2CWriteReg8(fd, 0, 0x51), -1);
        EXPECT_EQ(wiringPiI2CWrite(fd, 42), -1);
        EXPECT_EQ(wiringPiI2CRead(fd), -1);
    }
    // Registers beyond one byte are refused before anything reaches the kernel.
    EXPECT_EQ(wiringPiI2CReadReg8(null_fd, 256), -1);
    EXPECT_EQ(wiringPiI2CWriteReg8(null_fd, -1, 0), -1);
    EXPECT_EQ(std::filesystem::file_size(regular_file_), 0u);  // no byte went into the file
    close(file_fd);
    close(null_fd);
}

TEST_F(LinuxI2c, ClosingReleasesTheDescriptor) {
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int before = open_descriptors();
    platform_i2c_close(fd);
    EXPECT_EQ(open_descriptors(), before - 1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    platform_i2c_close(-1);  // a failed set-up's handle: nothing to release
    EXPECT_EQ(open_descriptors(), before - 1);
}

}  // namespace
