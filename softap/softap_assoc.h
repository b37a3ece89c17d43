// Association manager: the soft AP's record of its BSS and its clients. A
// table of reference-counted client records hashed by the last two bytes of
// the address and guarded by one read-write lock, the association-ID bitmap,
// the 250 ms authentication timer of each client and the 1 s inactivity
// tick, the soft-AP scan and the peer-information query.
//
// Lock rules: no status is indicated, no frame sent, no other lock taken and
// no wait made while the manager's lock is held. Records to remove are
// unlinked under the lock (their armed word cleared in the same hold) and
// handled after it.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/lock_ops.h"
#include "port/scan.h"
#include "softap/softap_settings.h"

#define SOFTAP_CLIENT_BUCKETS     256
#define SOFTAP_MAX_CLIENTS        32
#define SOFTAP_AID_BITMAP_BYTES   251       // AIDs 1 to 2,008
#define SOFTAP_AID_MAX            2008
#define SOFTAP_AID_FLAGS          0xC000    // bits 14 and 15 of an AID as sent in frames
#define SOFTAP_AID_NONE           0xFFFF
#define SOFTAP_AUTH_TIMEOUT       (-2500000LL)      // 250 ms, relative, 100 ns units
#define SOFTAP_TICK_PERIOD_MS     1000
#define SOFTAP_TICK_DUE           (-10000000LL)     // 1 s
#define SOFTAP_TICK_PARKED_DUE    (-21474836470000LL)  // 2,147,483,647 ms: ends the tick without a cancel
#define SOFTAP_INACTIVITY_LIMIT   1799      // ticks; the next one removes the client

typedef enum _SOFTAP_ASSOC_STATE {
    SOFTAP_ASSOC_UNINITIALIZED = 0,
    SOFTAP_ASSOC_STARTING = 1,
    SOFTAP_ASSOC_STARTED = 2,
    SOFTAP_ASSOC_STOPPING = 3,
    SOFTAP_ASSOC_READY = 4
} SOFTAP_ASSOC_STATE;
C_ASSERT(sizeof(SOFTAP_ASSOC_STATE) == 4);

// One station that authenticated. The table holds a reference while the
// record is linked, an armed auth timer holds one, and code that uses a
// record after dropping the lock holds one.
typedef struct _SOFTAP_CLIENT {
    LIST_ENTRY Link;                    // in its bucket
    DOT11_MAC_ADDRESS MacAddress;
    PSOFTAP_ASSOC_MANAGER Owner;
    USHORT Capability;                  // of its last (re)association request
    USHORT ListenInterval;
    DOT11_RATE_SET SupportedRates;      // its rates that the AP also has
    LONG volatile AssociationState;     // DOT11_ASSOCIATION_STATE; interlocked
    USHORT Aid;                         // with SOFTAP_AID_FLAGS, or SOFTAP_AID_NONE; under the lock
    DOT11_AUTH_ALGORITHM AuthAlgorithm;
    DOT11_CIPHER_ALGORITHM UnicastCipher;
    DOT11_CIPHER_ALGORITHM MulticastCipher;
    NDIS_HANDLE AuthTimer;              // one-shot, SoftApClientAuthTimer
    LONG volatile TimerArmed;           // 1 while the auth timer holds a reference
    ULONGLONG AssociationUpTime;        // system time at association
    DOT11_PEER_STATISTICS Statistics;   // transmit counters added with interlocked operations
    LONG volatile References;
    BOOLEAN OsAccept;                   // the operating system's decision; under the lock
    USHORT DecisionReason;              // 802.11 status of a refusal; under the lock
    LONG volatile InactivityTicks;
    LONG volatile PortState;            // SOFTAP_CLIENT_PORT_*
    BOOLEAN AttemptIndicated;           // an association attempt was reported to the OS; under the lock
} SOFTAP_CLIENT, *PSOFTAP_CLIENT;

typedef struct _SOFTAP_CLIENT_TABLE {
    LIST_ENTRY Buckets[SOFTAP_CLIENT_BUCKETS];
    ULONG Count;
} SOFTAP_CLIENT_TABLE, *PSOFTAP_CLIENT_TABLE;

struct _SOFTAP_ASSOC_MANAGER {
    PSOFTAP_PORT Owner;
    LONG volatile State;                // SOFTAP_ASSOC_STATE
    SOFTAP_CLIENT_TABLE Table;
    RW_LOCK Lock;                       // table, AID and decision fields, scan request, built beacon elements
    UCHAR AidBitmap[SOFTAP_AID_BITMAP_BYTES];
    SOFTAP_ASSOC_SETTINGS Settings;
    LONG volatile ScanRunning;
    SCAN_PARAMS ScanRequest;
    PVOID ScanRequestId;
    NDIS_HANDLE InactivityTimer;        // 1 s tick, SoftApInactivityTimer
    LONG volatile AssociatedCount;
    NDIS_STATUS StartBssStatus;
    NDIS_EVENT StartBssEvent;
    NDIS_EVENT StopBssEvent;
    NDIS_STATUS SetChannelStatus;
    NDIS_EVENT SetChannelEvent;
};

