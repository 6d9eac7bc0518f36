// Reading and writing whole files in tests.
#ifndef BOTCORE_TESTS_FILES_H
#define BOTCORE_TESTS_FILES_H

#include <filesystem>
#include <string>

namespace testing_support {

// The file's bytes; "" when it cannot be read (file_exists tells a missing file from an empty one).
std::string read_file(const std::string &path);

// Replaces the file's content with `text` and gives it `mode`, whatever the umask: sshd refuses
// keys and settings that others can write, and a script the test writes needs 0755.
void write_file(const std::string &path, const std::string &text,
                std::filesystem::perms mode = std::filesystem::perms(0644));

bool file_exists(const std::string &path);

}  // namespace testing_support

#endif  // BOTCORE_TESTS_FILES_H
