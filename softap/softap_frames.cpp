// Soft-AP frame processing: frames built by the AP, incoming-association
// indications and the removal of clients.
#include "softap/softap_frames.h"

#include "driver/dot11_frame.h"
#include "driver/pool_tags.h"
#include "port/port.h"
#include "sharing/proxy_interface.h"
#include "softap/softap_hooks.h"

static const UCHAR SoftApBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static NDIS_HANDLE ManagerHandle(PSOFTAP_ASSOC_MANAGER Manager)
{
    return Manager->Owner->Port->NdisHandle;
}

static PVOID SoftApAllocateZeroed(PSOFTAP_ASSOC_MANAGER Manager, ULONG Size)
{
    PVOID buffer = NdisAllocateMemoryWithTagPriority(ManagerHandle(Manager), Size, POOL_TAG_SOFTAP,
                                                     NormalPoolPriority);
    if (buffer != NULL) {
        NdisZeroMemory(buffer, Size);
    }
    return buffer;
}

static VOID SoftApWriteU16(PUCHAR Where, USHORT Value)
{
    Where[0] = (UCHAR)Value;
    Where[1] = (UCHAR)(Value >> 8);
}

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
    SoftApWriteU16(Frame, (USHORT)(Subtype << 4));
    NdisMoveMemory(Frame + DOT11_ADDRESS1_OFFSET, Destination, DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(Frame + DOT11_ADDRESS2_OFFSET, ProxyGetMacAddress(Manager->Owner->Port->Proxy),
                   DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(Frame + DOT11_ADDRESS3_OFFSET, Manager->Settings.Bssid, DOT11_ADDRESS_LENGTH);
}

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

_Use_decl_annotations_
VOID SoftApAssocDisconnectClient(PSOFTAP_ASSOC_MANAGER Manager, PSOFTAP_CLIENT Client, DOT11_ASSOC_STATUS Reason)
{
    DOT11_DISASSOCIATION_PARAMETERS disassociation;
    RW_LOCK_STATE lockState;

    SoftApClientCancelAuthTimer(Client);
    if (InterlockedCompareExchange(&Client->AssociationState, dot11_assoc_state_auth_unassoc,
                                   dot11_assoc_state_auth_assoc) != dot11_assoc_state_auth_assoc) {
        return;
    }
    SoftApInactivityTimerStop(Manager);
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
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
    InterlockedExchange(&Client->AssociationState, dot11_assoc_state_unauth_unassoc);
    SoftApClientRelease(Client);
}

typedef struct _SOFTAP_COLLECT_CONTEXT {
    PSOFTAP_ASSOC_MANAGER Manager;
    LIST_ENTRY Taken;
} SOFTAP_COLLECT_CONTEXT;

static BOOLEAN SoftApCollectClientCallback(PSOFTAP_CLIENT_TABLE Table, PSOFTAP_CLIENT Client, PVOID Context)
{
    SOFTAP_COLLECT_CONTEXT *collect = (SOFTAP_COLLECT_CONTEXT *)Context;

    UNREFERENCED_PARAMETER(Table);
    SoftApClientUnlink(collect->Manager, Client);
    InsertTailList(&collect->Taken, &Client->Link);
    return TRUE;
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocDisassociatePeers(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Mac, USHORT Dot11Reason)
{
    SOFTAP_COLLECT_CONTEXT collect;
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;

    collect.Manager = Manager;
    InitializeListHead(&collect.Taken);
    LockOps.AcquireWrite(&Manager->Lock, &lockState);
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
        InitializeListHead(&client->Link);
        SoftApAssocRemoveClient(Manager, client, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS, TRUE, Dot11Reason);
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID SoftApAssocIndicateRefusal(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Mac, ULONG Status, UCHAR ErrorSource)
{
    DOT11_INCOMING_ASSOC_STARTED_PARAMETERS started;
    PDOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS completion;
    ULONG size = sizeof(DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS);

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
