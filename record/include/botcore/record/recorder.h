// The two backends of the record-and-replay module.
#ifndef BOTCORE_RECORD_RECORDER_H
#define BOTCORE_RECORD_RECORDER_H

#include "botcore/platform/backend.h"

namespace botcore::record {

// Takes `inner` over; see RecordModule for both.
Backend *make_recorder(Backend *inner, const char *path);
Backend *make_replay(const char *path, Backend *machine);

}  // namespace botcore::record

#endif  // BOTCORE_RECORD_RECORDER_H
