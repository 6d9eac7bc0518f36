// BOTCORE_WINDOWS: a screen's windows or the web page (web_windows.h).
#include <cstdlib>
#include <cstring>
#include <string>

#include "botcore/vision/web_windows.h"

namespace botcore {
namespace {

// Takes decimal digits only, so a sign or a space is refused, while leading zeros pass: "00080" is
// 80. *port is written only on success.
bool parse_port(const std::string &text, int *port) {
    // Five digits give at most 99999, so the sum below cannot overflow an int; 65536 to 99999 are
    // refused after the loop.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    *port = value;
    return true;
}

}  // namespace

// *error is written only when the result is invalid. *address is reset first, but its port may
// already be set when the host is then refused.
WindowsKind parse_windows_setting(const char *value, WebAddress *address, std::string *error) {
    *address = WebAddress{};
    if (value == nullptr || *value == '\0' || std::strcmp(value, "screen") == 0) {
        return WindowsKind::screen;
    }
    const std::string text = value;
    auto refuse = [&]() {
        *error = "BOTCORE_WINDOWS=" + text +
                 " is none of screen, web, web:PORT, web:HOST:PORT (PORT 0 to 65535, 0 any free "
                 "one; an IPv6 HOST in brackets)";
        return WindowsKind::invalid;
    };
    if (text == "web") return WindowsKind::web;
    if (text.compare(0, 4, "web:") != 0) return refuse();
    const std::string rest = text.substr(4);
    // The last colon splits off the port, since an IPv6 host has colons itself: "[::1]:8080" gives
    // "[::1]" and "8080".
    const size_t colon = rest.rfind(':');
    // Without a colon the rest is a port alone, and the host keeps its default.
    if (colon == std::string::npos)
        return parse_port(rest, &address->port) ? WindowsKind::web : refuse();
    std::string host = rest.substr(0, colon);
    if (!parse_port(rest.substr(colon + 1), &address->port)) return refuse();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // The host is kept without brackets, as the server adds them again for the URL.
        host = host.substr(1, host.size() - 2);
        if (host.find(':') == std::string::npos) return refuse();
    } else if (host.find_first_of("[]:") != std::string::npos) {
        return refuse();
    }
    if (host.empty()) return refuse();
    // A host name or an address; nothing that could be read as an option or a path.
    for (char c : host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '%';
        if (!plain) return refuse();
    }
    address->host = host;
    return WindowsKind::web;
}

}  // namespace botcore
