// Soft-AP port type: the type operations the port layer calls.
#include "softap/softap_type.h"

#include "device/keys.h"
#include "driver/pool_tags.h"
#include "port/port.h"
#include "sharing/proxy_interface.h"
#include "softap/softap_bss.h"
#include "softap/softap_hooks.h"
#include "softap/softap_settings.h"
#include "station/station_type.h"

// Runs a soft access point port from allocation to free and builds the extensible-AP attributes
// that the adapter reports. The context hangs on Port->TypeContext, and its State word tells how
// far it has come: allocation leaves it uninitialised, a successful initialise ends in IDLE and
// stop brings it back. Freeing releases the context memory alone, so an initialised port has to be
// stopped first. The attribute functions work from the port's proxy and need no context. The hooks
// installed at initialisation are counted through SoftApEnterCall and SoftApLeaveCall, and NDIS
// hears of status changes through SoftApIndicateStatus.
_Use_decl_annotations_
NDIS_STATUS SoftApAllocate(NDIS_HANDLE MiniportAdapterHandle, PADAPTER Adapter, PPORT Port)
{
    PSOFTAP_PORT softAp;

    UNREFERENCED_PARAMETER(Adapter);
    PAGED_CODE();

    softAp = (PSOFTAP_PORT)NdisAllocateMemoryWithTagPriority(MiniportAdapterHandle, sizeof(SOFTAP_PORT),
                                                             POOL_TAG_SOFTAP, NormalPoolPriority);
    if (softAp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(softAp, sizeof(SOFTAP_PORT));
    // The uninitialised state is -1, while the zeroing above leaves 0, which is IDLE. Without this
    // line SoftApStop would take a context that was never initialised for a live one and release a
    // manager that does not exist.
    softAp->State = SOFTAP_STATE_UNINITIALIZED;
    Port->TypeContext = softAp;
    softAp->Port = Port;
    Port->OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_AP;
    Port->State = PORT_STATE_INIT;
    return NDIS_STATUS_SUCCESS;
}

// The association manager and the settings own memory that is not released here; SoftApStop has to
// run before this on a port that was initialised.
_Use_decl_annotations_
VOID SoftApFree(PPORT Port)
{
    PAGED_CODE();

    NdisFreeMemory(Port->TypeContext, 0, 0);
}

// With these defaults a beacon is due every 100 time units and every second one carries a DTIM, so
// a DTIM comes every 200 time units.
static VOID SoftApSetDefaults(PSOFTAP_PORT SoftAp)
{
    SoftAp->DefaultBeaconPeriod = SOFTAP_DEFAULT_BEACON_PERIOD;
    SoftAp->DefaultDtimPeriod = SOFTAP_DEFAULT_DTIM_PERIOD;
}

static VOID SoftApClearDefaults(PSOFTAP_PORT SoftAp)
{
    SoftAp->DefaultBeaconPeriod = 0;
    SoftAp->DefaultDtimPeriod = 0;
}

// Builds the settings, then the manager, and only then installs the handlers, so that no hook runs
// against parts that are not built yet. The move to IDLE comes last; after a failure the state is
// still uninitialised and a later SoftApStop returns at once.
_Use_decl_annotations_
NDIS_STATUS SoftApInitialize(PPORT Port, PVOID Settings)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    PORT_HANDLERS handlers;
    NDIS_STATUS status;

    UNREFERENCED_PARAMETER(Settings);
    PAGED_CODE();

    SoftApSetDefaults(softAp);
    SoftApSettingsInitialize(&softAp->Settings, softAp);
    status = SoftApAssocInitialize(&softAp->Manager, softAp);
    if (status != NDIS_STATUS_SUCCESS) {
        // The release is called on a manager whose own initialisation failed, so it has to cope
        // with one that is partly built. The steps undo the ones above in reverse order.
        SoftApAssocRelease(&softAp->Manager);
        SoftApSettingsRelease(&softAp->Settings);
        SoftApClearDefaults(softAp);
        return status;
    }

    // The table is a local that is not zeroed first, so a handler added to PORT_HANDLERS must be
    // given a value here too.
    handlers.OidRequest = SoftApOidRequest;
    handlers.DirectOidRequest = SoftApDirectOidRequest;
    handlers.SendCheck = SoftApSendCheck;
    handlers.SendComplete = SoftApSendComplete;
    handlers.ReceiveFilter = SoftApReceiveFrames;
    handlers.ReceiveReturn = PortHookIgnore;
    PortSetHandlers(Port, &handlers);
    // The count rests at 1 and not at 0: the first SoftApEnterCall returns 2, and its matching
    // SoftApLeaveCall returns 1 again.
    InterlockedExchange(&softAp->CallsInFlight, 1);
    SoftApSetState(softAp, SOFTAP_STATE_IDLE);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApPause(PPORT Port)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;

    PAGED_CODE();

    // The scan is cancelled before the base pause, so that it is not left running on a port that
    // is going quiet. SoftApRestart does not start it again.
    SoftApAssocCancelScan(&softAp->Manager);
    return PortBasePause(Port);
}

