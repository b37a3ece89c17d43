// The images each build carries: their framing, and that each module embeds
// its own image byte for byte, followed by its length twice.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bounds-checked at() makes a truncated image throw, which fails the test, instead of reading past
// the vector.
uint32_t Be16(const std::vector<uint8_t> &b, size_t at) { return (b.at(at) << 8) | b.at(at + 1); }
uint32_t Be32(const std::vector<uint8_t> &b, size_t at) { return (Be16(b, at) << 16) | Be16(b, at + 2); }
uint32_t Le32(const std::vector<uint8_t> &b, size_t at)
{
    // The top byte is cast before its shift because a uint8_t promotes to int, where a value of
    // 0x80 or more shifted by 24 would not fit.
    return b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16) | (uint32_t(b.at(at + 3)) << 24);
}

struct FpgaCase {
    const char *path;
    const char *part;
    const char *date;
    // The two sizes differ by one byte, as the part names do: 12 characters against 11.
    size_t size;
};

TEST(Images, FpgaFilesCarryTheContainerFieldsAndSizes)
{
    const FpgaCase cases[] = {
        {IMAGE_K, "7a100tcsg324", "2017/03/25", 3825907},
        {IMAGE_KM, "7a75tcsg324", "2017/09/17", 3825906},
    };
    for (const FpgaCase &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<uint8_t> f = ReadFile(c.path);
        ASSERT_EQ(f.size(), c.size);
        size_t at = 2 + Be16(f, 0);  // preamble field
        at += 2;                     // the 16-bit value before the keyed fields
        std::vector<std::string> texts;
        // Each keyed field is a key byte, a 16-bit big-endian length and the text, with the NUL
        // counted in the length. For "7a100tcsg324" the length is 13, the NUL sits at offset 15
        // from the key and the next key at 16.
        for (char key : {'a', 'b', 'c', 'd'}) {
            ASSERT_EQ(f.at(at), key);
            uint32_t len = Be16(f, at + 1);
            // A zero length would wrap len - 1 below, so the test stops here first.
            ASSERT_GT(len, 0u);
            ASSERT_EQ(f.at(at + 3 + len - 1), 0) << "field " << key << " ends with NUL";
            texts.emplace_back(reinterpret_cast<const char *>(&f[at + 3]), len - 1);
            at += 3 + len;
        }
        EXPECT_EQ(texts[0], "Tavro_K_top;UserID=0XFFFFFFFF;ENCRYPT=YES;Version=2015.4");
        EXPECT_EQ(texts[1], c.part);
        EXPECT_EQ(texts[2], c.date);
        // The last field differs from the keyed ones before it: its length has 32 bits and no NUL
        // is expected, so the payload starts 5 bytes after the key.
        ASSERT_EQ(f.at(at), 'e');
        EXPECT_EQ(Be32(f, at + 1), 3825788u);
        EXPECT_EQ(at + 5 + 3825788, f.size()) << "payload runs to the end of the file";
    }
}

TEST(Images, FirmwareImageHasTenSegmentsAtTheirOffsets)
{
    std::vector<uint8_t> f = ReadFile(IMAGE_KN);
    ASSERT_EQ(f.size(), 66816u);
    ASSERT_EQ(Le32(f, 0), 10u);
    // The count and ten 4-byte offsets take 4 + 40 = 44 bytes, so the first segment starts right
    // behind the table.
    const uint32_t offsets[] = {44, 51248, 54528, 56576, 57600, 59648, 60672, 62720, 63744, 65792};
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(Le32(f, 4 + 4 * i), offsets[i]) << "segment " << i;
    }
}

TEST(Images, EachModuleEmbedsItsImageFollowedByItsLengthTwice)
{
    const std::pair<const char *, const char *> modules[] = {
        {"tavro_k_x64.so", IMAGE_K}, {"tavro_km_x64.so", IMAGE_KM}, {"tavro_kn_x64.so", IMAGE_KN}};
    for (const auto &m : modules) {
        SCOPED_TRACE(m.first);
        std::vector<uint8_t> file = ReadFile(m.second);
        std::string path = std::string(MODULE_DIR) + "/" + m.first;
        // RTLD_LOCAL keeps each module's DeviceImage out of the global scope, since all three
        // export the same names; the lookups below go through the handle.
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        auto *image = static_cast<const uint8_t *>(dlsym(module, "DeviceImage"));
        auto *length = static_cast<const uint32_t *>(dlsym(module, "DeviceImageLength"));
        ASSERT_NE(image, nullptr);
        ASSERT_NE(length, nullptr);
        EXPECT_EQ(length[0], file.size());
        EXPECT_EQ(length[1], file.size());
        // Rounds the size up to a multiple of 4: 3825907 and 3825906 both give 3825908, while
        // 66816 stays as it is.
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(length), image + ((file.size() + 3) & ~size_t(3)))
            << "the lengths follow the image (at the next 4-byte boundary)";
        EXPECT_TRUE(std::equal(file.begin(), file.end(), image));
        // Both pointers lead into the module's mapping, so it is closed only after the last
        // comparison.
        dlclose(module);
    }
}

}  // namespace
