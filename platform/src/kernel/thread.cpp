// System threads and their objects: PsCreateSystemThread, handles,
// references, waiting on a thread object (signalled when the thread ends),
// PsTerminateSystemThread.
#include "kernel/internal.h"

using namespace tavro::plat;
using namespace tavro::plat::kern;

namespace {


// Unwinds a system thread to its start when it calls PsTerminateSystemThread.
struct SystemThreadExit {
    NTSTATUS status;
};

// Drops a reference; the record goes with the last one (the thread has ended).
void DereferenceLocked(PlatThread *t)
{
    Kernel &k = K();
    if (--t->refs == 0) {
        k.systemThreads.erase(t);
        delete t;
    }
}

// Body of the host thread behind a system thread. A routine that returns and one that calls
// PsTerminateSystemThread both arrive at the same cleanup below, since the exit exception is
// caught here.
void RunSystemThread(PlatThread *self, PKSTART_ROUTINE start, PVOID context)
{
    BindCurrentThread(self);
    try {
        start(context);
    } catch (const SystemThreadExit &) {
    }
    if (self->irql != PASSIVE_LEVEL || !self->heldLocks.empty()) {
        Report("irql.thread-exit", "system thread '" + self->name + "' ended at " + IrqlName(self->irql) +
                                       (self->heldLocks.empty() ? "" : " holding a spin lock"));
    }
    Kernel &k = K();
    Lock lk(k.mu);
    // Both flags change under k.mu before Kick, so a waiter that is woken already sees the thread
    // object as signalled.
    self->ended = true;
    self->obj.Header.SignalState = 1;
    Kick();
    BindCurrentThread(nullptr);
    ThreadGone(lk, self);
    // Must stay the last use of self: if the handle is closed and no references remain, this
    // deletes the record.
    DereferenceLocked(self);
}

// Compares addresses without reading through the pointer, so a stale or foreign object simply
// yields nullptr. The caller must hold k.mu, both for the search and for as long as it uses the
// result.
PlatThread *ThreadFromObject(PVOID object)
{
    auto *t = static_cast<_KTHREAD *>(object);
    Kernel &k = K();
    for (PlatThread *s : k.systemThreads) {
        if (&s->obj == t) {
            return s;
        }
    }
    return nullptr;
}

}  // namespace

struct _OBJECT_TYPE {
    const char *Name;
};
static _OBJECT_TYPE gThreadType{"Thread"};
static POBJECT_TYPE gThreadTypePointer = &gThreadType;
// A pointer to a pointer, so callers pass *PsThreadType as the object type, and
// ObReferenceObjectByHandle compares against that same value.
POBJECT_TYPE *PsThreadType = &gThreadTypePointer;

namespace tavro::plat::kern {

// A record stays in systemThreads until its last reference goes, so an ended thread found here
// still has an unclosed handle or an unreturned reference.
void CheckThreadsAtUnload(std::vector<std::pair<std::string, std::string>> &out)
{
    Kernel &k = K();
    Lock lk(k.mu);
    for (PlatThread *t : k.systemThreads) {
        if (!t->ended) {
            out.emplace_back("leak.thread", "system thread '" + t->name + "' still running at unload");
        } else {
            // Each open handle accounts for one reference, so the rest came from
            // ObReferenceObjectByHandle or ObfReferenceObject. With refs at 3 and one handle in
            // the table, the finding reads 1 open handle and 2 references.
            int handles = 0;
            for (auto &[h, owner] : k.handles) {
                handles += owner == t ? 1 : 0;
            }
            out.emplace_back("leak.thread-object", "object of ended system thread '" + t->name + "' not released: " +
                                                       std::to_string(handles) + " open handle(s), " +
                                                       std::to_string(t->refs - handles) + " reference(s)");
        }
    }
}

}  // namespace tavro::plat::kern

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(PASSIVE_LEVEL, "PsCreateSystemThread", ra);
    LONG status = 0;
    // An injected failure returns before a record or handle exists, so *ThreadHandle is left
    // unwritten and there is nothing to undo.
    if (FaultCallShouldFail("PsCreateSystemThread", &status)) {
        return status;
    }
    Kernel &k = K();
    Lock lk(k.mu);
    uint64_t id = k.nextThreadId++;
    PlatThread *t = NewKnownThread("system thread " + std::to_string(id) + " (" +
                                   Symbol(reinterpret_cast<const void *>(StartRoutine)) + ")");
    t->systemThread = true;
    t->id = id;
    // With two references, the thread may end before its handle is closed or the other way round,
    // and the record lasts until both have happened.
    t->refs = 2;  // the running thread's own and the handle's
    k.systemThreads.insert(t);
    // Handles are multiples of four above a fixed base: a nextHandle of 3 gives
    // 0xFFFFFFFF8000000C. The counter only moves forward here, so a closed handle value is not
    // handed out again by the next creation.
    HANDLE handle = reinterpret_cast<HANDLE>(ULONG_PTR(0xFFFFFFFF80000000ull) + (k.nextHandle++) * 4);
    k.handles[handle] = t;
    *ThreadHandle = handle;
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(ULONG_PTR(4));
        // Uses the same id * 4 formula as PsGetCurrentThreadId, so the two values match for one
        // thread: id 5 gives 20 in both places.
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(ULONG_PTR(id * 4));
    }
    // Started last, once the record, the handle and the client id are filled in, because the
    // routine may look at them at once. The thread is detached, so nobody joins it; its lifetime
    // is followed through refs and ended instead.
    std::thread(RunSystemThread, t, StartRoutine, StartContext).detach();
    return STATUS_SUCCESS;
}

