// Where the platform puts a recorder around its backend, or a replay in its place: loads the
// record-and-replay module on first use (record_module.h).
#include "botcore/platform/backends.h"
#include "botcore/platform/record_module.h"
#include "botcore/platform/shipped_files.h"

namespace botcore {
namespace {

// The module; a program asked to record or replay without it ends with one line and status 2,
// before the device call that asked for its backend.
const record::RecordModule &module(const char *setting) {
    return require_module<record::RecordModule>(
        {record::kModuleFile, record::kModuleEntry, record::kModuleVersion}, setting);
}

}  // namespace

std::unique_ptr<Backend> make_recorder(std::unique_ptr<Backend> inner, const char *record_path) {
    return std::unique_ptr<Backend>(
        module("BOTCORE_RECORD").make_recorder(inner.release(), record_path));
}

std::unique_ptr<Backend> make_replay_backend(const char *record_path, Backend *machine) {
    return std::unique_ptr<Backend>(module("BOTCORE_REPLAY").make_replay(record_path, machine));
}

}  // namespace botcore
