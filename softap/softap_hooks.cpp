// Soft-AP handler slots and frame hooks. Every hook but the OidRequest slot
// counts itself in the soft AP's calls in flight, so that a BSS stop waits
// for it.
#include "softap/softap_hooks.h"

#include "device/mpdu.h"
#include "device/rx.h"
#include "driver/dot11_frame.h"
#include "port/dot11_ie.h"
#include "port/dot11_privacy.h"
#include "port/port_send.h"
#include "softap/softap_frames.h"
#include "softap/softap_type.h"

#define SOFTAP_SEND_PEEK_LENGTH 10      // frame control, duration, Address 1

static const UCHAR SoftApBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// ---- Frame classes -------------------------------------------------------------------------

_Use_decl_annotations_
UCHAR SoftApFrameClass(USHORT FrameControl)
{
    UCHAR subtype = Dot11FcSubtype(FrameControl);

    switch (Dot11FcType(FrameControl)) {
    case DOT11_FC_TYPE_MANAGEMENT:
        switch (subtype) {
        case DOT11_FC_SUBTYPE_ASSOCIATION_REQUEST:
        case DOT11_FC_SUBTYPE_ASSOCIATION_RESPONSE:
        case DOT11_FC_SUBTYPE_REASSOCIATION_REQUEST:
        case DOT11_FC_SUBTYPE_REASSOCIATION_RESPONSE:
        case DOT11_FC_SUBTYPE_DISASSOCIATION:
            return SOFTAP_FRAME_CLASS_2;
        case DOT11_FC_SUBTYPE_PROBE_REQUEST:
        case DOT11_FC_SUBTYPE_PROBE_RESPONSE:
        case DOT11_FC_SUBTYPE_BEACON:
        case DOT11_FC_SUBTYPE_ATIM:
        case DOT11_FC_SUBTYPE_AUTHENTICATION:
        case DOT11_FC_SUBTYPE_DEAUTHENTICATION:
            return SOFTAP_FRAME_CLASS_1;
        default:
            // Reserved and unlisted management subtypes are refused in every state, including for
            // an associated client.
            return SOFTAP_FRAME_CLASS_NEVER;
        }
    case DOT11_FC_TYPE_CONTROL:
        if (subtype == DOT11_FC_SUBTYPE_PS_POLL) {
            return SOFTAP_FRAME_CLASS_3;
        }
        // PS-Poll has to be picked out first because 802.11 numbers it 10, just below RTS at 11.
        // CTS (12) and ACK (13) thus come out as class 1, while block ack (9) falls below RTS and
        // never passes.
        return subtype >= DOT11_FC_SUBTYPE_RTS ? SOFTAP_FRAME_CLASS_1 : SOFTAP_FRAME_CLASS_NEVER;
    case DOT11_FC_TYPE_DATA:
        // Either DS bit makes the frame class 3, so traffic through the AP needs an associated
        // client. With both bits clear it is direct station-to-station data and class 1.
        return (Dot11FcToDs(FrameControl) || Dot11FcFromDs(FrameControl)) ? SOFTAP_FRAME_CLASS_3
                                                                          : SOFTAP_FRAME_CLASS_1;
    default:
        return SOFTAP_FRAME_CLASS_NEVER;
    }
}

// Whether a frame of the class may pass for a station in State (a station
// without a record counts as state 1).
static BOOLEAN SoftApClassAdmits(UCHAR FrameClass, LONG State)
{
    switch (FrameClass) {
    case SOFTAP_FRAME_CLASS_1:
        return TRUE;
    case SOFTAP_FRAME_CLASS_2:
        // Written as an exclusion: both the authenticated and the associated state pass, while
        // state 1 and the zero state do not.
        return (BOOLEAN)(State != dot11_assoc_state_unauth_unassoc && State != dot11_assoc_state_zero);
    case SOFTAP_FRAME_CLASS_3:
        return (BOOLEAN)(State == dot11_assoc_state_auth_assoc);
    default:
        return FALSE;
    }
}

// The state of the client of Address under the shared lock, resetting its
// inactivity when Heard; state 1 for an unknown address.
static LONG SoftApClientStateOf(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Address, BOOLEAN Heard)
{
    // The caller holds the manager's lock, and the record is not used after this function returns;
    // only the state value leaves it.
    PSOFTAP_CLIENT client = SoftApClientTableFind(&Manager->Table, Address);

    if (client == NULL) {
        return dot11_assoc_state_unauth_unassoc;
    }
    if (Heard) {
        // Interlocked because holders of the shared lock can run here for the same client on
        // several processors at once.
        InterlockedExchange(&client->InactivityTicks, 0);
    }
    return SoftApClientGetState(client);
}

