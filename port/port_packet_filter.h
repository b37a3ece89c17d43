// The 802.11 packet filter of a station or soft-AP port
// (OID_GEN_CURRENT_PACKET_FILTER).
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// Bits of the packet filter that a port refuses.
#define PORT_PACKET_FILTER_INVALID 0xFC00FFD0u

// Management frames the hardware must always deliver beside the filter:
// directed, broadcast, multicast and all-multicast management frames.
#define PORT_PACKET_FILTER_MGMT 0x001E0000u

// Refuses a filter with any invalid bit (NDIS_STATUS_INVALID_DATA); else
// hands the filter with the management bits to the proxy and, when it
// succeeds, stores the filter itself as the port's 802.11 packet filter.
// Returns the status. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortSetPacketFilter(_In_ PPORT Port, _In_ ULONG PacketFilter);
