// Receive engine: the receive descriptor pool fed by the continuous reader,
// validation and security stripping (software CCMP and WEP), the choice of
// the MAC slot, reassembly of fragments, and the RX_INDICATIONs handed
// through the arbiter and the slot's proxy to a port and given back.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"
#include "device/keys.h"

#define RX_BUFFER_SIZE          2500    // bytes of one descriptor's frame buffer
#define RX_MAX_FRAGMENTS        16      // fragments of one MSDU
#define RX_REASSEMBLY_SLOTS     32      // entries of the reassembly table
#define RX_EXPIRY_INTERVAL      250     // receive calls between two expiry runs

// Receive flags of a descriptor.
#define RX_FLAG_SOFTWARE_CCMP   0x0800  // the frame was deciphered in software
#define RX_FLAG_DECRYPT_FAILED  0x0400  // that deciphering failed

// Frame flags of a descriptor.
#define RX_FRAME_PROTECTED      0x02    // the frame was protected
#define RX_FRAME_GROUP          0x04    // Address 1 is group-addressed (set by software CCMP)
#define RX_FRAME_FLAGS_MASK     0x07

typedef struct _RX_DESCRIPTOR RX_DESCRIPTOR, *PRX_DESCRIPTOR;
typedef struct _RX_INDICATION RX_INDICATION, *PRX_INDICATION;
typedef struct _REASSEMBLY_ENTRY REASSEMBLY_ENTRY, *PREASSEMBLY_ENTRY;

// One MPDU of an indication: the data the port wraps in one MDL.
typedef struct _RX_FRAGMENT {
    PRX_INDICATION Owner;
    PUCHAR Data;
    ULONG Length;
    PRX_DESCRIPTOR Descriptor;
} RX_FRAGMENT, *PRX_FRAGMENT;

// One received MPDU with its frame buffer, from the descriptor lookaside.
struct _RX_DESCRIPTOR {
    LIST_ENTRY Link;                    // free, pending or overflow list
    PUCHAR Header;                      // start of the frame; moves with stripping and trimming
    ULONG Length;                       // frame length in bytes (FCS until validation removes it)
    PUCHAR Buffer;                      // RX_BUFFER_SIZE bytes ("QemP")
    USHORT ReceiveFlags;                // RX_FLAG_*
    UCHAR FrameFlags;                   // RX_FRAME_*
    UCHAR LinkQuality;                  // 0
    ULONG PhyId;                        // DOT11_PHY_ID_ANY
    UCHAR Channel;                      // 0
    LONG Rssi;                          // from the receive header
    PMAC_SLOT MacSlot;                  // chosen by the slot match; NULL for none
    PKEY_ENTRY Key;                     // the key that deciphered the frame, or NULL
    PRX_FRAGMENT Fragment;              // &FragmentRecord
    RX_FRAGMENT FragmentRecord;
    PDEVICE_CONTEXT Device;
    ULONG Sequence;                     // the read's place in the device's order
    ULONGLONG Pn;                       // CCMP packet number of a deciphered frame
    ULONG KeyGeneration;                // Key's generation when it deciphered the frame
    NDIS_STATUS Status;                 // the validation's outcome, acted on in the device's order
};

// One MSDU as it goes up and comes back.
struct _RX_INDICATION {
    PRX_INDICATION Next;
    PRX_FRAGMENT Fragments[RX_MAX_FRAGMENTS];
    USHORT FragmentCount;
    DOT11_EXTSTA_RECV_CONTEXT ReceiveContext;
    NDIS_STATUS Status;                 // 0 when handed up; a ReceiveFilter slot may refuse by writing it
    UCHAR Channel;
    UCHAR LinkQuality;
    USHORT Protected;                   // 1 when the frame was protected
    PREASSEMBLY_ENTRY Entry;
};

