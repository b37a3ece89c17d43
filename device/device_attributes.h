// What the adapter can do: the device part of the Native 802.11 attributes
// (five PHY records), the power-management capabilities of the general
// attributes, and the capability answers the ports ask for (MAC address,
// operational rate set, channel frequencies, PHY types, vendor id). All of it
// is fixed in the driver except the MAC address, which the device gave at
// start-up; nothing here talks to the device.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"

// The vendor id the adapter reports (OID_GEN_VENDOR_ID).
#define DEVICE_VENDOR_ID 0x221A0100u

// The PHY records of the Native 802.11 attributes.
#define DEVICE_PHY_RECORD_COUNT 5

// ---- Attribute and capability blocks (initialisation) ---------------------------

// Fills the core of the Native 802.11 attributes (operation modes, buffer
// counts, multi-domain capability, five PHY records) and allocates the PHY
// record array ("QemG"); the caller has set the header. Returns
// NDIS_STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES with
// SupportedPhyAttributes NULL. The caller frees the array with
// DeviceFreePhyAttributes whatever NdisMSetMiniportAttributes answers.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS DeviceBuildDot11Attributes(_In_ PDEVICE_CONTEXT Device,
                                       _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

// Frees the PHY record array that DeviceBuildDot11Attributes allocated, if
// any, and clears the pointer. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID DeviceFreePhyAttributes(_In_ PDEVICE_CONTEXT Device,
                             _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

// The NDIS 6.20 power-management capabilities of the general attributes:
// revision 1, no wake-up and no offload. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID DeviceBuildPmCapabilities(_In_ PDEVICE_CONTEXT Device, _Out_ PNDIS_PM_CAPABILITIES Capabilities);

// The NDIS 6.0 PnP capabilities of the general attributes: all zero.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID DeviceBuildPnpCapabilities(_In_ PDEVICE_CONTEXT Device, _Out_ PNDIS_PNP_CAPABILITIES Capabilities);

// ---- Capability queries -----------------------------------------------------------
// None takes a lock; callers may hold their own spin lock.

// Copies the adapter's MAC address (the 6 bytes the device gave at start-up).
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID DeviceGetMacAddress(_In_ PDEVICE_CONTEXT Device, _Out_writes_bytes_(sizeof(DOT11_MAC_ADDRESS)) PUCHAR MacAddress);

// The operational rate set: 8 rates (1, 2, 5.5, 11, 6, 9, 12, 18 Mbit/s) in a
// whole 132-byte DOT11_RATE_SET. A buffer shorter than that gets nothing and
// NDIS_STATUS_BUFFER_OVERFLOW; *BytesNeeded is 132 either way.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS DeviceGetOperationalRateSet(_In_ PDEVICE_CONTEXT Device,
                                        _Out_writes_bytes_to_(BufferLength, *BytesWritten) PDOT11_RATE_SET RateSet,
                                        _In_ ULONG BufferLength, _Out_ PULONG BytesWritten,
                                        _Out_ PULONG BytesNeeded);

// The channel frequencies in MHz: one channel, 2412. On entry *Count is the
// number of entries Frequencies holds (not read when Frequencies is NULL); on
// return it is the number of channels, also when the answer is
// NDIS_STATUS_BUFFER_TOO_SHORT (no array, or no room). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS DeviceGetChannelFrequencies(_In_ PDEVICE_CONTEXT Device, _Inout_ PULONG Count,
                                        _Out_writes_bytes_opt_(*Count * sizeof(ULONG)) PULONG Frequencies);

// The supported PHY types: one, dot11_phy_type_ofdm (the attributes register
// five records; the query lists only this one). With room for the header
// but not the entry, uNumOfEntries is 0, uTotalNumOfEntries 1 and the answer
// NDIS_STATUS_BUFFER_OVERFLOW; a buffer shorter than the header gets nothing
// and NDIS_STATUS_INVALID_LENGTH. *BytesNeeded is 12 in every case.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS DeviceGetSupportedPhyTypes(_In_ PDEVICE_CONTEXT Device,
                                       _Out_writes_bytes_to_(BufferLength, *BytesWritten)
                                           PDOT11_SUPPORTED_PHY_TYPES PhyTypes,
                                       _In_ ULONG BufferLength, _Out_ PULONG BytesWritten,
                                       _Out_ PULONG BytesNeeded);

// The vendor id, DEVICE_VENDOR_ID. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG DeviceGetVendorId(_In_ PDEVICE_CONTEXT Device);
