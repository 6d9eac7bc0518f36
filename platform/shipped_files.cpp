#include "botcore/platform/shipped_files.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace botcore {
namespace {

// The running program's directory, with its trailing '/'; empty when /proc is not there.
std::string program_dir() {
    char exe[4096];
    const ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return "";
    std::string dir(exe, static_cast<size_t>(len));
    dir.erase(dir.find_last_of('/') + 1);
    return dir;
}

}  // namespace

std::vector<std::string> shipped_file_paths(const std::string &name,
                                            const std::vector<std::string> &beside_program,
                                            const std::vector<std::string> &fixed_dirs) {
    std::vector<std::string> paths;
    const std::string dir = program_dir();
    if (!dir.empty()) {
        for (const std::string &relative : beside_program) {
            paths.push_back(dir + (relative.empty() ? "" : relative + "/") + name);
        }
    }
    for (const std::string &fixed : fixed_dirs) paths.push_back(fixed + "/" + name);
    return paths;
}

std::vector<std::string> module_paths(const std::string &name) {
    return shipped_file_paths(name, {"", BOTCORE_MODULE_DIR_FROM_BINDIR},
                              {BOTCORE_MODULE_INSTALL_DIR, BOTCORE_MODULE_BUILD_DIR});
}

std::vector<std::string> helper_program_paths(const std::string &name) {
    return shipped_file_paths(name, {""}, {BOTCORE_PROGRAM_INSTALL_DIR, BOTCORE_PROGRAM_BUILD_DIR});
}

const void *load_module_table(const std::vector<std::string> &paths, const char *entry, int version,
                              std::string *why_not) {
    *why_not = "not found beside the program or in " BOTCORE_MODULE_INSTALL_DIR;
    for (const std::string &path : paths) {
        if (access(path.c_str(), F_OK) != 0) continue;
        // The first one found is the module: one left over from another build is refused, not
        // passed over for another that may be older still.
        // Never closed: what a module starts (OpenCV's window thread and Qt, a simulation whose
        // record is finished at exit) stays in use until the process ends.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *error = dlerror();
            *why_not = error != nullptr ? error : path + ": cannot be loaded";
            return nullptr;
        }
        using Entry = const void *(*)();
        const auto get = reinterpret_cast<Entry>(dlsym(handle, entry));
        const void *table = get != nullptr ? get() : nullptr;
        if (table == nullptr || *static_cast<const int *>(table) != version) {
            *why_not = path + ": not a module of this version";
            return nullptr;
        }
        return table;
    }
    return nullptr;
}

void say_module_not_loaded(const ModuleName &module, const char *who, const char *then,
                           const std::string &why_not) {
    std::fprintf(stderr, "%s: %s cannot be loaded (%s)%s\n", who, module.file, why_not.c_str(),
                 then);
}

void end_for_module_not_loaded(const ModuleName &module, const char *setting,
                               const std::string &why_not) {
    std::fprintf(stderr, "botcore: %s is set, but %s cannot be loaded (%s)\n", setting, module.file,
                 why_not.c_str());
    std::exit(2);
}

}  // namespace botcore