// One MSDU being built, from its first fragment on.
struct _REASSEMBLY_ENTRY {
    PREASSEMBLY_ENTRY Next;             // chains complete entries
    PRX_DESCRIPTOR Descriptors[RX_MAX_FRAGMENTS];  // by fragment number
    USHORT DescriptorCount;
    USHORT TableIndex;
    USHORT SequenceNumber;
    UCHAR Transmitter[6];               // Address 2 of fragment 0
    ULONGLONG Expiry;                   // system clock ticks
    PRX_INDICATION Indication;          // &IndicationRecord
    RX_INDICATION IndicationRecord;
};

// The receive part of the DEVICE_CONTEXT. The device lock guards the lists,
// their counts and the order of the reads; the table, its last hit and the
// expiry countdown belong to the one processor that runs the receive
// routine (Processing set). ReadLock keeps the read handler's device-wide
// values on one processor at a time and numbers the reads it takes.
typedef struct _RX_ENGINE {
    NPAGED_LOOKASIDE_LIST DescriptorLookaside;  // "QemH"
    NPAGED_LOOKASIDE_LIST EntryLookaside;       // "QemH"
    BOOLEAN LookasidesReady;
    ULONG Allocated;                    // descriptors made by RxStart
    ULONG FreeCount;
    LIST_ENTRY FreeList;
    LIST_ENTRY PendingList;
    LIST_ENTRY OverflowList;
    ULONG OverflowCount;
    ULONG TableCount;
    PREASSEMBLY_ENTRY Table[RX_REASSEMBLY_SLOTS];
    PREASSEMBLY_ENTRY LastHit;
    ULONG ExpiryCountdown;              // starts 0: expiry runs on the first call
    KSPIN_LOCK ReadLock;
    ULONG ReadSequence;                 // next read's number; ReadLock
    ULONG NextSequence;                 // number of the read the receive routine takes next; device lock
    BOOLEAN Processing;                 // a processor runs the receive routine; device lock
} RX_ENGINE, *PRX_ENGINE;

// Builds the receive pool (*ReceiveBuffers descriptors; a shortfall is
// forgiven from NumRXBuffersLowerBase on) and starts the continuous reader.
// STATUS_INSUFFICIENT_RESOURCES or STATUS_UNSUCCESSFUL (reader) with the
// start undone. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS RxStart(_In_ PDEVICE_CONTEXT Device);

// Stops the reader and frees the pool, the reassembly entries and the
// lookasides. Every indication must have come back. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID RxStop(_In_ PDEVICE_CONTEXT Device);

// Takes a free receive descriptor, or NULL when none is free; its header is
// its buffer start. IRQL: DISPATCH_LEVEL; takes the device lock.
_IRQL_requires_(DISPATCH_LEVEL)
PRX_DESCRIPTOR RxDescriptorGet(_In_ PDEVICE_CONTEXT Device);

// Resets a descriptor and gives it back to the free list (to the overflow
// list when the free list is full). AtDispatch says the caller runs at
// DISPATCH_LEVEL. IRQL: <= DISPATCH_LEVEL; takes the device lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID RxDescriptorReturn(_In_ PDEVICE_CONTEXT Device, _In_ PRX_DESCRIPTOR Descriptor, _In_ BOOLEAN AtDispatch);

// The receive routine for a descriptor the read handler filled and
// numbered (or NULL when no descriptor was free): validates and deciphers
// the frame on the calling processor, beside the other reads in flight,
// then queues it and, unless another processor runs the routine, handles
// the queued frames in the device's order (the CCMP replay check,
// reassembly), handing complete MSDUs up with no lock held. Owns the
// descriptor from here. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID RxProcessFrame(_In_ PDEVICE_CONTEXT Device, _In_opt_ PRX_DESCRIPTOR Descriptor);

// Takes back indications that were handed up without RESOURCES: frees their
// entries with their descriptors and lowers the slot's count of outstanding
// indications. Flags bit 0: the caller runs at DISPATCH_LEVEL.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID RxReturnIndications(_In_ PMAC_SLOT Slot, _In_opt_ PRX_INDICATION Indications, _In_ ULONG Flags);