_Use_decl_annotations_
NDIS_STATUS SoftApRestart(PPORT Port)
{
    PAGED_CODE();

    return PortBaseRestart(Port);
}

// Takes the BSS down first, since that still needs the manager and the settings, then releases
// both in the reverse order of SoftApInitialize. A second call finds the uninitialised state and
// does nothing.
_Use_decl_annotations_
VOID SoftApStop(PPORT Port)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;

    PAGED_CODE();

    // A context whose initialisation failed holds nothing.
    if (SoftApGetState(softAp) == SOFTAP_STATE_UNINITIALIZED) {
        return;
    }
    // The test is for anything but IDLE, so a BSS caught in STARTING or STOPPING is stopped as
    // well as a running one.
    if (SoftApGetState(softAp) != SOFTAP_STATE_IDLE) {
        SoftApStopBss(softAp);
    }
    SoftApAssocRelease(&softAp->Manager);
    SoftApSettingsRelease(&softAp->Settings);
    SoftApClearDefaults(softAp);
    SoftApSetState(softAp, SOFTAP_STATE_UNINITIALIZED);
}

// A BSS that is still STARTING or already STOPPING is left alone here; a running one gives its
// hardware stop status back to the caller.
_Use_decl_annotations_
NDIS_STATUS SoftApSetPowerState(PPORT Port, NDIS_DEVICE_POWER_STATE PowerState)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;

    PAGED_CODE();

    // Leaving D0 stops the BSS in the hardware only: the state, the clients
    // and the settings stay, and a return to D0 does nothing.
    if (PowerState != NdisDeviceStateD0 && softAp->State == SOFTAP_STATE_RUNNING) {
        return SoftApStopBssInHardware(softAp);
    }
    return NDIS_STATUS_SUCCESS;
}

// The algorithms the extensible-AP attributes pair, in the order offered.
static const ULONG SoftApAttributeAuths[] = {DOT11_AUTH_ALGO_80211_OPEN, DOT11_AUTH_ALGO_RSNA_PSK};
static const ULONG SoftApAttributeCiphers[] = {DOT11_CIPHER_ALGO_NONE,  DOT11_CIPHER_ALGO_WEP40,
                                               DOT11_CIPHER_ALGO_WEP104, DOT11_CIPHER_ALGO_WEP,
                                               DOT11_CIPHER_ALGO_TKIP,   DOT11_CIPHER_ALGO_CCMP};
// Two algorithms times six ciphers make 12, the most pairs one call can find. Being computed from
// the two tables, it grows with them, and the stack array below needs no bounds test.
#define SOFTAP_ATTRIBUTE_PAIRS_MAX \
    ((sizeof(SoftApAttributeAuths) / sizeof(SoftApAttributeAuths[0])) * \
     (sizeof(SoftApAttributeCiphers) / sizeof(SoftApAttributeCiphers[0])))

