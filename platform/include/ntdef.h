// Basic types of the kernel-mode platform, with the widths and layouts of
// 64-bit Windows (LLP64): LONG and ULONG are 32-bit, pointers 64-bit,
// BOOLEAN 8-bit, wide characters UTF-16.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "sal.h"

#ifndef __cplusplus
#error "the platform stand-in is written for C++"
#endif

#define VOID void
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *PCVOID;
typedef char CHAR;
typedef CHAR *PCHAR;
typedef CHAR *PSTR;
typedef const CHAR *PCSTR;
typedef unsigned char UCHAR;
typedef UCHAR *PUCHAR;
typedef int16_t SHORT;
typedef SHORT *PSHORT;
typedef uint16_t USHORT;
typedef USHORT *PUSHORT;
// A fixed-width type rather than long, which is 64 bits wide with LP64 compilers and would change
// the structure layouts.
typedef int32_t LONG;
typedef LONG *PLONG;
typedef uint32_t ULONG;
typedef ULONG *PULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef UINT *PUINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef LONGLONG *PLONGLONG;
typedef ULONGLONG *PULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef LONG64 *PLONG64;
typedef ULONG64 *PULONG64;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef ULONG_PTR *PULONG_PTR;
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T *PSIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR KAFFINITY;
typedef uint8_t BYTE;
typedef BYTE *PBYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD *PDWORD;
typedef uint64_t DWORD64;
typedef uint64_t QWORD;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint32_t ULONG32;
typedef int32_t LONG32;
// wchar_t is 4 bytes with many non-Windows compilers, so strings for this type need u"" literals,
// not L"".
typedef char16_t WCHAR;
typedef WCHAR *PWCHAR;
typedef WCHAR *PWSTR;
typedef const WCHAR *PCWSTR;
// One byte wide, so a flag test loses its result when the bit lies above bit 7: (BOOLEAN)0x100 is
// 0. Compare with zero before narrowing.
typedef UCHAR BOOLEAN;
typedef BOOLEAN *PBOOLEAN;
typedef int BOOL;
typedef LONG NTSTATUS;
typedef NTSTATUS *PNTSTATUS;
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;
typedef CHAR CCHAR;
typedef SHORT CSHORT;
typedef ULONG CLONG;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif

#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define NDIS_API
#define FASTCALL
#define DECLSPEC_ALIGN(x) alignas(x)
#define FORCEINLINE inline
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define C_ASSERT(e) static_assert(e, #e)
// Works on true arrays only. Given a ULONG pointer it yields 8 / 4 = 2, whatever the pointer
// refers to.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type *)0)->field))
// Ends at the field itself and leaves out padding after it: through MaximumLength of
// UNICODE_STRING it gives 2 + 2 = 4, although Buffer starts at 8.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
// Steps back from a member to its enclosing structure: a field at offset 0x10 with address 0x1010
// gives 0x1000. Nothing checks that the address lies in such a structure, so a bare list head must
// not be passed.
#define CONTAINING_RECORD(address, type, field) \
    ((type *)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// Tests the sign bit, which is set for warnings and errors alike. 0xC0000001 and 0x80000005 fail;
// 0x00000103 (pending) passes, so success does not mean that the operation has finished.
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
// The shift binds tighter than the OR: lo 0x1234 and hi 0xABCD give 0xABCD1234. Widening hi to
// DWORD first keeps the shift out of the sign bit of int.
#define MAKELONG(lo, hi) ((LONG)(((WORD)(lo)) | ((DWORD)((WORD)(hi))) << 16))
// The alignment must be a power of two, since its value minus one serves as the mask. For 13 and
// 8: 13 + 7 = 20, masked to 16. Multiples, and zero, stay as they are. The alignment argument is
// evaluated twice.
#define ALIGN_UP_BY(length, alignment) (((ULONG_PTR)(length) + (alignment) - 1) & ~((ULONG_PTR)(alignment) - 1))
// The same mask without the addition, so 13 and 8 give 8.
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment) - 1))
#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
#define MAXUSHORT 0xFFFF
#define MAXUCHAR 0xFF

