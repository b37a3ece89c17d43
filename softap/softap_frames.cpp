// Soft-AP frame processing: frames built by the AP, incoming-association
// indications and the removal of clients.
#include "softap/softap_frames.h"

#include "driver/dot11_frame.h"
#include "driver/pool_tags.h"
#include "port/port.h"
#include "sharing/proxy_interface.h"
#include "softap/softap_hooks.h"

// Runs the life of a client station on the soft AP, from authentication through association to its
// removal, and tells the operating system about each step. Client records live in the manager's
// table under its lock. The lock is dropped before frames are sent or indications made, since the
// operating system can call back during an indication, so records are looked up again afterwards.
// An association request is checked, indicated, decided by the operating system through
// SoftApAssocSetDecision and then completed in the same call. Authenticated but unassociated
// records are bounded by a timer.
static const UCHAR SoftApBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static NDIS_HANDLE ManagerHandle(PSOFTAP_ASSOC_MANAGER Manager)
{
    return Manager->Owner->Port->NdisHandle;
}

// Returns zeroed memory or NULL. The frame builders and indications rely on the zeros for header
// fields, padding and prefixes they never write.
static PVOID SoftApAllocateZeroed(PSOFTAP_ASSOC_MANAGER Manager, ULONG Size)
{
    PVOID buffer = NdisAllocateMemoryWithTagPriority(ManagerHandle(Manager), Size, POOL_TAG_SOFTAP,
                                                     NormalPoolPriority);
    if (buffer != NULL) {
        NdisZeroMemory(buffer, Size);
    }
    return buffer;
}

// Low byte first, as in 802.11 frames, and without any alignment need.
static VOID SoftApWriteU16(PUCHAR Where, USHORT Value)
{
    Where[0] = (UCHAR)Value;
    Where[1] = (UCHAR)(Value >> 8);
}

// Revision and Size tell the receiver of an indication which layout of the structure it is given,
// so both must match the structure that follows.
static VOID SoftApHeader(PNDIS_OBJECT_HEADER Header, UCHAR Revision, USHORT Size)
{
    Header->Type = NDIS_OBJECT_TYPE_DEFAULT;
    Header->Revision = Revision;
    Header->Size = Size;
}

