// Arbiter notifications: posting, the queue, the delivery work item and the
// receiving proxy's side.
#include "sharing/notification.h"

#include "driver/utility.h"
#include "sharing/arbiter.h"
#include "sharing/hw_proxy.h"

// At most the member proxies and the control proxy receive a notification.
#define NOTIFICATION_RECEIVERS_MAX (ARBITER_CONTEXT_COUNT + 1)

static VOID ProxyPost(PHW_PROXY Proxy, ULONG Kind, ULONG Value)
{
    ARBITER_NOTIFICATION notification;

    NdisZeroMemory(&notification, sizeof(notification));
    notification.Originator = Proxy;
    notification.Kind = Kind;
    notification.Size = (UCHAR)sizeof(notification);
    notification.Value = Value;
    ArbiterPostNotification(Proxy->Arbiter, &notification);
}

_Use_decl_annotations_
VOID ProxyPostChannel(PHW_PROXY Proxy, ULONG Channel)
{
    ProxyPost(Proxy, ARBITER_NOTIFY_CHANNEL, Channel);
}

_Use_decl_annotations_
VOID ProxyPostConnected(PHW_PROXY Proxy, BOOLEAN Connected)
{
    // The port serialises its status hooks and resets, which are the only
    // writers.
    if (Proxy->LastConnected == Connected) {
        return;
    }
    Proxy->LastConnected = Connected;
    ProxyPost(Proxy, ARBITER_NOTIFY_CONNECTED, (ULONG)(Connected ? 1 : 0));
}

// Appends a copy of Size bytes; arbiter lock held.
static NDIS_STATUS ArbiterQueueNotification(PHW_ARBITER Arbiter, const ARBITER_NOTIFICATION *Notification)
{
    PARBITER_NOTIFICATION_NODE node;
    PARBITER_NOTIFICATION copy;
    ULONG size = Notification->Size;

    if (size < sizeof(ARBITER_NOTIFICATION)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (MemoryAllocateZeroed(Arbiter->NdisHandle, sizeof(ARBITER_NOTIFICATION_NODE), (PVOID *)&node) !=
        NDIS_STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (MemoryAllocateZeroed(Arbiter->NdisHandle, size, (PVOID *)&copy) != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(node, 0, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisMoveMemory(copy, Notification, size);
    node->Notification = copy;
    InsertTailList(&Arbiter->NotificationQueue, &node->Links);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ArbiterPostNotification(PHW_ARBITER Arbiter, const ARBITER_NOTIFICATION *Notification)
{
    BOOLEAN queueWorkItem = FALSE;

    ArbiterLock(Arbiter);
    if (Notification->Kind == ARBITER_NOTIFY_CHANNEL) {
        Arbiter->RememberedNotification = *Notification;
    }
    if (ArbiterQueueNotification(Arbiter, Notification) == NDIS_STATUS_SUCCESS && !Arbiter->NotificationQueued) {
        Arbiter->NotificationQueued = TRUE;
        Arbiter->OutstandingWorkItems++;
        queueWorkItem = TRUE;
    }
    ArbiterUnlock(Arbiter);
    if (queueWorkItem) {
        NdisQueueIoWorkItem(Arbiter->NotificationWorkItem, ArbiterNotificationWorkItem, Arbiter);
    }
}

// Every member but the originator, in registration order, then the control
// proxy; each called with the lock dropped. Lock held on entry and return.
static VOID ArbiterDeliverNotification(PHW_ARBITER Arbiter, const ARBITER_NOTIFICATION *Notification)
{
    PHW_PROXY receivers[NOTIFICATION_RECEIVERS_MAX];
    ULONG count = 0;
    ULONG i;
    PLIST_ENTRY entry;
    PHW_PROXY proxy;

    // The receivers are taken while the lock is held; a proxy leaves only
    // once no delivery runs (ARBITER_FLAG_DELIVERING), so each stays valid.
    for (entry = Arbiter->MemberList.Flink; entry != &Arbiter->MemberList && count < ARBITER_CONTEXT_COUNT;
         entry = entry->Flink) {
        proxy = CONTAINING_RECORD(entry, HW_PROXY, MemberLink);
        if (proxy != Notification->Originator) {
            receivers[count++] = proxy;
        }
    }
    if (Arbiter->DefaultContext != NULL && !IsListEmpty(&Arbiter->DefaultContext->MemberList)) {
        receivers[count++] = CONTAINING_RECORD(Arbiter->DefaultContext->MemberList.Flink, HW_PROXY, ContextLink);
    }
    ArbiterUnlock(Arbiter);
    for (i = 0; i < count; i++) {
        (VOID)ProxyReceiveNotification(receivers[i], Notification);
    }
    ArbiterLock(Arbiter);
}

_Use_decl_annotations_
VOID ArbiterNotificationWorkItem(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle)
{
    PHW_ARBITER arbiter = (PHW_ARBITER)WorkItemContext;
    PARBITER_NOTIFICATION_NODE node;

    UNREFERENCED_PARAMETER(NdisIoWorkItemHandle);
    PAGED_CODE();

    ArbiterLock(arbiter);
    arbiter->Flags |= ARBITER_FLAG_DELIVERING;
    while (!IsListEmpty(&arbiter->NotificationQueue)) {
        node = CONTAINING_RECORD(RemoveHeadList(&arbiter->NotificationQueue), ARBITER_NOTIFICATION_NODE, Links);
        ArbiterDeliverNotification(arbiter, node->Notification);
        NdisFreeMemory(node->Notification, 0, 0);
        NdisFreeMemory(node, 0, 0);
    }
    arbiter->Flags &= ~ARBITER_FLAG_DELIVERING;
    arbiter->NotificationQueued = FALSE;
    arbiter->OutstandingWorkItems--;
    ArbiterUnlock(arbiter);
}

_Use_decl_annotations_
ULONG ProxyReceiveNotification(PHW_PROXY Proxy, const ARBITER_NOTIFICATION *Notification)
{
    ULONG recorded = 0;

    if (Notification->Kind != ARBITER_NOTIFY_CHANNEL) {
        // A change of another port's connected state needs nothing here.
        return 0;
    }
    ProxyLock(Proxy);
    if (Notification->Value != 0) {
        WriteRelease(&Proxy->NotifiedChannel, Notification->Value);
        Proxy->NotifiedBy = Notification->Originator;
        recorded = 1;
    } else if (Proxy->NotifiedBy != NULL && Proxy->NotifiedBy == Notification->Originator) {
        WriteRelease(&Proxy->NotifiedChannel, 0u);
        Proxy->NotifiedBy = NULL;
    }
    ProxyUnlock(Proxy);
    return recorded;
}

_Use_decl_annotations_
ULONG ProxyGetNotifiedChannel(PHW_PROXY Proxy, PBOOLEAN HasChannel)
{
    ULONG channel = ReadNoFence(&Proxy->NotifiedChannel);

    *HasChannel = (BOOLEAN)(channel != 0);
    return channel;
}
