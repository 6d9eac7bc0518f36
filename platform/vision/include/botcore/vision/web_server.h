// The web page that shows a program's windows and answers its key waits (web_windows.h).
//
// The program's thread only ever hands over a copy of an image or waits on a key: every viewer is
// served from the server's own threads, from the newest image of each window. A viewer that reads
// slowly, or not at all, is sent fewer frames; nothing is queued for it.
//
// Routes, and nothing else (no file from disk, no path taken from the request):
//   GET  /          the page
//   GET  /page.js, /page.css
//   GET  /events    Server-Sent Events: the windows, their newest frame numbers and whether the
//                   program waits for a key, one message a change (coalesced)
//   GET  /frame?w=N the newest image of window N (in the order opened) as a PNG
//   POST /key       body: the key's code, a decimal number (1 to 0x10FFFF)
// On any address but the loopback ones (127.0.0.1, ::1, localhost) every request must carry
// ?token=TOKEN (128 random bits), else 403.
#ifndef BOTCORE_VISION_WEB_SERVER_H
#define BOTCORE_VISION_WEB_SERVER_H

#include <memory>
#include <string>

#include "botcore/vision/web_windows.h"

namespace botcore {

class WebServer {
  public:
    // Serving from the moment it returns; nullptr, with one line in *error, when `address`
    // cannot be bound.
    static std::unique_ptr<WebServer> start(const WebAddress &address, std::string *error);
    ~WebServer();  // stops serving; every connection is closed
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // The page's URL, with ?token=... when one is needed.
    const std::string &url() const;
    // Empty on a loopback address.
    const std::string &token() const;
    int port() const;

    // Shows a copy of `image` (8-bit grey or BGR, or anything OpenCV's windows show, converted
    // as they do) in the window `title`, opened on its first use.
    void show(const std::string &title, const cv::Mat &image);
    // A key from a page: `delay_ms` 0 or less waits without a limit. The key's code, or -1 when
    // none came in time. A key sent at most kKeyHoldMs before the wait began counts for it.
    int wait_key(int delay_ms);
    static constexpr int kKeyHoldMs = 250;

    // The pages connected now (open event streams).
    int viewers() const;

    struct Impl;

  private:
    explicit WebServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether `host` names a loopback address (127.0.0.0/8, ::1, localhost).
bool is_loopback_host(const std::string &host);
// Whether the page at `host` needs a token: everywhere but at 127.0.0.1, ::1 and localhost, the
// addresses that only this machine, or a tunnel to it, reaches. Another address of the loopback
// device is taken as any other: whoever chose it may mean more than this machine.
bool needs_token(const std::string &host);

// The key code in a /key request's body, or -1 when it is not one.
int parse_key_code(const std::string &body);

}  // namespace botcore

#endif  // BOTCORE_VISION_WEB_SERVER_H
