// Soft-AP frame processing: the access-point side of authentication and
// (re)association, the frames the AP builds and sends, the incoming
// association indications to the operating system with its decision, and
// the removal of clients.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "port/dot11_ie.h"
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

// The four received frame kinds; each is processed only when Address 3 is
// the manager's BSSID and Address 1 the proxy's address, the station being
// Address 2. Length is the whole frame's and at least the kind's minimum
// (30 for authentication, 28 and 34 for the (re)association requests, 26
// for deauthentication and disassociation). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocOnAuthentication(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_reads_bytes_(Length) const UCHAR *Frame,
                                 _In_ ULONG Length);
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocOnAssociationRequest(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_ BOOLEAN Reassociation,
                                     _In_reads_bytes_(Length) const UCHAR *Frame, _In_ ULONG Length);
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocOnDeauthentication(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_reads_bytes_(Length) const UCHAR *Frame,
                                   _In_ ULONG Length);
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocOnDisassociation(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_reads_bytes_(Length) const UCHAR *Frame,
                                 _In_ ULONG Length);

// The operating system's decision for the record of PeerMacAddr;
// NDIS_STATUS_INVALID_DATA when there is none. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetDecision(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_ const DOT11_INCOMING_ASSOC_DECISION *Decision);

// The RSN element of a request against the AP's algorithms: 0, or
// STATUS_UNSUCCESSFUL with the 802.11 status (44 version, 41 group, 42
// pairwise, 43 AKM) in *Dot11Status. IRQL: any.
NDIS_STATUS SoftApAssocCheckRsnIe(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_ const RSN_IE_INFO *Info,
                                  _Out_ PUSHORT Dot11Status);

// Keeps only the requested rates the AP has (compared without the basic
// flag, each keeping its own); the order is not kept. IRQL: any.
VOID SoftApAssocFilterRates(_In_ PSOFTAP_ASSOC_MANAGER Manager, _Inout_ PDOT11_RATE_SET RateSet);
