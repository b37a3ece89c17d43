// Soft-AP frame processing: the access-point side of authentication and
// (re)association, the frames the AP builds and sends, the incoming
// association indications to the operating system with its decision, and
// the removal of clients.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "softap/softap_type.h"

// 802.11 status and reason codes the AP sends.
#define DOT11_STATUS_SUCCESS                 0
#define DOT11_STATUS_UNSPECIFIED_FAILURE     1
#define DOT11_STATUS_CAPABILITY_UNSUPPORTED  10
#define DOT11_STATUS_AUTH_ALGO_UNSUPPORTED   13
#define DOT11_STATUS_AUTH_SEQUENCE_INVALID   14
#define DOT11_STATUS_AP_FULL                 17
#define DOT11_STATUS_RATES_UNSUPPORTED       18
#define DOT11_STATUS_INVALID_ELEMENT         40
#define DOT11_STATUS_INVALID_GROUP_CIPHER    41
#define DOT11_STATUS_INVALID_PAIRWISE_CIPHER 42
#define DOT11_STATUS_INVALID_AKMP            43
#define DOT11_STATUS_RSN_VERSION_UNSUPPORTED 44

#define DOT11_REASON_UNSPECIFIED             1
#define DOT11_REASON_AUTH_EXPIRED            2
#define DOT11_REASON_INACTIVITY              4
#define DOT11_REASON_CLASS3_FROM_UNASSOCIATED 6

#define SOFTAP_AUTH_FRAME_LENGTH   30
#define SOFTAP_DEAUTH_FRAME_LENGTH 26

// Builds the deauthentication frame to Mac with the 802.11 reason, sends it
// and frees it. The send status, or STATUS_INSUFFICIENT_RESOURCES.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSendDeauth(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_reads_(6) const UCHAR *Mac,
                                  _In_ USHORT Reason);

// An associated client (state 3) back to 2: its share of the tick and its
// AID given back, the operating system told (NDIS_STATUS_DOT11_DISASSOCIATION
// with Reason). Its auth timer is cancelled first. Called without the
// manager's lock. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocDisconnectClient(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_ PSOFTAP_CLIENT Client,
                                 _In_ DOT11_ASSOC_STATUS Reason);

// A record the caller has unlinked (holding the table's reference):
// disconnected, its AID freed, optionally sent a deauthentication, state 1,
// the reference dropped. Called without the manager's lock.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocRemoveClient(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_ PSOFTAP_CLIENT Client,
                             _In_ DOT11_ASSOC_STATUS Reason, _In_ BOOLEAN SendDeauth, _In_ USHORT Dot11Reason);

// Removes every client (broadcast Mac) or the one of Mac: each told to the
// operating system as disassociated by it and sent a deauthentication with
// the 802.11 reason. Success also when no record has that address.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocDisassociatePeers(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_reads_(6) const UCHAR *Mac,
                                         _In_ USHORT Dot11Reason);

// INCOMING_ASSOC_STARTED, then a COMPLETION without bodies with uStatus and
// the error source, for an attempt that ends before a response exists.
// Nothing is indicated when the buffer cannot be had.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocIndicateRefusal(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_reads_(6) const UCHAR *Mac,
                                _In_ ULONG Status, _In_ UCHAR ErrorSource);
