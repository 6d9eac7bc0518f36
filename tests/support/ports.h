// Ports for the servers that tests start on the loopback address.
#ifndef BOTCORE_TESTS_PORTS_H
#define BOTCORE_TESTS_PORTS_H

namespace testing_support {

// A TCP port on the loopback address that is free now, as the kernel hands one out; -1 when none
// can be had. Another program may still take it before the server binds it.
int free_port();

}  // namespace testing_support

#endif  // BOTCORE_TESTS_PORTS_H
