// The platform calls that the device routines under fuzzing make, for
// targets that link them without the platform stand-in: pool memory from the
// C heap (so that the leak checker sees what a run leaves), spin locks that
// only hand back an IRQL (each target runs one thread), a CCMP key object
// that is plain memory, and vendor requests that read their buffer and
// report it sent, and an empty embedded image. Framework calls of the continuous reader are never made by
// the targets and crash the run.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <bcrypt.h>
#include <ndis.h>
#include <wdfusb.h>

#include "device/ccmp.h"
#include "device/image_step.h"
#include "device/keys.h"
#include "device/rx.h"
#include "device/usb_link.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_rx.h"

namespace {

[[noreturn]] void NotInFuzzing(const char *routine)
{
    std::fprintf(stderr, "%s is not expected under fuzzing\n", routine);
    std::abort();
}

volatile UCHAR gSink;

}  // namespace

extern "C" {

// The download step links against an embedded image; the targets hand their
// own images to the routines under test.
const UCHAR DeviceImage[] = {0};
const ULONG DeviceImageLength[2] = {0, 0};

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    (VOID)SpinLock;
    return PASSIVE_LEVEL;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    (VOID)SpinLock;
    (VOID)NewIrql;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    (VOID)SpinLock;
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    (VOID)SpinLock;
}

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID *VirtualAddress, UINT Length, ULONG Tag)
{
    (VOID)Tag;
    *VirtualAddress = std::malloc(Length == 0 ? 1 : Length);
    return *VirtualAddress != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags)
{
    (VOID)Length;
    (VOID)MemoryFlags;
    std::free(VirtualAddress);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    (VOID)PoolType;
    (VOID)Tag;
    return std::malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    (VOID)Tag;
    std::free(P);
}

VOID NdisFreeTimerObject(NDIS_HANDLE TimerObject)
{
    (VOID)TimerObject;
}

VOID NdisMSleep(ULONG MicrosecondsToSleep)
{
    (VOID)MicrosecondsToSleep;
}

VOID TavroPlatformPagedCode(PCSTR File, ULONG Line, PCSTR Function)
{
    (VOID)File;
    (VOID)Line;
    (VOID)Function;
}

NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey)
{
    (VOID)hKey;
    return STATUS_SUCCESS;
}

VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe)
{
    (VOID)Pipe;
    NotInFuzzing("WdfUsbTargetPipeSetNoMaximumPacketSizeCheck");
}

NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE Pipe, PWDF_USB_CONTINUOUS_READER_CONFIG Config)
{
    (VOID)Pipe;
    (VOID)Config;
    NotInFuzzing("WdfUsbTargetPipeConfigContinuousReader");
}

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe)
{
    (VOID)Pipe;
    NotInFuzzing("WdfUsbTargetPipeGetIoTarget");
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget)
{
    (VOID)IoTarget;
    NotInFuzzing("WdfIoTargetStart");
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    (VOID)IoTarget;
    (VOID)Action;
    NotInFuzzing("WdfIoTargetStop");
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t *BufferSize)
{
    (VOID)Memory;
    (VOID)BufferSize;
    NotInFuzzing("WdfMemoryGetBuffer");
}

}  // extern "C"

// A key object of the provider's size stands in for the CNG key.
NDIS_STATUS CcmpCreateKeyObject(PDEVICE_CONTEXT Device, PKEY_ENTRY Key)
{
    (VOID)Device;
    if (NdisAllocateMemoryWithTag(&Key->KeyObject, 64, 0) != NDIS_STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Key->KeyHandle = (BCRYPT_KEY_HANDLE)Key->KeyObject;
    return NDIS_STATUS_SUCCESS;
}

VOID MemoryFreeIfSet(PVOID Memory)
{
    if (Memory != NULL) {
        NdisFreeMemory(Memory, 0, 0);
    }
}

// Every byte a host-to-device request would send is read.
ULONG UsbLinkVendorRequest(WDFUSBDEVICE UsbDevice, UCHAR Code, PVOID Buffer, USHORT Length, UCHAR Direction)
{
    (VOID)UsbDevice;
    (VOID)Code;
    if (Buffer != NULL && Direction == VENDOR_DIRECTION_HOST_TO_DEVICE) {
        for (USHORT i = 0; i < Length; i++) {
            gSink = gSink + ((const UCHAR *)Buffer)[i];
        }
    }
    return Length;
}

// The receive engine the read handler hands frames to: one descriptor over a
// static buffer, taken by a frame and given straight back, with a check that
// the frame lies inside the buffer.
namespace {

RX_DESCRIPTOR gRxDescriptor;
UCHAR gRxBuffer[RX_BUFFER_SIZE];
bool gRxTaken = false;

}  // namespace

bool FuzzRxDescriptorTaken()
{
    return gRxTaken;
}

PRX_DESCRIPTOR RxDescriptorGet(PDEVICE_CONTEXT Device)
{
    (VOID)Device;
    if (gRxTaken) {
        return nullptr;
    }
    gRxTaken = true;
    std::memset(&gRxDescriptor, 0, sizeof(gRxDescriptor));
    gRxDescriptor.Buffer = gRxBuffer;
    gRxDescriptor.Header = gRxBuffer;
    return &gRxDescriptor;
}

VOID RxDescriptorReturn(PDEVICE_CONTEXT Device, PRX_DESCRIPTOR Descriptor, BOOLEAN AtDispatch)
{
    (VOID)Device;
    (VOID)AtDispatch;
    FUZZ_CHECK(Descriptor == &gRxDescriptor && gRxTaken);
    gRxTaken = false;
}

VOID RxProcessFrame(PDEVICE_CONTEXT Device, PRX_DESCRIPTOR Descriptor)
{
    if (Descriptor == nullptr) {
        return;
    }
    FUZZ_CHECK(Descriptor->Header >= gRxBuffer && Descriptor->Length <= RX_BUFFER_SIZE &&
               Descriptor->Header + Descriptor->Length <= gRxBuffer + RX_BUFFER_SIZE);
    RxDescriptorReturn(Device, Descriptor, TRUE);
}
