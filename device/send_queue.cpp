// Send queue operations. A SEND_DESCRIPTOR's first field is its queue link.
#include "device/send_queue.h"

#include "port/port_send.h"

// Threads descriptors through their own QueueLink, so queuing allocates nothing and a descriptor
// can be in one queue at a time. Head and Tail are NULL together or set together, and the push
// routines rely on this to detect an empty queue. The chain routines move descriptors between
// QueueLink and ChainLink through the same pop and push.
_Use_decl_annotations_
VOID SendQueueInit(PSEND_QUEUE Queue)
{
    Queue->Head = NULL;
    Queue->Tail = NULL;
    Queue->Count = 0;
}

_Use_decl_annotations_
BOOLEAN SendQueueIsEmpty(const SEND_QUEUE *Queue)
{
    return (BOOLEAN)(Queue->Head == NULL);
}

_Use_decl_annotations_
VOID SendQueuePushTail(PSEND_QUEUE Queue, PSEND_DESCRIPTOR Descriptor)
{
    // The last link must be NULL, because a pop makes it the new Head.
    Descriptor->QueueLink = NULL;
    if (Queue->Head == NULL) {
        Queue->Head = Descriptor;
    } else {
        Queue->Tail->QueueLink = Descriptor;
    }
    Queue->Tail = Descriptor;
    Queue->Count++;
}

_Use_decl_annotations_
LONG SendQueuePushHead(PSEND_QUEUE Queue, PSEND_DESCRIPTOR Descriptor)
{
    Descriptor->QueueLink = Queue->Head;
    Queue->Head = Descriptor;
    if (Queue->Tail == NULL) {
        Queue->Tail = Descriptor;
    }
    Queue->Count++;
    return Queue->Count;
}

_Use_decl_annotations_
PSEND_DESCRIPTOR SendQueuePopHead(PSEND_QUEUE Queue)
{
    PSEND_DESCRIPTOR descriptor = Queue->Head;

    Queue->Head = descriptor->QueueLink;
    // A stale Tail would make a later SendQueuePushHead skip setting it, and the next tail push
    // would link onto the departed descriptor.
    if (Queue->Head == NULL) {
        Queue->Tail = NULL;
    }
    Queue->Count--;
    descriptor->QueueLink = NULL;
    return descriptor;
}

_Use_decl_annotations_
PSEND_DESCRIPTOR SendQueueTakeAll(PSEND_QUEUE Queue)
{
    PSEND_DESCRIPTOR head = NULL;
    PSEND_DESCRIPTOR tail = NULL;
    PSEND_DESCRIPTOR descriptor;

    while (!SendQueueIsEmpty(Queue)) {
        descriptor = SendQueuePopHead(Queue);
        // Ends the chain here until a successor is linked.
        descriptor->ChainLink = NULL;
        if (tail == NULL) {
            head = descriptor;
        } else {
            tail->ChainLink = descriptor;
        }
        tail = descriptor;
    }
    return head;
}

_Use_decl_annotations_
VOID SendQueueAppendChain(PSEND_QUEUE Queue, PSEND_DESCRIPTOR Chain)
{
    PSEND_DESCRIPTOR descriptor = Chain;
    PSEND_DESCRIPTOR next;

    while (descriptor != NULL) {
        // Saved first because the link is cleared before queuing; chain A, B appended to X gives
        // X, A, B.
        next = descriptor->ChainLink;
        descriptor->ChainLink = NULL;
        SendQueuePushTail(Queue, descriptor);
        descriptor = next;
    }
}
