// The firmware download's plan from the image's segment table: the carried
// image's segments and chunk counts, and tables that do not fit their image,
// which the download refuses before it reads anything.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "device/image_step.h"

namespace {

void PutLe32(std::vector<UCHAR> &image, size_t at, uint32_t value)
{
    for (unsigned i = 0; i < 4; i++) {
        image[at + i] = (UCHAR)(value >> (8 * i));
    }
}

// An image of `length` bytes whose table holds `count` and then `offsets`
// (fewer offsets than the count leave the rest of the table zero).
std::vector<UCHAR> Image(size_t length, uint32_t count, std::initializer_list<uint32_t> offsets)
{
    std::vector<UCHAR> image(length, 0x5A);
    if (length >= 4) {
        PutLe32(image, 0, count);
    }
    size_t at = 4;
    for (uint32_t offset : offsets) {
        if (at + 4 <= length) {
            PutLe32(image, at, offset);
        }
        at += 4;
    }
    return image;
}

ULONG TotalChunks(const UCHAR *image, ULONG length)
{
    const ULONG count = (ULONG)image[0] | ((ULONG)image[1] << 8) | ((ULONG)image[2] << 16) | ((ULONG)image[3] << 24);
    ULONG total = 0;
    for (ULONG i = 0; i < count; i++) {
        total += FirmwareSegmentChunks(image, length, i);
    }
    return total;
}

// 51,204 and 3,280 bytes round up to 801 and 52 chunks; the other eight
// segments are whole chunks: 1,045 chunk requests, and with 128, ten 130 and
// 131 1,057 requests in all.
TEST(FirmwarePlan, CarriedImageGivesTenSegmentsAnd1045Chunks)
{
    const ULONG length = DeviceImageLength[1];
    ASSERT_EQ(length, 66816u);
    ASSERT_EQ(DeviceImageLength[0], length);
    ASSERT_TRUE(FirmwareSegmentTableValid(DeviceImage, length));
    const ULONG expected[] = {801, 52, 32, 16, 32, 16, 32, 16, 32, 16};
    for (ULONG i = 0; i < 10; i++) {
        EXPECT_EQ(FirmwareSegmentChunks(DeviceImage, length, i), expected[i]) << "segment " << i;
    }
    const ULONG chunks = TotalChunks(DeviceImage, length);
    EXPECT_EQ(chunks, 1045u);
    EXPECT_EQ(1 + 10 + chunks + 1, 1057u);
}

// Only segments 0 and 1 are rounded up; a remainder of a later segment is
// not sent. A rounded-up last segment may end past the image (padded there).
TEST(FirmwarePlan, OnlyTheFirstTwoSegmentsAreRoundedUp)
{
    // The table of four segments ends at 20; segments of 65, 1, 127 and 63 bytes.
    std::vector<UCHAR> image = Image(20 + 65 + 1 + 127 + 63, 4, {20, 85, 86, 213});
    const ULONG length = (ULONG)image.size();
    ASSERT_TRUE(FirmwareSegmentTableValid(image.data(), length));
    EXPECT_EQ(FirmwareSegmentChunks(image.data(), length, 0), 2u);
    EXPECT_EQ(FirmwareSegmentChunks(image.data(), length, 1), 1u);
    EXPECT_EQ(FirmwareSegmentChunks(image.data(), length, 2), 1u);
    EXPECT_EQ(FirmwareSegmentChunks(image.data(), length, 3), 0u);

    // Two segments, the second of 10 bytes at the end: rounded to one chunk.
    std::vector<UCHAR> tail = Image(12 + 64 + 10, 2, {12, 76});
    ASSERT_TRUE(FirmwareSegmentTableValid(tail.data(), (ULONG)tail.size()));
    EXPECT_EQ(FirmwareSegmentChunks(tail.data(), (ULONG)tail.size(), 1), 1u);
}

TEST(FirmwarePlan, EmptyTableSendsNoSegment)
{
    std::vector<UCHAR> image = Image(4, 0, {});
    EXPECT_TRUE(FirmwareSegmentTableValid(image.data(), (ULONG)image.size()));
    EXPECT_EQ(TotalChunks(image.data(), (ULONG)image.size()), 0u);
}

struct TableCase {
    const char *name;
    std::vector<UCHAR> image;
};

// Each of these would make the download read outside the image or run a
// segment backwards.
TEST(FirmwarePlan, TablesThatDoNotFitTheImageAreRefused)
{
    const TableCase cases[] = {
        {"shorter than the count word", std::vector<UCHAR>(3, 0)},
        {"count whose offsets run past the image", Image(16, 4, {16, 16, 16})},
        {"count near 2^32 (table size overflows)", Image(64, 0x40000001u, {8})},
        {"count of all ones", Image(64, 0xFFFFFFFFu, {})},
        {"offset inside the table", Image(64, 2, {8, 40})},
        {"offset past the image", Image(64, 2, {12, 65})},
        {"last offset far past the image", Image(64, 2, {12, 0xFFFFFFF0u})},
        {"offsets out of order", Image(64, 3, {40, 20, 50})},
    };
    for (const TableCase &c : cases) {
        EXPECT_FALSE(FirmwareSegmentTableValid(c.image.data(), (ULONG)c.image.size())) << c.name;
    }
    // Equal offsets (an empty segment) and an offset at the very end fit.
    std::vector<UCHAR> edge = Image(64, 2, {12, 12});
    EXPECT_TRUE(FirmwareSegmentTableValid(edge.data(), (ULONG)edge.size()));
    std::vector<UCHAR> end = Image(64, 2, {12, 64});
    EXPECT_TRUE(FirmwareSegmentTableValid(end.data(), (ULONG)end.size()));
}

}  // namespace
