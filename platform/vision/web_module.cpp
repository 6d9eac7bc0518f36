// The module that serves the windows in a web page (web_windows.h), loaded on first use.
#include <memory>
#include <string>

#include "botcore/vision/web_server.h"
#include "botcore/vision/web_windows.h"

namespace {

using botcore::WebServer;

// One server for the process, stopped by the exit handlers: its threads end before the
// libraries they use are torn down.
std::unique_ptr<WebServer> server;

void *start(const botcore::WebAddress &address, std::string *url, std::string *error) {
    if (server == nullptr) server = WebServer::start(address, error);
    if (server == nullptr) return nullptr;
    *url = server->url();
    return server.get();
}

void show(void *served, const char *title, const cv::Mat &image) {
    static_cast<WebServer *>(served)->show(title, image);
}

int wait_key(void *served, int delay_ms) {
    return static_cast<WebServer *>(served)->wait_key(delay_ms);
}

const botcore::WebWindowsModule module = {botcore::kWebWindowsModuleVersion, start, show, wait_key};

}  // namespace

extern "C" __attribute__((visibility("default"))) const botcore::WebWindowsModule *
botcore_web_windows_module() {
    return &module;
}
