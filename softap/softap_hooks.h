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

// The 802.11 frame classes of a frame control.
#define SOFTAP_FRAME_CLASS_1     1
#define SOFTAP_FRAME_CLASS_2     2
#define SOFTAP_FRAME_CLASS_3     3
#define SOFTAP_FRAME_CLASS_NEVER 0

// The class of a frame by its type and subtype. IRQL: any.
UCHAR SoftApFrameClass(_In_ USHORT FrameControl);

// TRUE for a management frame to a non-broadcast Address 1 of the
// association manager's kinds (association and reassociation request,
// disassociation, authentication, deauthentication). IRQL: any.
BOOLEAN SoftApIsAssocManagementFrame(_In_reads_bytes_(Length) const UCHAR *Frame, _In_ ULONG Length);

// Hands such a frame, when long enough for its kind, to the association
// manager. STATUS_INVALID_DEVICE_STATE when the BSS is not running,
// NDIS_STATUS_NOT_ACCEPTED for a frame shorter than its header, else 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApDispatchManagementFrame(_In_ PSOFTAP_PORT SoftAp, _In_reads_bytes_(Length) const UCHAR *Frame,
                                          _In_ ULONG Length);

// The privacy rules for a data frame of a client, with the manager's
// exemption list and exclude-unencrypted setting. 0 or
// NDIS_STATUS_NOT_ACCEPTED. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApCheckDataPrivacy(_In_ PSOFTAP_PORT SoftAp, _In_reads_bytes_(Length) const UCHAR *Frame,
                                   _In_ ULONG Length, _In_ BOOLEAN ArrivedProtected);
