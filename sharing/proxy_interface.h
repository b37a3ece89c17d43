// Proxy hardware interface: every hardware question or setting of a port
// goes to its proxy. Setters are forwarded to the MAC slot inside the
// direct-access bracket, which refuses them during a reset; queries are
// forwarded under the proxy lock; some settings are only bracketed and
// counted; the rest are answered with fixed values.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"
#include "sharing/pending_op.h"

typedef struct _SCAN_STEP SCAN_STEP, *PSCAN_STEP;

// ---- Direct-access bracket ------------------------------------------------------------

// With the proxy lock held: NDIS_STATUS_RESET_IN_PROGRESS during a reset,
// else 0 with *ApplyNow = the context is on the hardware and nothing is
// queued. IRQL: DISPATCH_LEVEL.
NDIS_STATUS ProxyCheckDirectAccess(_In_ PHW_PROXY Proxy, _Out_ PBOOLEAN ApplyNow);

// The check under the lock, counting an apply-now call until
// ProxyEndDirectAccess with the same flag. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyBeginDirectAccess(_In_ PHW_PROXY Proxy, _Out_ PBOOLEAN ApplyNow);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyEndDirectAccess(_In_ PHW_PROXY Proxy, _In_ BOOLEAN ApplyNow);

// ---- Setters forwarded to the MAC slot (NDIS_STATUS_RESET_IN_PROGRESS during a reset) ----
// IRQL: <= DISPATCH_LEVEL.

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyReleaseStaleKeys(_In_ PHW_PROXY Proxy);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetAuthAlgorithm(_In_ PHW_PROXY Proxy, _In_ ULONG Algorithm);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxySetCipher(_In_ PHW_PROXY Proxy, _In_ BOOLEAN Unicast, _In_ ULONG Algorithm);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetBssType(_In_ PHW_PROXY Proxy, _In_ ULONG BssType);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetDefaultKeyId(_In_ PHW_PROXY Proxy, _In_ ULONG KeyId);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetKeyMappingKey(_In_ PHW_PROXY Proxy, _In_reads_(6) const UCHAR *PeerAddress, _In_ ULONG Direction,
                                  _In_ BOOLEAN Static, _In_ ULONG Algorithm, _In_ ULONG KeyLength,
                                  _In_reads_bytes_opt_(KeyLength) PUCHAR Key);

// After a successful set the proxy wants the hardware exactly while the
// mode is network monitor.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetOperationMode(_In_ PHW_PROXY Proxy, _In_ PDOT11_CURRENT_OPERATION_MODE Mode);

// ---- Queries forwarded to the MAC slot or the device -------------------------------------
// IRQL: <= DISPATCH_LEVEL. The address getters point into the slot.

_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN ProxyHasKeyMappingPeer(_In_ PHW_PROXY Proxy, _In_reads_(6) const UCHAR *Address);

_IRQL_requires_max_(DISPATCH_LEVEL)
PUCHAR ProxyGetBssid(_In_ PHW_PROXY Proxy);

_IRQL_requires_max_(DISPATCH_LEVEL)
PUCHAR ProxyGetMacAddress(_In_ PHW_PROXY Proxy);

// The adapter's MAC address as the device gave it: the slot's own address.
_IRQL_requires_max_(DISPATCH_LEVEL)
PUCHAR ProxyGetPermanentAddress(_In_ PHW_PROXY Proxy);

_IRQL_requires_max_(DISPATCH_LEVEL)
UCHAR ProxyGetDefaultKeyId(_In_ PHW_PROXY Proxy);

// As DeviceGetOperationalRateSet, DeviceGetChannelFrequencies and
// DeviceGetSupportedPhyTypes.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyGetOperationalRateSet(_In_ PHW_PROXY Proxy,
                                       _Out_writes_bytes_to_(BufferLength, *BytesWritten) PDOT11_RATE_SET RateSet,
                                       _In_ ULONG BufferLength, _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyGetChannelList(_In_ PHW_PROXY Proxy, _Inout_ PULONG Count,
                                _Out_writes_bytes_opt_(*Count * sizeof(ULONG)) PULONG Frequencies);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyGetSupportedPhyTypes(_In_ PHW_PROXY Proxy,
                                      _Out_writes_bytes_to_(BufferLength, *BytesWritten)
                                          PDOT11_SUPPORTED_PHY_TYPES PhyTypes,
                                      _In_ ULONG BufferLength, _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG ProxyGetVendorId(_In_ PHW_PROXY Proxy);

// The status hook around the port's connection, association, roaming and
// disassociation indications. Connected is the port's state after the
// indication. A NULL buffer does nothing. A connection or roaming start
// makes the proxy want the hardware; a completion ends the first queued join
// with NDIS_STATUS_REQUEST_ABORTED, its routine called after the status is
// handled and the proxy lock released. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyIndicateStatus(_In_ PHW_PROXY Proxy, _In_ BOOLEAN Connected, _In_ NDIS_STATUS StatusCode,
                         _In_reads_bytes_opt_(BufferLength) PVOID StatusBuffer, _In_ ULONG BufferLength);

// One scan step on the slot's channel sweep: NDIS_STATUS_PENDING when the
// sweep started (ProxyScanDone then calls Routine once), else the failure.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyScan(_In_ PHW_PROXY Proxy, _In_ PSCAN_STEP Step, _In_opt_ PROXY_COMPLETION_ROUTINE Routine);

