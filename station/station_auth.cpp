// Station authentication and association exchange.
#include "station/station_auth.h"

#include "driver/dot11_frame.h"
#include "driver/pool_tags.h"
#include "port/bss_list.h"
#include "port/dot11_ie.h"
#include "port/port.h"
#include "port/port_send.h"
#include "sharing/proxy_interface.h"
#include "station/station_adhoc.h"
#include "station/station_connect.h"
#include "station/station_ie.h"
#include "station/station_scan.h"
#include "station/station_status.h"
#include "station/station_candidates.h"
#include "station/station_type.h"

// The lengths here and below count bytes from the start of the frame. A leave frame is the 24-byte
// header plus a 2-byte reason code, and the receive handlers use the same value as the shortest
// frame they will read a reason from.
#define STATION_LEAVE_FRAME_LENGTH 26   // management header and the reason code
#define STATION_AUTH_FRAME_LENGTH  30   // management header, algorithm, sequence, status

// Fields of an authentication body, after the management header.
#define STATION_AUTH_ALGORITHM_OFFSET 24
// Transaction number within the exchange. Open System uses 1 (request) and 2 (answer); Shared Key
// goes on with 3 (challenge returned) and 4 (final answer).
#define STATION_AUTH_SEQUENCE_OFFSET  26
#define STATION_AUTH_STATUS_OFFSET    28
#define STATION_AUTH_ALGORITHM_OPEN   0
#define STATION_AUTH_ALGORITHM_SHARED 1

// Fields of an association response body.
#define STATION_ASSOC_RESPONSE_STATUS_OFFSET   26
#define STATION_ASSOC_RESPONSE_AID_OFFSET      28
#define STATION_ASSOC_RESPONSE_ELEMENTS_OFFSET 30
// The AID field carries two flag bits above a 14-bit number. A field of 0xC005 has both flags set
// and gives AID 5; 0x4005 also gives 5 but does not count as flagged, because both bits must be
// set.
#define STATION_AID_FLAG_BITS 0xC000
#define STATION_AID_MASK      0x3FFF
#define STATION_AID_MAX       2007

// The association request: the buffer, its fixed fields and the second
// Extended Supported Rates element it always carries.
#define STATION_ASSOC_REQUEST_BUFFER_SIZE 2334
// The 24-byte header, then Capability (2 bytes) and Listen Interval (2 bytes); the elements start
// at this offset.
#define STATION_ASSOC_REQUEST_FIXED_LENGTH 28
#define STATION_ASSOC_CAPABILITY          0x0421   // ESS, Short Preamble, Short Slot Time
// The Supported Rates element holds at most eight rates; the rest move to an Extended Supported
// Rates element.
#define STATION_SUPPORTED_RATES_MAX       8
// Rates in units of 500 kbit/s without the basic-rate bit: 0x30 is 48, so 24 Mbit/s, and the
// others are 36, 48 and 54 Mbit/s.
static const UCHAR StationHighRates[4] = {0x30, 0x48, 0x60, 0x6C};

// These checks tie the separately written offsets and lengths together, so changing one without
// the other stops the build: 28 + 2 = 30, 24 + 2 = 26 and 24 + 4 = 28.
C_ASSERT(STATION_AUTH_STATUS_OFFSET + 2 == STATION_AUTH_FRAME_LENGTH);
C_ASSERT(DOT11_HEADER_LENGTH_3ADDR + 2 == STATION_LEAVE_FRAME_LENGTH);
C_ASSERT(DOT11_HEADER_LENGTH_3ADDR + 4 == STATION_ASSOC_REQUEST_FIXED_LENGTH);

// Reads byte by byte, so the field may lie at an odd address and the result does not depend on the
// processor's byte order: the bytes 0x05 0xC0 give 0xC005.
static USHORT StationGetLe16(_In_reads_(2) const UCHAR *p)
{
    return (USHORT)(p[0] | ((USHORT)p[1] << 8));
}

static VOID StationPutLe16At(_Out_writes_(2) PUCHAR p, _In_ USHORT Value)
{
    p[0] = (UCHAR)(Value & 0xFF);
    p[1] = (UCHAR)(Value >> 8);
}

// Writes the management header of a frame to the BSS: the frame control,
// Duration 0, the AP, the own address, the BSSID, Sequence Control 0.
static VOID StationWriteMgmtHeader(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _Out_writes_(24) PUCHAR Frame,
                                   _In_ USHORT FrameControl)
{
    KIRQL irql;

    StationPutLe16At(Frame, FrameControl);
    StationPutLe16At(Frame + DOT11_DURATION_OFFSET, 0);
    // The two addresses are copied under the record lock so that they belong together. The lock is
    // taken here, so a caller must not already hold it: a spin lock cannot be taken twice by the
    // same processor.
    KeAcquireSpinLock(&Bss->Lock, &irql);
    NdisMoveMemory(Frame + DOT11_ADDRESS1_OFFSET, Bss->Address, DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(Frame + DOT11_ADDRESS3_OFFSET, Bss->Bssid, DOT11_ADDRESS_LENGTH);
    KeReleaseSpinLock(&Bss->Lock, irql);
    NdisMoveMemory(Frame + DOT11_ADDRESS2_OFFSET, ProxyGetMacAddress(Station->Port->Proxy), DOT11_ADDRESS_LENGTH);
    StationPutLe16At(Frame + DOT11_SEQUENCE_CONTROL_OFFSET, 0);
}

static USHORT StationMgmtFrameControl(_In_ UCHAR Subtype)
{
    // The type goes to bits 2-3 and the subtype to bits 4-7. Authentication, management subtype
    // 11, gives 0x00B0.
    return (USHORT)((DOT11_FC_TYPE_MANAGEMENT << 2) | (Subtype << 4));
}

// A zeroed frame buffer of Length bytes; NULL when there is no memory.
static PUCHAR StationFrameAllocate(_In_ PSTATION_CONTEXT Station, _In_ ULONG Length)
{
    PUCHAR frame = (PUCHAR)NdisAllocateMemoryWithTagPriority(Station->Port->NdisHandle, Length, POOL_TAG_STATION,
                                                             NormalPoolPriority);

    if (frame != NULL) {
        // Builders write only the fields they need; zeroing keeps old pool contents out of a frame
        // that goes on the air.
        NdisZeroMemory(frame, Length);
    }
    return frame;
}

// Frees a frame made by StationFrameAllocate. NULL is accepted, so a caller can run one cleanup
// path whether or not its build succeeded. The request kept in a BSS record must not be passed
// here, because the record owns it.
_Use_decl_annotations_
VOID StationFrameFree(PSTATION_CONTEXT Station, PBSS_RECORD Bss, PUCHAR Frame, ULONG Length)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(Bss);
    UNREFERENCED_PARAMETER(Length);
    if (Frame != NULL) {
        NdisFreeMemory(Frame, 0, 0);
    }
}

