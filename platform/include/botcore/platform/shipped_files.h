// Files that ship with the programs and are found at run time: the modules loaded on demand
// and the helper programs, looked for relative to the running program first, so that a build
// tree, an installed tree and one moved elsewhere all work.
#ifndef BOTCORE_SHIPPED_FILES_H
#define BOTCORE_SHIPPED_FILES_H

#include <string>
#include <vector>

namespace botcore {

// The paths tried for `name`, in order: in each of `beside_program` (directories relative to
// the running program's own; "" is that directory itself), then in each of `fixed_dirs`.
std::vector<std::string> shipped_file_paths(const std::string &name,
                                            const std::vector<std::string> &beside_program,
                                            const std::vector<std::string> &fixed_dirs);

// Where a library module is looked for: beside the program, in the private module folder next
// to its own (bin/../lib/<triplet>/botcore), where the project installs its modules, and where it
// was built (not in a package build).
std::vector<std::string> module_paths(const std::string &name);
// Where a helper program is looked for: beside the program, where the project installs its
// programs, and where it was built (not in a package build).
std::vector<std::string> helper_program_paths(const std::string &name);

// Loads the first of `paths` that exists and returns what its `entry` function gives: a table
// whose first member is an int version, which must equal `version`. nullptr, with the reason in
// *why_not, when none exists or the first that does is no such module. A module once loaded
// stays for the process.
const void *load_module_table(const std::vector<std::string> &paths, const char *entry, int version,
                              std::string *why_not);

// A module as it is found and checked: its file, the one symbol it exports, and the version the
// table that symbol gives must carry.
struct ModuleName {
    const char *file;
    const char *entry;
    int version;
};

// The table of type T of `module`, found where module_paths looks. nullptr when it cannot be
// loaded, after one line on standard error: "WHO: FILE cannot be loaded (WHY)THEN", `then`
// saying what the program goes on without (": no frame is stored"). The caller keeps what it
// gets, so that a module is looked for once.
template <typename T>
const T *load_module(const ModuleName &module, const char *who, const char *then = "");

// The same for a module that a setting asks for and the program cannot go on without: one line,
// "botcore: SETTING is set, but FILE cannot be loaded (WHY)", and exit status 2 when it cannot
// be loaded.
template <typename T>
const T &require_module(const ModuleName &module, const char *setting);

// ---- the templates' bodies, which only say why in one of the two ways ----

void say_module_not_loaded(const ModuleName &module, const char *who, const char *then,
                           const std::string &why_not);
[[noreturn]] void end_for_module_not_loaded(const ModuleName &module, const char *setting,
                                            const std::string &why_not);

template <typename T>
const T *load_module(const ModuleName &module, const char *who, const char *then) {
    std::string why_not;
    const void *table =
        load_module_table(module_paths(module.file), module.entry, module.version, &why_not);
    if (table == nullptr) say_module_not_loaded(module, who, then, why_not);
    return static_cast<const T *>(table);
}

template <typename T>
const T &require_module(const ModuleName &module, const char *setting) {
    std::string why_not;
    const void *table =
        load_module_table(module_paths(module.file), module.entry, module.version, &why_not);
    if (table == nullptr) end_for_module_not_loaded(module, setting, why_not);
    return *static_cast<const T *>(table);
}

}  // namespace botcore

#endif  // BOTCORE_SHIPPED_FILES_H