// Called by the device layer when the sweep ends, with the record ProxyScan
// handed it; frees the record and returns the routine's result (0 without
// one). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyScanDone(_In_ PHW_PROXY Proxy, _In_ PVOID Record, _In_ PNDIS_STATUS Status);

// ---- Settings that are only bracketed: checked for a reset and counted ---------------------
// Each answers 0, or NDIS_STATUS_RESET_IN_PROGRESS during a reset
// (ProxySetBssRates always 0). IRQL: <= DISPATCH_LEVEL.

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyRemovePeer(_In_ PHW_PROXY Proxy, _In_reads_(6) const UCHAR *PeerAddress);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetBssRates(_In_ PHW_PROXY Proxy, _In_reads_bytes_(Length) const UCHAR *Rates, _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxySetUseProtection(_In_ PHW_PROXY Proxy, _In_ ULONG UseProtection);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetPowerMgmtMode(_In_ PHW_PROXY Proxy, _In_ PVOID Settings);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetMulticastList(_In_ PHW_PROXY Proxy, _In_reads_bytes_(Length) const UCHAR *Addresses,
                                  _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetOperationalRateSet(_In_ PHW_PROXY Proxy, _In_ PDOT11_RATE_SET RateSet, _In_ ULONG Value);

// Beacon period, RTS and fragmentation thresholds, ATIM window, packet
// filter, PHY id.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetValue(_In_ PHW_PROXY Proxy, _In_ ULONG Value);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetMultiDomainCapability(_In_ PHW_PROXY Proxy, _In_ ULONG Value);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetApOption(_In_ PHW_PROXY Proxy, _In_ ULONG Value);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetAdditionalIes(_In_ PHW_PROXY Proxy, _In_reads_bytes_(Length) const UCHAR *Ies, _In_ ULONG Length);

// ---- Fixed answers: nothing is read from or written to the device ---------------------------
// IRQL: any.

BOOLEAN ProxyIsCapable(_In_ PHW_PROXY Proxy);                               // TRUE
BOOLEAN ProxyIsCcmpSupported(_In_ PHW_PROXY Proxy, _In_ ULONG AuthAlgorithm);  // TRUE
ULONG ProxyGetDefaultKeyTableSize(_In_ PHW_PROXY Proxy);                    // 4
ULONG ProxyGetAtimWindow(_In_ PHW_PROXY Proxy);                             // 100
BOOLEAN ProxyIsCfPollable(_In_ PHW_PROXY Proxy);                            // FALSE
BOOLEAN ProxyGetMultiDomainCapability(_In_ PHW_PROXY Proxy);                // FALSE
BOOLEAN ProxyGetPhyOption(_In_ PHW_PROXY Proxy, _In_ ULONG Option);         // FALSE for every option
BOOLEAN ProxyGetNicPowerState(_In_ PHW_PROXY Proxy, _In_ ULONG Which);      // TRUE: radio on
ULONG ProxyGetCurrentChannel(_In_ PHW_PROXY Proxy, _In_ BOOLEAN Frequency); // 0
ULONG ProxyGetCurrentPhyId(_In_ PHW_PROXY Proxy);                           // 0, also the regulatory domain
ULONG ProxyGetBssPhyId(_In_ PHW_PROXY Proxy, _In_ USHORT Capability, _In_ UCHAR Channel);  // 0
ULONG ProxyGetCurrentPhyType(_In_ PHW_PROXY Proxy);                         // 0
ULONG ProxyGetPhyAttribute(_In_ PHW_PROXY Proxy, _In_ UCHAR Which);         // 0

// Writes uOpModeCapability = DOT11_OPERATION_MODE_EXTENSIBLE_STATION only; 0.
NDIS_STATUS ProxyGetOperationModeCapability(_In_ PHW_PROXY Proxy,
                                            _Inout_ PDOT11_OPERATION_MODE_CAPABILITY Capability);

// *BytesNeeded := 0, nothing written; 0.
NDIS_STATUS ProxyGetStatistics(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length, _Out_ PULONG BytesNeeded);

// Write nothing.
VOID ProxyGetSupportedRates(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);
NDIS_STATUS ProxyGetCountryString(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);
NDIS_STATUS ProxyGetDataRateMappingTable(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);
NDIS_STATUS ProxyGetMulticastList(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);
NDIS_STATUS ProxyGetMethodEntryList(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);
NDIS_STATUS ProxyGetDiversitySelectionRx(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);
NDIS_STATUS ProxyGetSupportedDataRates(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);
NDIS_STATUS ProxyGetSupportedAntennas(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);
NDIS_STATUS ProxyGetVendorDescription(_In_ PHW_PROXY Proxy, _In_ PVOID Buffer, _In_ ULONG Length);

// Every rate set is accepted: 0.
NDIS_STATUS ProxyCheckRates(_In_ PHW_PROXY Proxy, _In_ ULONG Value, _In_reads_bytes_(Length) const UCHAR *Rates,
                            _In_ ULONG Length);

// 0: the answers that are always 0, and a port's restart hook.
NDIS_STATUS ProxyReturnZero(_In_ PHW_PROXY Proxy);
