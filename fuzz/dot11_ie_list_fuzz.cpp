// Fuzzes the element list walkers on arbitrary bytes: finding every element
// ID, validating the chain from every offset, copying into a buffer of a
// chosen size, and appending elements back into a list that must parse.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "port/dot11_ie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF) {
        return 0;
    }
    const ULONG length = (ULONG)size;

    for (unsigned id = 0; id < 256; id++) {
        UCHAR bodyLength;
        const UCHAR *body;
        if (Dot11IeFind(data, length, (UCHAR)id, &bodyLength, &body) == NDIS_STATUS_SUCCESS) {
            FUZZ_CHECK(FuzzWithin(data, size, body - 2, (size_t)bodyLength + 2));
            FUZZ_CHECK(body[-2] == id && body[-1] == bodyLength);
        } else {
            FUZZ_CHECK(bodyLength == 0 && body == nullptr);
        }
    }

    for (ULONG offset = 0; offset <= length + 1 && offset < 64; offset++) {
        ULONG chain = 0;
        NDIS_STATUS status = Dot11IeValidateChain(data, length, offset, &chain);
        if (offset > length) {
            FUZZ_CHECK(status == NDIS_STATUS_INVALID_LENGTH && chain == 0);
        } else if (status == NDIS_STATUS_SUCCESS) {
            FUZZ_CHECK(chain <= length - offset && length - offset - chain <= 1);
        } else {
            FUZZ_CHECK(status == NDIS_STATUS_NOT_ACCEPTED && chain >= 2 && chain <= length - offset);
        }
    }

    if (size >= 2) {
        // First byte: the ID, second: the buffer size; the rest is the list.
        std::vector<UCHAR> buffer(data[1]);
        UCHAR copied = 0;
        NDIS_STATUS status = Dot11IeCopy(data + 2, length - 2, data[0], &copied, (ULONG)buffer.size(), buffer.data());
        if (status == NDIS_STATUS_SUCCESS) {
            UCHAR found;
            const UCHAR *body;
            FUZZ_CHECK(Dot11IeFind(data + 2, length - 2, data[0], &found, &body) == NDIS_STATUS_SUCCESS);
            FUZZ_CHECK(found == copied && copied <= buffer.size() &&
                       (copied == 0 || std::memcmp(body, buffer.data(), copied) == 0));
        } else {
            FUZZ_CHECK(status == STATUS_BUFFER_TOO_SMALL ? copied > buffer.size() : copied == 0);
        }
    }

    // Rebuild the input's elements (cut at the first byte of room it lacks)
    // into a room of the input's first byte, then walk the result.
    if (size >= 1) {
        std::vector<UCHAR> out(data[0]);
        PUCHAR cursor = out.data();
        USHORT room = (USHORT)out.size();
        ULONG offset = 1;
        while (length - offset >= 2) {
            UCHAR l = data[offset + 1];
            if ((ULONG)l + 2 > length - offset) {
                break;
            }
            USHORT before = room;
            NDIS_STATUS status = Dot11IeAppend(&cursor, &room, data[offset], l, data + offset + 2);
            if (status != NDIS_STATUS_SUCCESS) {
                FUZZ_CHECK(status == STATUS_BUFFER_TOO_SMALL && room == before && before < l + 2);
                break;
            }
            FUZZ_CHECK(room == before - (l + 2));
            offset += (ULONG)l + 2;
        }
        ULONG chain;
        ULONG written = (ULONG)(cursor - out.data());
        FUZZ_CHECK(written + room == out.size());
        FUZZ_CHECK(Dot11IeValidateChain(out.data(), written, 0, &chain) == NDIS_STATUS_SUCCESS && chain == written);
    }

    bool zero = true;
    for (size_t i = 0; i < size; i++) {
        zero = zero && data[i] == 0;
    }
    FUZZ_CHECK(MemoryIsZero(data, length) == (zero ? TRUE : FALSE));
    return 0;
}
