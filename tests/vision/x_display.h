// A virtual X display for tests of programs that show windows: Xvfb on a display of its own, and
// a connection of the test's to it, to find the program's windows by their titles, press keys
// in them and read their pictures.
//
// No window manager runs: a key is sent to the window itself (XSendEvent), which Qt (the window
// side of Debian's OpenCV) takes as it takes a key typed there, so that where the input focus is
// does not matter, and nothing else needs to start.
#ifndef BOTCORE_TESTS_X_DISPLAY_H
#define BOTCORE_TESTS_X_DISPLAY_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

namespace x_display {

using Clock = std::chrono::steady_clock;

// The path of the program `name` found on PATH, or "".
std::string find_in_path(const std::string &name);

// Polls `done` every 20 ms until it holds or `seconds` pass.
template <typename Condition>
bool wait_until(Condition done, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A child process that runs beside the test; ended with the object.
class Child {
  public:
    // `keep_fd`, when not -1, stays open in the child under its own number.
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          const std::string &stdin_path, const std::string &stdout_path,
          const std::string &stderr_path, const std::string &cwd = "", int keep_fd = -1);
    // SIGTERM first, so that the X server removes its lock file and socket; SIGKILL when that
    // was not enough within two seconds.
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // True once the child has ended; its exit status (128 + the signal that ended it) is then in
    // `status`.
    bool ended(int &status);

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// An X window's id; 0 for none.
using Window = unsigned long;

// Xvfb on a display of its own and the test's connection to it, for the object's lifetime;
// Xvfb's files go to `dir`, which must outlive the object. `screen` is WIDTHxHEIGHTxDEPTH.
class Display {
  public:
    explicit Display(const std::string &dir, const std::string &screen = "1024x768x24");
    ~Display();
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;

    // Whether Xvfb is installed.
    bool has_server();
    // Starts the server and connects to it; "" when that worked, else what went wrong.
    std::string start();

    // ":N"
    const std::string &name() const { return name_; }

    // The viewable window titled exactly `title`, 0 when none shows.
    Window viewable_window(const std::string &title);
    // The titles of the viewable windows, for a failure's message.
    std::vector<std::string> viewable_titles();
    // Presses and releases the space bar in `window`; false when the server refused it (the
    // window is gone).
    bool press_space(Window window);
    // What `window` shows, as BGR; empty when it cannot be read (not viewable, or partly off
    // the screen).
    cv::Mat picture(Window window);

  private:
    struct Connection;

    std::string file(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::string screen_;
    std::string xvfb_, name_;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace x_display

#endif  // BOTCORE_TESTS_X_DISPLAY_H
