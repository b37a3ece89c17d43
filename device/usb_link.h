// USB transport: the framework's USB target with its interface and five bulk
// pipes, the continuous reader on bulk IN 1 with the handling of every read,
// the ring of write slots that carries frames to bulk OUT 2, synchronous
// bulk writes, vendor control requests and the start-up messages. The wire
// formats are in usb_protocol.h.
#pragma once

#include <ndis.h>
#include <wdf.h>

#include "device/usb_protocol.h"
#include "driver/objects.h"

typedef struct _TX_DESCRIPTOR TX_DESCRIPTOR, *PTX_DESCRIPTOR;

// Pipe places, in configuration order.
#define USB_BULK_IN_PIPES  2
#define USB_BULK_OUT_PIPES 3
#define USB_BULK_IN_READER 1        // bulk IN 1: status messages and received frames
#define USB_BULK_OUT_FPGA  1        // bulk OUT 1: the FPGA configuration stream
#define USB_BULK_OUT_MESSAGES 2     // bulk OUT 2: every bulk message

#define USB_WRITE_RING_SIZE 2048

// Rate indexes of the last this many directed data frames give the link speed.
#define USB_RATE_INDEX_RING_SIZE 32

// One write slot: its memory object is made once over a one-byte placeholder
// and re-pointed at each frame's buffer; its request is reused.
typedef struct _USB_WRITE_SLOT {
    PUCHAR Placeholder;             // one byte, NdisAllocateMemoryWithTag ("QemH")
    WDFMEMORY Memory;               // preallocated over Placeholder
    WDFREQUEST Request;             // on the USB device's I/O target
    PTX_DESCRIPTOR Descriptor;      // the frame in flight, NULL when none
} USB_WRITE_SLOT, *PUSB_WRITE_SLOT;
C_ASSERT(sizeof(USB_WRITE_SLOT) == 32);

// Member of the DEVICE_CONTEXT.
typedef struct _USB_LINK {
    WDFUSBDEVICE UsbDevice;                         // made by DeviceCreateUsbTarget
    WDFUSBINTERFACE Interface;                      // the configured single interface
    WDFUSBPIPE BulkInPipes[USB_BULK_IN_PIPES];      // first two bulk IN pipes in configuration order
    WDFUSBPIPE BulkOutPipes[USB_BULK_OUT_PIPES];    // first three bulk OUT pipes in configuration order
    PUSB_WRITE_SLOT WriteRing;                      // USB_WRITE_RING_SIZE slots, one block ("QemN")
    LONG volatile SubmitIndex;                      // slot of the last submitted write; starts at 0
    PDEVICE_CONTEXT Device;                         // back pointer, set by DeviceStart
    KSPIN_LOCK RingLock;                            // guards the submit step
    KIRQL SavedIrql;                                // IRQL saved while RingLock is held
    LONG volatile CompletionIndex;                  // slot of the last completed write; starts at -1
} USB_LINK, *PUSB_LINK;

// ---- Configuration ----------------------------------------------------------------

// Selects the single-interface configuration and collects the first two bulk
// IN and three bulk OUT pipes in configuration order, then resets them. A
// device that lacks one of those pipes gives STATUS_UNSUCCESSFUL.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS UsbLinkSelectConfiguration(_Inout_ PUSB_LINK Link);

// Resets bulk IN 0, IN 1, OUT 0, OUT 1 and OUT 2 in this order; results are
// not examined. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID UsbLinkResetPipes(_In_ PUSB_LINK Link);

// ---- Continuous reader --------------------------------------------------------------

// Configures the continuous reader on bulk IN 1 (2,500-byte reads) and starts
// the pipe's I/O target; returns the first failing status. The back pointer
// to the device must be set. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS UsbLinkStartReader(_In_ PUSB_LINK Link);

// Stops bulk IN 1's I/O target, cancelling the reads in flight; returns when
// no read completion runs any more. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID UsbLinkStopReader(_In_ PUSB_LINK Link);

// Handles one completed read of Length bytes: a status message, or a frame
// behind its RX_FRAME_HEADER that goes to the receive engine. Reads whose
// announced frame does not fit the bytes read are dropped. The read
// completion calls it with the read's buffer. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID UsbLinkProcessRead(_In_ PUSB_LINK Link, _In_reads_bytes_(Length) const UCHAR *Read, _In_ SIZE_T Length);

