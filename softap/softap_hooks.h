// Soft-AP handler slots: the OID entries of a soft-AP port and its frame
// hooks on the send and receive paths.
#pragma once

#include <ndis.h>

#include "port/port.h"

typedef struct _SOFTAP_PORT SOFTAP_PORT, *PSOFTAP_PORT;

// The OidRequest slot. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApOidRequest(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// The DirectOidRequest slot. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApDirectOidRequest(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// The SendCheck and SendComplete slots. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSendCheck(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG SendFlags);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApSendComplete(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG CompleteFlags);

// The ReceiveFilter slot. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApReceiveFrames(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);

// Sends a frame the soft AP built through the port's internal-frame path;
// the caller keeps and frees its buffer. The path's status.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSendManagementFrame(_In_ PSOFTAP_PORT SoftAp, _In_reads_bytes_(Length) const UCHAR *Frame,
                                      _In_ USHORT Length);
