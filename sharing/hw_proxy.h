// Hardware proxy: each port's whole handle on the device. It claims a MAC
// slot while its port lives, joins the arbiter's contexts, queues hardware
// operations and passes the port's frames to and from the device.
#pragma once

#include <ndis.h>

#include "driver/objects.h"
#include "port/port.h"

// Placeholder: replaced when the hardware proxy is built; the fields the port objects use.
typedef struct _HW_PROXY {
    NDIS_HANDLE NdisHandle;
    PPORT Port;                         // the owning port
    PHW_ARBITER Arbiter;                // stored at start
    PDEVICE_CONTEXT Device;             // stored at start
    PORT_TYPE PortType;                 // PORT_TYPE_CONTROL marks the control proxy
    NDIS_PORT_NUMBER PortNumber;
    BOOLEAN Stopping;                   // set by ProxyStop, never cleared
} HW_PROXY;

// Allocates the proxy of a port. 0, STATUS_INVALID_PARAMETER for a NULL out
// pointer, or STATUS_INSUFFICIENT_RESOURCES with *Proxy NULL.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxyAllocate(_In_ NDIS_HANDLE NdisHandle, _Outptr_result_maybenull_ PHW_PROXY *Proxy, _In_ PPORT Port);

// Claims a MAC slot and registers with the arbiter. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxyStart(_In_ PHW_PROXY Proxy, _In_ PHW_ARBITER Arbiter, _In_ PDEVICE_CONTEXT Device,
                       _In_ PORT_TYPE PortType, _In_ NDIS_PORT_NUMBER PortNumber);

// Unregisters, waits for the worker, releases the slot and drops queued
// operations. A stopped proxy is not started again. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyStop(_In_ PHW_PROXY Proxy);

// Frees the proxy. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyFree(_In_ PHW_PROXY Proxy);

// Stores the port's new type; slot, context and queues stay. Called only
// while the port is paused. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxySetPortType(_In_ PHW_PROXY Proxy, _In_ PORT_TYPE PortType);

// Gives the held sends back to the port and waits until the device has
// nearly drained the proxy's sends. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyFlushSends(_In_ PHW_PROXY Proxy);

// The restart hook of a port: does nothing and returns 0. IRQL: any.
NDIS_STATUS ProxyReturnZero(_In_ PHW_PROXY Proxy);
