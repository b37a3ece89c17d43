// BSS list of the control port: one record per transmitter of beacons and
// probe responses, fed by the control port's receive hook. Known BSSs are
// updated under the read lock; insertion, recycling and flush take the
// write lock. Lock order: the list lock, then one record lock.
#include "port/bss_list.h"

#include "device/rx.h"
#include "driver/dot11_frame.h"
#include "driver/lock_ops.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/control_port.h"
#include "port/dot11_ie.h"
#include "port/port.h"
#include "port/port_oid.h"
#include "sharing/proxy_interface.h"

// Fixed fields at the start of a beacon or probe-response body: timestamp,
// beacon interval, capability; the elements follow.
#define BSS_BODY_TIMESTAMP_OFFSET 0
#define BSS_BODY_INTERVAL_OFFSET 8
#define BSS_BODY_CAPABILITY_OFFSET 10
#define BSS_BODY_FIXED_LENGTH 12

// Shortest frame that is recorded: the header and the fixed body fields.
#define BSS_FRAME_MIN_LENGTH (DOT11_HEADER_LENGTH_3ADDR + BSS_BODY_FIXED_LENGTH)

// Capability bit of an IBSS.
#define BSS_CAPABILITY_IBSS 0x0002

static USHORT BssGetLe16(const UCHAR *Bytes)
{
    return (USHORT)(Bytes[0] | ((USHORT)Bytes[1] << 8));
}

static ULONGLONG BssGetLe64(const UCHAR *Bytes)
{
    ULONGLONG value = 0;
    LONG i;

    for (i = 7; i >= 0; i--) {
        value = (value << 8) | Bytes[i];
    }
    return value;
}

static ULONGLONG BssSystemTime(VOID)
{
    LARGE_INTEGER now;

    KeQuerySystemTime(&now);
    return (ULONGLONG)now.QuadPart;
}

static PBSS_RECORD BssRecordOfLink(PLIST_ENTRY Link)
{
    return CONTAINING_RECORD(Link, BSS_RECORD, Link);
}

// Frees a record that nobody holds any more, with both bodies.
static VOID BssRecordFree(PBSS_RECORD Record)
{
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Record->Lock);

    MemoryFreeIfSet(Record->BeaconBody);
    MemoryFreeIfSet(Record->ProbeBody);
    Record->BeaconBody = NULL;
    Record->BeaconBodyLength = 0;
    Record->BeaconBodyCapacity = 0;
    Record->ProbeBody = NULL;
    Record->ProbeBodyLength = 0;
    Record->ProbeBodyCapacity = 0;
    Record->Elements = NULL;
    Record->ElementsLength = 0;
    KeReleaseSpinLock(&Record->Lock, irql);
    NdisFreeMemory(Record, 0, 0);
}

// Makes a recycled record a new one: every field zero except the two body
// buffers and their capacities, which the next update reuses.
static VOID BssRecordReset(PBSS_RECORD Record)
{
    PUCHAR beaconBody = Record->BeaconBody;
    ULONG beaconCapacity = Record->BeaconBodyCapacity;
    PUCHAR probeBody = Record->ProbeBody;
    ULONG probeCapacity = Record->ProbeBodyCapacity;

    NdisZeroMemory(Record, sizeof(BSS_RECORD));
    KeInitializeSpinLock(&Record->Lock);
    Record->BeaconBody = beaconBody;
    Record->BeaconBodyCapacity = beaconCapacity;
    Record->ProbeBody = probeBody;
    Record->ProbeBodyCapacity = probeCapacity;
}

// Caller holds the list lock (either mode).
static PBSS_RECORD BssListFindByAddress(PLIST_ENTRY ListHead, const UCHAR *Address)
{
    PLIST_ENTRY link;

    for (link = ListHead->Flink; link != ListHead; link = link->Flink) {
        PBSS_RECORD record = BssRecordOfLink(link);
        BOOLEAN match;

        KeAcquireSpinLockAtDpcLevel(&record->Lock);
        match = (BOOLEAN)(NdisEqualMemory(record->Address, Address, DOT11_ADDRESS_LENGTH) != 0);
        KeReleaseSpinLockFromDpcLevel(&record->Lock);
        if (match) {
            return record;
        }
    }
    return NULL;
}

