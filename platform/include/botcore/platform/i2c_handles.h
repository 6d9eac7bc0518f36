// The handles of an I2C bus that is not the kernel's (the simulated robot's, a test's fake): each
// set-up gets a fresh number bound to one 7-bit address, as an i2c-dev descriptor is.
#ifndef BOTCORE_I2C_HANDLES_H
#define BOTCORE_I2C_HANDLES_H

#include <map>

namespace botcore {

class I2cHandles {
  public:
    // Numbers start at `first`, apart from the descriptors a program could mistake them for.
    explicit I2cHandles(int first) : next_(first) {}

    int open(int address) {
        const int handle = next_++;
        addresses_[handle] = address;
        return handle;
    }
    void close(int handle) { addresses_.erase(handle); }
    // The address `handle` is bound to, or -1 for a handle not open.
    int address_of(int handle) const {
        auto found = addresses_.find(handle);
        return found == addresses_.end() ? -1 : found->second;
    }
    int open_count() const { return static_cast<int>(addresses_.size()); }

  private:
    std::map<int, int> addresses_;  // handle -> address
    int next_;
};

}  // namespace botcore

#endif  // BOTCORE_I2C_HANDLES_H
