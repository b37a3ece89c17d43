// Forward declarations of the driver's shared objects, so that each module's
// header can name the others' objects without including their headers.
#pragma once

typedef struct _ADAPTER ADAPTER, *PADAPTER;
typedef struct _ADAPTER_SETTINGS ADAPTER_SETTINGS, *PADAPTER_SETTINGS;
typedef struct _PORT PORT, *PPORT;
typedef struct _DEVICE_CONTEXT DEVICE_CONTEXT, *PDEVICE_CONTEXT;
typedef struct _HW_ARBITER HW_ARBITER, *PHW_ARBITER;
typedef struct _HW_PROXY HW_PROXY, *PHW_PROXY;
typedef struct _MAC_SLOT MAC_SLOT, *PMAC_SLOT;
typedef struct _CONTROL_PORT_SETTINGS CONTROL_PORT_SETTINGS, *PCONTROL_PORT_SETTINGS;
typedef struct _STATION_REG_PARAMS STATION_REG_PARAMS, *PSTATION_REG_PARAMS;
typedef struct _SCAN_PARAMS SCAN_PARAMS, *PSCAN_PARAMS;
typedef struct _RW_LOCK_STATE RW_LOCK_STATE, *PRW_LOCK_STATE;