// Caller holds the write lock.
static VOID BssListInsert(PCONTROL_PORT_EXT Ext, PBSS_RECORD Record)
{
    InsertTailList(&Ext->BssList, &Record->Link);
    Ext->BssCount++;
}

// Caller holds the write lock.
static VOID BssListUnlink(PCONTROL_PORT_EXT Ext, PBSS_RECORD Record)
{
    RemoveEntryList(&Record->Link);
    Ext->BssCount--;
}

// The earliest-inserted record not updated for ExpiryTime that only the list
// holds, unlinked with reference count 0; NULL when there is none. Caller
// holds the write lock, so no new borrower can appear during the test.
static PBSS_RECORD BssListRecycle(PCONTROL_PORT_EXT Ext, ULONG ExpiryTime, ULONGLONG Now)
{
    ULONGLONG threshold = (Now < ExpiryTime) ? Now : Now - ExpiryTime;
    PLIST_ENTRY link;

    for (link = Ext->BssList.Flink; link != &Ext->BssList; link = link->Flink) {
        PBSS_RECORD record = BssRecordOfLink(link);

        KeAcquireSpinLockAtDpcLevel(&record->Lock);
        if (record->LastUpdate < threshold) {
            if (InterlockedDecrement(&record->RefCount) == 0) {
                KeReleaseSpinLockFromDpcLevel(&record->Lock);
                BssListUnlink(Ext, record);
                return record;
            }
            InterlockedIncrement(&record->RefCount);
        }
        KeReleaseSpinLockFromDpcLevel(&record->Lock);
    }
    return NULL;
}

