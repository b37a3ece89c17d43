// Proxy hardware interface: the operations the ports call, by class.
#include "sharing/proxy_interface.h"

#include "device/device.h"
#include "device/mac_slot.h"
#include "driver/utility.h"
#include "sharing/arbiter.h"
#include "sharing/hw_proxy.h"

// Holds a scan step's completion routine until the sweep ends.
typedef struct _PROXY_SCAN_RECORD {
    // May be NULL; ProxyScanDone then ends the step without calling anyone.
    PROXY_COMPLETION_ROUTINE Routine;
} PROXY_SCAN_RECORD, *PPROXY_SCAN_RECORD;

// ---- Direct-access bracket ------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS ProxyCheckDirectAccess(PHW_PROXY Proxy, PBOOLEAN ApplyNow)
{
    *ApplyNow = FALSE;
    // A reset refuses the call outright, with ApplyNow already FALSE. Being off the hardware is no
    // error: the caller gets success with ApplyNow FALSE and still hands its setting on, with that
    // flag. A queued operation also makes it FALSE, so a direct call does not reach the hardware
    // ahead of operations asked for earlier. For example, an active proxy with one queued channel
    // change answers success and FALSE.
    if (Proxy->Reset) {
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    *ApplyNow = (BOOLEAN)(Proxy->Active && IsListEmpty(&Proxy->OperationQueue));
    return NDIS_STATUS_SUCCESS;
}

// Opens the bracket around a direct call. On success the caller does its work without the proxy
// lock and then passes the same ApplyNow to ProxyEndDirectAccess. On failure nothing was raised,
// so there is nothing to end.
_Use_decl_annotations_
NDIS_STATUS ProxyBeginDirectAccess(PHW_PROXY Proxy, PBOOLEAN ApplyNow)
{
    NDIS_STATUS status;

    ProxyLock(Proxy);
    status = ProxyCheckDirectAccess(Proxy, ApplyNow);
    // The check and the raise share one lock hold, so no other lock holder can change Active or
    // the queue between the decision and the count that records it. With ApplyNow FALSE no count
    // is taken.
    if (status == NDIS_STATUS_SUCCESS && *ApplyNow) {
        ProxyWorkRaise(Proxy, PROXY_WORK_DIRECT_CALL, 1);
    }
    ProxyUnlock(Proxy);
    return status;
}

// Closes the bracket. ApplyNow must be the value that ProxyBeginDirectAccess returned: TRUE
// without a matching raise would lower a count that was not taken, and FALSE after a raise would
// leave the count up.
_Use_decl_annotations_
VOID ProxyEndDirectAccess(PHW_PROXY Proxy, BOOLEAN ApplyNow)
{
    if (ApplyNow) {
        ProxyLock(Proxy);
        ProxyWorkLower(Proxy, PROXY_WORK_DIRECT_CALL, 1);
        ProxyUnlock(Proxy);
    }
}

// The bracket alone, for the settings that nothing below stores.
static NDIS_STATUS ProxyBracketOnly(PHW_PROXY Proxy)
{
    BOOLEAN applyNow;
    NDIS_STATUS status;

    // Nothing happens between raise and lower, so the one visible result is the status:
    // NDIS_STATUS_RESET_IN_PROGRESS during a reset, otherwise success, whether or not the proxy is
    // on the hardware.
    status = ProxyBeginDirectAccess(Proxy, &applyNow);
    if (status == NDIS_STATUS_SUCCESS) {
        ProxyEndDirectAccess(Proxy, applyNow);
    }
    return status;
}

// ---- Setters forwarded to the MAC slot -----------------------------------------------------

_Use_decl_annotations_
VOID ProxyReleaseStaleKeys(PHW_PROXY Proxy)
{
    BOOLEAN applyNow;

    // There is no status to return, so during a reset the request is dropped and the caller is not
    // told.
    if (ProxyBeginDirectAccess(Proxy, &applyNow) == NDIS_STATUS_SUCCESS) {
        MacSlotReleaseStaleKeys(Proxy->Slot, applyNow);
        ProxyEndDirectAccess(Proxy, applyNow);
    }
}

// The pattern of the setters that return a status: a refused bracket gives the reset status and
// the slot is not called; otherwise the slot's own result replaces the bracket's success.
_Use_decl_annotations_
NDIS_STATUS ProxySetAuthAlgorithm(PHW_PROXY Proxy, ULONG Algorithm)
{
    BOOLEAN applyNow;
    NDIS_STATUS status;

    status = ProxyBeginDirectAccess(Proxy, &applyNow);
    if (status == NDIS_STATUS_SUCCESS) {
        status = MacSlotSetAuthAlgorithm(Proxy->Slot, Algorithm, applyNow);
        // Runs whatever the slot answered, so that a rejected setting does not leave the
        // direct-call count raised.
        ProxyEndDirectAccess(Proxy, applyNow);
    }
    return status;
}

_Use_decl_annotations_
VOID ProxySetCipher(PHW_PROXY Proxy, BOOLEAN Unicast, ULONG Algorithm)
{
    BOOLEAN applyNow;

    // As with the stale keys, a reset makes this call do nothing, silently. A caller that must
    // have the cipher set has to call again after the reset.
    if (ProxyBeginDirectAccess(Proxy, &applyNow) == NDIS_STATUS_SUCCESS) {
        MacSlotSetCipher(Proxy->Slot, Unicast, Algorithm, applyNow);
        ProxyEndDirectAccess(Proxy, applyNow);
    }
}

// Goes straight to the slot and never through the operation queue. Off the hardware the slot is
// still called, with applyNow FALSE.
_Use_decl_annotations_
NDIS_STATUS ProxySetBssType(PHW_PROXY Proxy, ULONG BssType)
{
    BOOLEAN applyNow;
    NDIS_STATUS status;

    status = ProxyBeginDirectAccess(Proxy, &applyNow);
    if (status == NDIS_STATUS_SUCCESS) {
        status = MacSlotSetBssType(Proxy->Slot, BssType, applyNow);
        ProxyEndDirectAccess(Proxy, applyNow);
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS ProxySetDefaultKeyId(PHW_PROXY Proxy, ULONG KeyId)
{
    BOOLEAN applyNow;
    NDIS_STATUS status;

    status = ProxyBeginDirectAccess(Proxy, &applyNow);
    if (status == NDIS_STATUS_SUCCESS) {
        status = MacSlotSetDefaultKeyId(Proxy->Slot, KeyId, applyNow);
        ProxyEndDirectAccess(Proxy, applyNow);
    }
    return status;
}

// Runs in the caller's context and does not wait, unlike ProxySetDefaultKey, which may queue its
// work. Key is handed to the slot as it came; no copy is made here, and a KeyLength of 0 is not
// treated specially at this level.
_Use_decl_annotations_
NDIS_STATUS ProxySetKeyMappingKey(PHW_PROXY Proxy, const UCHAR *PeerAddress, ULONG Direction, BOOLEAN Static,
                                  ULONG Algorithm, ULONG KeyLength, PUCHAR Key)
{
    BOOLEAN applyNow;
    NDIS_STATUS status;

    status = ProxyBeginDirectAccess(Proxy, &applyNow);
    if (status == NDIS_STATUS_SUCCESS) {
        status = MacSlotSetKeyMappingKey(Proxy->Slot, PeerAddress, Direction, Static, Algorithm, KeyLength, Key,
                                         applyNow);
        ProxyEndDirectAccess(Proxy, applyNow);
    }
    return status;
}

// Sets the mode in the slot and then derives from it whether the proxy wants the hardware.
_Use_decl_annotations_
NDIS_STATUS ProxySetOperationMode(PHW_PROXY Proxy, PDOT11_CURRENT_OPERATION_MODE Mode)
{
    BOOLEAN applyNow;
    NDIS_STATUS status;

    status = ProxyBeginDirectAccess(Proxy, &applyNow);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = MacSlotSetOperationMode(Proxy->Slot, Mode, applyNow);
    ProxyEndDirectAccess(Proxy, applyNow);
    // The wish changes only after the slot has accepted the mode; a refused mode leaves the
    // earlier value in place. The bracket is already closed here, so the lock is taken afresh for
    // the write.
    if (status == NDIS_STATUS_SUCCESS) {
        ProxyLock(Proxy);
        // Network monitor mode sets the wish and every other mode clears it, including a wish that
        // a connection or roaming start set in ProxyIndicateStatus. The lock already orders the
        // write for other lock holders; the release write matters to readers that do not take the
        // lock.
        WriteRelease(&Proxy->WantsHardware, (BOOLEAN)(Mode->uCurrentOpMode == DOT11_OPERATION_MODE_NETWORK_MONITOR));
        ProxyUnlock(Proxy);
    }
    return status;
}

// ---- Queries -------------------------------------------------------------------------------

_Use_decl_annotations_
BOOLEAN ProxyHasKeyMappingPeer(PHW_PROXY Proxy, const UCHAR *Address)
{
    BOOLEAN found;

    // The queries take the lock but not the bracket, so they are also answered during a reset and
    // while the proxy is off the hardware, and they raise no work count.
    ProxyLock(Proxy);
    found = MacSlotFindKeyPeer(Proxy->Slot, Address);
    ProxyUnlock(Proxy);
    return found;
}

_Use_decl_annotations_
PUCHAR ProxyGetBssid(PHW_PROXY Proxy)
{
    PUCHAR bssid;

    ProxyLock(Proxy);
    bssid = MacSlotGetBssid(Proxy->Slot);
    ProxyUnlock(Proxy);
    return bssid;
}

_Use_decl_annotations_
PUCHAR ProxyGetMacAddress(PHW_PROXY Proxy)
{
    PUCHAR address;

    ProxyLock(Proxy);
    address = MacSlotGetAddress(Proxy->Slot);
    ProxyUnlock(Proxy);
    return address;
}

_Use_decl_annotations_
PUCHAR ProxyGetPermanentAddress(PHW_PROXY Proxy)
{
    // The same address that ProxyGetMacAddress gives; no separate permanent address is looked up
    // here. The lock is taken inside that call.
    return ProxyGetMacAddress(Proxy);
}

_Use_decl_annotations_
UCHAR ProxyGetDefaultKeyId(PHW_PROXY Proxy)
{
    UCHAR keyId;

    ProxyLock(Proxy);
    keyId = DeviceGetDefaultKeyId(Proxy->Slot);
    ProxyUnlock(Proxy);
    return keyId;
}

// The device checks BufferLength and fills in both byte counts; its status is returned unchanged.
_Use_decl_annotations_
NDIS_STATUS ProxyGetOperationalRateSet(PHW_PROXY Proxy, PDOT11_RATE_SET RateSet, ULONG BufferLength,
                                       PULONG BytesWritten, PULONG BytesNeeded)
{
    NDIS_STATUS status;

    ProxyLock(Proxy);
    status = DeviceGetOperationalRateSet(Proxy->Device, RateSet, BufferLength, BytesWritten, BytesNeeded);
    ProxyUnlock(Proxy);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS ProxyGetChannelList(PHW_PROXY Proxy, PULONG Count, PULONG Frequencies)
{
    NDIS_STATUS status;

    ProxyLock(Proxy);
    status = DeviceGetChannelFrequencies(Proxy->Device, Count, Frequencies);
    ProxyUnlock(Proxy);
    return status;
}

// Answered by the device without taking the proxy lock, as is ProxyGetVendorId below; of the proxy
// itself only the Device pointer is read.
_Use_decl_annotations_
NDIS_STATUS ProxyGetSupportedPhyTypes(PHW_PROXY Proxy, PDOT11_SUPPORTED_PHY_TYPES PhyTypes, ULONG BufferLength,
                                      PULONG BytesWritten, PULONG BytesNeeded)
{
    return DeviceGetSupportedPhyTypes(Proxy->Device, PhyTypes, BufferLength, BytesWritten, BytesNeeded);
}

_Use_decl_annotations_
ULONG ProxyGetVendorId(PHW_PROXY Proxy)
{
    return DeviceGetVendorId(Proxy->Device);
}

// Takes in a status from the port: updates the wish for the hardware, cancels a join that is no
// longer needed, tells the slot, and then posts the connected state. The order matters, because
// the later steps run with the lock released and may lead back into the proxy.
_Use_decl_annotations_
VOID ProxyIndicateStatus(PHW_PROXY Proxy, BOOLEAN Connected, NDIS_STATUS StatusCode, PVOID StatusBuffer,
                         ULONG BufferLength)
{
    PPENDING_OP removedJoin = NULL;
    BOOLEAN onHardware;

    // Without a buffer the whole status is ignored: the wish, the queue, the slot and the posted
    // connected state stay as they were.
    if (StatusBuffer == NULL) {
        return;
    }
    ProxyLock(Proxy);
    // Sampled before a queued join is removed below. With a join as the only queued operation the
    // slot is therefore told FALSE, even though the queue is empty by the time it is called.
    onHardware = (BOOLEAN)(Proxy->Active && IsListEmpty(&Proxy->OperationQueue));
    // A starting connection or roam needs the hardware from here on. The matching completion does
    // not clear the wish in this routine.
    if (StatusCode == NDIS_STATUS_DOT11_CONNECTION_START || StatusCode == NDIS_STATUS_DOT11_ROAMING_START) {
        WriteRelease(&Proxy->WantsHardware, (BOOLEAN)TRUE);
    } else if (StatusCode == NDIS_STATUS_DOT11_CONNECTION_COMPLETION ||
               StatusCode == NDIS_STATUS_DOT11_ROAMING_COMPLETION) {
        // A completion that arrives while a join is still queued means that join is not to run any
        // more. It is only unlinked here; NULL means that none was queued. Other queued operations
        // keep their places.
        removedJoin = ProxyRemoveJoinOp(Proxy);
    }
    MacSlotHandleStatus(Proxy->Slot, Connected, StatusCode, StatusBuffer, BufferLength, onHardware);
    ProxyUnlock(Proxy);
    // Reached for every status code that came with a buffer, not just for connection and roaming
    // codes, and with the lock already released.
    ProxyPostConnected(Proxy, Connected);
    // The join's requester hears of it only once this status is fully
    // handled: its completion may indicate again.
    if (removedJoin != NULL) {
        // PendingOpAbort must be called without the proxy lock. It reports
        // NDIS_STATUS_REQUEST_ABORTED to the requester and frees the node, so removedJoin must not
        // be used afterwards.
        PendingOpAbort(Proxy, removedJoin);
    }
}

// Starts one scan step. NDIS_STATUS_PENDING means that Routine, if given, is called later through
// ProxyScanDone; with every other result, success included, the step is over and Routine is not
// called.
_Use_decl_annotations_
NDIS_STATUS ProxyScan(PHW_PROXY Proxy, PSCAN_STEP Step, PROXY_COMPLETION_ROUTINE Routine)
{
    PPROXY_SCAN_RECORD record;
    NDIS_STATUS status;

    ProxyLock(Proxy);
    status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PROXY_SCAN_RECORD), (PVOID *)&record);
    if (status != NDIS_STATUS_SUCCESS) {
        ProxyUnlock(Proxy);
        return status;
    }
    record->Routine = Routine;
    // Raised before the slot is started, because the sweep may end, and ProxyScanDone lower the
    // count, before MacSlotStartScan has returned. Raising afterwards would let the lower come
    // first.
    ProxyWorkRaise(Proxy, PROXY_WORK_SCAN_STEP, 1);
    ProxyUnlock(Proxy);
    // Called with the lock released: ProxyScanDone takes the same lock. From here the record
    // belongs to the sweep if the step goes pending.
    status = MacSlotStartScan(Proxy->Slot, Step, ProxyScanDone, record);
    ProxyLock(Proxy);
    // Not pending means that ProxyScanDone will not run, so the record and the count are given
    // back here. On NDIS_STATUS_PENDING the record must not be touched, as ProxyScanDone may
    // already have freed it. Either way one raise meets one lower: 0 to 1 above, then back to 0
    // here or there, if no other step is counted.
    if (status != NDIS_STATUS_PENDING) {
        NdisFreeMemory(record, 0, 0);
        ProxyWorkLower(Proxy, PROXY_WORK_SCAN_STEP, 1);
    }
    ProxyUnlock(Proxy);
    return status;
}

// The slot's callback at the end of a pending step. It takes over the record from ProxyScan and
// must run exactly once for it, since it both frees the record and lowers the count.
_Use_decl_annotations_
NDIS_STATUS ProxyScanDone(PHW_PROXY Proxy, PVOID Record, PNDIS_STATUS Status)
{
    // Read out first, because the record is freed on the next line.
    PROXY_COMPLETION_ROUTINE routine = ((PPROXY_SCAN_RECORD)Record)->Routine;

    NdisFreeMemory(Record, 0, 0);
    ProxyLock(Proxy);
    // The step is given up before the requester hears of it, and the lock is dropped as well, so
    // the routine can start the next step from within its own call.
    ProxyWorkLower(Proxy, PROXY_WORK_SCAN_STEP, 1);
    ProxyUnlock(Proxy);
    if (routine == NULL) {
        return NDIS_STATUS_SUCCESS;
    }
    return routine(Proxy->Port, Status);
}

// ---- Bracket only ---------------------------------------------------------------------------

_Use_decl_annotations_
VOID ProxyRemovePeer(PHW_PROXY Proxy, const UCHAR *PeerAddress)
{
    UNREFERENCED_PARAMETER(PeerAddress);
    (VOID)ProxyBracketOnly(Proxy);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetBssRates(PHW_PROXY Proxy, const UCHAR *Rates, ULONG Length)
{
    // The rates are not stored and the bracket's status is dropped, so the caller gets success
    // even during a reset, unlike the setters below that return the bracket's result.
    UNREFERENCED_PARAMETER(Rates);
    UNREFERENCED_PARAMETER(Length);
    (VOID)ProxyBracketOnly(Proxy);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ProxySetUseProtection(PHW_PROXY Proxy, ULONG UseProtection)
{
    UNREFERENCED_PARAMETER(UseProtection);
    (VOID)ProxyBracketOnly(Proxy);
}

// From here to ProxySetAdditionalIes the setters ignore their values and return the bracket's
// status: success does not mean that a value was kept, and a reset still makes them fail.
_Use_decl_annotations_
NDIS_STATUS ProxySetPowerMgmtMode(PHW_PROXY Proxy, PVOID Settings)
{
    UNREFERENCED_PARAMETER(Settings);
    return ProxyBracketOnly(Proxy);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetMulticastList(PHW_PROXY Proxy, const UCHAR *Addresses, ULONG Length)
{
    UNREFERENCED_PARAMETER(Addresses);
    UNREFERENCED_PARAMETER(Length);
    return ProxyBracketOnly(Proxy);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetOperationalRateSet(PHW_PROXY Proxy, PDOT11_RATE_SET RateSet, ULONG Value)
{
    UNREFERENCED_PARAMETER(RateSet);
    UNREFERENCED_PARAMETER(Value);
    return ProxyBracketOnly(Proxy);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetValue(PHW_PROXY Proxy, ULONG Value)
{
    UNREFERENCED_PARAMETER(Value);
    return ProxyBracketOnly(Proxy);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetMultiDomainCapability(PHW_PROXY Proxy, ULONG Value)
{
    UNREFERENCED_PARAMETER(Value);
    return ProxyBracketOnly(Proxy);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetApOption(PHW_PROXY Proxy, ULONG Value)
{
    UNREFERENCED_PARAMETER(Value);
    return ProxyBracketOnly(Proxy);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetAdditionalIes(PHW_PROXY Proxy, const UCHAR *Ies, ULONG Length)
{
    UNREFERENCED_PARAMETER(Ies);
    UNREFERENCED_PARAMETER(Length);
    return ProxyBracketOnly(Proxy);
}

// ---- Fixed answers -----------------------------------------------------------------------------

_Use_decl_annotations_
BOOLEAN ProxyIsCapable(PHW_PROXY Proxy)
{
    // The answers from here on are constants that do not depend on the proxy's state, so they need
    // neither the lock nor the bracket.
    UNREFERENCED_PARAMETER(Proxy);
    return TRUE;
}

_Use_decl_annotations_
BOOLEAN ProxyIsCcmpSupported(PHW_PROXY Proxy, ULONG AuthAlgorithm)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(AuthAlgorithm);
    return TRUE;
}

_Use_decl_annotations_
ULONG ProxyGetDefaultKeyTableSize(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    // Matches the four default key indexes, 0 to 3, of 802.11.
    return 4;
}

_Use_decl_annotations_
ULONG ProxyGetAtimWindow(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    return 100;
}

_Use_decl_annotations_
BOOLEAN ProxyIsCfPollable(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    return FALSE;
}

_Use_decl_annotations_
BOOLEAN ProxyGetMultiDomainCapability(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    return FALSE;
}

_Use_decl_annotations_
BOOLEAN ProxyGetPhyOption(PHW_PROXY Proxy, ULONG Option)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(Option);
    return FALSE;
}

_Use_decl_annotations_
BOOLEAN ProxyGetNicPowerState(PHW_PROXY Proxy, ULONG Which)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(Which);
    return TRUE;
}

_Use_decl_annotations_
ULONG ProxyGetCurrentChannel(PHW_PROXY Proxy, BOOLEAN Frequency)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(Frequency);
    // The same 0 whether a channel number or a frequency was asked for; callers must not take it
    // for a usable channel.
    return 0;
}

_Use_decl_annotations_
ULONG ProxyGetCurrentPhyId(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    return 0;
}

_Use_decl_annotations_
ULONG ProxyGetBssPhyId(PHW_PROXY Proxy, USHORT Capability, UCHAR Channel)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(Capability);
    UNREFERENCED_PARAMETER(Channel);
    return 0;
}

_Use_decl_annotations_
ULONG ProxyGetCurrentPhyType(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    return 0;
}

_Use_decl_annotations_
ULONG ProxyGetPhyAttribute(PHW_PROXY Proxy, UCHAR Which)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(Which);
    return 0;
}

_Use_decl_annotations_
NDIS_STATUS ProxyGetOperationModeCapability(PHW_PROXY Proxy, PDOT11_OPERATION_MODE_CAPABILITY Capability)
{
    UNREFERENCED_PARAMETER(Proxy);
    // Only this member is written; the caller must have set the rest of the structure beforehand.
    Capability->uOpModeCapability = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    return NDIS_STATUS_SUCCESS;
}

// Reports success with a needed size of 0 and leaves Buffer untouched, so the caller must not read
// statistics out of it. BytesNeeded is written unconditionally and must not be NULL.
_Use_decl_annotations_
NDIS_STATUS ProxyGetStatistics(PHW_PROXY Proxy, PVOID Buffer, ULONG Length, PULONG BytesNeeded)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Length);
    *BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ProxyGetSupportedRates(PHW_PROXY Proxy, PVOID Buffer, ULONG Length)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Length);
}

// The getters that write nothing and answer 0.
#define PROXY_EMPTY_GETTER(Name)                                   \
    _Use_decl_annotations_                                         \
    NDIS_STATUS Name(PHW_PROXY Proxy, PVOID Buffer, ULONG Length)  \
    {                                                              \
        UNREFERENCED_PARAMETER(Proxy);                             \
        UNREFERENCED_PARAMETER(Buffer);                            \
        UNREFERENCED_PARAMETER(Length);                            \
        return NDIS_STATUS_SUCCESS;                                \
    }

// Each line expands to a whole function definition, so no semicolon follows. Buffer keeps what the
// caller had in it, despite the success status; callers should clear it first if they mean to read
// it.
PROXY_EMPTY_GETTER(ProxyGetCountryString)
PROXY_EMPTY_GETTER(ProxyGetDataRateMappingTable)
PROXY_EMPTY_GETTER(ProxyGetMulticastList)
PROXY_EMPTY_GETTER(ProxyGetMethodEntryList)
PROXY_EMPTY_GETTER(ProxyGetDiversitySelectionRx)
PROXY_EMPTY_GETTER(ProxyGetSupportedDataRates)
PROXY_EMPTY_GETTER(ProxyGetSupportedAntennas)
PROXY_EMPTY_GETTER(ProxyGetVendorDescription)

_Use_decl_annotations_
NDIS_STATUS ProxyCheckRates(PHW_PROXY Proxy, ULONG Value, const UCHAR *Rates, ULONG Length)
{
    // Accepts every rate list, an empty one included, without looking at it.
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(Value);
    UNREFERENCED_PARAMETER(Rates);
    UNREFERENCED_PARAMETER(Length);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ProxyReturnZero(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    return NDIS_STATUS_SUCCESS;
}
