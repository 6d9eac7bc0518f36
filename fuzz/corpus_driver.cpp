// Runs a harness over inputs given on the command line, without libFuzzer: every file named, and
// every file inside each folder named (in name order, so a run is repeatable). A failed property
// aborts with the input's path on standard error; an input that cannot be read is a failure too,
// so a mistyped corpus path does not pass as an empty corpus.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

// A harness that needs no set-up leaves this undefined.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool is_directory(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> files;
    if (DIR *listing = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            const std::string path = dir + "/" + entry->d_name;
            if (entry->d_name[0] != '.' && !is_directory(path)) files.push_back(path);
        }
        closedir(listing);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s INPUT_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    // Listed before the harness sets up, which may change the working directory.
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!is_directory(argv[i])) {
            inputs.emplace_back(absolute(argv[i]));
            continue;
        }
        const std::vector<std::string> files = files_in(absolute(argv[i]));
        if (files.empty()) {
            fprintf(stderr, "%s: no inputs in this folder\n", argv[i]);
            return 1;
        }
        inputs.insert(inputs.end(), files.begin(), files.end());
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string &path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "%s: cannot be read\n", path.c_str());
            return 1;
        }
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
        // Said before the run, so that the input is named when its run crashes.
        fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "%zu inputs, every property held\n", inputs.size());
    return 0;
}
