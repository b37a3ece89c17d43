// Registry parameter tables: every tunable value of the driver, read once
// from the adapter's registry key while the adapter initialises, and the
// per-port-type settings block that holds the port types' parts.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// One row of a parameter table: where a keyword's value goes, how wide it
// is, and the range it must fall in.
typedef struct _REG_PARAM {
    NDIS_STRING Keyword;
    UCHAR ParameterType;                // NdisParameterInteger or NdisParameterHexInteger; other rows are skipped
    ULONG BlockOffset;                  // sub-block holding the target, inside the settings object
    ULONG FieldOffset;                  // target inside that sub-block
    ULONG Size;                         // 1, 2 or 4 bytes; any other width writes nothing
    ULONG Default;                      // missing, unreadable or out-of-range values take it
    ULONG Minimum;
    ULONG Maximum;
} REG_PARAM, *PREG_PARAM;
typedef const REG_PARAM *PCREG_PARAM;

#define DEVICE_REGISTRY_TABLE_ROWS       16
#define CONTROL_PORT_REGISTRY_TABLE_ROWS 7
#define STATION_REGISTRY_TABLE_ROWS      4

// Into the DEVICE_CONTEXT (its registry settings block and RadioOff byte).
extern const REG_PARAM DeviceRegistryTable[DEVICE_REGISTRY_TABLE_ROWS];
// Into CONTROL_PORT_SETTINGS.
extern const REG_PARAM ControlPortRegistryTable[CONTROL_PORT_REGISTRY_TABLE_ROWS];
// Into STATION_REG_PARAMS.
extern const REG_PARAM StationRegistryTable[STATION_REGISTRY_TABLE_ROWS];

// The per-port-type settings; each port type's start receives its own part.
typedef struct _ADAPTER_SETTINGS {
    PCONTROL_PORT_SETTINGS ControlPort;
    PSTATION_REG_PARAMS Station;
    PVOID SoftAp;                       // always NULL: the soft AP reads no registry values
} ADAPTER_SETTINGS;

// Applies RowCount rows of Table to Settings. Every row of an integer type
// and a width of 1, 2 or 4 bytes stores either the registry value, when it
// was read as an integer and lies within [Minimum, Maximum] (compared as
// unsigned 32-bit numbers), or else the row's default; a value out of range
// is not clipped. A NULL configuration handle gives every row its default.
// Returns the number of values taken from the registry.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
ULONG RegistryReadTable(_Inout_ PVOID Settings, _In_opt_ NDIS_HANDLE ConfigurationHandle,
                        _In_reads_(RowCount) PCREG_PARAM Table, _In_ ULONG RowCount);

// Builds the settings and reads the control-port and station tables into
// their parts; with a NULL configuration handle every value takes its
// default. On failure nothing is left and *Settings is NULL. Freed with
// AdapterSettingsFree. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterSettingsAllocate(_In_ PADAPTER Adapter, _In_opt_ NDIS_HANDLE ConfigurationHandle,
                                    _Outptr_result_maybenull_ PADAPTER_SETTINGS *Settings);

// Frees the settings and their parts; nothing for NULL.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID AdapterSettingsFree(_In_opt_ PADAPTER_SETTINGS Settings);