// The halves are reached through u only. HighPart carries the sign and LowPart is unsigned: a
// QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
C_ASSERT(sizeof(LARGE_INTEGER) == 8);

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Code must go by Length and not look for a terminator. Both sizes are 16-bit byte counts, so a
// string holds at most 32767 characters.
typedef struct _UNICODE_STRING {
    USHORT Length;          // bytes, without a terminator
    USHORT MaximumLength;   // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
// The const covers the structure's fields, not the characters that Buffer points to.
typedef const UNICODE_STRING *PCUNICODE_STRING;
// The two lengths take 4 bytes, 4 bytes of padding align the pointer, and the pointer takes 8.
C_ASSERT(sizeof(UNICODE_STRING) == 16);

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// A constant UTF-16 string literal as a UNICODE_STRING initialiser.
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID *LPCGUID;
C_ASSERT(sizeof(GUID) == 16);

// Each value is a base of 0, 16 or 32, plus 8 for the overrun variant or 9 for the underrun
// variant; 32 + 9 = 41.
typedef enum _EX_POOL_PRIORITY {
    LowPoolPriority = 0,
    LowPoolPrioritySpecialPoolOverrun = 8,
    LowPoolPrioritySpecialPoolUnderrun = 9,
    NormalPoolPriority = 16,
    NormalPoolPrioritySpecialPoolOverrun = 24,
    NormalPoolPrioritySpecialPoolUnderrun = 25,
    HighPoolPriority = 32,
    HighPoolPrioritySpecialPoolOverrun = 40,
    HighPoolPrioritySpecialPoolUnderrun = 41
} EX_POOL_PRIORITY;
C_ASSERT(sizeof(EX_POOL_PRIORITY) == 4);

// Links of a circular list whose head is itself a LIST_ENTRY without a record around it. The
// helpers below take no lock, so callers must serialise access to a shared list.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Must run before any other use of the head: an empty list is one that points to itself, and a
// zeroed head would not count as empty.
FORCEINLINE VOID InitializeListHead(_Out_ PLIST_ENTRY ListHead)
{
    ListHead->Flink = ListHead->Blink = ListHead;
}

FORCEINLINE BOOLEAN IsListEmpty(_In_ const LIST_ENTRY *ListHead)
{
    return (BOOLEAN)(ListHead->Flink == ListHead);
}

// Needs no head, only an entry that is on a list. Returns TRUE when the list is now empty, because
// both neighbours were then the head. The entry keeps its old links, so removing it a second time
// would write to its former neighbours.
FORCEINLINE BOOLEAN RemoveEntryList(_In_ PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = Entry->Blink;
    PLIST_ENTRY Flink = Entry->Flink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}

// On an empty list this returns ListHead itself, not NULL, and leaves the list unchanged. Check
// IsListEmpty first, or the head will be taken for a record.
FORCEINLINE PLIST_ENTRY RemoveHeadList(_Inout_ PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

// Mirror of RemoveHeadList, with the same result on an empty list: the head comes back.
FORCEINLINE PLIST_ENTRY RemoveTailList(_Inout_ PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

// Together with RemoveHeadList this makes a first-in, first-out queue.
FORCEINLINE VOID InsertTailList(_Inout_ PLIST_ENTRY ListHead, _Inout_ PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    // On an empty list Blink is the head, so this line sets the head's Flink and no special case
    // is needed.
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

FORCEINLINE VOID InsertHeadList(_Inout_ PLIST_ENTRY ListHead, _Inout_ PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// ListToAppend is the first entry of a ring without a head; a real head passed here would be
// linked in as if it were a record. Appending the ring B, C to a list holding A gives A, B, C.
FORCEINLINE VOID AppendTailList(_Inout_ PLIST_ENTRY ListHead, _Inout_ PLIST_ENTRY ListToAppend)
{
    // The old tail is saved because ListHead->Blink is overwritten two lines on, while the last
    // line still needs it.
    PLIST_ENTRY ListEnd = ListHead->Blink;
    ListHead->Blink->Flink = ListToAppend;
    ListHead->Blink = ListToAppend->Blink;
    // Must come before the next line, which overwrites ListToAppend->Blink, the link to the last
    // appended entry.
    ListToAppend->Blink->Flink = ListHead;
    ListToAppend->Blink = ListEnd;
}

// Plain loads and stores, not atomic; pushes and pops of a shared list need a lock around them.
FORCEINLINE VOID PushEntryList(_Inout_ PSINGLE_LIST_ENTRY ListHead, _Inout_ PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// Returns NULL on an empty list, unlike RemoveHeadList. The popped entry still holds its old Next.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(_Inout_ PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY First = ListHead->Next;
    if (First != NULL) {
        ListHead->Next = First->Next;
    }
    return First;
}

// Interlocked operations: full barriers, as on x64.
FORCEINLINE LONG InterlockedIncrement(_Inout_ LONG volatile *Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the new value, so with a reference count exactly one caller sees the drop to zero and
// can do the cleanup.
FORCEINLINE LONG InterlockedDecrement(_Inout_ LONG volatile *Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(_Inout_ LONG volatile *Target, _In_ LONG Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition, while InterlockedAdd returns the sum: adding 3 to 5 gives
// 5 here and 8 there.
FORCEINLINE LONG InterlockedExchangeAdd(_Inout_ LONG volatile *Addend, _In_ LONG Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAdd(_Inout_ LONG volatile *Addend, _In_ LONG Value)
{
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Returns the value found in Destination; the exchange took place exactly when that equals the
// Comparand passed in.
FORCEINLINE LONG InterlockedCompareExchange(_Inout_ LONG volatile *Destination, _In_ LONG Exchange, _In_ LONG Comparand)
{
    // On failure the builtin stores the value it found into Comparand; on success Comparand
    // already equals the old value. Returning it is therefore right in both cases. The false
    // argument asks for the strong form, which does not fail spuriously.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Returns the bits as they were before: ORing 2 into 5 leaves 7 and returns 5, so a caller can
// tell whether it was the one to set a flag.
FORCEINLINE LONG InterlockedOr(_Inout_ LONG volatile *Destination, _In_ LONG Value)
{
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(_Inout_ LONG volatile *Destination, _In_ LONG Value)
{
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedXor(_Inout_ LONG volatile *Destination, _In_ LONG Value)
{
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedIncrement64(_Inout_ LONG64 volatile *Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(_Inout_ LONG64 volatile *Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(_Inout_ LONG64 volatile *Target, _In_ LONG64 Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(_Inout_ LONG64 volatile *Addend, _In_ LONG64 Value)
{
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(_Inout_ LONG64 volatile *Destination, _In_ LONG64 Exchange, _In_ LONG64 Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(_Inout_ PVOID volatile *Target, _In_opt_ PVOID Value)
{
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Compares addresses only, so a pointer that changed and then changed back still matches.
FORCEINLINE PVOID InterlockedCompareExchangePointer(_Inout_ PVOID volatile *Destination, _In_opt_ PVOID Exchange, _In_opt_ PVOID Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Reads through the pointer made after this load cannot be moved ahead of it, so a reader sees
// what was written before the pointer was published with release or stronger ordering.
FORCEINLINE PVOID ReadPointerAcquire(_In_ PVOID const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
// The casts let callers pass ULONG flag words. The macros must follow the functions of the same
// name, whose definitions they would otherwise rewrite; a macro is not expanded again inside
// itself, so the inner name reaches the function. The target must be 32 bits wide, since the cast
// hides any other width.
#define InterlockedOr(d, v) InterlockedOr((LONG volatile *)(d), (LONG)(v))
#define InterlockedAnd(d, v) InterlockedAnd((LONG volatile *)(d), (LONG)(v))
FORCEINLINE VOID KeMemoryBarrier(VOID) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#define MemoryBarrier() KeMemoryBarrier()
// The width comes from the type p points to, so this and ReadNoFence16 expand alike.
#define ReadNoFence(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#define ReadNoFence16(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#define ReadAcquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
// Pairs with ReadAcquire: fill in the data, then store the flag with this; a reader that sees the
// flag also sees the data.
#define WriteRelease(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define WriteNoFence(p, v) __atomic_store_n((p), (v), __ATOMIC_RELAXED)

// Typed single reads and writes of a whole value, without ordering: the
// value is never torn, and another processor's access to it is no data race.
FORCEINLINE UCHAR ReadUCharNoFence(_In_ UCHAR const volatile *Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
FORCEINLINE VOID WriteUCharNoFence(_Out_ UCHAR volatile *Destination, _In_ UCHAR Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE USHORT ReadUShortNoFence(_In_ USHORT const volatile *Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
FORCEINLINE VOID WriteUShortNoFence(_Out_ USHORT volatile *Destination, _In_ USHORT Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE ULONG ReadULongNoFence(_In_ ULONG const volatile *Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
// A read followed by this write is not one atomic step, and another processor's update in between
// would be lost. Use the Interlocked routines for counters.
FORCEINLINE VOID WriteULongNoFence(_Out_ ULONG volatile *Destination, _In_ ULONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE ULONG64 ReadULong64NoFence(_In_ ULONG64 const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteULong64NoFence(_Out_ ULONG64 volatile *Destination, _In_ ULONG64 Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

// Runtime memory helpers.
#include <string.h>
// The ranges must not overlap; RtlMoveMemory allows that.
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
// The length comes second and the fill byte third, the reverse of memset.
#define RtlFillMemory(d, n, f) memset((d), (f), (n))
#define RtlZeroMemory(d, n) memset((d), 0, (n))
#define RtlEqualMemory(a, b, n) (memcmp((a), (b), (n)) == 0)
// Returns the count of equal leading bytes, not an ordering as memcmp does: ABCD against ABXD
// gives 2. A full match returns Length, so zero means that the first bytes differ or that Length
// is zero.
FORCEINLINE SIZE_T RtlCompareMemory(_In_ const VOID *Source1, _In_ const VOID *Source2, _In_ SIZE_T Length)
{
    const UCHAR *a = (const UCHAR *)Source1;
    const UCHAR *b = (const UCHAR *)Source2;
    SIZE_T i = 0;
    // The bound is tested first, so neither buffer is read at or past Length.
    while (i < Length && a[i] == b[i]) {
        i++;
    }
    return i;
}
