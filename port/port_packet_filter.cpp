// The 802.11 packet filter of a station or soft-AP port.
#include "port/port_packet_filter.h"

#include "port/port.h"
#include "sharing/proxy_interface.h"

// Ties the literal mask to the NDIS bit names at compile time, so the value sent to the proxy
// cannot drift from them.
C_ASSERT(PORT_PACKET_FILTER_MGMT ==
         (NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT | NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT |
          NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT | NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT));

_Use_decl_annotations_
NDIS_STATUS PortSetPacketFilter(PPORT Port, ULONG PacketFilter)
{
    NDIS_STATUS status;

    PAGED_CODE();

    if ((PacketFilter & PORT_PACKET_FILTER_INVALID) != 0) {
        return NDIS_STATUS_INVALID_DATA;
    }
    status = ProxySetValue(Port->Proxy, PacketFilter | PORT_PACKET_FILTER_MGMT);
    // Stored without the added bits, so PortReceivePacketFilter still tests the caller's own
    // filter; on failure the old one stays.
    if (status == NDIS_STATUS_SUCCESS) {
        Port->PacketFilter = PacketFilter;
    }
    return status;
}