// Builds and sends one deauthentication or disassociation.
static NDIS_STATUS StationSendLeaveFrame(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ UCHAR Subtype,
                                         _In_ USHORT Reason)
{
    PUCHAR frame;
    NDIS_STATUS status;

    frame = StationFrameAllocate(Station, STATION_LEAVE_FRAME_LENGTH);
    if (frame == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    StationWriteMgmtHeader(Station, Bss, frame, StationMgmtFrameControl(Subtype));
    StationPutLe16At(frame + DOT11_HEADER_LENGTH_3ADDR, Reason);
    // The frame is freed straight after the send, whatever its status, which relies on the send
    // working from its own copy. The status only says how the send went; nothing waits for the AP
    // to react.
    status = PortSendInternalFrame(Station->Port, frame, STATION_LEAVE_FRAME_LENGTH);
    StationFrameFree(Station, Bss, frame, STATION_LEAVE_FRAME_LENGTH);
    return status;
}

// Sends the frame only. The association state and the BSS record stay as they are, so a caller
// that is leaving the BSS must update both itself and must hold a reference on the record during
// the call.
_Use_decl_annotations_
NDIS_STATUS StationSendDeauthentication(PSTATION_CONTEXT Station, PBSS_RECORD Bss, USHORT Reason)
{
    return StationSendLeaveFrame(Station, Bss, DOT11_FC_SUBTYPE_DEAUTHENTICATION, Reason);
}

_Use_decl_annotations_
NDIS_STATUS StationSendDisassociation(PSTATION_CONTEXT Station, PBSS_RECORD Bss, USHORT Reason)
{
    return StationSendLeaveFrame(Station, Bss, DOT11_FC_SUBTYPE_DISASSOCIATION, Reason);
}

// Arms a step timer and counts its hold on the busy count. A timer still
// queued from an earlier step that its frame ended before the timer was
// armed is moved to the new time and keeps the one hold it had.
static VOID StationArmStepTimer(_In_ PSTATION_CONTEXT Station, _In_ NDIS_HANDLE Timer, _In_ ULONG TimeoutMs)
{
    LARGE_INTEGER due;

    // A negative due time is relative and counted in 100 ns units: a time-out of 100 ms becomes
    // -1,000,000.
    due.QuadPart = -10000LL * (LONGLONG)TimeoutMs;
    // The hold is counted before the timer is set, because the callback may run at once on another
    // processor and give the hold back. Counting afterwards would let the busy count drop too low
    // in between.
    InterlockedIncrement(&Station->BusyCount);
    // TRUE means the timer was already queued. Its earlier hold still stands and the callback will
    // run once, so the hold just added is taken back.
    if (NdisSetTimerObject(Timer, due, 0, NULL)) {
        InterlockedDecrement(&Station->BusyCount);
    }
}

// Cancels a step timer; a timer removed before it ran gives its hold back.
static VOID StationCancelStepTimer(_In_ PSTATION_CONTEXT Station, _In_ NDIS_HANDLE Timer)
{
    // FALSE means the timer was not queued: it was never armed, or its callback has started and
    // gives the hold back itself at its end. Decrementing in that case too would release the same
    // hold twice.
    if (NdisCancelTimerObject(Timer)) {
        InterlockedDecrement(&Station->BusyCount);
    }
}

// Sends the request of a step whose state is SentState: a failed send
// puts the state back to STARTED (when the step still waits), a sent one
// arms the step's timer. Returns the send's status.
static NDIS_STATUS StationSendStepFrame(_In_ PSTATION_CONTEXT Station, _In_ PUCHAR Frame, _In_ ULONG Length,
                                        _In_ ULONG SentState, _In_ NDIS_HANDLE Timer, _In_ ULONG TimeoutMs)
{
    // The caller has already set SentState, so an answer that arrives before this call returns
    // finds the station waiting for it. The lengths passed fit a USHORT: 30 for an authentication
    // and at most 2334 for an association request.
    NDIS_STATUS status = PortSendInternalFrame(Station->Port, Frame, (USHORT)Length);

    if (status != NDIS_STATUS_SUCCESS) {
        StationLock(Station);
        // The state may have moved on while the send ran without the lock; only a step that still
        // waits is put back, so a newer state is not overwritten.
        if (Station->AssocState == SentState) {
            Station->AssocState = STATION_ASSOC_STARTED;
        }
        StationUnlock(Station);
    } else {
        // The answer may already have ended the step, with no timer there to cancel. The timer
        // armed here then expires later, finds another state and only gives its hold back.
        StationArmStepTimer(Station, Timer, TimeoutMs);
    }
    return status;
}

// The authentication algorithm number the station uses and takes in
// answers, FALSE when its algorithm has none.
static BOOLEAN StationAuthAlgorithmNumber(_In_ PSTATION_CONTEXT Station, _Out_ PUSHORT Number)
{
    // WPA and RSNA authenticate with Open System at this level, since their key exchange follows
    // the association. Only the Shared Key setting uses the other number. On FALSE,
    // StationReceiveAuthResponse ignores the frame.
    switch (Station->Settings.AuthAlgorithm) {
    case DOT11_AUTH_ALGO_80211_SHARED_KEY:
        *Number = STATION_AUTH_ALGORITHM_SHARED;
        return TRUE;
    case DOT11_AUTH_ALGO_80211_OPEN:
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK:
    case DOT11_AUTH_ALGO_RSNA:
    case DOT11_AUTH_ALGO_RSNA_PSK:
        *Number = STATION_AUTH_ALGORITHM_OPEN;
        return TRUE;
    default:
        *Number = 0;
        return FALSE;
    }
}

// Whether a received management frame comes from the current BSS to the
// own address: Address 1 own, Address 2 the AP, Address 3 the BSSID. The
// frame holds at least the 24-byte header. Station spin lock held.
static BOOLEAN StationFrameFromCurrentBss(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(24) const UCHAR *Frame)
{
    PBSS_RECORD bss = Station->CurrentBss;
    BOOLEAN match;

    // Without a current BSS nothing matches, so a TRUE result also tells the caller that
    // CurrentBss is not NULL; the receive handlers depend on this. Address 1 must be the station's
    // own address, so a broadcast frame does not match.
    if (bss == NULL ||
        !NdisEqualMemory(Frame + DOT11_ADDRESS1_OFFSET, ProxyGetMacAddress(Station->Port->Proxy),
                         DOT11_ADDRESS_LENGTH)) {
        return FALSE;
    }
    // The station lock has already raised the IRQL to DISPATCH_LEVEL, hence the DPC-level form.
    // The order is station lock first, then record lock, as in the other functions here that hold
    // both; taking them the other way round could deadlock.
    KeAcquireSpinLockAtDpcLevel(&bss->Lock);
    match = (BOOLEAN)(NdisEqualMemory(Frame + DOT11_ADDRESS2_OFFSET, bss->Address, DOT11_ADDRESS_LENGTH) &&
                      NdisEqualMemory(Frame + DOT11_ADDRESS3_OFFSET, bss->Bssid, DOT11_ADDRESS_LENGTH));
    KeReleaseSpinLockFromDpcLevel(&bss->Lock);
    return match;
}

// The current BSS, read under the station spin lock; the attempt's
// reference keeps it.
static PBSS_RECORD StationCurrentBss(_In_ PSTATION_CONTEXT Station)
{
    PBSS_RECORD bss;

    StationLock(Station);
    bss = Station->CurrentBss;
    StationUnlock(Station);
    return bss;
}

// Builds the first frame of the exchange. On success the caller owns *Frame and frees it with
// StationFrameFree; on failure *Frame is NULL and *Length 0.
_Use_decl_annotations_
NDIS_STATUS StationAuthBuildRequest(PSTATION_CONTEXT Station, PBSS_RECORD Bss, PUCHAR *Frame, PULONG Length)
{
    PUCHAR frame;

    *Frame = NULL;
    *Length = 0;
    frame = StationFrameAllocate(Station, STATION_AUTH_FRAME_LENGTH);
    if (frame == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    StationWriteMgmtHeader(Station, Bss, frame, StationMgmtFrameControl(DOT11_FC_SUBTYPE_AUTHENTICATION));
    // Every setting other than Shared Key asks for Open System, including the WPA and RSNA ones.
    StationPutLe16At(frame + STATION_AUTH_ALGORITHM_OFFSET,
                     (Station->Settings.AuthAlgorithm == DOT11_AUTH_ALGO_80211_SHARED_KEY)
                         ? STATION_AUTH_ALGORITHM_SHARED
                         : STATION_AUTH_ALGORITHM_OPEN);
    StationPutLe16At(frame + STATION_AUTH_SEQUENCE_OFFSET, 1);
    StationPutLe16At(frame + STATION_AUTH_STATUS_OFFSET, 0);
    *Frame = frame;
    *Length = STATION_AUTH_FRAME_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

// Turns the AP's challenge into the third Shared Key frame. The reply is exactly as long as the
// received frame, so the caller sends and frees it with the received length. On success the caller
// owns *Frame.
_Use_decl_annotations_
NDIS_STATUS StationAuthBuildChallengeReply(PSTATION_CONTEXT Station, PBSS_RECORD Bss, const UCHAR *Received,
                                           ULONG ReceivedLength, PUCHAR *Frame)
{
    PUCHAR frame;

    *Frame = NULL;
    // The lower limit covers the fixed fields rewritten below, up to byte 29. The upper one is
    // needed because the send takes the length as a USHORT.
    if (ReceivedLength < STATION_AUTH_FRAME_LENGTH || ReceivedLength > MAXUSHORT) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    frame = StationFrameAllocate(Station, ReceivedLength);
    if (frame == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The challenge text and whatever follows it go back as they came.
    NdisMoveMemory(frame, Received, ReceivedLength);
    // The copy still has the AP as sender, so the header is rewritten to address the AP. This must
    // come after the copy, which would otherwise overwrite it. The Protected bit is set because
    // the third Shared Key frame is sent encrypted.
    StationWriteMgmtHeader(Station, Bss, frame,
                           (USHORT)(StationMgmtFrameControl(DOT11_FC_SUBTYPE_AUTHENTICATION) | DOT11_FC_PROTECTED));
    // StationWriteMgmtHeader has just set Duration to 0; this puts the received value back.
    NdisMoveMemory(frame + DOT11_DURATION_OFFSET, Received + DOT11_DURATION_OFFSET, 2);
    StationPutLe16At(frame + STATION_AUTH_ALGORITHM_OFFSET, STATION_AUTH_ALGORITHM_SHARED);
    StationPutLe16At(frame + STATION_AUTH_SEQUENCE_OFFSET, 3);
    StationPutLe16At(frame + STATION_AUTH_STATUS_OFFSET, 0);
    *Frame = frame;
    return NDIS_STATUS_SUCCESS;
}

// Starts the authentication step: builds the request, moves the state to AUTH_SENT, sends the
// frame and arms the timer. When it returns an error it has already reported SYSTEM_ERROR through
// StationConnectStepComplete, so the caller must not report the failure a second time.
_Use_decl_annotations_
NDIS_STATUS StationAuthStart(PSTATION_CONTEXT Station, PBSS_RECORD Bss, ULONG TimeoutMs)
{
    PUCHAR frame = NULL;
    ULONG length = 0;
    NDIS_STATUS status;

    status = StationAuthBuildRequest(Station, Bss, &frame, &length);

    StationLock(Station);
    if (status != NDIS_STATUS_SUCCESS) {
        // Only an attempt still in JOINED is put back to STARTED; if the state has changed
        // meanwhile, it is left alone.
        if (Station->AssocState == STATION_ASSOC_JOINED) {
            Station->AssocState = STATION_ASSOC_STARTED;
        }
    } else if (Station->ConnState < STATION_CONN_CONNECTING) {
        // The connection was given up while the frame was being built, so nothing is sent and the
        // association state is not touched. The frame is freed below.
        status = STATUS_CANCELLED;
    } else {
        // State and expected number are set before the send, because the answer may arrive before
        // the send returns and would be dropped if the station were not yet waiting for number 2.
        Station->AssocState = STATION_ASSOC_AUTH_SENT;
        Station->ExpectedAuthSequence = 2;
    }
    StationUnlock(Station);

    if (status == NDIS_STATUS_SUCCESS) {
        status = StationSendStepFrame(Station, frame, length, STATION_ASSOC_AUTH_SENT, Station->AuthTimer, TimeoutMs);
    }

    // The authentication request is not kept, unlike the association request. Both outcomes pass
    // here, and after a failed build the pointer is NULL.
    StationFrameFree(Station, Bss, frame, length);
    if (status != NDIS_STATUS_SUCCESS) {
        StationConnectStepComplete(Station, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS StationAuthenticate(PSTATION_CONTEXT Station, PBSS_RECORD Bss, ULONG TimeoutMs)
{
    return StationAuthStart(Station, Bss, TimeoutMs);
}

// Only hands the context on; StationAuthTimeout gives back the busy hold that StationArmStepTimer
// counted for this run.
_Use_decl_annotations_
VOID StationAuthTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                              PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    StationAuthTimeout((PSTATION_CONTEXT)FunctionContext);
}

_Use_decl_annotations_
VOID StationAssocTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                               PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    StationAssocTimeout((PSTATION_CONTEXT)FunctionContext);
}

_Use_decl_annotations_
VOID StationAuthTimeout(PSTATION_CONTEXT Station)
{
    BOOLEAN expired = FALSE;

    StationLock(Station);
    // The state decides, under the lock, whether the time-out or the answer ends the step. If the
    // answer came first the state is no longer AUTH_SENT and nothing is reported, so the step has
    // one result.
    if (Station->AssocState == STATION_ASSOC_AUTH_SENT) {
        Station->AssocState = STATION_ASSOC_STARTED;
        expired = TRUE;
    }
    StationUnlock(Station);
    if (expired) {
        StationConnectStepComplete(Station, DOT11_ASSOC_STATUS_UNREACHABLE);
    }
    // Gives back the timer's hold last, after the completion, so the station still counts as busy
    // while the result is being handled.
    InterlockedDecrement(&Station->BusyCount);
}

// Ends the authentication step. A failure goes straight to the association result; success marks
// the record as authenticated and starts the association step at once on the same thread. The
// station lock must not be held, because this takes it.
_Use_decl_annotations_
VOID StationConnectStepComplete(PSTATION_CONTEXT Station, DOT11_ASSOC_STATUS Status)
{
    PBSS_RECORD bss;
    KIRQL irql;

    if (Status != DOT11_ASSOC_STATUS_SUCCESS) {
        StationAssociationResult(Station, Status);
        return;
    }
    bss = StationCurrentBss(Station);
    // The attempt may have lost its BSS since the step ended; it is then reported as a system
    // error instead of going on without a record.
    if (bss == NULL) {
        StationAssociationResult(Station, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
        return;
    }
    KeAcquireSpinLock(&bss->Lock, &irql);
    bss->AssocState = dot11_assoc_state_auth_unassoc;
    // The record lock is released before StationAssocStart, which takes it again while building
    // the request. That call reports its own failures, so its status is dropped.
    KeReleaseSpinLock(&bss->Lock, irql);
    (VOID)StationAssocStart(Station, bss, STATION_ASSOC_TIMEOUT_MS);
}

_Use_decl_annotations_
VOID StationReceiveAuthentication(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    if (Length < STATION_AUTH_FRAME_LENGTH) {
        return;
    }
    // An infrastructure station waits for the answer to its own request; with any other BSS type
    // the frame goes to the ad hoc part.
    if (Station->Settings.DesiredBssType == dot11_BSS_type_infrastructure) {
        StationReceiveAuthResponse(Station, Fragment->Data, Length);
    } else {
        IbssReceiveAuthentication(Station, Fragment->Data, Length);
    }
}

_Use_decl_annotations_
VOID StationReceiveAuthResponse(PSTATION_CONTEXT Station, const UCHAR *Frame, ULONG Length)
{
    DOT11_ASSOC_STATUS result = DOT11_ASSOC_STATUS_SUCCESS;
    PBSS_RECORD bss = NULL;
    BOOLEAN taken = FALSE;
    BOOLEAN reply = FALSE;
    USHORT algorithm;
    USHORT expected;
    USHORT sequence;
    USHORT code;
    PUCHAR frame;

    if (Length < STATION_AUTH_FRAME_LENGTH) {
        return;
    }
    algorithm = StationGetLe16(Frame + STATION_AUTH_ALGORITHM_OFFSET);
    sequence = StationGetLe16(Frame + STATION_AUTH_SEQUENCE_OFFSET);
    code = StationGetLe16(Frame + STATION_AUTH_STATUS_OFFSET);

    // The work goes on after the lock is released, so this hold keeps the station busy until the
    // last line.
    InterlockedIncrement(&Station->BusyCount);
    StationLock(Station);
    // The state, the sender, the algorithm and the sequence number must all fit. Anything else is
    // ignored and the timer keeps running. A repeated challenge is dropped too: after the first
    // one number 4 is expected, so a second frame with number 2 no longer matches.
    if (Station->AssocState == STATION_ASSOC_AUTH_SENT && Station->ConnState >= STATION_CONN_CONNECTING &&
        StationFrameFromCurrentBss(Station, Frame) && StationAuthAlgorithmNumber(Station, &expected) &&
        algorithm == expected && sequence == Station->ExpectedAuthSequence) {
        bss = Station->CurrentBss;
        // A refusal ends the step with the AP's status code in the result: code 13 gives
        // DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE | 13.
        if (code != 0) {
            Station->AssocState = STATION_ASSOC_STARTED;
            result = DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE | code;
            taken = TRUE;
        } else if (algorithm == STATION_AUTH_ALGORITHM_SHARED && sequence == 2) {
            // The challenge is answered; the step's timer keeps running and
            // may end the attempt meanwhile, so the reply holds the record.
            Station->ExpectedAuthSequence = 4;
            // Taken under the station lock, while CurrentBss still guarantees the record. Without
            // it, a time-out could end the attempt and release the record while the reply is being
            // built.
            InterlockedIncrement(&bss->RefCount);
            reply = TRUE;
        } else {
            // Reached by an Open System answer (number 2) and by the final Shared Key answer
            // (number 4), both with status 0.
            Station->AssocState = STATION_ASSOC_AUTHENTICATED;
            taken = TRUE;
        }
    }
    StationUnlock(Station);

    // Sending and completing happen outside the station lock, which the functions called here take
    // themselves. At most one of reply and taken is set.
    if (reply) {
        // The reply is built in its own buffer: the received frame goes on
        // up the receive path as it came. A reply that cannot be built or
        // sent leaves the step to its time-out.
        if (StationAuthBuildChallengeReply(Station, bss, Frame, Length, &frame) == NDIS_STATUS_SUCCESS) {
            (VOID)PortSendInternalFrame(Station->Port, frame, (USHORT)Length);
            StationFrameFree(Station, bss, frame, Length);
        }
        InterlockedDecrement(&bss->RefCount);
    } else if (taken) {
        // The timer is cancelled before the completion starts the next step. If its callback is
        // already running, it finds the state changed and reports nothing.
        StationCancelStepTimer(Station, Station->AuthTimer);
        StationConnectStepComplete(Station, result);
    }
    InterlockedDecrement(&Station->BusyCount);
}

// The SSID of the association request: the desired SSID, or when it is
// empty the SSID the candidate was matched by. Record lock held.
static VOID StationAssocSsid(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _Out_ PDOT11_SSID Ssid)
{
    if (Station->Settings.DesiredSsid.uSSIDLength != 0) {
        *Ssid = Station->Settings.DesiredSsid;
    } else if (!StationCandidateSsid(Bss, Ssid)) {
        // With no SSID from either source, the length of 0 makes the request carry an empty SSID
        // element.
        NdisZeroMemory(Ssid, sizeof(*Ssid));
    }
}

// The elements of the association request after its fixed fields, from
// *Cursor with *Room bytes left. Record lock held.
static NDIS_STATUS StationAssocWriteElements(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss,
                                             _In_ PDOT11_RATE_SET Rates, _Inout_ PUCHAR *Cursor,
                                             _Inout_ PUSHORT Room)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    static const UCHAR broadcast[DOT11_ADDRESS_LENGTH] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    DOT11_SSID ssid;
    ULONG first;
    NDIS_STATUS status;

    StationAssocSsid(Station, Bss, &ssid);
    status = Dot11IeAppend(Cursor, Room, DOT11_INFO_ELEMENT_ID_SSID, (UCHAR)ssid.uSSIDLength, ssid.ucSSID);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // Rates comes in as the proxy's operational rates and is worked against the BSS here, so the
    // split below must come after this call. StationReceiveAssocResponse does not use this set; it
    // takes its rates from the AP's answer.
    status = StationIntersectRates(Bss, Rates);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // With 12 rates, 8 go into Supported Rates and the remaining 4 into Extended Supported Rates.
    // With 8 or fewer, the second append is skipped.
    first = (Rates->uRateSetLength > STATION_SUPPORTED_RATES_MAX) ? STATION_SUPPORTED_RATES_MAX
                                                                  : Rates->uRateSetLength;
    status = Dot11IeAppend(Cursor, Room, DOT11_INFO_ELEMENT_ID_SUPPORTED_RATES, (UCHAR)first, Rates->ucRateSet);
    if (status == NDIS_STATUS_SUCCESS && Rates->uRateSetLength > first) {
        status = Dot11IeAppend(Cursor, Room, DOT11_INFO_ELEMENT_ID_EXTD_SUPPORTED_RATES,
                               (UCHAR)(Rates->uRateSetLength - first), Rates->ucRateSet + first);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = Dot11IeAppend(Cursor, Room, DOT11_INFO_ELEMENT_ID_EXTD_SUPPORTED_RATES, sizeof(StationHighRates),
                               StationHighRates);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // Only WPA and RSNA settings add a security element; Open System and Shared Key requests go
    // without one.
    switch (settings->AuthAlgorithm) {
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK:
    case DOT11_AUTH_ALGO_RSNA:
    case DOT11_AUTH_ALGO_RSNA_PSK:
        status = StationWriteAssocSecurityIe(Station, Bss, Cursor, Room);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        break;
    default:
        break;
    }

    // The OS's extra elements, when meant for this BSS and when they fit.
    if (settings->ExtraElements != NULL && settings->ExtraElementsLength != 0 &&
        settings->ExtraElementsLength < *Room &&
        (NdisEqualMemory(settings->AssociationBssid, broadcast, DOT11_ADDRESS_LENGTH) ||
         NdisEqualMemory(settings->AssociationBssid, Bss->Bssid, DOT11_ADDRESS_LENGTH))) {
        // The bytes are copied as they are, so the block must already consist of complete elements
        // with their IDs and lengths. A block that does not fit, or is meant for another BSSID, is
        // left out and the request is still sent.
        NdisMoveMemory(*Cursor, settings->ExtraElements, settings->ExtraElementsLength);
        *Cursor += settings->ExtraElementsLength;
        *Room = (USHORT)(*Room - settings->ExtraElementsLength);
    }
    return NDIS_STATUS_SUCCESS;
}

// Builds the association request in a buffer of fixed size. On success the caller owns *Frame, and
// *Length is the part written, not the buffer's size; on failure the buffer is freed and the
// outputs are NULL and 0.
_Use_decl_annotations_
NDIS_STATUS StationAssocBuildRequest(PSTATION_CONTEXT Station, PBSS_RECORD Bss, PUCHAR *Frame, PULONG Length)
{
    DOT11_RATE_SET rates;
    ULONG written = 0;
    ULONG needed = 0;
    // Bytes left for elements: 2334 - 28 = 2306. It shrinks as the cursor advances, so the two
    // must be changed together.
    USHORT room = STATION_ASSOC_REQUEST_BUFFER_SIZE - STATION_ASSOC_REQUEST_FIXED_LENGTH;
    PUCHAR frame;
    PUCHAR cursor;
    NDIS_STATUS status;
    KIRQL irql;

    *Frame = NULL;
    *Length = 0;
    frame = StationFrameAllocate(Station, STATION_ASSOC_REQUEST_BUFFER_SIZE);
    if (frame == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Must run before the record lock is taken below, because it takes that lock itself.
    StationWriteMgmtHeader(Station, Bss, frame, StationMgmtFrameControl(DOT11_FC_SUBTYPE_ASSOCIATION_REQUEST));
    StationPutLe16At(frame + DOT11_HEADER_LENGTH_3ADDR, STATION_ASSOC_CAPABILITY);
    StationPutLe16At(frame + DOT11_HEADER_LENGTH_3ADDR + 2, Station->Settings.ListenInterval);
    cursor = frame + STATION_ASSOC_REQUEST_FIXED_LENGTH;

    NdisZeroMemory(&rates, sizeof(rates));
    status = ProxyGetOperationalRateSet(Station->Port->Proxy, &rates, sizeof(rates), &written, &needed);
    if (status == NDIS_STATUS_SUCCESS) {
        // The lock covers the whole element run, so the SSID, rates and security element are taken
        // from one state of the record.
        KeAcquireSpinLock(&Bss->Lock, &irql);
        status = StationAssocWriteElements(Station, Bss, &rates, &cursor, &room);
        KeReleaseSpinLock(&Bss->Lock, irql);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        StationFrameFree(Station, Bss, frame, STATION_ASSOC_REQUEST_BUFFER_SIZE);
        return status;
    }
    *Frame = frame;
    *Length = (ULONG)(cursor - frame);
    return NDIS_STATUS_SUCCESS;
}

// Starts the association step after a successful authentication. As in StationAuthStart, an error
// has already been reported when it is returned, here through StationAssocComplete.
_Use_decl_annotations_
NDIS_STATUS StationAssocStart(PSTATION_CONTEXT Station, PBSS_RECORD Bss, ULONG TimeoutMs)
{
    PUCHAR frame = NULL;
    ULONG length = 0;
    NDIS_STATUS status;

    status = StationAssocBuildRequest(Station, Bss, &frame, &length);

    StationLock(Station);
    if (status != NDIS_STATUS_SUCCESS) {
        if (Station->AssocState == STATION_ASSOC_AUTHENTICATED) {
            Station->AssocState = STATION_ASSOC_STARTED;
        }
    } else if (Station->ConnState > STATION_CONN_STOPPING && Station->AssocState == STATION_ASSOC_AUTHENTICATED) {
        // Reached only while the connection is still wanted and the state is AUTHENTICATED. If a
        // deauthentication has arrived since, the state differs and the branch below cancels the
        // step.
        Station->AssocState = STATION_ASSOC_ASSOC_SENT;
        // The record keeps the request for the association completion.
        KeAcquireSpinLockAtDpcLevel(&Bss->Lock);
        // A request left from an earlier attempt with this BSS is freed before it is replaced.
        if (Bss->AssocRequest != NULL) {
            NdisFreeMemory(Bss->AssocRequest, 0, 0);
        }
        // Ownership passes to the record here. The function no longer frees the frame, not even
        // when the send fails.
        Bss->AssocRequest = frame;
        Bss->AssocRequestLength = (USHORT)length;
        KeReleaseSpinLockFromDpcLevel(&Bss->Lock);
    } else {
        // The frame was not handed to the record, so it is still this function's to free.
        StationFrameFree(Station, Bss, frame, length);
        frame = NULL;
        status = STATUS_CANCELLED;
    }
    StationUnlock(Station);

    if (status == NDIS_STATUS_SUCCESS) {
        // The send copies the frame before it can reach the AP, so no
        // answer can end the attempt and free the record's copy meanwhile.
        status = StationSendStepFrame(Station, frame, length, STATION_ASSOC_ASSOC_SENT, Station->AssocTimer,
                                      TimeoutMs);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // Covers a failed build, a cancelled step and a failed send; in the last case
        // StationSendStepFrame has already put the state back to STARTED.
        StationAssocComplete(Station, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    }
    return status;
}

_Use_decl_annotations_
VOID StationAssocComplete(PSTATION_CONTEXT Station, DOT11_ASSOC_STATUS Status)
{
    StationAssociationResult(Station, Status);
}

_Use_decl_annotations_
VOID StationAssocTimeout(PSTATION_CONTEXT Station)
{
    DOT11_ASSOC_STATUS result = DOT11_ASSOC_STATUS_SUCCESS;

    StationLock(Station);
    // Two states end the attempt here: no answer came, or the AP deauthenticated the station
    // during the association step. In any other state result stays SUCCESS, which here means there
    // is nothing to report.
    if (Station->AssocState == STATION_ASSOC_ASSOC_SENT) {
        Station->AssocState = STATION_ASSOC_STARTED;
        result = DOT11_ASSOC_STATUS_UNREACHABLE;
    } else if (Station->AssocState == STATION_ASSOC_DEAUTHENTICATED) {
        Station->AssocState = STATION_ASSOC_STARTED;
        // The saved reason is added to the base status: reason 7 gives
        // DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + 7.
        result = DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + Station->SavedDeauthReason;
    }
    StationUnlock(Station);
    if (result != DOT11_ASSOC_STATUS_SUCCESS) {
        StationAssocComplete(Station, result);
    }
    InterlockedDecrement(&Station->BusyCount);
}

// Takes the AP's answer to the association request. Under the station lock it decides the result
// and stores the response in the BSS record; after the lock is released it sets up the proxy,
// stops the timer and reports. A frame that does not belong to the step changes nothing and leaves
// the timer running.
_Use_decl_annotations_
VOID StationReceiveAssocResponse(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    const UCHAR *frame = Fragment->Data;
    DOT11_ASSOC_STATUS result = DOT11_ASSOC_STATUS_SUCCESS;
    DOT11_RATE_SET rates;
    PBSS_RECORD bss = NULL;
    BOOLEAN accepted = FALSE;
    USHORT code;
    USHORT aidField;
    USHORT aid = 0;
    PUCHAR copy;
    LARGE_INTEGER now;
    ULONG phyIndex = 0;

    NdisZeroMemory(&rates, sizeof(rates));
    InterlockedIncrement(&Station->BusyCount);
    StationLock(Station);
    // The length must cover the fixed fields up to byte 29 and fit the record's USHORT length. A
    // second response is ignored, because the first one moves the state away from ASSOC_SENT.
    if (Station->AssocState == STATION_ASSOC_ASSOC_SENT && Station->ConnState >= STATION_CONN_CONNECTING &&
        Length >= STATION_ASSOC_RESPONSE_ELEMENTS_OFFSET && Length <= MAXUSHORT &&
        StationFrameFromCurrentBss(Station, frame)) {
        bss = Station->CurrentBss;
        code = StationGetLe16(frame + STATION_ASSOC_RESPONSE_STATUS_OFFSET);
        aidField = StationGetLe16(frame + STATION_ASSOC_RESPONSE_AID_OFFSET);
        if (code != 0) {
            Station->AssocState = STATION_ASSOC_STARTED;
            result = DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE | code;
        } else {
            Station->Settings.AidFlagged = (BOOLEAN)((aidField & STATION_AID_FLAG_BITS) == STATION_AID_FLAG_BITS);
            aid = (USHORT)(aidField & STATION_AID_MASK);
            // An accepting response still fails when its AID is above 2007 or its rates cannot be
            // read: a field of 0xC7D8 gives AID 2008 and is refused.
            if (aid > STATION_AID_MAX ||
                Dot11IeGetRates(frame + STATION_ASSOC_RESPONSE_ELEMENTS_OFFSET,
                                Length - STATION_ASSOC_RESPONSE_ELEMENTS_OFFSET, FALSE,
                                &rates) != NDIS_STATUS_SUCCESS) {
                Station->AssocState = STATION_ASSOC_STARTED;
                // Reported as if the AP had answered with status 1, the unspecified failure.
                result = DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE | 1;
                aid = 0;
            } else {
                Station->AssocState = STATION_ASSOC_ASSOC_ACCEPTED;
                Station->Settings.Aid = aid;
                accepted = TRUE;
            }
        }

        // The response is kept for refusals too. The copy is needed because the received frame
        // belongs to the receive path. Without memory the record holds NULL with length 0, and the
        // association still goes on.
        copy = (PUCHAR)NdisAllocateMemoryWithTagPriority(Station->Port->NdisHandle, Length, POOL_TAG_STATION,
                                                         NormalPoolPriority);
        NdisGetCurrentSystemTime(&now);
        KeAcquireSpinLockAtDpcLevel(&bss->Lock);
        if (bss->AssocResponse != NULL) {
            NdisFreeMemory(bss->AssocResponse, 0, 0);
        }
        bss->AssocResponse = copy;
        bss->AssocResponseLength = 0;
        if (copy != NULL) {
            NdisMoveMemory(copy, frame, Length);
            bss->AssocResponseLength = (USHORT)Length;
        }
        bss->AssocId = aid;
        bss->AssocTime = (ULONGLONG)now.QuadPart;
        bss->AssocState = dot11_assoc_state_auth_assoc;
        // Read while the record lock is held, for use after both locks are released.
        phyIndex = bss->PhyIndex;
        KeReleaseSpinLockFromDpcLevel(&bss->Lock);
    }
    StationUnlock(Station);

    // A record here means the response was taken, whether it accepted or refused. The proxy is set
    // up before StationAssocComplete, so the keys, the group cipher and the rates are in place
    // when the result is reported.
    if (bss != NULL) {
        if (accepted) {
            ProxyReleaseStaleKeys(Station->Port->Proxy);
            Station->Settings.ActivePhyId = phyIndex;
            // The group cipher is set here only when the settings allow more than one multicast
            // cipher.
            if (Station->Settings.MulticastCipherCount > 1) {
                ProxySetCipher(Station->Port->Proxy, FALSE, Station->Settings.GroupCipher);
            }
            (VOID)ProxySetBssRates(Station->Port->Proxy, rates.ucRateSet, rates.uRateSetLength);
        }
        StationCancelStepTimer(Station, Station->AssocTimer);
        StationAssocComplete(Station, result);
    }
    InterlockedDecrement(&Station->BusyCount);
}

// Takes the associated AP out of the station when a frame of it ends the
// association: association state NONE, the record not associated. Returns
// the record with the station's reference, which the caller gives back.
// Station spin lock held.
static PBSS_RECORD StationDropAssociatedBss(_In_ PSTATION_CONTEXT Station)
{
    // Not checked for NULL: both callers get here only after StationFrameFromCurrentBss has
    // matched under the same lock hold. Clearing CurrentBss also makes a repeated leave frame from
    // this AP fail that match, so the loss is indicated once.
    PBSS_RECORD bss = Station->CurrentBss;

    Station->CurrentBss = NULL;
    Station->AssocState = STATION_ASSOC_NONE;
    KeAcquireSpinLockAtDpcLevel(&bss->Lock);
    bss->AssocState = dot11_assoc_state_unauth_unassoc;
    KeReleaseSpinLockFromDpcLevel(&bss->Lock);
    return bss;
}

// After the AP ended the association: DISASSOCIATION with the status, the
// periodic scan kicked so that it leads to a roam while the connection is
// still wanted, 2 penalty points and the station's reference given back.
static VOID StationApLeft(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ DOT11_ASSOC_STATUS Status)
{
    BOOLEAN kick;

    StationIndicateDisassociation(Station, Bss, Status);
    StationLock(Station);
    // Read again under the lock, since a disconnect may have started after the caller released it;
    // a scan that leads to a roam is then no longer wanted.
    kick = (BOOLEAN)(Station->ConnState > STATION_CONN_STOPPING);
    StationUnlock(Station);
    if (kick) {
        StationScanTimerKick(Station);
    }
    StationBssPenalize(Bss, 2);
    // The record may go away once the reference is given back, so this must stay its last use.
    InterlockedDecrement(&Bss->RefCount);
}

_Use_decl_annotations_
VOID StationReceiveDeauthentication(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    const UCHAR *frame = Fragment->Data;
    PBSS_RECORD left = NULL;
    USHORT reason;

    if (Length < STATION_LEAVE_FRAME_LENGTH) {
        return;
    }
    // In an ad hoc network the sender is one of several peers, so the ad hoc part handles the
    // frame.
    if (Station->Settings.DesiredBssType == dot11_BSS_type_independent) {
        IbssReceiveAuthentication(Station, frame, Length);
        return;
    }
    reason = StationGetLe16(frame + DOT11_HEADER_LENGTH_3ADDR);

    InterlockedIncrement(&Station->BusyCount);
    StationLock(Station);
    // The comparisons depend on the numeric order of the state values, so a new state has to be
    // placed with care.
    if (Station->ConnState >= STATION_CONN_CONNECTING && Station->AssocState >= STATION_ASSOC_AUTHENTICATED &&
        StationFrameFromCurrentBss(Station, frame)) {
        if (Station->AssocState == STATION_ASSOC_ASSOCIATED) {
            left = StationDropAssociatedBss(Station);
        } else {
            // The attempt ends when the association timer expires.
            Station->AssocState = STATION_ASSOC_DEAUTHENTICATED;
            // Saved under the lock for StationAssocTimeout, which adds it to the status it
            // reports.
            Station->SavedDeauthReason = reason;
        }
    }
    StationUnlock(Station);

    if (left != NULL) {
        // Runs without the station lock, which StationApLeft takes itself. Reason 3 gives
        // DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + 3.
        StationApLeft(Station, left, DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED + reason);
    }
    InterlockedDecrement(&Station->BusyCount);
}

_Use_decl_annotations_
VOID StationReceiveDisassociation(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    const UCHAR *frame = Fragment->Data;
    PBSS_RECORD left = NULL;
    USHORT reason;

    if (Length < STATION_LEAVE_FRAME_LENGTH) {
        return;
    }
    reason = StationGetLe16(frame + DOT11_HEADER_LENGTH_3ADDR);

    InterlockedIncrement(&Station->BusyCount);
    StationLock(Station);
    // A disassociation only has meaning once the AP has accepted the association, so earlier
    // states ignore it. The deauthentication handler also acts in the steps before that.
    if (Station->ConnState >= STATION_CONN_CONNECTING &&
        (Station->AssocState == STATION_ASSOC_ASSOC_ACCEPTED || Station->AssocState == STATION_ASSOC_ASSOCIATED) &&
        StationFrameFromCurrentBss(Station, frame)) {
        if (Station->AssocState == STATION_ASSOC_ASSOCIATED) {
            left = StationDropAssociatedBss(Station);
        } else {
            // The AP has accepted but the station is not yet ASSOCIATED, so the record stays
            // current and no disassociation is indicated from here.
            Station->AssocState = STATION_ASSOC_DISASSOCIATED;
        }
    }
    StationUnlock(Station);

    // A disassociation leaves the 802.11 authentication in place, so the station ends it with a
    // deauthentication of its own. This must come before StationApLeft, which gives back the
    // reference that keeps the record for the frame's addresses.
    if (left != NULL) {
        (VOID)StationSendDeauthentication(Station, left, 1);
        StationApLeft(Station, left, DOT11_ASSOC_STATUS_PEER_DISASSOCIATED + reason);
    }
    InterlockedDecrement(&Station->BusyCount);
}
