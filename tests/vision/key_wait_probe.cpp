// Preloaded (LD_PRELOAD) into a program that a window test runs, this tells the test when the
// program waits for a key and what the wait gave it: a line "wait DELAY_MS" on entering OpenCV's
// key wait and "key KEY" on leaving it, written to the descriptor that KEY_WAIT_PROBE_FD names.
//
// The test needs this to press each key at the right time. OpenCV's Qt windows keep only the
// last key pressed until a key wait takes it, so a key pressed before the previous one was taken
// is lost; and a program in its key wait shows nothing from outside, as it handles its window
// events in turns of 1 ms rather than blocking. A key pressed after "wait" is taken by that wait.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using WaitKey = int (*)(int);

// OpenCV's own key wait. RTLD_NEXT does not reach it: the program loads OpenCV's window library
// with its camera and window module, which is opened with RTLD_LOCAL.
WaitKey opencv_wait_key() {
    WaitKey found = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *result) {
            if (std::strstr(info->dlpi_name, "libopencv_highgui.so") == nullptr) return 0;
            void *library = dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD);
            if (library == nullptr) return 0;
            *static_cast<WaitKey *>(result) =
                reinterpret_cast<WaitKey>(dlsym(library, "_ZN2cv7waitKeyEi"));
            dlclose(library);
            return 1;
        },
        &found);
    return found;
}

void tell(const char *what, int value) {
    const char *fd = std::getenv("KEY_WAIT_PROBE_FD");
    if (fd == nullptr) return;
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%s %d\n", what, value);
    // One write: the test reads whole lines, and a pipe keeps writes this short in one piece.
    if (write(std::atoi(fd), line, static_cast<size_t>(length)) != length) std::abort();
}

}  // namespace

namespace cv {

__attribute__((visibility("default"))) int waitKey(int delay) {
    static const WaitKey wait_key = opencv_wait_key();
    if (wait_key == nullptr) std::abort();
    tell("wait", delay);
    const int key = wait_key(delay);
    tell("key", key);
    return key;
}

}  // namespace cv