// The 24-byte management header: to Destination, from the proxy's address,
// in the manager's BSS.
static VOID SoftApAssocBuildHeader(PSOFTAP_ASSOC_MANAGER Manager, PUCHAR Frame, UCHAR Subtype,
                                   const UCHAR *Destination)
{
    // The subtype sits in bits 4 to 7 of the frame control field; version and type stay 0, which
    // means management. Subtype 12, deauthentication, gives the bytes C0 00. Duration and sequence
    // control are not written and keep the zeros of the allocation.
    SoftApWriteU16(Frame, (USHORT)(Subtype << 4));
    NdisMoveMemory(Frame + DOT11_ADDRESS1_OFFSET, Destination, DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(Frame + DOT11_ADDRESS2_OFFSET, ProxyGetMacAddress(Manager->Owner->Port->Proxy),
                   DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(Frame + DOT11_ADDRESS3_OFFSET, Manager->Settings.Bssid, DOT11_ADDRESS_LENGTH);
}

// Needs only an address, not a client record, so it also serves stations that are not in the
// table. The frame is 24 header bytes plus the reason code, and its buffer lives only until the
// send call returns.
_Use_decl_annotations_
NDIS_STATUS SoftApAssocSendDeauth(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Mac, USHORT Reason)
{
    PUCHAR frame = (PUCHAR)SoftApAllocateZeroed(Manager, SOFTAP_DEAUTH_FRAME_LENGTH);
    NDIS_STATUS status;

    if (frame == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SoftApAssocBuildHeader(Manager, frame, DOT11_FC_SUBTYPE_DEAUTHENTICATION, Mac);
    SoftApWriteU16(frame + DOT11_HEADER_LENGTH_3ADDR, Reason);
    status = SoftApSendManagementFrame(Manager->Owner, frame, SOFTAP_DEAUTH_FRAME_LENGTH);
    NdisFreeMemory(frame, 0, 0);
    return status;
}

// Ends an association but leaves the record where it is, authenticated and without an AID. It
// takes the manager's lock itself, so the caller must not hold it, and must hold a reference or
// own the record. For a client that is not associated it only cancels the timer.
_Use_decl_annotations_
VOID SoftApAssocDisconnectClient(PSOFTAP_ASSOC_MANAGER Manager, PSOFTAP_CLIENT Client, DOT11_ASSOC_STATUS Reason)
{
    DOT11_DISASSOCIATION_PARAMETERS disassociation;
    RW_LOCK_STATE lockState;

    SoftApClientCancelAuthTimer(Client);
    // The exchange lets exactly one caller move the client out of the associated state. The timer
    // stop, the AID release and the indication below thus happen once per association, even when
    // two paths disconnect the same client together.
    if (InterlockedCompareExchange(&Client->AssociationState, dot11_assoc_state_auth_unassoc,
                                   dot11_assoc_state_auth_assoc) != dot11_assoc_state_auth_assoc) {
        return;
    }
    // Balances the SoftApInactivityTimerStart made when the association was completed.
    SoftApInactivityTimerStop(Manager);
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    // The AID is replaced by SOFTAP_AID_NONE under the same lock that frees it, so a later release
    // finds nothing to give back twice.
    if (Client->Aid != SOFTAP_AID_NONE) {
        SoftApAssocFreeAid(Manager, Client->Aid);
        Client->Aid = SOFTAP_AID_NONE;
    }
    LockOps.Release(&Manager->Lock, &lockState);

    NdisZeroMemory(&disassociation, sizeof(disassociation));
    SoftApHeader(&disassociation.Header, DOT11_DISASSOCIATION_PARAMETERS_REVISION_1, sizeof(disassociation));
    NdisMoveMemory(disassociation.MacAddr, Client->MacAddress, sizeof(disassociation.MacAddr));
    disassociation.uReason = Reason;
    SoftApIndicateStatus(Manager->Owner, NDIS_STATUS_DOT11_DISASSOCIATION, NULL, &disassociation,
                         sizeof(disassociation));
}

// Expects a record that has already left the table, and consumes the reference that came with it:
// the caller must not touch Client afterwards. The lock must not be held, as it is taken here and
// in SoftApAssocDisconnectClient.
_Use_decl_annotations_
VOID SoftApAssocRemoveClient(PSOFTAP_ASSOC_MANAGER Manager, PSOFTAP_CLIENT Client, DOT11_ASSOC_STATUS Reason,
                             BOOLEAN SendDeauth, USHORT Dot11Reason)
{
    RW_LOCK_STATE lockState;

    SoftApAssocDisconnectClient(Manager, Client, Reason);
    // A record that leaves the table never keeps an AID, whatever its state
    // (one given for an attempt still being decided goes back here).
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    if (Client->Aid != SOFTAP_AID_NONE) {
        SoftApAssocFreeAid(Manager, Client->Aid);
        Client->Aid = SOFTAP_AID_NONE;
    }
    LockOps.Release(&Manager->Lock, &lockState);
    if (SendDeauth) {
        (VOID) SoftApAssocSendDeauth(Manager, Client->MacAddress, Dot11Reason);
    }
    // Set before the reference goes, so that anyone else still holding one sees a client that is
    // no longer authenticated.
    InterlockedExchange(&Client->AssociationState, dot11_assoc_state_unauth_unassoc);
    // Comes last, because the deauthentication above still reads the address from the record.
    SoftApClientRelease(Client);
}

// Carries the records picked during a table walk. They are chained through their own Link, the
// same field the table uses, so a record must be unlinked before it joins Taken.
typedef struct _SOFTAP_COLLECT_CONTEXT {
    PSOFTAP_ASSOC_MANAGER Manager;
    LIST_ENTRY Taken;
} SOFTAP_COLLECT_CONTEXT;

// Runs with the manager's lock held exclusively and takes the visited record out of the table
// during the walk itself, so the walk must not depend on that record's Link after the callback.
static BOOLEAN SoftApCollectClientCallback(PSOFTAP_CLIENT_TABLE Table, PSOFTAP_CLIENT Client, PVOID Context)
{
    SOFTAP_COLLECT_CONTEXT *collect = (SOFTAP_COLLECT_CONTEXT *)Context;

    UNREFERENCED_PARAMETER(Table);
    SoftApClientUnlink(collect->Manager, Client);
    InsertTailList(&collect->Taken, &Client->Link);
    return TRUE;
}

// Works in two phases: matching records move to a private list under the lock, then each is
// removed without it, because removal takes the lock again and makes indications. An address that
// matches no client is still a success.
_Use_decl_annotations_
NDIS_STATUS SoftApAssocDisassociatePeers(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Mac, USHORT Dot11Reason)
{
    SOFTAP_COLLECT_CONTEXT collect;
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;

    collect.Manager = Manager;
    InitializeListHead(&collect.Taken);
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    // The broadcast address stands for every client; any other address selects at most one.
    if (NdisEqualMemory(Mac, SoftApBroadcast, sizeof(SoftApBroadcast))) {
        SoftApClientTableForEach(&Manager->Table, SoftApCollectClientCallback, &collect);
    } else {
        client = SoftApClientTableTake(&Manager->Table, Mac);
        if (client != NULL) {
            InsertTailList(&collect.Taken, &client->Link);
        }
    }
    LockOps.Release(&Manager->Lock, &lockState);

    while (!IsListEmpty(&collect.Taken)) {
        client = CONTAINING_RECORD(RemoveHeadList(&collect.Taken), SOFTAP_CLIENT, Link);
        // Makes the link point to itself again, so the record no longer refers to the list head on
        // this stack.
        InitializeListHead(&client->Link);
        SoftApAssocRemoveClient(Manager, client, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS, TRUE, Dot11Reason);
    }
    return NDIS_STATUS_SUCCESS;
}

// Reports an attempt that was refused before the operating system was asked, as a STARTED and
// COMPLETION pair.
_Use_decl_annotations_
VOID SoftApAssocIndicateRefusal(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Mac, ULONG Status, UCHAR ErrorSource)
{
    DOT11_INCOMING_ASSOC_STARTED_PARAMETERS started;
    PDOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS completion;
    ULONG size = sizeof(DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS);

    // Allocated before anything is indicated: if memory is short neither indication goes out, so
    // no STARTED is left without its COMPLETION.
    completion = (PDOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS)SoftApAllocateZeroed(Manager, size);
    if (completion == NULL) {
        return;
    }
    NdisZeroMemory(&started, sizeof(started));
    SoftApHeader(&started.Header, DOT11_INCOMING_ASSOC_STARTED_PARAMETERS_REVISION_1, sizeof(started));
    NdisMoveMemory(started.PeerMacAddr, Mac, sizeof(started.PeerMacAddr));
    SoftApHeader(&completion->Header, DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS_REVISION_1, (USHORT)size);
    NdisMoveMemory(completion->PeerMacAddr, Mac, sizeof(completion->PeerMacAddr));
    completion->uStatus = Status;
    completion->ucErrorSource = ErrorSource;
    SoftApIndicateStatus(Manager->Owner, NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED, NULL, &started, sizeof(started));
    SoftApIndicateStatus(Manager->Owner, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, NULL, completion, size);
    NdisFreeMemory(completion, 0, 0);
}

// ---- Received frames -------------------------------------------------------------------------

#define SOFTAP_ASSOC_REQUEST_FIXED   4      // capability, listen interval
// The 4 bytes of an association request plus a 6-byte address.
#define SOFTAP_REASSOC_REQUEST_FIXED 10     // and the current AP's address
#define SOFTAP_ASSOC_RESPONSE_FIXED  6      // capability, status, AID
#define SOFTAP_BODY_ROOM             2346   // room kept for a request or response body
#define SOFTAP_BEACON_PREFIX         12     // zero bytes before the beacon elements
// What a completion holds besides the copied bodies and beacon elements: the structure, one ULONG
// for the PHY id and the beacon prefix. As 64 + 4 + 12 it makes the 80 asserted below.
#define SOFTAP_COMPLETION_FIXED      (sizeof(DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS) + sizeof(ULONG) + SOFTAP_BEACON_PREFIX)
C_ASSERT(SOFTAP_COMPLETION_FIXED == 80);

// Reverses SoftApWriteU16: the bytes 34 12 read as 0x1234.
static USHORT SoftApReadU16(const UCHAR *Where)
{
    return (USHORT)(Where[0] | (Where[1] << 8));
}

// Address 2 is the transmitter. The result points into the frame and is valid only as long as the
// frame is.
static const UCHAR *SoftApStation(const UCHAR *Frame)
{
    return Frame + DOT11_ADDRESS2_OFFSET;
}

// Only frames of this BSS addressed to the AP are processed.
static BOOLEAN SoftApAssocAccepts(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Frame)
{
    return (BOOLEAN)(NdisEqualMemory(Frame + DOT11_ADDRESS3_OFFSET, Manager->Settings.Bssid, DOT11_ADDRESS_LENGTH) &&
                     NdisEqualMemory(Frame + DOT11_ADDRESS1_OFFSET, ProxyGetMacAddress(Manager->Owner->Port->Proxy),
                                     DOT11_ADDRESS_LENGTH));
}

// The authentication response (30 bytes) in a new buffer, or NULL.
static PUCHAR SoftApAssocBuildAuthResponse(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Request, USHORT Status)
{
    PUCHAR frame = (PUCHAR)SoftApAllocateZeroed(Manager, SOFTAP_AUTH_FRAME_LENGTH);

    if (frame != NULL) {
        SoftApAssocBuildHeader(Manager, frame, DOT11_FC_SUBTYPE_AUTHENTICATION, SoftApStation(Request));
        // The station's own algorithm number is echoed even when it is being refused, so that it
        // can match the answer to its request.
        SoftApWriteU16(frame + 24, SoftApReadU16(Request + 24));
        // The answer carries sequence number 2, following the station's 1.
        SoftApWriteU16(frame + 26, 2);
        SoftApWriteU16(frame + 28, Status);
    }
    return frame;
}

// Only open-system authentication is accepted, so a single request and response settle it. A new
// record waits in the table for an association request; the operating system hears of this step
// only when it is refused.
_Use_decl_annotations_
VOID SoftApAssocOnAuthentication(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Frame, ULONG Length)
{
    const UCHAR *station = SoftApStation(Frame);
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;
    PUCHAR response;
    USHORT dot11Status = DOT11_STATUS_SUCCESS;
    ULONG completionStatus = 0;
    UCHAR errorSource = DOT11_ASSOC_ERROR_SOURCE_OS;

    UNREFERENCED_PARAMETER(Length);
    if (!SoftApAssocAccepts(Manager, Frame)) {
        return;
    }
    // A station that authenticates again starts over.
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    // Taken out under the lock but removed after its release, since SoftApAssocRemoveClient
    // acquires the lock itself. No deauthentication is sent, as the station is just starting
    // afresh.
    client = SoftApClientTableTake(&Manager->Table, station);
    LockOps.Release(&Manager->Lock, &lockState);
    if (client != NULL) {
        SoftApAssocRemoveClient(Manager, client, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS, FALSE, 0);
    }

    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    // Counted after the old record is gone, so a known station can authenticate again even when
    // the table was full: its own place has just become free.
    if (SoftApClientTableCount(&Manager->Table) >= SOFTAP_MAX_CLIENTS) {
        // Local shortages are reported to the operating system as an NTSTATUS with source OS.
        // Faults in the station's frame are reported with the 802.11 status itself and source
        // REMOTE.
        dot11Status = DOT11_STATUS_AP_FULL;
        completionStatus = (ULONG)STATUS_INSUFFICIENT_RESOURCES;
    } else if (SoftApReadU16(Frame + 24) != 0) {
        // Algorithm number 0 is open system; any other value ends here.
        dot11Status = DOT11_STATUS_AUTH_ALGO_UNSUPPORTED;
        completionStatus = dot11Status;
        errorSource = DOT11_ASSOC_ERROR_SOURCE_REMOTE;
    } else if (SoftApReadU16(Frame + 26) != 1) {
        dot11Status = DOT11_STATUS_AUTH_SEQUENCE_INVALID;
        completionStatus = dot11Status;
        errorSource = DOT11_ASSOC_ERROR_SOURCE_REMOTE;
    } else if (SoftApClientCreate(Manager, station, &client) != NDIS_STATUS_SUCCESS) {
        dot11Status = DOT11_STATUS_UNSPECIFIED_FAILURE;
        completionStatus = (ULONG)STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // The state is set before the record is inserted, because an association request is
        // honoured only for a record found as authenticated and unassociated.
        InterlockedExchange(&client->AssociationState, dot11_assoc_state_auth_unassoc);
        SoftApClientTableInsert(&Manager->Table, client);
        // From here the station has 250 ms to ask for association before its record goes.
        SoftApClientArmAuthTimer(client);
    }
    // Built while the lock is held, but sent only after its release. If no memory is left, no
    // answer is sent and the rest goes on.
    response = SoftApAssocBuildAuthResponse(Manager, Frame, dot11Status);
    LockOps.Release(&Manager->Lock, &lockState);

    if (response != NULL) {
        (VOID) SoftApSendManagementFrame(Manager->Owner, response, SOFTAP_AUTH_FRAME_LENGTH);
        NdisFreeMemory(response, 0, 0);
    }
    if (dot11Status != DOT11_STATUS_SUCCESS) {
        SoftApAssocIndicateRefusal(Manager, station, completionStatus, errorSource);
    }
}

// Reduces RateSet in place to the rates the AP also has. The basic-rate flag is ignored in the
// comparison but kept in the surviving entries. The order may change, and the result may be empty,
// which the caller treats as a refusal.
_Use_decl_annotations_
VOID SoftApAssocFilterRates(PSOFTAP_ASSOC_MANAGER Manager, PDOT11_RATE_SET RateSet)
{
    const DOT11_RATE_SET *own = &Manager->Settings.OperationalRateSet;
    // Limits the AP's own count to the array, as is done for the station's set below.
    ULONG ownCount = own->uRateSetLength < DOT11_RATE_SET_MAX_LENGTH ? own->uRateSetLength : DOT11_RATE_SET_MAX_LENGTH;
    ULONG i = 0;
    ULONG j;

    if (RateSet->uRateSetLength > DOT11_RATE_SET_MAX_LENGTH) {
        RateSet->uRateSetLength = DOT11_RATE_SET_MAX_LENGTH;
    }
    while (i < RateSet->uRateSetLength) {
        UCHAR rate = (UCHAR)(RateSet->ucRateSet[i] & ~DOT11_RATE_BASIC_FLAG);
        BOOLEAN found = FALSE;
        for (j = 0; j < ownCount && !found; j++) {
            found = (BOOLEAN)((own->ucRateSet[j] & ~DOT11_RATE_BASIC_FLAG) == rate);
        }
        if (found) {
            i++;
        } else {
            RateSet->uRateSetLength--;
            // The last entry fills the gap and i stays, so the moved entry is tested next. With
            // own rates 02 0C and station rates 82 84 0C, 84 is dropped, 0C moves to index 1 and
            // is kept, leaving 82 0C.
            RateSet->ucRateSet[i] = RateSet->ucRateSet[RateSet->uRateSetLength];
        }
    }
}

// Tests version, group cipher, pairwise cipher and AKM in that order, and the first mismatch
// decides the status. The group cipher must equal the AP's, while the pairwise and AKM lists only
// need to contain the AP's choice.
_Use_decl_annotations_
NDIS_STATUS SoftApAssocCheckRsnIe(PSOFTAP_ASSOC_MANAGER Manager, const RSN_IE_INFO *Info, PUSHORT Dot11Status)
{
    const SOFTAP_ASSOC_SETTINGS *settings = &Manager->Settings;
    USHORT i;

    *Dot11Status = DOT11_STATUS_SUCCESS;
    if (Info->Version != 1) {
        *Dot11Status = DOT11_STATUS_RSN_VERSION_UNSUPPORTED;
    } else if (Dot11RsnGroupCipher(Info) != settings->MulticastCipher) {
        *Dot11Status = DOT11_STATUS_INVALID_GROUP_CIPHER;
    } else {
        // Only searches: the empty loop stops at the first match, or at PairwiseCount when there
        // is none.
        for (i = 0; i < Info->PairwiseCount && Dot11RsnPairwiseCipherAt(Info, i) != settings->UnicastCipher; i++) {
        }
        // An empty list also ends with i equal to the count, so a station that offers no pairwise
        // suite is refused. The AKM test below works the same way.
        if (i == Info->PairwiseCount) {
            *Dot11Status = DOT11_STATUS_INVALID_PAIRWISE_CIPHER;
        } else {
            for (i = 0; i < Info->AkmCount && Dot11RsnAuthAt(Info, i) != settings->AuthAlgorithm; i++) {
            }
            if (i == Info->AkmCount) {
                *Dot11Status = DOT11_STATUS_INVALID_AKMP;
            }
        }
    }
    return *Dot11Status == DOT11_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The checks of a (re)association request of Client, in their order; fills
// the client's rates and algorithms as far as they got. The 802.11 status.
static USHORT SoftApAssocCheckRequest(PSOFTAP_ASSOC_MANAGER Manager, PSOFTAP_CLIENT Client, const UCHAR *Frame,
                                      ULONG Length, ULONG Fixed, PDOT11_RATE_SET Rates)
{
    const SOFTAP_ASSOC_SETTINGS *settings = &Manager->Settings;
    const UCHAR *ies = Frame + DOT11_HEADER_LENGTH_3ADDR + Fixed;
    // Cannot wrap, because the caller has already turned away frames shorter than the header plus
    // Fixed. A 60-byte association request leaves 60 - 24 - 4 = 32 bytes of elements.
    ULONG iesLength = Length - DOT11_HEADER_LENGTH_3ADDR - Fixed;
    USHORT capability = SoftApReadU16(Frame + DOT11_HEADER_LENGTH_3ADDR);
    DOT11_SSID ssid;
    RSN_IE_INFO rsn;
    const UCHAR *body;
    UCHAR bodyLength;
    ULONG chainLength;
    USHORT status;

    // An element that runs past the frame spoils the whole request.
    if (Dot11IeValidateChain(Frame, Length, DOT11_HEADER_LENGTH_3ADDR + Fixed, &chainLength) != NDIS_STATUS_SUCCESS) {
        return DOT11_STATUS_INVALID_ELEMENT;
    }
    NdisZeroMemory(&ssid, sizeof(ssid));
    // The lengths are compared before the bytes, so a station naming only the beginning of the
    // AP's SSID does not match.
    if (Dot11IeGetSsid(ies, iesLength, &ssid) != NDIS_STATUS_SUCCESS ||
        ssid.uSSIDLength != settings->DesiredSsid.uSSIDLength ||
        !NdisEqualMemory(ssid.ucSSID, settings->DesiredSsid.ucSSID, ssid.uSSIDLength)) {
        return DOT11_STATUS_INVALID_ELEMENT;
    }
    // The station must declare itself part of an infrastructure network; the IBSS bit marks an ad
    // hoc one.
    if ((capability & SOFTAP_CAPABILITY_ESS) == 0 || (capability & SOFTAP_CAPABILITY_IBSS) != 0) {
        return DOT11_STATUS_CAPABILITY_UNSUPPORTED;
    }
    NdisZeroMemory(Rates, sizeof(*Rates));
    if (Dot11IeGetRates(ies, iesLength, FALSE, Rates) != NDIS_STATUS_SUCCESS) {
        return DOT11_STATUS_INVALID_ELEMENT;
    }
    // Only the common rates are left in Rates, and the caller copies them to the record if the
    // whole check succeeds.
    SoftApAssocFilterRates(Manager, Rates);
    if (Rates->uRateSetLength == 0) {
        return DOT11_STATUS_RATES_UNSUPPORTED;
    }
    // Starting values for a station without a checked RSN element. The privacy bit alone then
    // decides between WEP and no cipher. They stay in the record if one of the RSN checks below
    // fails.
    Client->AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
    Client->UnicastCipher = (capability & SOFTAP_CAPABILITY_PRIVACY) != 0 ? DOT11_CIPHER_ALGO_WEP : DOT11_CIPHER_ALGO_NONE;
    Client->MulticastCipher = Client->UnicastCipher;
    if (settings->AuthAlgorithm != DOT11_AUTH_ALGO_RSNA_PSK) {
        return DOT11_STATUS_SUCCESS;
    }
    if (Dot11IeFind(ies, iesLength, DOT11_INFO_ELEMENT_ID_RSN, &bodyLength, &body) != NDIS_STATUS_SUCCESS) {
        // With Wps set, a station may associate to an RSNA-PSK network without an RSN element, and
        // the record keeps the open algorithm set above. Otherwise the missing element is a
        // refusal.
        return settings->Wps ? DOT11_STATUS_SUCCESS : DOT11_STATUS_AUTH_ALGO_UNSUPPORTED;
    }
    if (Dot11ParseRsnIe(body, DOT11_OUI_RSN, bodyLength, &rsn) != NDIS_STATUS_SUCCESS) {
        return DOT11_STATUS_INVALID_ELEMENT;
    }
    if (SoftApAssocCheckRsnIe(Manager, &rsn, &status) != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // The AP's own algorithms can be stored, because SoftApAssocCheckRsnIe has just found each of
    // them in the station's element.
    Client->AuthAlgorithm = settings->AuthAlgorithm;
    Client->UnicastCipher = settings->UnicastCipher;
    Client->MulticastCipher = settings->MulticastCipher;
    return DOT11_STATUS_SUCCESS;
}

// The (re)association response with the status and the client's AID and
// rates (Supported Rates with the first 8, Extended Supported Rates with the
// rest) in a new buffer of 30 + SOFTAP_IE_AREA_SIZE; its length in *Length.
static PUCHAR SoftApAssocBuildAssocResponse(PSOFTAP_ASSOC_MANAGER Manager, PSOFTAP_CLIENT Client,
                                            BOOLEAN Reassociation, USHORT Status, PUSHORT Length)
{
    // Sized for the largest element area, while *Length reports only what was used. *Length is 0
    // when NULL is returned.
    ULONG size = DOT11_HEADER_LENGTH_3ADDR + SOFTAP_ASSOC_RESPONSE_FIXED + SOFTAP_IE_AREA_SIZE;
    PUCHAR frame = (PUCHAR)SoftApAllocateZeroed(Manager, size);
    ULONG rates = Client->SupportedRates.uRateSetLength;
    USHORT room = SOFTAP_IE_AREA_SIZE;
    PUCHAR cursor;
    UCHAR first;

    *Length = 0;
    if (frame == NULL) {
        return NULL;
    }
    SoftApAssocBuildHeader(Manager, frame,
                           Reassociation ? DOT11_FC_SUBTYPE_REASSOCIATION_RESPONSE : DOT11_FC_SUBTYPE_ASSOCIATION_RESPONSE,
                           Client->MacAddress);
    // The fixed fields follow the 24-byte header: capability at 24, status at 26 and AID at 28, so
    // the elements begin at 30.
    SoftApWriteU16(frame + 24, Manager->Settings.Capability);
    SoftApWriteU16(frame + 26, Status);
    SoftApWriteU16(frame + 28, Client->Aid);
    cursor = frame + DOT11_HEADER_LENGTH_3ADDR + SOFTAP_ASSOC_RESPONSE_FIXED;
    if (rates > DOT11_RATE_SET_MAX_LENGTH) {
        rates = DOT11_RATE_SET_MAX_LENGTH;
    }
    // The same split as in the AP's beacons: 12 common rates become 8 here and 4 in the extended
    // element.
    first = (UCHAR)(rates < 8 ? rates : 8);
    (VOID) Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_SUPPORTED_RATES, first, Client->SupportedRates.ucRateSet);
    if (rates > 8) {
        (VOID) Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_EXTD_SUPPORTED_RATES, (UCHAR)(rates - 8),
                             Client->SupportedRates.ucRateSet + 8);
    }
    *Length = (USHORT)(cursor - frame);
    return frame;
}

// Where a refused or failed attempt leaves its record: authenticated, with
// no AID and its 250 ms timer set again, so that a station that does not
// try again in time leaves the table. Exclusive lock held.
static VOID SoftApAssocKeepRefused(PSOFTAP_ASSOC_MANAGER Manager, PSOFTAP_CLIENT Client)
{
    // A request refused by the checks has not been given an AID yet, so there may be nothing to
    // return.
    if (Client->Aid != SOFTAP_AID_NONE) {
        SoftApAssocFreeAid(Manager, Client->Aid);
        Client->Aid = SOFTAP_AID_NONE;
    }
    SoftApClientArmAuthTimer(Client);
}

// Takes over the frame and frees it. A NULL frame, left by a failed allocation, is simply not
// sent, and callers go on to their indications.
static VOID SoftApSendAndFree(PSOFTAP_ASSOC_MANAGER Manager, PUCHAR Frame, USHORT Length)
{
    if (Frame != NULL) {
        (VOID) SoftApSendManagementFrame(Manager->Owner, Frame, Length);
        NdisFreeMemory(Frame, 0, 0);
    }
}

// The decision step, right after REQUEST_RECEIVED returned. Every attempt
// ends here with one COMPLETION, whatever became of the record meanwhile.
static VOID SoftApAssocCompleteAssociation(PSOFTAP_ASSOC_MANAGER Manager, BOOLEAN Reassociation, const UCHAR *Frame,
                                           ULONG Length, PDOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS Completion,
                                           ULONG CompletionSize, ULONG BeaconRoom)
{
    const UCHAR *station = SoftApStation(Frame);
    ULONG requestSize = Length - DOT11_HEADER_LENGTH_3ADDR;
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;
    PUCHAR response = NULL;
    USHORT responseLength = 0;
    // A refusal indicates the bare structure; only an accepted association extends it with the
    // data copied below.
    ULONG indicated = sizeof(*Completion);
    PUCHAR cursor;
    ULONG beacon;
    ULONG phyId;
    LARGE_INTEGER now;

    SoftApHeader(&Completion->Header, DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS_REVISION_1, sizeof(*Completion));
    NdisMoveMemory(Completion->PeerMacAddr, station, DOT11_ADDRESS_LENGTH);
    Completion->bReAssocReq = Reassociation;
    Completion->bReAssocResp = Reassociation;

    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    // Looked up afresh, because the lock was free during the indications and an earlier pointer
    // could be stale.
    client = SoftApClientTableFind(&Manager->Table, station);
    if (client == NULL || SoftApClientGetState(client) != dot11_assoc_state_auth_unassoc) {
        // Deauthenticated meanwhile or removed by the OS inside the
        // indication: its AID went with the record.
        LockOps.Release(&Manager->Lock, &lockState);
        Completion->uStatus = DOT11_STATUS_UNSPECIFIED_FAILURE;
        Completion->ucErrorSource = DOT11_ASSOC_ERROR_SOURCE_OTHER;
        SoftApIndicateStatus(Manager->Owner, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, NULL, Completion, indicated);
        return;
    }
    // The operating system's decision is already in the record. If it made none, the values set
    // before the indication apply, and the answer is a refusal with
    // DOT11_STATUS_UNSPECIFIED_FAILURE.
    response = SoftApAssocBuildAssocResponse(Manager, client, Reassociation,
                                             client->OsAccept ? DOT11_STATUS_SUCCESS : client->DecisionReason,
                                             &responseLength);
    Completion->ucErrorSource = DOT11_ASSOC_ERROR_SOURCE_OS;
    // Acceptance also needs the response frame: without one the station would never learn its AID,
    // so the attempt is treated as failed.
    if (client->OsAccept && response != NULL) {
        InterlockedExchange(&client->AssociationState, dot11_assoc_state_auth_assoc);
        // Counters, start time and inactivity restart with each association, since the same record
        // can be associated more than once.
        NdisZeroMemory(&client->Statistics, sizeof(client->Statistics));
        KeQuerySystemTime(&now);
        client->AssociationUpTime = (ULONGLONG)now.QuadPart;
        InterlockedExchange(&client->InactivityTicks, 0);
        // SoftApAssocDisconnectClient makes the matching stop when this association ends.
        SoftApInactivityTimerStart(Manager);

        // Data follows the structure in the order request body, response body, PHY id, beacon
        // part. With a 50-byte request and a 30-byte response body the offsets are 64, 114, 144
        // and 148; 100 bytes of beacon elements then end the indication at 148 + 12 + 100 = 260.
        cursor = (PUCHAR)Completion + sizeof(*Completion);
        Completion->uStatus = 0;
        Completion->uAssocReqOffset = sizeof(*Completion);
        Completion->uAssocReqSize = requestSize;
        NdisMoveMemory(cursor, Frame + DOT11_HEADER_LENGTH_3ADDR, requestSize);
        cursor += requestSize;
        Completion->uAssocRespOffset = (ULONG)(cursor - (PUCHAR)Completion);
        // The offsets and sizes describe frame bodies, so the 24-byte management header is taken
        // off.
        Completion->uAssocRespSize = (ULONG)responseLength - DOT11_HEADER_LENGTH_3ADDR;
        NdisMoveMemory(cursor, response + DOT11_HEADER_LENGTH_3ADDR, Completion->uAssocRespSize);
        cursor += Completion->uAssocRespSize;
        Completion->AuthAlgo = client->AuthAlgorithm;
        Completion->UnicastCipher = client->UnicastCipher;
        Completion->MulticastCipher = client->MulticastCipher;
        Completion->uActivePhyListOffset = (ULONG)(cursor - (PUCHAR)Completion);
        Completion->uActivePhyListSize = sizeof(ULONG);
        phyId = ProxyGetCurrentPhyId(Manager->Owner->Port->Proxy);
        // Copied as bytes, because the bodies before it can have any length and the cursor may be
        // unaligned.
        NdisMoveMemory(cursor, &phyId, sizeof(phyId));
        cursor += sizeof(ULONG);
        // The elements may have been rebuilt since the buffer was sized:
        // copy no more than its room.
        beacon = Manager->Owner->Settings.BeaconIesLength;
        if (beacon > BeaconRoom) {
            beacon = BeaconRoom;
        }
        Completion->uBeaconOffset = (ULONG)(cursor - (PUCHAR)Completion);
        // The prefix counts even when there are no elements. Its bytes are skipped and not
        // written, and are zero from the allocation.
        Completion->uBeaconSize = SOFTAP_BEACON_PREFIX + beacon;
        cursor += SOFTAP_BEACON_PREFIX;
        if (beacon != 0) {
            NdisMoveMemory(cursor, Manager->Owner->Settings.BeaconIes, beacon);
        }
        cursor += beacon;
        indicated = (ULONG)(cursor - (PUCHAR)Completion);
        NT_ASSERT(indicated <= CompletionSize);
    } else {
        // Tells an acceptance lost to missing memory from a real refusal, which reports the reason
        // given with the decision.
        Completion->uStatus = client->OsAccept ? (ULONG)STATUS_INSUFFICIENT_RESOURCES : client->DecisionReason;
        SoftApAssocKeepRefused(Manager, client);
    }
    LockOps.Release(&Manager->Lock, &lockState);

    // NT_ASSERT vanishes in free builds, which would leave the parameter unused.
    UNREFERENCED_PARAMETER(CompletionSize);
    // The response goes out before the completion is indicated, so by then the station's answer
    // has already been handed over for sending.
    SoftApSendAndFree(Manager, response, responseLength);
    SoftApIndicateStatus(Manager->Owner, NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION, NULL, Completion, indicated);
}

// Handles both request kinds, which differ in the length of the fixed part and the response
// subtype. It checks the request under the lock, indicates STARTED and REQUEST_RECEIVED without
// it, and leaves the outcome to SoftApAssocCompleteAssociation.
_Use_decl_annotations_
VOID SoftApAssocOnAssociationRequest(PSOFTAP_ASSOC_MANAGER Manager, BOOLEAN Reassociation, const UCHAR *Frame,
                                     ULONG Length)
{
    const UCHAR *station = SoftApStation(Frame);
    ULONG fixed = Reassociation ? SOFTAP_REASSOC_REQUEST_FIXED : SOFTAP_ASSOC_REQUEST_FIXED;
    // This size and receivedSize are computed before the length is checked, but are first used
    // after the check below has passed.
    ULONG requestSize = Length - DOT11_HEADER_LENGTH_3ADDR;
    DOT11_INCOMING_ASSOC_STARTED_PARAMETERS started;
    PDOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS completion;
    PDOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS received = NULL;
    ULONG completionSize;
    ULONG receivedSize = sizeof(DOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS) + requestSize;
    ULONG beaconRoom;
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;
    DOT11_RATE_SET rates;
    USHORT status;
    PUCHAR response;
    USHORT responseLength;
    ULONG completionStatus;
    UCHAR errorSource;

    if (!SoftApAssocAccepts(Manager, Frame) || Length < DOT11_HEADER_LENGTH_3ADDR + fixed) {
        return;
    }
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    client = SoftApClientTableFind(&Manager->Table, station);
    if (client != NULL) {
        // Stops the 250 ms limit while the request is being handled. Paths that leave the record
        // unassociated in the table must set it again.
        SoftApClientCancelAuthTimer(client);
        if (SoftApClientGetState(client) == dot11_assoc_state_auth_assoc) {
            // The reference keeps the record alive while the lock is released for the disconnect,
            // which takes the lock itself.
            SoftApClientAddRef(client);
            LockOps.Release(&Manager->Lock, &lockState);
            SoftApAssocDisconnectClient(Manager, client, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
            SoftApClientRelease(client);
            LockOps.AcquireWrite(&Manager->Lock, &lockState);
            // The record may have left the table while the lock was free, so the old pointer is
            // not trusted to be current.
            client = SoftApClientTableFind(&Manager->Table, station);
        }
    }
    if (client == NULL || SoftApClientGetState(client) != dot11_assoc_state_auth_unassoc) {
        LockOps.Release(&Manager->Lock, &lockState);
        (VOID) SoftApAssocSendDeauth(Manager, station, DOT11_REASON_CLASS3_FROM_UNASSOCIATED);
        return;
    }

    // Remembered and passed on, so the later copy is held to the room that was really allocated,
    // even if longer beacon elements arrive in between.
    beaconRoom = Manager->Owner->Settings.BeaconIesLength;
    // Leaves at least SOFTAP_BODY_ROOM for the request body and the same for the response. With
    // 100 bytes of beacon elements and a 50-byte request this is 80 + 100 + 2346 + 2346 = 4872.
    completionSize = SOFTAP_COMPLETION_FIXED + beaconRoom + (requestSize > SOFTAP_BODY_ROOM ? requestSize : SOFTAP_BODY_ROOM) +
                     SOFTAP_BODY_ROOM;
    // Allocated before STARTED is indicated, so the closing COMPLETION cannot fail for lack of
    // memory.
    completion = (PDOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS)SoftApAllocateZeroed(Manager, completionSize);
    if (completion == NULL) {
        // The timer was cancelled above, so it is set again; the request goes unanswered and the
        // station may repeat it.
        SoftApClientArmAuthTimer(client);
        LockOps.Release(&Manager->Lock, &lockState);
        return;
    }
    client->AttemptIndicated = TRUE;
    status = SoftApAssocCheckRequest(Manager, client, Frame, Length, fixed, &rates);
    // A failed check reports its 802.11 status to the operating system; the shortage below
    // replaces it with an NTSTATUS, while the station sees an unspecified failure.
    completionStatus = status;
    errorSource = DOT11_ASSOC_ERROR_SOURCE_OTHER;
    if (status == DOT11_STATUS_SUCCESS) {
        received = (PDOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS)SoftApAllocateZeroed(Manager, receivedSize);
        if (received == NULL) {
            status = DOT11_STATUS_UNSPECIFIED_FAILURE;
            completionStatus = (ULONG)STATUS_INSUFFICIENT_RESOURCES;
            errorSource = DOT11_ASSOC_ERROR_SOURCE_OS;
        }
    }
    if (status != DOT11_STATUS_SUCCESS) {
        response = SoftApAssocBuildAssocResponse(Manager, client, Reassociation, status, &responseLength);
        // Called while the lock is still held, as SoftApAssocKeepRefused requires.
        SoftApAssocKeepRefused(Manager, client);
        LockOps.Release(&Manager->Lock, &lockState);
        SoftApSendAndFree(Manager, response, responseLength);
        SoftApAssocIndicateRefusal(Manager, station, completionStatus, errorSource);
        NdisFreeMemory(completion, 0, 0);
        return;
    }

    // Refusal is the preset answer. It has to be stored before the indication, during which the
    // operating system may overwrite it through SoftApAssocSetDecision; set later, it would erase
    // that decision.
    client->OsAccept = FALSE;
    client->DecisionReason = DOT11_STATUS_UNSPECIFIED_FAILURE;
    // Reserved before the decision so that the response can carry it. A refusal or the removal of
    // the record returns it.
    client->Aid = SoftApAssocAllocateAid(Manager);
    // The listen interval follows the 2-byte capability in both request kinds.
    client->ListenInterval = SoftApReadU16(Frame + DOT11_HEADER_LENGTH_3ADDR + 2);
    client->Capability = SoftApReadU16(Frame + DOT11_HEADER_LENGTH_3ADDR);
    NdisMoveMemory(&client->SupportedRates, &rates, sizeof(rates));

    NdisZeroMemory(&started, sizeof(started));
    SoftApHeader(&started.Header, DOT11_INCOMING_ASSOC_STARTED_PARAMETERS_REVISION_1, sizeof(started));
    NdisMoveMemory(started.PeerMacAddr, station, DOT11_ADDRESS_LENGTH);
    SoftApHeader(&received->Header, DOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS_REVISION_1,
                 sizeof(DOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS));
    NdisMoveMemory(received->PeerMacAddr, station, DOT11_ADDRESS_LENGTH);
    received->bReAssocReq = Reassociation;
    received->uAssocReqOffset = sizeof(DOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS);
    received->uAssocReqSize = requestSize;
    // The request body lies directly behind the structure, which is why receivedSize is the sum of
    // the two.
    NdisMoveMemory((PUCHAR)received + received->uAssocReqOffset, Frame + DOT11_HEADER_LENGTH_3ADDR, requestSize);
    // The client pointer is not used past this point, because the record can disappear once the
    // lock is free.
    LockOps.Release(&Manager->Lock, &lockState);

    SoftApIndicateStatus(Manager->Owner, NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED, NULL, &started, sizeof(started));
    SoftApIndicateStatus(Manager->Owner, NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED, NULL, received,
                         receivedSize);
    // By now REQUEST_RECEIVED has returned, so any decision made during it is in the record.
    SoftApAssocCompleteAssociation(Manager, Reassociation, Frame, Length, completion, completionSize, beaconRoom);
    NdisFreeMemory(received, 0, 0);
    NdisFreeMemory(completion, 0, 0);
}

// Only records the answer; the state change, the response frame and the completion follow in
// SoftApAssocCompleteAssociation. A second decision overwrites the first, and an address that is
// not in the table gives NDIS_STATUS_INVALID_DATA.
_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetDecision(PSOFTAP_ASSOC_MANAGER Manager, const DOT11_INCOMING_ASSOC_DECISION *Decision)
{
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;
    NDIS_STATUS status = NDIS_STATUS_INVALID_DATA;

    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    client = SoftApClientTableFind(&Manager->Table, Decision->PeerMacAddr);
    if (client != NULL) {
        client->OsAccept = (BOOLEAN)(Decision->bAccept != 0);
        client->DecisionReason = Decision->usReasonCode;
        status = NDIS_STATUS_SUCCESS;
    }
    LockOps.Release(&Manager->Lock, &lockState);
    return status;
}

// The station gives up its authentication as well, so its record leaves the table for good and no
// frame is sent back.
_Use_decl_annotations_
VOID SoftApAssocOnDeauthentication(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Frame, ULONG Length)
{
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;

    UNREFERENCED_PARAMETER(Length);
    if (!SoftApAssocAccepts(Manager, Frame)) {
        return;
    }
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    client = SoftApClientTableTake(&Manager->Table, SoftApStation(Frame));
    LockOps.Release(&Manager->Lock, &lockState);
    if (client != NULL) {
        // The station's reason code is added to the base value, so reason 3 is indicated as
        // DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + 3.
        SoftApAssocRemoveClient(Manager, client, DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + SoftApReadU16(Frame + 24),
                                FALSE, 0);
    }
}

// Unlike a deauthentication this ends only the association: the record stays in the table, and the
// station may associate again without authenticating first.
_Use_decl_annotations_
VOID SoftApAssocOnDisassociation(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Frame, ULONG Length)
{
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;

    UNREFERENCED_PARAMETER(Length);
    if (!SoftApAssocAccepts(Manager, Frame)) {
        return;
    }
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    client = SoftApClientTableFind(&Manager->Table, SoftApStation(Frame));
    if (client != NULL) {
        // Keeps the record valid through the disconnect, which runs without the lock, and until
        // the final release below.
        SoftApClientAddRef(client);
    }
    LockOps.Release(&Manager->Lock, &lockState);
    if (client == NULL) {
        return;
    }
    SoftApAssocDisconnectClient(Manager, client, DOT11_ASSOC_STATUS_PEER_DISASSOCIATED + SoftApReadU16(Frame + 24));
    // Authenticated again: it must ask to associate within 250 ms or go.
    // The timer is set only while the record is still in the table.
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    // Comparing the pointer and not just finding the address matters: the station may have
    // authenticated again meanwhile, and a new record under the same address has its own timer.
    if (SoftApClientTableFind(&Manager->Table, client->MacAddress) == client &&
        SoftApClientGetState(client) == dot11_assoc_state_auth_unassoc) {
        SoftApClientArmAuthTimer(client);
    }
    LockOps.Release(&Manager->Lock, &lockState);
    SoftApClientRelease(client);
}