// Stores Body in one of the record's two body buffers, growing it when it is
// too small, and points the elements at it. Record lock held. On allocation
// failure the old body stays as it was.
static NDIS_STATUS BssRecordStoreBody(PCONTROL_PORT_EXT Ext, PBSS_RECORD Record, PUCHAR *Buffer, PULONG Capacity,
                                      PULONG Length, const UCHAR *Body, ULONG BodyLength)
{
    if (*Capacity < BodyLength) {
        PUCHAR grown = (PUCHAR)NdisAllocateMemoryWithTagPriority(Ext->Port->NdisHandle, BodyLength, POOL_TAG_PORT,
                                                                 NormalPoolPriority);
        if (grown == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        MemoryFreeIfSet(*Buffer);
        *Buffer = grown;
        *Capacity = BodyLength;
    }
    *Length = BodyLength;
    NdisMoveMemory(*Buffer, Body, BodyLength);
    Record->Elements = *Buffer + BSS_BODY_FIXED_LENGTH;
    Record->ElementsLength = BodyLength - BSS_BODY_FIXED_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

// Updates a record from one beacon or probe response whose body (at least
// 12 bytes, elements checked) is Body. Caller holds the list lock, at
// DISPATCH_LEVEL. 0 or STATUS_INSUFFICIENT_RESOURCES (a body could not
// grow: the link fields are updated, the old body kept).
static NDIS_STATUS BssRecordUpdate(PCONTROL_PORT_EXT Ext, PBSS_RECORD Record, PRX_FRAGMENT Fragment,
                                   const UCHAR *Body, ULONG BodyLength)
{
    PRX_INDICATION indication = Fragment->Owner;
    const UCHAR *frame = Fragment->Data;
    ULONGLONG now = BssSystemTime();
    USHORT frameControl;
    USHORT capability;
    UCHAR channel;
    ULONG phyType;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    frameControl = BssGetLe16(frame);
    capability = BssGetLe16(Body + BSS_BODY_CAPABILITY_OFFSET);

    KeAcquireSpinLockAtDpcLevel(&Record->Lock);
    Record->BssType = ((capability & BSS_CAPABILITY_IBSS) != 0) ? dot11_BSS_type_independent
                                                                : dot11_BSS_type_infrastructure;
    NdisMoveMemory(Record->Bssid, frame + DOT11_ADDRESS3_OFFSET, DOT11_ADDRESS_LENGTH);
    Record->LastUpdate = now;
    Record->Timestamp = BssGetLe64(Body + BSS_BODY_TIMESTAMP_OFFSET);
    Record->BeaconInterval = BssGetLe16(Body + BSS_BODY_INTERVAL_OFFSET);
    Record->Capability = capability;

    Record->Rssi = indication->ReceiveContext.lRSSI;
    Record->LinkQuality = indication->LinkQuality;
    Record->ChannelCenterFrequency = indication->ReceiveContext.uChCenterFrequency;
    if (Record->LinkQuality < Ext->Settings->RSSILinkQualityThreshold) {
        Record->LowQualityCount++;
    } else {
        Record->LowQualityCount = 0;
    }

    if (Dot11IeGetChannel(Body + BSS_BODY_FIXED_LENGTH, BodyLength - BSS_BODY_FIXED_LENGTH, &channel) !=
        NDIS_STATUS_SUCCESS) {
        channel = indication->Channel;
    }
    if (channel != 0) {
        Record->Channel = channel;
    }

    phyType = ProxyGetBssPhyId(Ext->Port->Proxy, capability, Record->Channel);
    if (phyType != Record->PhyType) {
        Record->PhyType = phyType;
        Record->PhyIndex = PortPhyIndexOfType(Ext->Port, (DOT11_PHY_TYPE)phyType);
    }

    if (Dot11FcSubtype(frameControl) == DOT11_FC_SUBTYPE_BEACON) {
        status = BssRecordStoreBody(Ext, Record, &Record->BeaconBody, &Record->BeaconBodyCapacity,
                                    &Record->BeaconBodyLength, Body, BodyLength);
    } else {
        status = BssRecordStoreBody(Ext, Record, &Record->ProbeBody, &Record->ProbeBodyCapacity,
                                    &Record->ProbeBodyLength, Body, BodyLength);
    }
    KeReleaseSpinLockFromDpcLevel(&Record->Lock);
    return status;
}

// A BSS the read lock did not find: looked up again under the write lock,
// then created, or made from a recycled record when the list is full.
static NDIS_STATUS BssListAddEntry(PCONTROL_PORT_EXT Ext, PRX_FRAGMENT Fragment, const UCHAR *Body,
                                   ULONG BodyLength)
{
    const UCHAR *frame = Fragment->Data;
    ULONGLONG now = BssSystemTime();
    RW_LOCK_STATE lockState;
    PBSS_RECORD record;
    BOOLEAN created = FALSE;
    NDIS_STATUS status;

    LockOps.AcquireWrite(&Ext->BssListLock, &lockState);
    record = BssListFindByAddress(&Ext->BssList, frame + DOT11_ADDRESS2_OFFSET);
    if (record == NULL) {
        if (Ext->BssCount < Ext->BssMaxCount) {
            record = (PBSS_RECORD)NdisAllocateMemoryWithTagPriority(Ext->Port->NdisHandle, sizeof(BSS_RECORD),
                                                                    POOL_TAG_PORT, NormalPoolPriority);
            if (record != NULL) {
                NdisZeroMemory(record, sizeof(BSS_RECORD));
                KeInitializeSpinLock(&record->Lock);
            }
        } else {
            record = BssListRecycle(Ext, Ext->Settings->BSSEntryExpireTime, now);
            if (record != NULL) {
                BssRecordReset(record);
            }
        }
        if (record == NULL) {
            LockOps.Release(&Ext->BssListLock, &lockState);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        created = TRUE;
        record->RefCount = 1;
        NdisMoveMemory(record->Bssid, frame + DOT11_ADDRESS3_OFFSET, DOT11_ADDRESS_LENGTH);
        NdisMoveMemory(record->Address, frame + DOT11_ADDRESS2_OFFSET, DOT11_ADDRESS_LENGTH);
    }

    status = BssRecordUpdate(Ext, record, Fragment, Body, BodyLength);
    if (status == NDIS_STATUS_SUCCESS && created) {
        BssListInsert(Ext, record);
    }
    LockOps.Release(&Ext->BssListLock, &lockState);

    if (status != NDIS_STATUS_SUCCESS && created) {
        BssRecordFree(record);
    }
    return status;
}

static NDIS_STATUS BssListUpdateFromFrame(PCONTROL_PORT_EXT Ext, PRX_FRAGMENT Fragment, const UCHAR *Body,
                                          ULONG BodyLength)
{
    RW_LOCK_STATE lockState;
    PBSS_RECORD record;
    NDIS_STATUS status;

    LockOps.AcquireRead(&Ext->BssListLock, &lockState);
    record = BssListFindByAddress(&Ext->BssList, Fragment->Data + DOT11_ADDRESS2_OFFSET);
    if (record != NULL) {
        status = BssRecordUpdate(Ext, record, Fragment, Body, BodyLength);
        LockOps.Release(&Ext->BssListLock, &lockState);
        return status;
    }
    LockOps.Release(&Ext->BssListLock, &lockState);
    return BssListAddEntry(Ext, Fragment, Body, BodyLength);
}

// Ignores frames too short for the fixed body fields and frames whose last
// element runs past the end; a single stray byte after the last element is
// not part of the body kept.
static VOID BssListFrameParse(PCONTROL_PORT_EXT Ext, PRX_FRAGMENT Fragment, USHORT FrameLength)
{
    ULONG chainLength;

    if (FrameLength < BSS_FRAME_MIN_LENGTH) {
        return;
    }
    if (Dot11IeValidateChain(Fragment->Data, FrameLength, BSS_FRAME_MIN_LENGTH, &chainLength) !=
        NDIS_STATUS_SUCCESS) {
        return;
    }
    (VOID)BssListUpdateFromFrame(Ext, Fragment, Fragment->Data + DOT11_HEADER_LENGTH_3ADDR,
                                 BSS_BODY_FIXED_LENGTH + chainLength);
}

_Use_decl_annotations_
NDIS_STATUS BssListFrameCheck(PCONTROL_PORT_EXT ControlPortExt, PRX_FRAGMENT Fragment, USHORT FrameLength)
{
    UCHAR subtype;

    if (FrameLength < DOT11_HEADER_LENGTH_3ADDR) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    subtype = Dot11FcSubtype(BssGetLe16(Fragment->Data));
    if (subtype == DOT11_FC_SUBTYPE_BEACON || subtype == DOT11_FC_SUBTYPE_PROBE_RESPONSE) {
        BssListFrameParse(ControlPortExt, Fragment, FrameLength);
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
PLIST_ENTRY BssListLockRead(PPORT ControlPort, PPORT Port, PRW_LOCK_STATE LockState)
{
    PCONTROL_PORT_EXT ext = (PCONTROL_PORT_EXT)ControlPort->TypeContext;

    UNREFERENCED_PARAMETER(Port);
    LockOps.AcquireRead(&ext->BssListLock, LockState);
    return &ext->BssList;
}

_Use_decl_annotations_
VOID BssListUnlockRead(PPORT ControlPort, PLIST_ENTRY ListHead, PRW_LOCK_STATE LockState)
{
    PCONTROL_PORT_EXT ext = (PCONTROL_PORT_EXT)ControlPort->TypeContext;

    UNREFERENCED_PARAMETER(ListHead);
    LockOps.Release(&ext->BssListLock, LockState);
}

_Use_decl_annotations_
VOID BssListFlush(PPORT ControlPort)
{
    PCONTROL_PORT_EXT ext = (PCONTROL_PORT_EXT)ControlPort->TypeContext;
    RW_LOCK_STATE lockState;
    LIST_ENTRY kept;

    InitializeListHead(&kept);
    LockOps.AcquireWrite(&ext->BssListLock, &lockState);
    while (!IsListEmpty(&ext->BssList)) {
        PBSS_RECORD record = BssRecordOfLink(RemoveHeadList(&ext->BssList));

        if (InterlockedDecrement(&record->RefCount) == 0) {
            BssRecordFree(record);
        } else {
            InterlockedIncrement(&record->RefCount);
            InsertTailList(&kept, &record->Link);
        }
    }
    ext->BssCount = 0;
    while (!IsListEmpty(&kept)) {
        InsertTailList(&ext->BssList, RemoveHeadList(&kept));
        ext->BssCount++;
    }
    ext->LastScanStart = 0;
    LockOps.Release(&ext->BssListLock, &lockState);
}

_Use_decl_annotations_
NDIS_STATUS BssListInitialize(PCONTROL_PORT_EXT ControlPortExt)
{
    NDIS_STATUS status;

    PAGED_CODE();

    status = LockOps.Initialize(&ControlPortExt->BssListLock, ControlPortExt->Port->NdisHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    ControlPortExt->BssMaxCount = ControlPortExt->Settings->BSSEntryMaxCount;
    ControlPortExt->BssCount = 0;
    InitializeListHead(&ControlPortExt->BssList);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID BssListLockFree(PCONTROL_PORT_EXT ControlPortExt)
{
    PAGED_CODE();

    LockOps.Free(&ControlPortExt->BssListLock);
}
