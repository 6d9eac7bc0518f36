// The entry of the record-and-replay module.
#include "botcore/platform/record_module.h"
#include "botcore/record/recorder.h"

// Gives out, under an unmangled exported name, the table whose functions make the recorder and the
// replay.
extern "C" __attribute__((visibility("default"))) const botcore::record::RecordModule *
botcore_record_module() {
    // Static, so that the pointer returned outlives the call; each call gives the same table.
    static const botcore::record::RecordModule module = {botcore::record::kModuleVersion,
                                                         botcore::record::make_recorder,
                                                         botcore::record::make_replay};
    return &module;
}
