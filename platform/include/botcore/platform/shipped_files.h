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
const void *load_module(const std::vector<std::string> &paths, const char *entry, int version,
                        std::string *why_not);

}  // namespace botcore

#endif  // BOTCORE_SHIPPED_FILES_H