// Every authentication and cipher pair the soft AP accepts for unicast or
// for multicast traffic, in a block of its own ("QemA"); NULL and 0 when
// there is none. 0 or STATUS_INSUFFICIENT_RESOURCES.
static NDIS_STATUS SoftApAttributePairs(_In_ PPORT Port, _In_ BOOLEAN Multicast,
                                        _Outptr_result_maybenull_ PDOT11_AUTH_CIPHER_PAIR *Pairs,
                                        _Out_ PULONG Count)
{
    DOT11_AUTH_CIPHER_PAIR found[SOFTAP_ATTRIBUTE_PAIRS_MAX];
    PDOT11_AUTH_CIPHER_PAIR pairs;
    ULONG count = 0;
    ULONG a;
    ULONG c;

    *Pairs = NULL;
    *Count = 0;
    for (a = 0; a < sizeof(SoftApAttributeAuths) / sizeof(SoftApAttributeAuths[0]); a++) {
        // An algorithm the proxy does not support drops its whole row of ciphers. With RSNA-PSK
        // refused, only open-system pairs can be found.
        if (!SoftApProxyAuthSupported(Port->Proxy, SoftApAttributeAuths[a])) {
            continue;
        }
        for (c = 0; c < sizeof(SoftApAttributeCiphers) / sizeof(SoftApAttributeCiphers[0]); c++) {
            if (SoftApProxyCipherValid(Port->Proxy, SoftApAttributeAuths[a], SoftApAttributeCiphers[c], Multicast)) {
                found[count].AuthAlgoId = (DOT11_AUTH_ALGORITHM)SoftApAttributeAuths[a];
                found[count].CipherAlgoId = (DOT11_CIPHER_ALGORITHM)SoftApAttributeCiphers[c];
                count++;
            }
        }
    }
    // Finding no pair is a success with a NULL array and a count of 0, so callers have to test the
    // count or the pointer before they read.
    if (count == 0) {
        return NDIS_STATUS_SUCCESS;
    }
    // The pairs are gathered on the stack first so that the block can be allocated at its exact
    // size; five pairs found take five entries and not twelve.
    pairs = (PDOT11_AUTH_CIPHER_PAIR)NdisAllocateMemoryWithTagPriority(
        Port->NdisHandle, count * sizeof(DOT11_AUTH_CIPHER_PAIR), POOL_TAG_SOFTAP, NormalPoolPriority);
    if (pairs == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisMoveMemory(pairs, found, count * sizeof(DOT11_AUTH_CIPHER_PAIR));
    *Pairs = pairs;
    *Count = count;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApAttributesBuild(PPORT Port, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    PDOT11_EXTAP_ATTRIBUTES ap;
    NDIS_STATUS status;

    PAGED_CODE();

    ap = (PDOT11_EXTAP_ATTRIBUTES)NdisAllocateMemoryWithTagPriority(
        Port->NdisHandle, DOT11_SIZEOF_EXTAP_ATTRIBUTES_REVISION_1, POOL_TAG_SOFTAP, NormalPoolPriority);
    if (ap == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(ap, DOT11_SIZEOF_EXTAP_ATTRIBUTES_REVISION_1);
    // The block is hung on the attributes before its arrays are built, so that
    // SoftApAttributesFree can find it when a later step fails. The zeroing above makes the array
    // pointers that are not yet set NULL, which that function skips.
    Attributes->ExtAPAttributes = ap;
    Attributes->OpModeCapability |= DOT11_OPERATION_MODE_EXTENSIBLE_AP;

    ap->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    ap->Header.Revision = DOT11_EXTAP_ATTRIBUTES_REVISION_1;
    ap->Header.Size = DOT11_SIZEOF_EXTAP_ATTRIBUTES_REVISION_1;
    // The soft AP scans with the station's scan engine, keeps one SSID,
    // takes an exemption list of any length (it offers the station's size),
    // and keys WEP as WEP-40 or WEP-104.
    ap->uScanSSIDListSize = STATION_SCAN_SSID_LIST_SIZE;
    ap->uDesiredSSIDListSize = 1;
    ap->uPrivacyExemptionListSize = STATION_PRIVACY_EXEMPTION_LIST_SIZE;
    ap->uAssociationTableSize = SOFTAP_MAX_CLIENTS;
    ap->uDefaultKeyTableSize = ProxyGetDefaultKeyTableSize(Port->Proxy);
    // A length of 0 tells the operating system that no WEP key can be set.
    ap->uWEPKeyValueMaxLength = ProxyIsCapable(Port->Proxy) ? KEY_WEP104_LENGTH : 0;
    ap->bStrictlyOrderedServiceClassImplemented = FALSE;
    // The adapter knows no country or region string (OID_DOT11_COUNTRY_STRING
    // answers none), so the list is empty.
    ap->uNumSupportedCountryOrRegionStrings = 0;
    ap->pSupportedCountryOrRegionStrings = NULL;

    status = SoftApAttributePairs(Port, FALSE, &ap->pInfraSupportedUcastAlgoPairs,
                                  &ap->uInfraNumSupportedUcastAlgoPairs);
    if (status == NDIS_STATUS_SUCCESS) {
        status = SoftApAttributePairs(Port, TRUE, &ap->pInfraSupportedMcastAlgoPairs,
                                      &ap->uInfraNumSupportedMcastAlgoPairs);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // The free takes away the block and whichever pair array was already built, but leaves
        // OpModeCapability alone, so the mode bit set above is taken back separately.
        SoftApAttributesFree(Attributes);
        Attributes->OpModeCapability &= ~(ULONG)DOT11_OPERATION_MODE_EXTENSIBLE_AP;
    }
    return status;
}

// Accepts a block that is only partly filled, as SoftApAttributesBuild leaves it on failure. The
// arrays go before the block because they are reached through it, and the cleared pointer makes a
// second call return at once.
_Use_decl_annotations_
VOID SoftApAttributesFree(PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    PDOT11_EXTAP_ATTRIBUTES ap = Attributes->ExtAPAttributes;

    PAGED_CODE();

    if (ap == NULL) {
        return;
    }
    if (ap->pSupportedCountryOrRegionStrings != NULL) {
        NdisFreeMemory(ap->pSupportedCountryOrRegionStrings, 0, 0);
    }
    if (ap->pInfraSupportedUcastAlgoPairs != NULL) {
        NdisFreeMemory(ap->pInfraSupportedUcastAlgoPairs, 0, 0);
    }
    if (ap->pInfraSupportedMcastAlgoPairs != NULL) {
        NdisFreeMemory(ap->pInfraSupportedMcastAlgoPairs, 0, 0);
    }
    NdisFreeMemory(ap, 0, 0);
    Attributes->ExtAPAttributes = NULL;
}

_Use_decl_annotations_
LONG SoftApEnterCall(PSOFTAP_PORT SoftAp)
{
    return InterlockedIncrement(&SoftAp->CallsInFlight);
}

_Use_decl_annotations_
LONG SoftApLeaveCall(PSOFTAP_PORT SoftAp)
{
    return InterlockedDecrement(&SoftAp->CallsInFlight);
}

_Use_decl_annotations_
LONG SoftApGetState(PSOFTAP_PORT SoftAp)
{
    return InterlockedAdd(&SoftAp->State, 0);
}

_Use_decl_annotations_
LONG SoftApSetState(PSOFTAP_PORT SoftAp, LONG NewState)
{
    return InterlockedExchange(&SoftAp->State, NewState);
}

_Use_decl_annotations_
VOID SoftApIndicateStatus(PSOFTAP_PORT SoftAp, NDIS_STATUS StatusCode, PVOID RequestId, PVOID StatusBuffer,
                          ULONG StatusBufferSize)
{
    NDIS_STATUS_INDICATION indication;
    PPORT port = SoftAp->Port;

    // Zeroing first leaves the fields not set below, such as the destination handle, at 0.
    NdisZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = port->NdisHandle;
    indication.PortNumber = port->PortNumber;
    indication.StatusCode = StatusCode;
    indication.RequestId = RequestId;
    indication.StatusBuffer = StatusBuffer;
    indication.StatusBufferSize = StatusBufferSize;
    NdisMIndicateStatusEx(port->NdisHandle, &indication);
}

// The PHY id and the channel are read from the proxy at the time of the call, so it belongs after
// the proxy has taken up the new channel; called earlier it would report the old one.
_Use_decl_annotations_
VOID SoftApIndicateFrequencyAdopted(PSOFTAP_PORT SoftAp)
{
    DOT11_PHY_FREQUENCY_ADOPTED_PARAMETERS adopted;
    PHW_PROXY proxy = SoftAp->Port->Proxy;

    NdisZeroMemory(&adopted, sizeof(adopted));
    adopted.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    adopted.Header.Revision = DOT11_PHY_FREQUENCY_ADOPTED_PARAMETERS_REVISION_1;
    adopted.Header.Size = sizeof(adopted);
    adopted.ulPhyId = ProxyGetCurrentPhyId(proxy);
    adopted.ulChannel = ProxyGetCurrentChannel(proxy, FALSE);
    SoftApIndicateStatus(SoftAp, NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED, NULL, &adopted, sizeof(adopted));
}
