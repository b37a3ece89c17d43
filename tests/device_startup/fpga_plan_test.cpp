// The FPGA stream's byte handling: every byte goes out with its bit order
// reversed, and the file goes out in 16 KiB chunks with the last one at its
// own length.
#include <vector>

#include <gtest/gtest.h>

#include "device/image_step.h"

namespace {

// Bit i of the input is bit 7 - i of the output, checked bit by bit rather
// than by a second copy of the swap.
TEST(FpgaReverseBits, EveryBitMovesToItsMirrorPlace)
{
    std::vector<UCHAR> bytes(256);
    for (unsigned v = 0; v < 256; v++) {
        bytes[v] = (UCHAR)v;
    }
    FpgaReverseBits(bytes.data(), (ULONG)bytes.size());
    for (unsigned v = 0; v < 256; v++) {
        for (unsigned bit = 0; bit < 8; bit++) {
            EXPECT_EQ((bytes[v] >> (7 - bit)) & 1, (v >> bit) & 1) << "byte " << v << ", bit " << bit;
        }
    }
    EXPECT_EQ(bytes[0x01], 0x80);
    EXPECT_EQ(bytes[0x0F], 0xF0);
}

struct ChunkCase {
    const char *build;
    ULONG fileLength;
    ULONG fullChunks;
    ULONG lastChunk;
};

// K: 233 chunks of 16,384 and one of 8,435; KM one byte shorter. An exact
// multiple of the chunk size ends without an empty chunk.
TEST(FpgaChunkLength, CutsTheFileIntoFullChunksAndAShortLastOne)
{
    const ChunkCase cases[] = {
        {"K", 3825907, 233, 8435},
        {"KM", 3825906, 233, 8434},
        {"whole chunks", 2 * FPGA_CHUNK_SIZE, 1, FPGA_CHUNK_SIZE},
        {"one byte", 1, 0, 1},
    };
    for (const ChunkCase &c : cases) {
        std::vector<ULONG> chunks;
        for (ULONG offset = 0, length; (length = FpgaChunkLength(c.fileLength, offset)) != 0; offset += length) {
            chunks.push_back(length);
        }
        ASSERT_EQ(chunks.size(), c.fullChunks + 1) << c.build;
        for (ULONG i = 0; i < c.fullChunks; i++) {
            EXPECT_EQ(chunks[i], (ULONG)FPGA_CHUNK_SIZE) << c.build << " chunk " << i;
        }
        EXPECT_EQ(chunks.back(), c.lastChunk) << c.build;
    }
    EXPECT_EQ(FpgaChunkLength(10, 10), 0u);
    EXPECT_EQ(FpgaChunkLength(10, 11), 0u);
}

// The module's embedded file is the K file, its length given twice.
TEST(FpgaImage, TheEmbeddedFileCarriesItsLengthTwice)
{
    EXPECT_EQ(DeviceImageLength[0], 3825907u);
    EXPECT_EQ(DeviceImageLength[1], 3825907u);
}

}  // namespace
