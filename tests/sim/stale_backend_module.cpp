// A backend module built against another shape of the Backend interface, as one left over from
// an older build would be.
#include "botcore/platform/backend_module.h"

extern "C" __attribute__((visibility("default"))) const botcore::BackendModule *
botcore_backend_module() {
    static const botcore::BackendModule stale = {botcore::kBackendInterfaceVersion - 1, nullptr};
    return &stale;
}
