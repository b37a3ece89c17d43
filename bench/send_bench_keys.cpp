// Built into the send benchmark's own copy of the KN module, beside the whole
// driver: one exported routine that puts NDIS port 0's MAC slot under RSNA-PSK
// with CCMP and installs a pairwise key for one peer, as the station's
// cipher OIDs would. It lets the benchmark time the CCMP send path on an
// adapter brought up through the test host.
#include <ndis.h>

#include <cstring>

#include "device/device.h"
#include "device/keys.h"
#include "driver/adapter.h"
#include "port/port.h"
#include "sharing/hw_proxy.h"

// The MAC slot of NDIS port 0: slot 1, which the station port claims.
#define SEND_BENCH_PORT0_SLOT 1

extern "C" __attribute__((visibility("default"))) NDIS_STATUS SendBenchInstallPairwiseKey(
    NDIS_HANDLE MiniportAdapterContext, const UCHAR *Peer, const UCHAR *TemporalKey)
{
    PADAPTER adapter = static_cast<PADAPTER>(MiniportAdapterContext);
    PMAC_SLOT slot = &adapter->Device->MacSlots[SEND_BENCH_PORT0_SLOT];
    UCHAR material[FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ucCCMPKey) + 16];
    PDOT11_KEY_ALGO_CCMP ccmp = reinterpret_cast<PDOT11_KEY_ALGO_CCMP>(material);
    std::memset(material, 0, sizeof(material));
    ccmp->ulCCMPKeyLength = 16;
    std::memcpy(ccmp->ucCCMPKey, TemporalKey, 16);

    NDIS_STATUS status = MacSlotSetAuthAlgorithm(slot, DOT11_AUTH_ALGO_RSNA_PSK, TRUE);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    MacSlotSetCipher(slot, TRUE, DOT11_CIPHER_ALGO_CCMP, TRUE);
    MacSlotSetCipher(slot, FALSE, DOT11_CIPHER_ALGO_CCMP, TRUE);
    return MacSlotSetKeyMappingKey(slot, Peer, DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP, sizeof(material),
                                   material, TRUE);
}
