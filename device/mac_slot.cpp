// The three MAC slots: claim of the lowest free one, initialisation, release
// with the teardown of the slot's keys, the association-status hook, the
// operation-mode setter and the address queries.
#include "device/mac_slot.h"

#include "device/device.h"
#include "device/link_supervision.h"

// Poll interval of a release waiting for the slot's receive indications.
#define MAC_SLOT_RELEASE_WAIT_US 1000

_Use_decl_annotations_
NDIS_STATUS MacSlotClaim(PDEVICE_CONTEXT Device, PMAC_SLOT *Slot, PHW_PROXY Proxy, ULONG PortNumber)
{
    NDIS_STATUS status = STATUS_UNSUCCESSFUL;
    KIRQL irql;
    ULONG i;

    PAGED_CODE();

    *Slot = NULL;
    irql = KeAcquireSpinLockRaiseToDpc(&Device->Lock);
    for (i = 0; i < MAC_SLOT_COUNT; i++) {
        PMAC_SLOT slot = &Device->MacSlots[i];

        if ((slot->Flags & MAC_SLOT_IN_USE) != 0) {
            continue;
        }
        status = MacSlotInit(Device, slot, Proxy, i);
        if (status == NDIS_STATUS_SUCCESS) {
            Device->SlotsInUse++;
            InterlockedOr(&slot->Flags, MAC_SLOT_IN_USE | MAC_SLOT_CLAIMED);
            slot->PortNumber = PortNumber;
            *Slot = slot;
        }
        break;
    }
    KeReleaseSpinLock(&Device->Lock, irql);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS MacSlotInit(PDEVICE_CONTEXT Device, PMAC_SLOT Slot, PHW_PROXY Proxy, ULONG Index)
{
    UNREFERENCED_PARAMETER(Index);

    NdisZeroMemory(Slot, sizeof(*Slot));
    Slot->Device = Device;
    Slot->Proxy = Proxy;
    Slot->OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    NdisMoveMemory(Slot->Address, Device->MacAddress, sizeof(Slot->Address));
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID MacSlotRelease(PDEVICE_CONTEXT Device, PMAC_SLOT Slot)
{
    KIRQL irql;

    PAGED_CODE();

    // No frame is handed to the slot once its claim is gone; those handed
    // before come back before the slot is torn down (it stays in use, so
    // that no claim takes it meanwhile).
    irql = KeAcquireSpinLockRaiseToDpc(&Device->Lock);
    InterlockedAnd((LONG volatile *)&Slot->Flags, ~(LONG)MAC_SLOT_CLAIMED);
    KeReleaseSpinLock(&Device->Lock, irql);
    while (ReadNoFence(&Slot->RxIndicationsOutstanding) != 0) {
        NdisMSleep(MAC_SLOT_RELEASE_WAIT_US);
    }
    irql = KeAcquireSpinLockRaiseToDpc(&Device->Lock);
    InterlockedExchange((LONG volatile *)&Slot->Flags, 0);
    MacSlotTeardown(Device, Slot);
    Device->SlotsInUse--;
    KeReleaseSpinLock(&Device->Lock, irql);
}

_Use_decl_annotations_
VOID MacSlotTeardown(PDEVICE_CONTEXT Device, PMAC_SLOT Slot)
{
    ULONG i;
    ULONG j;

    for (i = 0; i < KEY_TABLE_SIZE; i++) {
        KeyEntryRelease(&Slot->Keys[i]);
    }
    for (i = 0; i < PEER_TABLE_SIZE; i++) {
        for (j = 0; j < PEER_GROUP_KEY_COUNT; j++) {
            KeyEntryRelease(&Slot->Peers[i].GroupKeys[j]);
        }
    }
    for (j = 0; j < PEER_GROUP_KEY_COUNT; j++) {
        KeyEntryRelease(&Slot->GroupPeer.GroupKeys[j]);
        KeyEntryRelease(&Slot->AddressedGroupPeer.GroupKeys[j]);
    }
    if (Slot->BeaconWaitTimer != NULL) {
        NdisFreeTimerObject(Slot->BeaconWaitTimer);
    }
    NdisZeroMemory(Slot, sizeof(*Slot));
}

// The peer address of an association status buffer, or NULL when the buffer
// is too short for the parameters of its code.
static const UCHAR *MacSlotStatusPeer(_In_ NDIS_STATUS StatusCode, _In_reads_bytes_(Size) const UCHAR *Buffer,
                                      _In_ ULONG Size)
{
    ULONG needed;

    switch (StatusCode) {
    case NDIS_STATUS_DOT11_ASSOCIATION_START:
        needed = FIELD_OFFSET(DOT11_ASSOCIATION_START_PARAMETERS, MacAddr) + sizeof(DOT11_MAC_ADDRESS);
        break;
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION:
        needed = FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uIHVDataOffset) + sizeof(ULONG);
        break;
    case NDIS_STATUS_DOT11_DISASSOCIATION:
        needed = FIELD_OFFSET(DOT11_DISASSOCIATION_PARAMETERS, MacAddr) + sizeof(DOT11_MAC_ADDRESS);
        break;
    default:
        return NULL;
    }
    // MacAddr sits at the same offset in all three.
    C_ASSERT(FIELD_OFFSET(DOT11_ASSOCIATION_START_PARAMETERS, MacAddr) ==
             FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, MacAddr));
    C_ASSERT(FIELD_OFFSET(DOT11_ASSOCIATION_START_PARAMETERS, MacAddr) ==
             FIELD_OFFSET(DOT11_DISASSOCIATION_PARAMETERS, MacAddr));
    return Size >= needed ? Buffer + FIELD_OFFSET(DOT11_ASSOCIATION_START_PARAMETERS, MacAddr) : NULL;
}

