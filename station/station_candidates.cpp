// Connection candidates.
#include "station/station_candidates.h"

#include "station/station_type.h"

#define STATION_PHY_ID_UNLISTED 0x80000000u     // a PHY type the adapter does not list

_Use_decl_annotations_
NDIS_STATUS StationCandidatesBuild(PSTATION_CONTEXT Station, BOOLEAN PenaltyLimited)
{
    UNREFERENCED_PARAMETER(PenaltyLimited);
    Station->Candidates.Count = 0;  // placeholder: the candidate build (issue 16) fills the list here
    return STATUS_UNSUCCESSFUL;
}

_Use_decl_annotations_
BOOLEAN StationPhyIdAllowed(PSTATION_CONTEXT Station, ULONG PhyId)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    ULONG count;
    ULONG i;

    if (PhyId == DOT11_PHY_ID_ANY || PhyId == STATION_PHY_ID_UNLISTED) {
        return FALSE;
    }
    count = settings->DesiredPhyCount;
    if (count > STATION_DESIRED_PHY_LIST_SIZE) {
        count = STATION_DESIRED_PHY_LIST_SIZE;
    }
    if (count > 0 && settings->DesiredPhyList[0] == DOT11_PHY_ID_ANY) {
        return TRUE;
    }
    for (i = 0; i < count; i++) {
        if (settings->DesiredPhyList[i] == PhyId) {
            return TRUE;
        }
    }
    return FALSE;
}
