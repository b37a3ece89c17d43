// The whole-adapter fuzz targets' rig: a real adapter over the platform
// stand-in, made by the unit tests' small test miniport on a bare device (no
// start-up image, no USB link), built for each input and taken down after it.
#pragma once

#include <cstring>
#include <memory>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/device.h"
#include "driver/adapter.h"
#include "driver/oid.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "fuzz/fuzz_check.h"
#include "port/port.h"
#include "sharing/arbiter.h"
#include "tests/common/test_miniport.h"

// The halt handler: every port of the adapter goes.
inline VOID FuzzAdapterHalt(NDIS_HANDLE context, NDIS_HALT_ACTION action)
{
    AdapterDeletePorts((PADAPTER)context, action);
}

// The adapter of one input.
struct FuzzAdapterRig {
    DRIVER_OBJECT driverObject{};
    std::unique_ptr<tavro::ndis::MiniportAdapter> ndisAdapter;
    ADAPTER adapter{};
    std::unique_ptr<DEVICE_CONTEXT> device;
};

// Registers the test miniport under RegistryPath and brings a whole adapter
// up on a bare device with the address Mac: control port, arbiter, settings,
// the default port, restarted.
inline void FuzzAdapterUp(FuzzAdapterRig &r, const char16_t *RegistryPath, const UCHAR *Mac)
{
    tavro::test::TestMiniportHandlers handlers;
    handlers.halt = FuzzAdapterHalt;
    handlers.pause = MiniportPause;
    handlers.restart = MiniportRestart;
    handlers.oidRequest = MiniportOidRequest;
    FUZZ_CHECK(tavro::test::TestMiniportRegister(&r.driverObject, RegistryPath, &r.adapter, handlers) ==
               NDIS_STATUS_SUCCESS);
    r.ndisAdapter = std::make_unique<tavro::ndis::MiniportAdapter>(tavro::ndis::DriverForObject(&r.driverObject),
                                                                   tavro::ndis::AdapterOptions{});
    FUZZ_CHECK(r.ndisAdapter->Initialize() == NDIS_STATUS_SUCCESS);
    tavro::plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    r.adapter.MiniportAdapterHandle = r.ndisAdapter->Handle();
    NdisAllocateSpinLock(&r.adapter.Lock);
    r.adapter.OidWorkItem = NdisAllocateIoWorkItem(r.adapter.MiniportAdapterHandle);
    r.device = std::make_unique<DEVICE_CONTEXT>();
    std::memset(r.device.get(), 0, sizeof(DEVICE_CONTEXT));
    KeInitializeSpinLock(&r.device->Lock);
    std::memcpy(r.device->MacAddress, Mac, 6);
    r.adapter.Device = r.device.get();
    r.device->Adapter = &r.adapter;
    FUZZ_CHECK(ArbiterAllocate(r.adapter.MiniportAdapterHandle, &r.adapter.Arbiter, &r.adapter) == NDIS_STATUS_SUCCESS);
    FUZZ_CHECK(AdapterSettingsAllocate(&r.adapter, NULL, &r.adapter.Settings) == NDIS_STATUS_SUCCESS);
    FUZZ_CHECK(PortCreate(&r.adapter, PORT_TYPE_CONTROL, &r.adapter.ControlPort) == NDIS_STATUS_SUCCESS);
    ULONG errorCode = 0, errorValue = 0;
    FUZZ_CHECK(AdapterStart(&r.adapter, &errorCode, &errorValue) == NDIS_STATUS_SUCCESS);
    FUZZ_CHECK(AdapterCreateDefaultPort(&r.adapter) == NDIS_STATUS_SUCCESS);
    FUZZ_CHECK(r.ndisAdapter->Restart() == NDIS_STATUS_SUCCESS);
}

// Halts the adapter, takes it down and unloads the driver; the verifier's
// unload check then sees whatever the input left behind.
inline void FuzzAdapterDown(FuzzAdapterRig &r)
{
    r.ndisAdapter->Halt();
    PortStop(r.adapter.ControlPort, TRUE);
    ArbiterStop(r.adapter.Arbiter);
    PortFree(r.adapter.ControlPort, TRUE);
    ArbiterFree(r.adapter.Arbiter);
    AdapterSettingsFree(r.adapter.Settings);
    NdisFreeSpinLock(&r.adapter.Lock);
    NdisFreeIoWorkItem(r.adapter.OidWorkItem);
    tavro::plat::VerifierSetAllowedPoolTags({});
    r.ndisAdapter.reset();
    tavro::ndis::DriverUnload(tavro::ndis::DriverForObject(&r.driverObject));
    tavro::ndis::ClearEvents();
    tavro::plat::VerifierCheckUnload();
    tavro::test::TestMiniportForget();
}