// ---- Receive ------------------------------------------------------------------------------------

_Use_decl_annotations_
BOOLEAN SoftApIsAssocManagementFrame(const UCHAR *Frame, ULONG Length)
{
    USHORT frameControl;

    // The length test comes before the address compare so that the six bytes of Address 1 are
    // known to be present. A broadcast frame is turned away here and judged by class instead: a
    // broadcast deauthentication with our BSSID is class 1 and goes on to the port's filter.
    if (!Dot11FrameGetControl(Frame, Length, &frameControl) || !Dot11FcIsManagement(frameControl) ||
        Length < DOT11_ADDRESS1_OFFSET + DOT11_ADDRESS_LENGTH ||
        NdisEqualMemory(Frame + DOT11_ADDRESS1_OFFSET, SoftApBroadcast, sizeof(SoftApBroadcast))) {
        return FALSE;
    }
    switch (Dot11FcSubtype(frameControl)) {
    case DOT11_FC_SUBTYPE_ASSOCIATION_REQUEST:
    case DOT11_FC_SUBTYPE_REASSOCIATION_REQUEST:
    case DOT11_FC_SUBTYPE_DISASSOCIATION:
    case DOT11_FC_SUBTYPE_AUTHENTICATION:
    case DOT11_FC_SUBTYPE_DEAUTHENTICATION:
        return TRUE;
    default:
        return FALSE;
    }
}

