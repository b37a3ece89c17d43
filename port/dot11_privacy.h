// The privacy rules of a received data frame, shared by the receive
// filters of the station and the soft AP: the operating system's exemption
// list and its exclude-unencrypted setting decide whether an unprotected
// frame may go up, and nothing that arrived protected but was not
// deciphered goes up at all.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"

// Decides for a data frame of Length bytes (from its 802.11 header) that
// arrived protected (ArrivedProtected) or not. Refused with
// NDIS_STATUS_NOT_ACCEPTED: a frame shorter than its header or than an
// LLC/SNAP header behind it, a frame whose Protected bit is still set (no
// key deciphered it), an A-MSDU, a frame without an LLC/SNAP header; then
// the first exemption entry whose EtherType (read behind the LLC/SNAP
// header, wherever the header ends) and packet type match decides (always
// exempt: refused when it arrived protected; exempt without a key-mapping
// key: refused when it arrived unprotected and Proxy holds a key-mapping
// key for Address 2, unicast or group-addressed alike); with no entry
// deciding, an unprotected frame is refused under ExcludeUnencrypted. A
// fragment other than the first passes without a look. 0 when it passes.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11CheckDataPrivacy(_In_reads_bytes_(Length) const UCHAR *Frame, _In_ ULONG Length,
                                  _In_ BOOLEAN ArrivedProtected, _In_ const DOT11_PRIVACY_EXEMPTION_LIST *ExemptionList,
                                  _In_ BOOLEAN ExcludeUnencrypted, _In_ PHW_PROXY Proxy);

// Dot11CheckDataPrivacy, telling in *Excluded whether the refusal was the
// exclude-unencrypted one (the frame counts as excluded). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11CheckDataPrivacyEx(_In_reads_bytes_(Length) const UCHAR *Frame, _In_ ULONG Length,
                                    _In_ BOOLEAN ArrivedProtected,
                                    _In_ const DOT11_PRIVACY_EXEMPTION_LIST *ExemptionList,
                                    _In_ BOOLEAN ExcludeUnencrypted, _In_ PHW_PROXY Proxy, _Out_ PBOOLEAN Excluded);
