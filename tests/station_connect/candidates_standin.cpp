// Until the candidate build exists (issue 16) its placeholder fails with an
// empty list; the BSS list's records in their order then stand in, so that
// the connection runs on real records. The real build is used as soon as it
// answers.
#include "driver/adapter.h"
#include "port/bss_list.h"
#include "port/port.h"
#include "station/station_type.h"

extern "C" NDIS_STATUS __real__Z22StationCandidatesBuildP16_STATION_CONTEXTh(PSTATION_CONTEXT Station,
                                                                             BOOLEAN PenaltyLimited);

extern "C" NDIS_STATUS __wrap__Z22StationCandidatesBuildP16_STATION_CONTEXTh(PSTATION_CONTEXT Station,
                                                                             BOOLEAN PenaltyLimited)
{
    NDIS_STATUS status = __real__Z22StationCandidatesBuildP16_STATION_CONTEXTh(Station, PenaltyLimited);
    if (status != STATUS_UNSUCCESSFUL || Station->Candidates.Count != 0) {
        return status;
    }
    RW_LOCK_STATE state;
    PADAPTER adapter = Station->Port->Adapter;
    PLIST_ENTRY head = AdapterBssListLock(adapter, Station->Port, &state);
    for (PLIST_ENTRY link = head->Flink; link != head && Station->Candidates.Count < CONNECT_CANDIDATES_MAX;
         link = link->Flink) {
        PBSS_RECORD record = CONTAINING_RECORD(link, BSS_RECORD, Link);
        if (PenaltyLimited && record->Penalty > BSS_RECORD_PENALTY_MAX) {
            continue;
        }
        InterlockedIncrement(&record->RefCount);
        Station->Candidates.Records[Station->Candidates.Count++] = record;
    }
    AdapterBssListUnlock(adapter, head, &state);
    return NDIS_STATUS_SUCCESS;
}
