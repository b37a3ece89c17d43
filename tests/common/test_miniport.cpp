// The test miniport of the unit fixtures.
#include "test_miniport.h"

#include <string>

#include "port/port.h"
#include "tests/common/adapter_attributes.h"

namespace tavro::test {

namespace {

// Registers a miniport whose handlers are either the fixture's or the stubs here, and leaves the
// adapter where the initialise handler can find it. TestMiniportRegister stores the pointer,
// TestInitialize later passes it to NDIS as the adapter context, and TestMiniportForget clears it.
// Adapter and driver handle are single globals, so only one registration can be in use at a time.
PADAPTER gTestAdapter = nullptr;
NDIS_HANDLE gDriverHandle = nullptr;

NDIS_STATUS TestSetOptions(NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS TestInitialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
{
    return TestAdapterSetAttributes(handle, gTestAdapter);
}

VOID TestHalt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
// Uses the handle that TestMiniportRegister obtained, so it is valid only after a registration
// that succeeded.
VOID TestUnload(PDRIVER_OBJECT) { NdisMDeregisterMiniportDriver(gDriverHandle); }
NDIS_STATUS TestPause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS TestRestart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS TestOid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_SUCCESS; }
VOID TestReturn(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
VOID TestCancel(NDIS_HANDLE, PVOID) {}
VOID TestPnP(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID TestShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}

}  // namespace

NDIS_STATUS TestMiniportRegister(PDRIVER_OBJECT driverObject, const char16_t *registryPath, PADAPTER adapter,
                                 const TestMiniportHandlers &handlers)
{
    // Set before the registration, since TestInitialize takes no adapter argument and reads this
    // global instead.
    gTestAdapter = adapter;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
                NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2};
    c.MajorNdisVersion = 6;
    c.MinorNdisVersion = 20;
    c.MajorDriverVersion = 1;
    c.Flags = NDIS_WDM_DRIVER;
    c.SetOptionsHandler = TestSetOptions;
    c.InitializeHandlerEx = TestInitialize;
    c.HaltHandlerEx = handlers.halt != nullptr ? handlers.halt : TestHalt;
    c.UnloadHandler = TestUnload;
    c.PauseHandler = handlers.pause != nullptr ? handlers.pause : TestPause;
    c.RestartHandler = handlers.restart != nullptr ? handlers.restart : TestRestart;
    c.OidRequestHandler = handlers.oidRequest != nullptr ? handlers.oidRequest : TestOid;
    c.SendNetBufferListsHandler = MiniportSendNetBufferLists;
    c.ReturnNetBufferListsHandler = handlers.returnNetBufferLists != nullptr ? handlers.returnNetBufferLists : TestReturn;
    c.CancelSendHandler = TestCancel;
    c.DevicePnPEventNotifyHandler = TestPnP;
    c.ShutdownHandlerEx = TestShutdown;
    c.CancelOidRequestHandler = TestCancel;
    UNICODE_STRING path;
    path.Buffer = const_cast<PWSTR>(registryPath);
    // UNICODE_STRING lengths are in bytes and leave out the terminating null: a path of 27
    // characters gives 54. The string is not copied here, so the buffer remains the caller's.
    path.Length = (USHORT)(std::char_traits<char16_t>::length(registryPath) * sizeof(char16_t));
    path.MaximumLength = path.Length;
    return NdisMRegisterMiniportDriver(driverObject, &path, nullptr, &c, &gDriverHandle);
}

// Does not deregister anything; it only keeps a later initialisation from handing out a pointer to
// a destroyed fixture.
void TestMiniportForget() { gTestAdapter = nullptr; }

}  // namespace tavro::test
