// The station's OID_DOT11_ENUM_BSS_LIST method: the adapter's BSS list as the
// station's age limit lets it through.
#include "station/station_scan.h"

#include "port/bss_enum.h"
#include "port/port.h"
#include "station/station_registry.h"
#include "station/station_type.h"

// The byte-array head; a shorter output buffer is answered with the size of
// a DOT11_BYTE_ARRAY as the bytes needed.
#define STATION_ENUM_BSS_HEAD_LENGTH ((ULONG)FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer))

#define STATION_COUNTRY_STRING_LENGTH 3

_Use_decl_annotations_
NDIS_STATUS StationEnumBssList(PPORT Port, PVOID Buffer, ULONG InputBufferLength, ULONG OutputBufferLength,
                               PULONG BytesRead, PULONG BytesWritten, PULONG BytesNeeded)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    PDOT11_BYTE_ARRAY byteArray = (PDOT11_BYTE_ARRAY)Buffer;
    UCHAR country[STATION_COUNTRY_STRING_LENGTH] = {0, 0, 0};
    NDIS_STATUS status;

    PAGED_CODE();

    *BytesRead = 0;
    *BytesWritten = 0;
    *BytesNeeded = 0;
    if (OutputBufferLength < STATION_ENUM_BSS_HEAD_LENGTH) {
        *BytesNeeded = sizeof(DOT11_BYTE_ARRAY);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (InputBufferLength >= STATION_COUNTRY_STRING_LENGTH) {
        NdisMoveMemory(country, Buffer, STATION_COUNTRY_STRING_LENGTH);
    }
    byteArray->uNumOfBytes = 0;
    byteArray->uTotalNumOfBytes = 0;
    status = PortEnumBssList(Port, country, station->RegParams->BSSEntryExpireTime, byteArray, OutputBufferLength);
    *BytesRead = STATION_COUNTRY_STRING_LENGTH;
    *BytesWritten = byteArray->uNumOfBytes + STATION_ENUM_BSS_HEAD_LENGTH;
    *BytesNeeded = byteArray->uTotalNumOfBytes + STATION_ENUM_BSS_HEAD_LENGTH;
    return status;
}
