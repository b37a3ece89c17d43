// Station method OIDs and the station reset.
#include "station/station_method.h"

#include "port/port_oid.h"

_Use_decl_annotations_
NDIS_STATUS StationOidCompleteCallback(PPORT Port, PNDIS_STATUS Status)
{
    PortCompletePendingOid(Port, *Status);
    return NDIS_STATUS_SUCCESS;
}
