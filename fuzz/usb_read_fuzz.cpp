// Fuzzes the handling of bulk-IN reads: the input is a run of reads, each a
// 2-byte big-endian length and that many bytes (at most the reader's
// 2,500-byte read), each copied to a block of exactly its size and handed to
// UsbLinkProcessRead on one device context. The receive engine is replaced
// by a one-descriptor pool that takes each frame and gives the descriptor
// straight back. After every read the device's values stay in their ranges,
// a frame handed on lies inside the descriptor's buffer, and the descriptor
// is back.
#include <cstring>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/rx.h"
#include "device/usb_link.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_rx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<DEVICE_CONTEXT> device(new DEVICE_CONTEXT);
    std::memset(device.get(), 0, sizeof(DEVICE_CONTEXT));
    device->UsbLink.Device = device.get();
    KeInitializeSpinLock(&device->Rx.ReadLock);

    size_t at = 0;
    while (size - at >= 2) {
        size_t length = ((size_t)data[at] << 8) | data[at + 1];
        at += 2;
        if (length > RX_READ_SIZE || length > size - at) {
            length = size - at < RX_READ_SIZE ? size - at : RX_READ_SIZE;
        }
        std::vector<UCHAR> read(data + at, data + at + length);
        at += length;
        UsbLinkProcessRead(&device->UsbLink, read.data(), read.size());

        FUZZ_CHECK(!FuzzRxDescriptorTaken());
        FUZZ_CHECK(device->gTxHold <= 1 && device->gRxEnabled <= 1);
        FUZZ_CHECK(device->gBeaconSeen <= 1 && device->gLinkUp <= 1 && device->gApChanged <= 1);
        const ULONG q = device->gLinkQuality;
        FUZZ_CHECK(q == 0 || q == 10 || q == 30 || q == 56 || q == 58 || q == 60);
        FUZZ_CHECK(device->gBeaconThinCount <= 10);
        FUZZ_CHECK(device->gRateIndexRingPos < USB_RATE_INDEX_RING_SIZE);
        FUZZ_CHECK(device->LinkSpeed == 0 || device->LinkSpeed >= RateIndexToLinkSpeed(0));
    }
    return 0;
}
