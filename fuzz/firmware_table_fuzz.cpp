// Fuzzes the firmware image's segment table check with the input as the
// image, in a block of exactly its size. Whenever the check passes, every
// chunk the download would send for each segment starts inside the image,
// and the whole chunks of a segment after the first two end inside it.
#include <vector>

#include "device/image_step.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) {
        return 0;
    }
    std::vector<UCHAR> image(data, data + size);
    const ULONG length = ULONG(image.size());
    if (!FirmwareSegmentTableValid(image.data(), length)) {
        return 0;
    }
    FUZZ_CHECK(length >= 4);
    const ULONG count = ULONG(image[0]) | (ULONG(image[1]) << 8) | (ULONG(image[2]) << 16) | (ULONG(image[3]) << 24);
    FUZZ_CHECK(4 + 4 * (uint64_t)count <= length);
    for (ULONG i = 0; i < count; i++) {
        const UCHAR *field = image.data() + 4 + 4 * i;
        const ULONG start = ULONG(field[0]) | (ULONG(field[1]) << 8) | (ULONG(field[2]) << 16) | (ULONG(field[3]) << 24);
        const uint64_t chunks = FirmwareSegmentChunks(image.data(), length, i);
        FUZZ_CHECK(start <= length);
        if (chunks != 0) {
            FUZZ_CHECK(start + (chunks - 1) * FIRMWARE_CHUNK_SIZE < length);
        }
        if (i >= 2) {
            FUZZ_CHECK(start + chunks * FIRMWARE_CHUNK_SIZE <= length);
        }
    }
    return 0;
}
