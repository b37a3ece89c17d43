// Generates the stand-in start-up images the builds embed when the vendor's
// files are not at hand. The framing and sizes are those of the real images;
// the payload bytes come from a fixed seed, so every build embeds the same
// bytes and the device model can check what it receives.
//
//   generate_images fpga-k  OUT    FPGA configuration file of the K build
//   generate_images fpga-km OUT    FPGA configuration file of the KM build
//   generate_images firmware OUT   segmented firmware image of the KN build

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint8_t NextByte()
    {
        if (left_ == 0) {
            uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word_ = z ^ (z >> 31);
            left_ = 8;
        }
        uint8_t b = static_cast<uint8_t>(word_);
        word_ >>= 8;
        left_--;
        return b;
    }

private:
    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
};

void PutBe16(std::vector<uint8_t> &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutBe32(std::vector<uint8_t> &out, uint32_t v)
{
    PutBe16(out, v >> 16);
    PutBe16(out, v & 0xFFFF);
}

void PutLe32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// One text field of the bitstream container: key letter, big-endian 16-bit
// length that counts the terminating NUL, the text and the NUL.
void PutField(std::vector<uint8_t> &out, char key, const std::string &text)
{
    out.push_back(static_cast<uint8_t>(key));
    PutBe16(out, static_cast<uint32_t>(text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

constexpr uint32_t kFpgaPayloadLength = 3825788;

std::vector<uint8_t> FpgaImage(const std::string &part, const std::string &date, const std::string &time, uint64_t seed)
{
    std::vector<uint8_t> out;
    out.reserve(256 + kFpgaPayloadLength);
    // Container preamble: a 9-byte field of a fixed pattern, then the
    // 16-bit value 1 that precedes the keyed fields.
    static const uint8_t preamble[] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    out.insert(out.end(), preamble, preamble + sizeof(preamble));
    PutField(out, 'a', "Tavro_K_top;UserID=0XFFFFFFFF;ENCRYPT=YES;Version=2015.4");
    PutField(out, 'b', part);
    PutField(out, 'c', date);
    PutField(out, 'd', time);
    out.push_back('e');
    PutBe32(out, kFpgaPayloadLength);
    SplitMix64 rng(seed);
    for (uint32_t i = 0; i < kFpgaPayloadLength; i++) {
        out.push_back(rng.NextByte());
    }
    return out;
}

std::vector<uint8_t> FirmwareImage()
{
    static const uint32_t offsets[] = {44, 51248, 54528, 56576, 57600, 59648, 60672, 62720, 63744, 65792};
    constexpr uint32_t kLength = 66816;
    std::vector<uint8_t> out;
    PutLe32(out, 10);
    for (uint32_t off : offsets) {
        PutLe32(out, off);
    }
    SplitMix64 rng(0x4B4E0001);
    while (out.size() < kLength) {
        out.push_back(rng.NextByte());
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s fpga-k|fpga-km|firmware OUT\n", argv[0]);
        return 2;
    }
    std::string which = argv[1];
    std::vector<uint8_t> image;
    size_t expected = 0;
    if (which == "fpga-k") {
        image = FpgaImage("7a100tcsg324", "2017/03/25", "9:14:52", 0x4B000001);
        expected = 3825907;
    } else if (which == "fpga-km") {
        image = FpgaImage("7a75tcsg324", "2017/09/17", "7:48:03", 0x4B4D0001);
        expected = 3825906;
    } else if (which == "firmware") {
        image = FirmwareImage();
        expected = 66816;
    } else {
        std::fprintf(stderr, "unknown image %s\n", which.c_str());
        return 2;
    }
    if (image.size() != expected) {
        std::fprintf(stderr, "%s: built %zu bytes, expected %zu\n", which.c_str(), image.size(), expected);
        return 1;
    }
    FILE *f = std::fopen(argv[2], "wb");
    if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
