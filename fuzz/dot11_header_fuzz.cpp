// Fuzzes the frame-header accessors: the BSSID field and the frame-control
// helpers on a frame of the input's size, and the NET_BUFFER data pointer
// over an MDL that describes the input, with the offset and the length asked
// taken from its first bytes.
#include <initializer_list>

#include "driver/dot11_frame.h"
#include "fuzz/fuzz_check.h"
#include "port/dot11_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF) {
        return 0;
    }
    const ULONG length = (ULONG)size;

    const UCHAR *bssid = Dot11HeaderBssid(data, length);
    USHORT fc;
    if (!Dot11FrameGetControl(data, length, &fc)) {
        FUZZ_CHECK(bssid == nullptr);
    } else {
        if (bssid != nullptr) {
            FUZZ_CHECK(FuzzWithin(data, size, bssid, DOT11_ADDRESS_LENGTH));
            FUZZ_CHECK(!(Dot11FcIsData(fc) && Dot11FcToDs(fc) && Dot11FcFromDs(fc)));
        }
        ULONG headerLength = Dot11HeaderLength(fc);
        FUZZ_CHECK(headerLength <= DOT11_HEADER_LENGTH_4ADDR + DOT11_QOS_CONTROL_LENGTH + DOT11_HT_CONTROL_LENGTH);
        for (ULONG offset :
             {DOT11_ADDRESS1_OFFSET, DOT11_ADDRESS2_OFFSET, DOT11_ADDRESS3_OFFSET, DOT11_ADDRESS4_OFFSET}) {
            const UCHAR *address = Dot11FrameAddress(data, length, offset);
            FUZZ_CHECK(address == nullptr || FuzzWithin(data, size, address, DOT11_ADDRESS_LENGTH));
        }
    }

    if (size >= 2) {
        MDL mdl = {};
        mdl.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
        mdl.MappedSystemVa = const_cast<uint8_t *>(data);
        mdl.StartVa = mdl.MappedSystemVa;
        mdl.ByteCount = length;
        NET_BUFFER nb = {};
        nb.MdlChain = &mdl;
        nb.CurrentMdl = &mdl;
        nb.CurrentMdlOffset = data[0];
        ULONG needed = data[1];
        nb.DataLength = needed;
        auto *p = static_cast<const UCHAR *>(NetBufferDataPointer(&nb, needed));
        FUZZ_CHECK((p != nullptr) == (data[0] <= size && needed <= size - data[0]));
        if (p != nullptr) {
            FUZZ_CHECK(FuzzWithin(data, size, p, needed));
        }
    }
    return 0;
}