// Called for each record by SoftApClientTableForEach; FALSE ends the walk.
typedef BOOLEAN (*SOFTAP_CLIENT_ROUTINE)(_In_ PSOFTAP_CLIENT_TABLE Table, _In_ PSOFTAP_CLIENT Client,
                                         _In_opt_ PVOID Context);

// ---- Manager life cycle (IRQL: PASSIVE_LEVEL) ---------------------------------------

// Lock, inactivity timer, events, empty table, READY, defaults.
// STATUS_INVALID_DEVICE_STATE when not uninitialised; a lock or timer
// failure is returned with nothing left allocated.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApAssocInitialize(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ PSOFTAP_PORT SoftAp);

// Only in READY: frees the exemption list, the timer and the lock.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApAssocRelease(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// READY to STARTED: applies the auth when the ciphers are automatic and
// clears the AIDs. STATUS_INVALID_DEVICE_STATE outside READY.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApAssocStart(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// From STARTING or STARTED: every client disassociated and removed (reason
// 1), the tick cancelled, a soft-AP scan cancelled and waited for; READY.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApAssocStop(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// ---- Client records (IRQL: <= DISPATCH_LEVEL) ----------------------------------------

// A zeroed record with its timer, state 0, AID none and one reference.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApClientCreate(_In_ PSOFTAP_ASSOC_MANAGER Manager, _In_reads_(6) const UCHAR *Mac,
                               _Outptr_result_maybenull_ PSOFTAP_CLIENT *Client);

// Reference counting; the last release frees the timer object and the record.
LONG SoftApClientAddRef(_In_ PSOFTAP_CLIENT Client);
_IRQL_requires_max_(DISPATCH_LEVEL)
LONG SoftApClientRelease(_In_ PSOFTAP_CLIENT Client);

// The association state by an interlocked read.
LONG SoftApClientGetState(_In_ PSOFTAP_CLIENT Client);

// ---- Client table: the caller holds the manager's lock, exclusively for
// Insert, Remove, Take and the AIDs, at least shared for the others ------

VOID SoftApClientTableInitialize(_Out_ PSOFTAP_CLIENT_TABLE Table);
VOID SoftApClientTableInsert(_Inout_ PSOFTAP_CLIENT_TABLE Table, _In_ PSOFTAP_CLIENT Client);
VOID SoftApClientTableRemove(_Inout_ PSOFTAP_CLIENT_TABLE Table, _In_ PSOFTAP_CLIENT Client);
PSOFTAP_CLIENT SoftApClientTableFind(_In_ PSOFTAP_CLIENT_TABLE Table, _In_reads_(6) const UCHAR *Mac);
// Find and unlink; the table's reference passes to the caller.
PSOFTAP_CLIENT SoftApClientTableTake(_Inout_ PSOFTAP_CLIENT_TABLE Table, _In_reads_(6) const UCHAR *Mac);
// Every record, bucket 0 to 255; the routine may unlink the current one.
VOID SoftApClientTableForEach(_In_ PSOFTAP_CLIENT_TABLE Table, _In_ SOFTAP_CLIENT_ROUTINE Routine,
                              _In_opt_ PVOID Context);
ULONG SoftApClientTableCount(_In_ PSOFTAP_CLIENT_TABLE Table);

// Lowest free AID with SOFTAP_AID_FLAGS, or SOFTAP_AID_NONE.
USHORT SoftApAssocAllocateAid(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);
// Frees an AID of 1 to 2,008 (flags ignored); anything else does nothing.
VOID SoftApAssocFreeAid(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ USHORT Aid);

// Unlinks a record and, in the same exclusive hold of the caller, clears
// its armed word and cancels its auth timer (a queued expiry's reference is
// dropped). The table's reference passes to the caller.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApClientUnlink(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ PSOFTAP_CLIENT Client);

// ---- Timers (IRQL: <= DISPATCH_LEVEL) ------------------------------------------------

// Takes a reference for the timer, marks it armed and sets it for 250 ms.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApClientArmAuthTimer(_In_ PSOFTAP_CLIENT Client);
// Clears the armed word; when it was armed and the cancel took the timer
// out of the queue, drops the timer's reference.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApClientCancelAuthTimer(_In_ PSOFTAP_CLIENT Client);

// One more associated client; the first starts the 1 s tick.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApInactivityTimerStart(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);
// One fewer; the last parks the tick about 24.86 days away.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApInactivityTimerStop(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// ---- Scan and peer information -------------------------------------------------------

// A soft-AP scan through the control port's scan engine: refused with
// STATUS_NDIS_DOT11_MEDIA_IN_USE while one runs or, unless forced, while a
// client's port is not open. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApAssocScan(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_opt_ PVOID RequestId,
                            _In_reads_bytes_(Length) const VOID *Request, _In_ ULONG Length);

// Cancels a running soft-AP scan and waits until its completion has run;
// success. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApAssocCancelScan(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// OID_DOT11_ENUM_PEER_INFO: 16 + 352 x max(clients, 1) bytes; a shorter
// buffer gets NDIS_STATUS_INVALID_LENGTH with *BytesNeeded. The caller
// writes the list's header. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocQueryPeerInfo(_In_ PSOFTAP_ASSOC_MANAGER Manager,
                                     _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length,
                                     _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);