// Does not return to a system thread: the exception unwinds the routine's frames, running their
// destructors, up to the catch in RunSystemThread. A catch-all handler or a noexcept function in
// between would keep it from getting there. Only a thread that is not a system thread gets a
// status back.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    PlatThread *self = Self();
    if (!self->systemThread) {
        Report("thread.terminate-not-system", "PsTerminateSystemThread " + Where(__builtin_return_address(0)) +
                                                  " from a thread that is not a system thread");
        return STATUS_INVALID_PARAMETER;
    }
    throw SystemThreadExit{ExitStatus};
}

PETHREAD PsGetCurrentThread(VOID) { return reinterpret_cast<PETHREAD>(&Self()->obj); }
PKTHREAD KeGetCurrentThread(VOID) { return &Self()->obj; }

HANDLE PsGetCurrentThreadId(VOID)
{
    PlatThread *self = Self();
    // Threads not made by PsCreateSystemThread use the address of their record as the id, which no
    // other live record shares.
    return reinterpret_cast<HANDLE>(ULONG_PTR(self->systemThread ? self->id * 4 : reinterpret_cast<ULONG_PTR>(self)));
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    Kernel &k = K();
    Lock lk(k.mu);
    // Owner leads from the thread object back to its PlatThread, so no search of systemThreads is
    // needed and threads outside that set work too.
    KPRIORITY old = Thread->Owner->priority;
    Thread->Owner->priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    Kernel &k = K();
    Lock lk(k.mu);
    return Thread->Owner->priority;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID *Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(PASSIVE_LEVEL, "ObReferenceObjectByHandle", ra);
    *Object = nullptr;
    LONG status = 0;
    if (FaultCallShouldFail("ObReferenceObjectByHandle", &status)) {
        return status;
    }
    // Threads are the one object type known here. A null type skips the check.
    if (ObjectType != nullptr && ObjectType != *PsThreadType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    Kernel &k = K();
    Lock lk(k.mu);
    PlatThread *t = nullptr;
    if (Handle == NtCurrentThread()) {
        t = Self();
        // Other threads are not in systemThreads and carry no count, so the object is returned
        // without taking a reference. ObfDereferenceObject accepts the matching release from that
        // same thread.
        if (!t->systemThread) {
            *Object = &t->obj;
            return STATUS_SUCCESS;
        }
    } else {
        auto it = k.handles.find(Handle);
        if (it == k.handles.end()) {
            return STATUS_INVALID_HANDLE;
        }
        t = it->second;
    }
    // The caller now owes one ObfDereferenceObject. Closing the handle does not give this
    // reference back.
    t->refs++;
    *Object = &t->obj;
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = OBJ_KERNEL_HANDLE;
        HandleInformation->GrantedAccess = THREAD_ALL_ACCESS;
    }
    return STATUS_SUCCESS;
}

LONG_PTR FASTCALL ObfReferenceObject(PVOID Object)
{
    Kernel &k = K();
    Lock lk(k.mu);
    PlatThread *t = ThreadFromObject(Object);
    // An object outside systemThreads has no count to raise, so a constant 1 stands for it.
    if (t == nullptr) {
        return 1;
    }
    return ++t->refs;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    const void *ra = __builtin_return_address(0);
    Kernel &k = K();
    Lock lk(k.mu);
    PlatThread *t = ThreadFromObject(Object);
    if (t == nullptr) {
        // Objects of threads the driver did not create are not counted.
        if (Object == &Self()->obj) {
            return 1;
        }
        lk.unlock();
        Report("object.bad-dereference", "ObDereferenceObject " + Where(ra) + " on " + Ptr(Object) +
                                             ", which is not a referenced object");
        return 0;
    }
    // Computed before the call because DereferenceLocked may delete t.
    LONG left = t->refs - 1;
    DereferenceLocked(t);
    return left;
}

NTSTATUS ZwClose(HANDLE Handle)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(PASSIVE_LEVEL, "ZwClose", ra);
    Kernel &k = K();
    Lock lk(k.mu);
    auto it = k.handles.find(Handle);
    if (it == k.handles.end()) {
        lk.unlock();
        Report("handle.invalid-close", "ZwClose " + Where(ra) + " on " + Ptr(Handle) + ", which is not an open handle");
        return STATUS_INVALID_HANDLE;
    }
    PlatThread *t = it->second;
    // The table entry goes first, so k.handles never holds a pointer to a deleted record. Closing
    // the handle of a running thread does not stop it, since the thread keeps its own reference.
    k.handles.erase(it);
    DereferenceLocked(t);
    return STATUS_SUCCESS;
}
