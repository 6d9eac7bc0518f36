/*
 * Runs Xvfb as a child process, learns its display number through a pipe and then works with the
 * windows on it through Xlib. Display::start() must have returned "" before the window methods are
 * called, as they use the connection it opens without checking for one. A request for a window
 * that is gone does not end the test: note_error() stands in for Xlib's default handler and stores
 * the code in last_error, which press_space() and picture() clear before their requests and read
 * after an XSync. Handler and variable belong to the whole process, so several Displays share
 * them.
 */
#include "x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "files.h"

namespace x_display {

std::string find_in_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        // Directories are tried in PATH order, so the first match hides later ones.
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             const std::string &stdin_path, const std::string &stdout_path,
             const std::string &stderr_path, const std::string &cwd, int keep_fd) {
    // Copies, because execve takes pointers to non-const characters. The pointer arrays are
    // complete before fork(), so the child allocates no memory: another thread could have held the
    // allocator's lock at the fork, and the child would then wait for it forever.
    std::vector<std::string> args = argv, vars = env;
    std::vector<char *> arg_ptrs, env_ptrs;
    for (auto &a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    for (auto &v : vars) env_ptrs.push_back(v.data());
    env_ptrs.push_back(nullptr);
    // Taken before fork() for the child's getppid() check: a parent that died before prctl took
    // effect causes no signal, but the changed parent id shows it.
    const pid_t test = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Ended with the test even when the test itself ends without its destructors (a crash,
        // a kill): an X server must not outlive it.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != test) _exit(126);
        // Opened before chdir, so relative paths count from the test's directory, not from `cwd`.
        int in = open(stdin_path.c_str(), O_RDONLY);
        int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A descriptor made with O_CLOEXEC, as start() makes its pipe, would close at execve;
        // clearing its flags keeps it open.
        if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // execve searches no PATH and passes on only `env`, so argv[0] must be a path and an empty
        // `env` means an empty environment. Status 127 means that this call failed, 126 that a
        // step before it did.
        execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
}

Child::~Child() {
    // Once exited_ is set the pid has been reaped and may belong to another process, so it must
    // not be signalled.
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGTERM);
    int status;
    if (!wait_until([&] { return ended(status); }, 2)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Child::ended(int &status) {
    if (!exited_) {
        int raw = 0;
        // WNOHANG returns 0 while the child runs. An ended child can be reaped only once, so the
        // result is kept in status_ for later calls. A child ended by SIGTERM (15) gives 143.
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
    }
    // Still -1 while the child runs.
    status = status_;
    return exited_;
}

namespace {

// The code of the last error the server reported on the test's requests (Xlib reports them
// through one handler for the whole process; the default one ends it).
int last_error = 0;

// Called when Xlib reads the error from the server, which may be well after the request that
// caused it. Xlib ignores the returned value.
int note_error(::Display *, XErrorEvent *error) {
    last_error = error->error_code;
    return 0;
}

// The lowest set bit of a colour mask: where that colour's value starts in a pixel.
int shift_of(unsigned long mask) {
    // 0xff0000 gives 16 and 0xff gives 0. An empty mask also gives 0; without the test for it the
    // loop would never end.
    int shift = 0;
    while (mask != 0 && (mask & 1u) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

struct Display::Connection {
    ::Display *x = nullptr;

    ~Connection() {
        if (x != nullptr) XCloseDisplay(x);
    }

    // The windows below `window`, a window before its children; those that went away while
    // being listed are left out.
    void windows_below(::Window window, std::vector<::Window> *found) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(x, window, &root, &parent, &children, &count) == 0) return;
        for (unsigned i = 0; i < count; ++i) {
            found->push_back(children[i]);
            windows_below(children[i], found);
        }
        if (children != nullptr) XFree(children);
    }

    // The viewable windows with their titles (WM_NAME); untitled ones are left out.
    std::vector<std::pair<::Window, std::string>> viewable() {
        std::vector<::Window> windows;
        windows_below(DefaultRootWindow(x), &windows);
        std::vector<std::pair<::Window, std::string>> titled;
        for (::Window window : windows) {
            XWindowAttributes attributes;
            // IsViewable also requires every ancestor to be mapped, so a mapped window inside a
            // hidden one is left out.
            if (XGetWindowAttributes(x, window, &attributes) == 0 ||
                attributes.map_state != IsViewable)
                continue;
            char *name = nullptr;
            if (XFetchName(x, window, &name) != 0 && name != nullptr) {
                titled.emplace_back(window, name);
                XFree(name);
            }
        }
        // Brings in the errors of this listing now, so that a window that vanished meanwhile is
        // not counted against a later request.
        XSync(x, False);
        return titled;
    }
};

Display::Display(const std::string &dir, const std::string &screen) : dir_(dir), screen_(screen) {}

// The connection first: the server's end would leave Xlib's handler to end this process.
Display::~Display() {
    connection_.reset();
    server_.reset();
}

bool Display::has_server() {
    xvfb_ = find_in_path("Xvfb");
    return !xvfb_.empty();
}

std::string Display::start() {
    if (xvfb_.empty() && !has_server()) return "Xvfb is not installed";
    std::ofstream(file("no-input"));
    // Xvfb picks a free display number itself and writes it to the descriptor given, once it
    // accepts connections.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{xvfb_, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                 "-screen", "0", screen_},
        std::vector<std::string>{}, file("no-input"), file("xvfb.out"), file("xvfb.err"), "",
        fds[1]);
    // With this copy open, the read below would see no end of file if Xvfb died early, and the
    // loop would last the full 30 seconds.
    close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        pollfd fd{fds[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        char c;
        // Ends at the newline after the number, or at end of file when Xvfb closed the pipe. "7\n"
        // becomes the name ":7".
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        return "Xvfb named no display: " + testing_support::read_file(file("xvfb.err"));
    }
    name_ = ":" + number;
    XSetErrorHandler(note_error);
    connection_ = std::make_unique<Connection>();
    connection_->x = XOpenDisplay(name_.c_str());
    if (connection_->x == nullptr) return "cannot connect to Xvfb on " + name_;
    return "";
}

Window Display::viewable_window(const std::string &title) {
    // Parents come before children and siblings from the bottom of the stack up; of several
    // windows with the same title, the first in that order is returned.
    for (const auto &[window, name] : connection_->viewable()) {
        if (name == title) return window;
    }
    return 0;
}

std::vector<std::string> Display::viewable_titles() {
    std::vector<std::string> titles;
    for (const auto &[window, name] : connection_->viewable()) titles.push_back(name);
    return titles;
}

bool Display::press_space(Window window) {
    ::Display *x = connection_->x;
    XKeyEvent key{};
    key.display = x;
    key.window = window;
    key.root = DefaultRootWindow(x);
    key.subwindow = None;
    key.time = CurrentTime;
    key.x = key.y = key.x_root = key.y_root = 1;
    key.same_screen = True;
    key.keycode = XKeysymToKeycode(x, XK_space);
    last_error = 0;
    key.type = KeyPress;
    // True lets the event pass to an ancestor when no client selected key events on `window`
    // itself.
    XSendEvent(x, window, True, KeyPressMask, reinterpret_cast<XEvent *>(&key));
    key.type = KeyRelease;
    XSendEvent(x, window, True, KeyReleaseMask, reinterpret_cast<XEvent *>(&key));
    // XSendEvent only queues the request. Without this round trip a refusal would arrive after
    // last_error was read.
    XSync(x, False);
    return last_error == 0;
}

cv::Mat Display::picture(Window window) {
    ::Display *x = connection_->x;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, window, &attributes) == 0) return {};
    last_error = 0;
    XImage *image = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    XSync(x, False);
    if (image == nullptr || last_error != 0) {
        if (image != nullptr) XDestroyImage(image);
        return {};
    }
    const int red = shift_of(image->red_mask), green = shift_of(image->green_mask),
              blue = shift_of(image->blue_mask);
    cv::Mat picture(image->height, image->width, CV_8UC3);
    for (int y = 0; y < image->height; ++y) {
        for (int x_at = 0; x_at < image->width; ++x_at) {
            const unsigned long pixel = XGetPixel(image, x_at, y);
            // Blue goes first, as OpenCV orders channels. With masks 0xff0000, 0xff00 and 0xff,
            // pixel 0x336699 becomes (0x99, 0x66, 0x33). Values are not scaled, so each mask is
            // taken to be eight bits wide.
            picture.at<cv::Vec3b>(y, x_at) =
                cv::Vec3b(static_cast<uchar>((pixel & image->blue_mask) >> blue),
                          static_cast<uchar>((pixel & image->green_mask) >> green),
                          static_cast<uchar>((pixel & image->red_mask) >> red));
        }
    }
    XDestroyImage(image);
    return picture;
}

}  // namespace x_display