// The mean of the USB_RATE_INDEX_RING_SIZE (32) rate indexes of RateRing,
// rounded half up, as a link speed; stored in the device's link speed and
// returned. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONGLONG LinkSpeedUpdate(_Inout_ PDEVICE_CONTEXT Device, _In_reads_(USB_RATE_INDEX_RING_SIZE) const UCHAR *RateRing);

// Bit/s of a rate index 0-7 (25/32 of the 802.11 OFDM rates); 0 for any
// other index. IRQL: any.
ULONGLONG RateIndexToLinkSpeed(_In_ ULONG RateIndex);

// ---- Write ring ------------------------------------------------------------------------

// Builds the write ring of the device's USB link; on failure the slots made
// so far stay for UsbLinkFreeWriteRing. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS UsbLinkCreateWriteRing(_Inout_ PDEVICE_CONTEXT Device);

// Stops bulk OUT 2's I/O target (the writes in flight complete or are
// cancelled first) and frees every slot and the ring. A ring never made is
// skipped. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID UsbLinkFreeWriteRing(_Inout_ PUSB_LINK Link);

// Writes the TX_FRAME_HEADER into the first 24 bytes of Buffer, whose frame
// of FrameLength bytes lies at offset 24, zeroes the padding behind the
// frame, and returns the transfer length. Buffer holds at least RX_READ_SIZE
// bytes. A length of 0 or above TX_FRAME_MAX_LENGTH writes nothing and
// returns 0. IRQL: any.
ULONG UsbLinkBuildFrameHeader(_Inout_updates_bytes_(RX_READ_SIZE) PUCHAR Buffer, _In_ ULONG FrameLength);

// Sends one frame (Buffer as UsbLinkBuildFrameHeader takes it) on bulk OUT 2
// through the next write slot. Success means the write is in flight; the
// descriptor's submit-pending flag is cleared when the write completes (with
// its failure carried into the descriptor). Any failure clears the flag at
// once and leaves the ring as it was. STATUS_INSUFFICIENT_RESOURCES when
// USB_WRITE_RING_SIZE - 1 writes are in flight. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NTSTATUS UsbLinkSubmitFrame(_In_ PUSB_LINK Link, _In_opt_ PUCHAR Buffer, _In_ ULONG FrameLength,
                            _Inout_ PTX_DESCRIPTOR Descriptor);

// Cancels the writes in flight of frames that MAC slot Slot sent
// (WdfRequestCancelSentRequest); they complete as failed. A write being
// submitted while this runs may escape; callers that must see every write
// end call it again. IRQL: <= DISPATCH_LEVEL; takes the device lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID UsbLinkCancelSlotWrites(_In_ PUSB_LINK Link, _In_ PMAC_SLOT Slot);

// ---- Synchronous transfers ------------------------------------------------------------

// Writes Length bytes to bulk OUT PipeIndex (0-2) and waits; returns the
// bytes written, 0 on failure. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
ULONG UsbLinkWriteSync(_In_ PUSB_LINK Link, _In_ ULONG PipeIndex, _In_reads_bytes_(Length) PVOID Buffer,
                       _In_ ULONG Length);

// One vendor control request on the device (wValue 0, wIndex 0), with a
// 5-second time-out; Direction is VENDOR_DIRECTION_*. A device-to-host
// request that succeeds is followed by a 1-second wait. Returns the bytes
// transferred, 0 on failure. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
ULONG UsbLinkVendorRequest(_In_ WDFUSBDEVICE UsbDevice, _In_ UCHAR Code, _Inout_opt_ PVOID Buffer,
                           _In_ USHORT Length, _In_ UCHAR Direction);

// Start-up messages on bulk OUT 2: type 1 with the device's MAC address, types
// 2 and 3 with one flag. Each returns 0 when written, -1 otherwise.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
LONG UsbLinkSendMacAddress(_In_ PUSB_LINK Link, _In_ PDEVICE_CONTEXT Device);

_IRQL_requires_(PASSIVE_LEVEL)
LONG UsbLinkSendCommand2(_In_ PUSB_LINK Link, _In_ UCHAR Argument);

_IRQL_requires_(PASSIVE_LEVEL)
LONG UsbLinkSendCommand3(_In_ PUSB_LINK Link, _In_ UCHAR Argument);
