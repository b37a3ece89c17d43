// BSS list enumeration: the DOT11_BSS_ENTRY records of OID_DOT11_ENUM_BSS_LIST,
// built from the adapter's BSS list, with a hidden network's SSID taken from
// its probe response and the Wi-Fi Protected Setup elements of both frames.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"
#include "port/bss_list.h"

// Writes the DOT11_BYTE_ARRAY head and one entry for every record of the
// adapter's BSS list updated within AgeLimit (100 ns units), in list order,
// into ByteArray of BufferLength bytes (at least 12). An entry is written
// only whole; entries that do not fit are only counted in uTotalNumOfBytes.
// CountryString is not used. Returns 0, or NDIS_STATUS_BUFFER_OVERFLOW when
// something did not fit. IRQL: PASSIVE_LEVEL (takes the list's read lock
// and the record locks).
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortEnumBssList(_In_ PPORT Port, _In_reads_bytes_(3) const UCHAR *CountryString, _In_ ULONG AgeLimit,
                            _Out_writes_bytes_(BufferLength) PDOT11_BYTE_ARRAY ByteArray, _In_ ULONG BufferLength);

// Writes the element blob of one entry for Record (whose lock the caller
// holds) to Buffer, at most Room bytes; Buffer may be NULL with Room 0.
// *BytesWritten := bytes written, *BytesNeeded := bytes the whole blob
// needs. Returns 0, or NDIS_STATUS_BUFFER_OVERFLOW when it did not fit
// (the elements before the first that did not fit are written).
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS PortBssEntryIes(_In_ PBSS_RECORD Record, _Out_writes_bytes_opt_(Room) PUCHAR Buffer, _In_ LONG Room,
                            _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);

// Bytes of Record's element blob (its lock held by the caller).
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG PortBssEntryIesSize(_In_ PBSS_RECORD Record);
