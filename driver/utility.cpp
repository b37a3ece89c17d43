// Kernel utility routines.
#include "driver/utility.h"

#include "driver/pool_tags.h"

// Hand-over between SystemThreadCreate and the new thread. It lives on the
// creator's stack: the thread waits until the creator has decided whether it
// may run, copies what it needs and signals that it is done with the block;
// the creator returns only after that signal.
typedef struct _SYSTEM_THREAD_START {
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    BOOLEAN Run;          // written before Decided is set
    KEVENT Decided;       // set by the creator once the reference is settled
    KEVENT Released;      // set by the thread when it no longer reads the block
} SYSTEM_THREAD_START, *PSYSTEM_THREAD_START;

// Entry of every thread made by SystemThreadCreate.
static VOID SystemThreadTrampoline(PVOID Context)
{
    PSYSTEM_THREAD_START start = (PSYSTEM_THREAD_START)Context;
    PKSTART_ROUTINE routine;
    PVOID routineContext;
    BOOLEAN run;

    KeWaitForSingleObject(&start->Decided, Executive, KernelMode, FALSE, NULL);
    routine = start->StartRoutine;
    routineContext = start->StartContext;
    run = start->Run;
    // The last access to the creator's block.
    KeSetEvent(&start->Released, IO_NO_INCREMENT, FALSE);

    if (run) {
        routine(routineContext);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

_Use_decl_annotations_
NTSTATUS SystemThreadCreate(PKSTART_ROUTINE StartRoutine, PVOID StartContext, KPRIORITY Priority,
                            PVOID *Thread)
{
    SYSTEM_THREAD_START start;
    OBJECT_ATTRIBUTES objectAttributes;
    HANDLE threadHandle = NULL;
    PVOID thread = NULL;
    NTSTATUS status;

    PAGED_CODE();

    *Thread = NULL;
    start.StartRoutine = StartRoutine;
    start.StartContext = StartContext;
    start.Run = FALSE;
    KeInitializeEvent(&start.Decided, NotificationEvent, FALSE);
    KeInitializeEvent(&start.Released, NotificationEvent, FALSE);

    InitializeObjectAttributes(&objectAttributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&threadHandle, THREAD_ALL_ACCESS, &objectAttributes, NULL, NULL,
                                  SystemThreadTrampoline, &start);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = ObReferenceObjectByHandle(threadHandle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
    if (NT_SUCCESS(status)) {
        if (Priority != 0) {
            KeSetPriorityThread((PKTHREAD)thread, Priority);
        }
        start.Run = TRUE;
    }

    // Without a reference nobody could wait for the thread, so it must not
    // run the caller's routine: the caller frees its context on failure.
    KeSetEvent(&start.Decided, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&start.Released, Executive, KernelMode, FALSE, NULL);
    ZwClose(threadHandle);

    if (NT_SUCCESS(status)) {
        *Thread = thread;
    }
    return status;
}

_Use_decl_annotations_
LONG AtomicIncrementWrap(LONG volatile *Counter, LONG Limit)
{
    LONG oldValue;
    LONG newValue;

    do {
        oldValue = ReadNoFence(Counter);
        // Widened so that a counter at the top of the range cannot overflow.
        newValue = ((LONGLONG)oldValue + 1 < (LONGLONG)Limit) ? oldValue + 1 : 0;
    } while (InterlockedCompareExchange(Counter, newValue, oldValue) != oldValue);
    return oldValue;
}

_Use_decl_annotations_
VOID MemoryFreeIfSet(PVOID Memory)
{
    if (Memory != NULL) {
        NdisFreeMemory(Memory, 0, 0);
    }
}

_Use_decl_annotations_
NDIS_STATUS MemoryAllocateZeroed(NDIS_HANDLE NdisHandle, ULONG Size, PVOID *Memory)
{
    PVOID block;

    block = NdisAllocateMemoryWithTagPriority(NdisHandle, Size, POOL_TAG_SHARING, NormalPoolPriority);
    *Memory = block;
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(block, Size);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS TimerObjectAllocate(NDIS_HANDLE NdisHandle, ULONG PoolTag, PNDIS_TIMER_FUNCTION Routine, PVOID Context,
                                PNDIS_HANDLE Timer)
{
    NDIS_TIMER_CHARACTERISTICS timer;
    NDIS_STATUS status;

    NdisZeroMemory(&timer, sizeof(timer));
    timer.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    timer.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    timer.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    timer.AllocationTag = PoolTag;
    timer.TimerFunction = Routine;
    timer.FunctionContext = Context;
    status = NdisAllocateTimerObject(NdisHandle, &timer, Timer);
    if (status != NDIS_STATUS_SUCCESS) {
        *Timer = NULL;
    }
    return status;
}
