// The small test miniport that unit fixtures register with the NDIS
// stand-in: its adapter context is the fixture's own ADAPTER, and the
// handlers a fixture does not give are no-ops that succeed.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

namespace tavro::test {

struct TestMiniportHandlers {
    MINIPORT_HALT_HANDLER halt = nullptr;
    MINIPORT_PAUSE_HANDLER pause = nullptr;
    MINIPORT_RESTART_HANDLER restart = nullptr;
    MINIPORT_OID_REQUEST_HANDLER oidRequest = nullptr;
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER returnNetBufferLists = nullptr;
};

// Registers the miniport (NDIS 6.20, the driver's MiniportSendNetBufferLists
// as its send handler) for the driver object under the registry path, with
// `adapter` as the context its initialisation hands NDIS. Returns the
// registration's status; the driver unloads with ndis::DriverUnload.
NDIS_STATUS TestMiniportRegister(PDRIVER_OBJECT driverObject, const char16_t *registryPath, PADAPTER adapter,
                                 const TestMiniportHandlers &handlers);

// Forgets the adapter context once the fixture's adapter is gone.
void TestMiniportForget();

}  // namespace tavro::test
