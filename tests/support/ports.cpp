/*
 * Finds a free loopback port by binding a socket and asking which port the kernel gave it.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

int free_port() {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // sin_port is still 0, which tells the kernel to choose.
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(sock);
    return port;
}

}  // namespace testing_support
