// Station port type: the type operations the port layer calls.
#include "station/station_type.h"

#include "driver/pool_tags.h"
#include "port/port.h"
#include "station/station_hooks.h"

_Use_decl_annotations_
NDIS_STATUS StationAllocate(NDIS_HANDLE MiniportAdapterHandle, PADAPTER Adapter, PPORT Port)
{
    PSTATION_CONTEXT station;

    UNREFERENCED_PARAMETER(Adapter);
    PAGED_CODE();

    station = (PSTATION_CONTEXT)NdisAllocateMemoryWithTagPriority(MiniportAdapterHandle, sizeof(STATION_CONTEXT),
                                                                  POOL_TAG_STATION, NormalPoolPriority);
    if (station == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(station, sizeof(STATION_CONTEXT));
    station->Port = Port;
    Port->TypeContext = station;
    Port->OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    Port->State = PORT_STATE_INIT;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationInitialize(PPORT Port, PSTATION_REG_PARAMS RegParams)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    PORT_HANDLERS handlers;

    PAGED_CODE();

    // Placeholder: replaced when the station port type is built; no defaults, ad hoc, scan or connection parts.
    station->RegParams = RegParams;
    // DirectOidRequest keeps what the port has.
    handlers.OidRequest = StationOidRequest;
    handlers.DirectOidRequest = NULL;
    handlers.SendCheck = StationSendCheck;
    handlers.SendComplete = PortHookIgnore;
    handlers.ReceiveFilter = StationReceiveFrames;
    handlers.ReceiveReturn = PortHookIgnore;
    PortSetHandlers(Port, &handlers);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationPause(PPORT Port)
{
    PAGED_CODE();

    // Placeholder: replaced when the station port type is built; no scan to stop or work to wait for.
    return PortBasePause(Port);
}

_Use_decl_annotations_
NDIS_STATUS StationRestart(PPORT Port)
{
    PAGED_CODE();

    // Placeholder: replaced when the station port type is built; no scan to resume or IBSS to restart.
    return PortBaseRestart(Port);
}

_Use_decl_annotations_
VOID StationStop(PPORT Port)
{
    UNREFERENCED_PARAMETER(Port);
    PAGED_CODE();

    // Placeholder: replaced when the station port type is built; no connection to stop.
}

_Use_decl_annotations_
VOID StationFree(PPORT Port)
{
    PAGED_CODE();

    // Placeholder: replaced when the station port type is built; only the context itself exists.
    NdisFreeMemory(Port->TypeContext, 0, 0);
}

_Use_decl_annotations_
NDIS_STATUS StationSetPowerState(PPORT Port, NDIS_DEVICE_POWER_STATE PowerState)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(PowerState);
    PAGED_CODE();

    // Placeholder: replaced when the station port type is built; no radio-off handling.
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationSetOperationMode(PPORT Port, ULONG OperationMode)
{
    PAGED_CODE();

    Port->AutoConfig = (OperationMode == DOT11_OPERATION_MODE_NETWORK_MONITOR) ? 0 : PORT_AUTO_CONFIG_DEFAULT;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationAttributesBuild(PPORT Port, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Attributes);
    PAGED_CODE();

    // Placeholder: replaced when the station port type is built; no extensible-station block yet.
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID StationAttributesFree(PPORT Port, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Attributes);
    PAGED_CODE();

    // Placeholder: replaced when the station port type is built; nothing was built.
}