_Use_decl_annotations_
NDIS_STATUS SoftApDispatchManagementFrame(PSOFTAP_PORT SoftAp, const UCHAR *Frame, ULONG Length)
{
    PSOFTAP_ASSOC_MANAGER manager = &SoftAp->Manager;
    USHORT frameControl;

    if (SoftApGetState(SoftAp) != SOFTAP_STATE_RUNNING) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Other frame types count as success, since there is nothing to dispatch.
    if (!Dot11FrameGetControl(Frame, Length, &frameControl) || !Dot11FcIsManagement(frameControl)) {
        return NDIS_STATUS_SUCCESS;
    }
    if (Length < DOT11_HEADER_LENGTH_3ADDR) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // The length tests below keep the minimum each handler relies on: an association request needs
    // the 24-byte header plus capability and listen interval, 28 in all, and a reassociation
    // request 6 more for the current AP's address. A frame too short for its kind skips its
    // handler, yet success is still returned.
    switch (Dot11FcSubtype(frameControl)) {
    case DOT11_FC_SUBTYPE_ASSOCIATION_REQUEST:
        if (Length > 27) {
            SoftApAssocOnAssociationRequest(manager, FALSE, Frame, Length);
        }
        break;
    case DOT11_FC_SUBTYPE_REASSOCIATION_REQUEST:
        if (Length > 33) {
            SoftApAssocOnAssociationRequest(manager, TRUE, Frame, Length);
        }
        break;
    case DOT11_FC_SUBTYPE_DISASSOCIATION:
        if (Length > 25) {
            SoftApAssocOnDisassociation(manager, Frame, Length);
        }
        break;
    case DOT11_FC_SUBTYPE_AUTHENTICATION:
        if (Length >= SOFTAP_AUTH_FRAME_LENGTH) {
            SoftApAssocOnAuthentication(manager, Frame, Length);
        }
        break;
    case DOT11_FC_SUBTYPE_DEAUTHENTICATION:
        if (Length > 25) {
            SoftApAssocOnDeauthentication(manager, Frame, Length);
        }
        break;
    default:
        break;
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApCheckDataPrivacy(PSOFTAP_PORT SoftAp, const UCHAR *Frame, ULONG Length, BOOLEAN ArrivedProtected)
{
    const SOFTAP_ASSOC_SETTINGS *settings = &SoftAp->Manager.Settings;

    // The receive path calls this with the manager's lock already held shared, so the exemption
    // list and the unencrypted setting are read under it and the lock must not be taken here.
    return Dot11CheckDataPrivacy(Frame, Length, ArrivedProtected, settings->ExemptionList,
                                 settings->ExcludeUnencrypted, SoftAp->Port->Proxy);
}

// The decision for one received frame: 0 to pass it on to the port's own
// filter, or the refusal.
static NDIS_STATUS SoftApReceiveDecision(PSOFTAP_PORT SoftAp, const UCHAR *Frame, ULONG Length,
                                         BOOLEAN ArrivedProtected)
{
    PSOFTAP_ASSOC_MANAGER manager = &SoftAp->Manager;
    const UCHAR *bssid;
    RW_LOCK_STATE lockState;
    USHORT frameControl;
    ULONG headerLength;
    UCHAR frameClass;
    LONG state;
    NDIS_STATUS status;

    if (!Dot11FrameGetControl(Frame, Length, &frameControl)) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    frameClass = SoftApFrameClass(frameControl);
    if (frameClass == SOFTAP_FRAME_CLASS_NEVER) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    headerLength = Dot11HeaderLength(frameControl);
    // Makes the address reads further down stay inside the frame, so it has to precede them.
    if (Length < headerLength) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    bssid = Dot11HeaderBssid(Frame, Length);
    if (Dot11FcType(frameControl) == DOT11_FC_TYPE_DATA) {
        // Data of another BSS (or of none: four addresses) is not ours to
        // indicate, whatever slot it came in on.
        if (bssid == NULL || !NdisEqualMemory(bssid, manager->Settings.Bssid, DOT11_ADDRESS_LENGTH)) {
            return NDIS_STATUS_NOT_ACCEPTED;
        }
    } else if (bssid != NULL && !NdisEqualMemory(bssid, manager->Settings.Bssid, DOT11_ADDRESS_LENGTH)) {
        // Beacons and the like of other BSSs go to the port's filter as they are.
        return NDIS_STATUS_SUCCESS;
    }
    if (headerLength < DOT11_HEADER_LENGTH_CONTROL) {
        // CTS and ACK carry no transmitter: class 1, nothing to look up.
        return NDIS_STATUS_SUCCESS;
    }

    // Dispatched before the lock is taken, because disconnecting or removing a client must be done
    // without it. These frames also bypass the class check below, and the dispatch status becomes
    // the verdict.
    if (SoftApIsAssocManagementFrame(Frame, Length)) {
        return SoftApDispatchManagementFrame(SoftAp, Frame, Length);
    }
    LockOps.AcquireRead(&manager->Lock, &lockState);
    // The inactivity count is reset before the class check, so even a frame that is then refused
    // shows the station is alive.
    state = SoftApClientStateOf(manager, Frame + DOT11_ADDRESS2_OFFSET, TRUE);
    // Class goes before privacy. To-DS data from an unknown station is class 3 against state 1 and
    // is refused without the privacy settings being consulted.
    if (!SoftApClassAdmits(frameClass, state)) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else if (Dot11FcType(frameControl) == DOT11_FC_TYPE_DATA) {
        status = SoftApCheckDataPrivacy(SoftAp, Frame, Length, ArrivedProtected);
    } else {
        status = NDIS_STATUS_SUCCESS;
    }
    LockOps.Release(&manager->Lock, &lockState);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS SoftApReceiveFrames(PPORT Port, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    PRX_FRAGMENT first;

    UNREFERENCED_PARAMETER(ReceiveFlags);

    // The call is counted before the state is read, so a stop either waits for this call or this
    // call sees that the soft AP is no longer running. Every return after this point has to leave
    // the call again.
    SoftApEnterCall(softAp);
    if (SoftApGetState(softAp) != SOFTAP_STATE_RUNNING) {
        SoftApLeaveCall(softAp);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The first fragment alone is examined, and its verdict stands for the whole indication; an
    // indication without fragments is not accepted.
    first = Indications->FragmentCount != 0 ? Indications->Fragments[0] : NULL;
    if (first == NULL) {
        Indications->Status = NDIS_STATUS_NOT_ACCEPTED;
    } else {
        Indications->Status =
            SoftApReceiveDecision(softAp, first->Data, first->Length, (BOOLEAN)(Indications->Protected != 0));
    }
    SoftApLeaveCall(softAp);
    return NDIS_STATUS_SUCCESS;
}

// ---- Send -----------------------------------------------------------------------------------------

// The first 10 bytes of a sent frame, in place when they are contiguous,
// else through Copy. NULL for a frame shorter than that.
static const UCHAR *SoftApSendPeek(PSEND_DESCRIPTOR Descriptor, PUCHAR Copy)
{
    PSEND_FRAGMENT fragment = Descriptor->Fragment;
    const UCHAR *data;

    if (fragment == NULL) {
        return NULL;
    }
    // Without a NET_BUFFER the bytes lie flat in the fragment itself, so the length test is
    // enough.
    if (fragment->NetBuffer == NULL) {
        return fragment->Length >= SOFTAP_SEND_PEEK_LENGTH ? fragment->Data : NULL;
    }
    if (NET_BUFFER_DATA_LENGTH(fragment->NetBuffer) < SOFTAP_SEND_PEEK_LENGTH) {
        return NULL;
    }
    // NULL here means the 10 bytes are split across buffers, which the copy below gathers. The
    // result may point into Copy, so the caller's buffer has to live as long as the returned
    // pointer is used.
    data = (const UCHAR *)NetBufferDataPointer(fragment->NetBuffer, SOFTAP_SEND_PEEK_LENGTH);
    if (data != NULL) {
        return data;
    }
    if (TxCopyNetBuffer(fragment->NetBuffer, 0, Copy, SOFTAP_SEND_PEEK_LENGTH) != NDIS_STATUS_SUCCESS) {
        return NULL;
    }
    return Copy;
}

_Use_decl_annotations_
NDIS_STATUS SoftApSendCheck(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG SendFlags)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    PSOFTAP_ASSOC_MANAGER manager = &softAp->Manager;
    UCHAR copy[SOFTAP_SEND_PEEK_LENGTH];
    const UCHAR *frame;
    RW_LOCK_STATE lockState;
    USHORT frameControl;
    LONG state;

    UNREFERENCED_PARAMETER(SendFlags);

    SoftApEnterCall(softAp);
    if (SoftApGetState(softAp) != SOFTAP_STATE_RUNNING) {
        SoftApLeaveCall(softAp);
        return STATUS_INVALID_DEVICE_STATE;
    }
    frame = SoftApSendPeek(Descriptor, copy);
    // A frame of 9 bytes or fewer ends here, as its receiver address would be incomplete. Status
    // is written only on refusal; otherwise it keeps the value it came with.
    if (frame == NULL) {
        Descriptor->Status = NDIS_STATUS_INVALID_LENGTH;
    } else if (!NdisEqualMemory(frame + DOT11_ADDRESS1_OFFSET, SoftApBroadcast, sizeof(SoftApBroadcast))) {
        // Only the broadcast address is exempt: any other group address is
        // looked up like a client and so refused for class 3.
        frameControl = (USHORT)(frame[0] | (frame[1] << 8));
        LockOps.AcquireRead(&manager->Lock, &lockState);
        // Heard is FALSE because sending to a client does not prove it is still there, so its
        // inactivity keeps counting.
        state = SoftApClientStateOf(manager, frame + DOT11_ADDRESS1_OFFSET, FALSE);
        LockOps.Release(&manager->Lock, &lockState);
        // The lock is already released, as only the copied state is needed. For a client that is
        // authenticated but not associated, an association response (class 2) passes while from-DS
        // data (class 3) is refused.
        if (!SoftApClassAdmits(SoftApFrameClass(frameControl), state)) {
            Descriptor->Status = STATUS_INVALID_DEVICE_STATE;
        }
    }
    SoftApLeaveCall(softAp);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID SoftApSendComplete(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG CompleteFlags)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    PSOFTAP_ASSOC_MANAGER manager = &softAp->Manager;
    UCHAR copy[SOFTAP_SEND_PEEK_LENGTH];
    const UCHAR *frame;
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;

    UNREFERENCED_PARAMETER(CompleteFlags);

    SoftApEnterCall(softAp);
    // Once the soft AP has left the running state, completions are no longer counted.
    if (SoftApGetState(softAp) == SOFTAP_STATE_RUNNING) {
        frame = SoftApSendPeek(Descriptor, copy);
        if (frame != NULL && !NdisEqualMemory(frame + DOT11_ADDRESS1_OFFSET, SoftApBroadcast, sizeof(SoftApBroadcast))) {
            LockOps.AcquireRead(&manager->Lock, &lockState);
            client = SoftApClientTableFind(&manager->Table, frame + DOT11_ADDRESS1_OFFSET);
            // The client may have been removed between send and completion; the result is then not
            // counted.
            if (client != NULL) {
                // Completions for one client can overlap under the shared lock, so the counters
                // are raised with interlocked operations. Any status other than success counts as
                // a failure.
                InterlockedIncrement64(Descriptor->Status == NDIS_STATUS_SUCCESS
                                           ? (LONG64 volatile *)&client->Statistics.ullTxPacketSuccessCount
                                           : (LONG64 volatile *)&client->Statistics.ullTxPacketFailureCount);
            }
            LockOps.Release(&manager->Lock, &lockState);
        }
    }
    SoftApLeaveCall(softAp);
}

_Use_decl_annotations_
NDIS_STATUS SoftApSendManagementFrame(PSOFTAP_PORT SoftAp, const UCHAR *Frame, USHORT Length)
{
    // No state, class or client check is made at this point; the caller gets the port's own send
    // status.
    return PortSendInternalFrame(SoftAp->Port, Frame, Length);
}