// The association id an association completion carries: the low 16 bits of
// the 32-bit value at uIHVDataOffset, when the port is connected and the
// value lies inside the buffer; else 0.
static USHORT MacSlotStatusAssociationId(_In_ BOOLEAN Connected, _In_reads_bytes_(Size) const UCHAR *Buffer,
                                         _In_ ULONG Size)
{
    ULONG offset;
    ULONG value;

    if (!Connected) {
        return 0;
    }
    NdisMoveMemory(&offset, Buffer + FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uIHVDataOffset),
                   sizeof(offset));
    if (offset == 0 || offset > Size || Size - offset < sizeof(value)) {
        return 0;
    }
    NdisMoveMemory(&value, Buffer + offset, sizeof(value));
    return (USHORT)value;
}

_Use_decl_annotations_
VOID MacSlotHandleStatus(PMAC_SLOT Slot, BOOLEAN Connected, NDIS_STATUS StatusCode, PVOID StatusBuffer,
                         ULONG StatusBufferSize, BOOLEAN OnHardware)
{
    const UCHAR *buffer = (const UCHAR *)StatusBuffer;
    const UCHAR *address;
    PPEER_ENTRY peer;
    KIRQL irql;

    UNREFERENCED_PARAMETER(OnHardware);

    if (buffer == NULL) {
        return;
    }
    address = MacSlotStatusPeer(StatusCode, buffer, StatusBufferSize);
    if (address == NULL) {
        return;
    }
    // The peers are the receive engine's too, which reads them under the
    // device lock.
    irql = KeAcquireSpinLockRaiseToDpc(&Slot->Device->Lock);
    switch (StatusCode) {
    case NDIS_STATUS_DOT11_ASSOCIATION_START:
        (VOID)PeerFind(Slot, address, TRUE);
        break;
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION:
        // Whatever the association's status: the peer is known.
        peer = PeerFind(Slot, address, FALSE);
        if (peer != NULL) {
            peer->AssociationId = MacSlotStatusAssociationId(Connected, buffer, StatusBufferSize);
            InterlockedExchange(&Slot->Device->gAssociated, 1);
        }
        break;
    case NDIS_STATUS_DOT11_DISASSOCIATION:
        InterlockedExchange(&Slot->Device->gKeysSet, 0);
        peer = PeerFind(Slot, address, FALSE);
        if (peer != NULL) {
            PeerRemove(Slot, peer);
        }
        break;
    default:
        break;
    }
    KeReleaseSpinLock(&Slot->Device->Lock, irql);
}

_Use_decl_annotations_
NDIS_STATUS MacSlotSetOperationMode(PMAC_SLOT Slot, PDOT11_CURRENT_OPERATION_MODE Mode, BOOLEAN ApplyNow)
{
    UNREFERENCED_PARAMETER(ApplyNow);

    Slot->OperationMode = Mode->uCurrentOpMode;
    // Placeholder: replaced when the receive engine is built; its no-reassembly flag is cleared here.
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID MacSlotSetBssid(PMAC_SLOT Slot, const UCHAR *Bssid)
{
    KIRQL irql;

    irql = KeAcquireSpinLockRaiseToDpc(&Slot->Device->Lock);
    NdisMoveMemory(Slot->Bssid, Bssid, sizeof(Slot->Bssid));
    KeReleaseSpinLock(&Slot->Device->Lock, irql);
}

_Use_decl_annotations_
PUCHAR MacSlotGetBssid(PMAC_SLOT Slot)
{
    return Slot->Bssid;
}

_Use_decl_annotations_
PUCHAR MacSlotGetAddress(PMAC_SLOT Slot)
{
    return Slot->Address;
}

_Use_decl_annotations_
UCHAR DeviceGetDefaultKeyId(PMAC_SLOT Slot)
{
    return Slot->Device->DefaultKeyId;
}
