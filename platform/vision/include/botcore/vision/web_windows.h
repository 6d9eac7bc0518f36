// The windows shown in a web page (BOTCORE_WINDOWS=web), for a robot without a screen: the
// setting, and the module that serves the page (libbotcore_web.so, loaded on first use so that a
// program shown on a screen or run headless never loads the HTTP library).
#ifndef BOTCORE_VISION_WEB_WINDOWS_H
#define BOTCORE_VISION_WEB_WINDOWS_H

#include <string>

namespace cv {
class Mat;
}

namespace botcore {

// Where the page is served.
struct WebAddress {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port, the one taken is in the URL
};

enum class WindowsKind { screen, web, invalid };

// What BOTCORE_WINDOWS says: unset or "screen" the display's windows; "web", "web:PORT" or
// "web:HOST:PORT" (an IPv6 address in brackets) the page. With "invalid", *error is the one
// line that says why.
WindowsKind parse_windows_setting(const char *value, WebAddress *address, std::string *error);

// Raised whenever the table below changes shape.
constexpr int kWebWindowsModuleVersion = 1;

struct WebWindowsModule {
    int version;
    // Serves the page at `address` for the rest of the process and gives its URL (with the
    // access token when the address is not a loopback one); nullptr, with one line in *error,
    // when the address cannot be bound. The server is stopped when the process exits.
    void *(*start)(const WebAddress &address, std::string *url, std::string *error);
    void (*show)(void *server, const char *title, const cv::Mat &image);
    int (*wait_key)(void *server, int delay_ms);
};

constexpr const char *kWebWindowsModuleFile = "libbotcore_web.so";
constexpr const char *kWebWindowsModuleEntry = "botcore_web_windows_module";

}  // namespace botcore

extern "C" const botcore::WebWindowsModule *botcore_web_windows_module();

#endif  // BOTCORE_VISION_WEB_WINDOWS_H
