// The fake miniport's handlers and the NDIS test fixture.
#include "fake_miniport.h"

#include "../common/adapter_attributes.h"

namespace tavro::test {

FakeMiniport gFake;

namespace {

NDIS_STATUS FakeSetOptions(NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS FakeInitialize(NDIS_HANDLE handle, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
{
    // Stored before the test's function runs, so that it and FakeSend can use the handle. With
    // several adapters the last one initialised wins.
    gFake.adapterHandle = handle;
    return gFake.initialize ? gFake.initialize(handle) : FakeSetDefaultAttributes(handle);
}

VOID FakeHalt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
// Relies on the driver handle that Register copied into gFake.
VOID FakeUnload(PDRIVER_OBJECT) { NdisMDeregisterMiniportDriver(gFake.driverHandle); }
NDIS_STATUS FakePause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS FakeRestart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS)
{
    return gFake.restart ? gFake.restart() : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FakeOid(NDIS_HANDLE, PNDIS_OID_REQUEST request)
{
    return gFake.oid ? gFake.oid(request) : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FakeDirectOid(NDIS_HANDLE, PNDIS_OID_REQUEST request)
{
    // Both OID paths share gFake.oid, so this count is what tells a direct request from an
    // ordinary one.
    gFake.directOidCalls++;
    return gFake.oid ? gFake.oid(request) : NDIS_STATUS_SUCCESS;
}

VOID FakeSend(NDIS_HANDLE, PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER, ULONG flags)
{
    // A test's function takes over the whole chain, its completion included.
    if (gFake.send) {
        gFake.send(chain, flags);
        return;
    }
    // Each list gets its status first, because the one completion call below gives the whole chain
    // back and it must not be touched afterwards.
    for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
    }
    NdisMSendNetBufferListsComplete(gFake.adapterHandle, chain,
                                    NDIS_TEST_SEND_AT_DISPATCH_LEVEL(flags) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
}

// Counts calls, not lists: a returned chain of three adds one.
VOID FakeReturn(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) { gFake.returnCalls++; }
VOID FakeCancel(NDIS_HANDLE, PVOID) {}
VOID FakePnP(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID FakeShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}

}  // namespace

NDIS_STATUS FakeSetDefaultAttributes(NDIS_HANDLE handle) { return TestAdapterSetAttributes(handle, &gFake); }

void FakeCharacteristics(NDIS_MINIPORT_DRIVER_CHARACTERISTICS *c, UCHAR revision, USHORT size, UCHAR minorNdis)
{
    *c = {};
    // Revision and size come from the caller and are not checked against each other, so a test can
    // register any header form.
    c->Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, revision, size};
    c->MajorNdisVersion = 6;
    c->MinorNdisVersion = minorNdis;
    c->MajorDriverVersion = 1;
    c->Flags = NDIS_WDM_DRIVER;
    c->SetOptionsHandler = FakeSetOptions;
    c->InitializeHandlerEx = FakeInitialize;
    c->HaltHandlerEx = FakeHalt;
    c->UnloadHandler = FakeUnload;
    c->PauseHandler = FakePause;
    c->RestartHandler = FakeRestart;
    c->OidRequestHandler = FakeOid;
    c->SendNetBufferListsHandler = FakeSend;
    c->ReturnNetBufferListsHandler = FakeReturn;
    c->CancelSendHandler = FakeCancel;
    c->DevicePnPEventNotifyHandler = FakePnP;
    c->ShutdownHandlerEx = FakeShutdown;
    c->CancelOidRequestHandler = FakeCancel;
    // Written whatever the revision: a revision-1 registration must not keep them.
    c->DirectOidRequestHandler = FakeDirectOid;
    // One function fills all three cancel slots, as each takes a handle and a pointer.
    c->CancelDirectOidRequestHandler = FakeCancel;
}

void NdisTest::SetUp()
{
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierClear();
    plat::FaultClear();
    plat::PlatformStart(plat::ClockMode::Virtual, 2);
    ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
    ndis::ShowAllRoutines();
    // Drops the functions and counters left by the previous test.
    gFake = FakeMiniport{};
    ndis::ClearEvents();
}

void NdisTest::TearDown()
{
    // The adapter was built on the driver, so it has to go before the driver is unloaded.
    adapter_.reset();
    // Ends the registration, so that the next test in this process starts clean.
    if (ndis::MiniportDriver *driver = ndis::DriverForObject(&driverObject_)) {
        ndis::DriverUnload(driver);
    }
    plat::PlatformStop();
}

NDIS_STATUS NdisTest::Register(UCHAR revision, USHORT size, UCHAR minorNdis)
{
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c;
    FakeCharacteristics(&c, revision, size, minorNdis);
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\fake");
    NDIS_STATUS status = NdisMRegisterMiniportDriver(&driverObject_, &path, nullptr, &c, &driverHandle_);
    // Copied whatever the status, so FakeUnload has the handle once a registration succeeds.
    gFake.driverHandle = driverHandle_;
    return status;
}

ndis::MiniportAdapter &NdisTest::InitializedAdapter(ndis::AdapterOptions options)
{
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a failure is
    // recorded and the adapter is returned all the same.
    EXPECT_EQ(Register(), NDIS_STATUS_SUCCESS);
    adapter_ = std::make_unique<ndis::MiniportAdapter>(ndis::DriverForObject(&driverObject_), std::move(options));
    EXPECT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    return *adapter_;
}

std::vector<std::string> NdisTest::TakeRules()
{
    ndis::Events();
    std::vector<std::string> rules;
    for (const plat::Finding &f : plat::VerifierFindings()) {
        rules.push_back(f.rule);
    }
    // Cleared only after the rules are copied, so the next call returns just what was found since.
    plat::VerifierClear();
    return rules;
}

}  // namespace tavro::test
