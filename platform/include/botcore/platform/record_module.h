// The record-and-replay module (libbotcore_record.so), as the platform layer sees it.
//
// Recording and replay read and write JSON, which a program that is neither recorded nor
// replayed must not carry: so they live in a module that the platform loads only when
// BOTCORE_RECORD or BOTCORE_REPLAY is set.
#ifndef BOTCORE_RECORD_MODULE_H
#define BOTCORE_RECORD_MODULE_H

#include "botcore/platform/backend.h"

namespace botcore::record {

// Raised whenever this table or the Backend interface changes, so that a stale module is refused
// rather than misused.
constexpr int kModuleVersion = 100 * kBackendInterfaceVersion + 2;
constexpr const char *kModuleEntry = "botcore_record_module";
constexpr const char *kModuleFile = "libbotcore_record.so";

struct RecordModule {
    int version;
    // A backend that hands every call to `inner` (taken over) and writes it into the record at
    // `path`. A record that cannot be written is refused with one line on standard error and
    // exit status 2.
    Backend *(*make_recorder)(Backend *inner, const char *path);
    // A backend that answers every device call from the record at `path`; its camera and
    // windows are those of `machine` (not owned). A record that cannot be used is refused with
    // one line on standard error and exit status 2.
    Backend *(*make_replay)(const char *path, Backend *machine);
};

}  // namespace botcore::record

extern "C" const botcore::record::RecordModule *botcore_record_module();

#endif  // BOTCORE_RECORD_MODULE_H
