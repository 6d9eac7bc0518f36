/*
 * Reads and writes whole files as raw bytes; a failed read gives no error.
 */
#include "files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace testing_support {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text, std::filesystem::perms mode) {
    std::ofstream(path, std::ios::binary) << text;
    // The stream is closed by now. This throws if the file could not be created.
    std::filesystem::permissions(path, mode);
}

bool file_exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

}  // namespace testing_support
