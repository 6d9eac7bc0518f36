// Where the platform puts a recorder around its backend, or a replay in its place: loads the
// record-and-replay module on first use (record_module.h).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "botcore/backends.h"
#include "record_module.h"

namespace botcore {
namespace {

std::vector<std::string> module_candidates() {
    std::vector<std::string> paths;
    // Beside the program, in the library directory next to its own (an installed tree, also
    // one moved elsewhere, and the build tree), where it was installed, where it was built.
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len > 0) {
        std::string dir(exe, static_cast<size_t>(len));
        dir.erase(dir.find_last_of('/') + 1);
        paths.push_back(dir + record::kModuleFile);
        paths.push_back(dir + BOTCORE_RECORD_LIBDIR_FROM_BINDIR "/" + record::kModuleFile);
    }
    paths.push_back(std::string(BOTCORE_RECORD_INSTALL_DIR) + "/" + record::kModuleFile);
    paths.push_back(BOTCORE_RECORD_BUILD_PATH);
    return paths;
}

// The module; a program asked to record or replay without it ends with one line and status 2,
// before it does anything.
const record::RecordModule &module(const char *setting) {
    std::string why_not =
        "not found beside the program, in " BOTCORE_RECORD_INSTALL_DIR " or in the build tree";
    for (const std::string &path : module_candidates()) {
        if (access(path.c_str(), F_OK) != 0) continue;
        // Never closed: the backend it makes serves until the process ends.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *error = dlerror();
            why_not = error != nullptr ? error : path + ": cannot be loaded";
            continue;
        }
        using Entry = const record::RecordModule *(*)();
        auto entry = reinterpret_cast<Entry>(dlsym(handle, record::kModuleEntry));
        const record::RecordModule *loaded = entry != nullptr ? entry() : nullptr;
        if (loaded == nullptr || loaded->version != record::kModuleVersion) {
            why_not = path + ": not a record module of this version";
            continue;
        }
        return *loaded;
    }
    std::fprintf(stderr, "%s is set, but %s cannot be loaded (%s)\n", setting, record::kModuleFile,
                 why_not.c_str());
    std::exit(2);
}

}  // namespace

std::unique_ptr<Backend> make_recorder(std::unique_ptr<Backend> inner, const char *record_path) {
    return std::unique_ptr<Backend>(
        module("BOTCORE_RECORD").make_recorder(inner.release(), record_path));
}

std::unique_ptr<Backend> make_replay_backend(const char *record_path) {
    return std::unique_ptr<Backend>(module("BOTCORE_REPLAY").make_replay(record_path));
}

}  // namespace botcore
