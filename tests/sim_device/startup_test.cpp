// Start-up as the device sees it: configuration and pipe resets, the MAC
// address read, the FPGA stream of the K and KM devices, the firmware
// download of the KN device, the three start-up messages; and downloads that
// break the rules.
#include <functional>

#include "device_host.h"

namespace tavro::sim::test {
namespace {

using Kind = TrafficEvent::Kind;

// One FPGA model with a function that returns its image by reference, and the size of the last
// stream transfer, which is what remains after the full 16384-byte ones.
struct FpgaCase {
    DeviceModel model;
    const std::vector<uint8_t> &(*image)();
    size_t lastChunk;
};

TEST_F(DeviceTest, FpgaStartUpIsAcceptedAndRecordedInOrder)
{
    // The K image has 3825907 bytes: 233 transfers of 16384 make 3817472, which leaves 8435. The
    // KM image is one byte shorter.
    const FpgaCase cases[] = {{DeviceModel::K, ImageK, 8435}, {DeviceModel::KM, ImageKM, 8434}};
    for (const FpgaCase &c : cases) {
        SCOPED_TRACE(DeviceModelName(c.model));
        UsbDevice device(Config(c.model, c.image()));
        Host host(device);
        host.StartUp(c.image());
        ExpectClean(device);

        StartupState s = device.Startup();
        EXPECT_TRUE(s.configured);
        EXPECT_EQ(s.image, ImageState::Loaded);
        ASSERT_TRUE(s.macAddress);
        EXPECT_EQ(*s.macAddress, DeviceConfig{}.macAddress);
        EXPECT_EQ(s.command2, 1);
        EXPECT_EQ(s.command3, 1);
        EXPECT_EQ(s.messageOrder, (std::vector<uint32_t>{2, 1, 3}));

        std::vector<TrafficEvent> t = device.Traffic();
        // One configuration, five pipe resets, three control requests, 234 stream transfers, the
        // done request, three messages and one IN transfer: 248 events. The ASSERT guards the
        // indexing below, where i walks through the whole list once.
        ASSERT_EQ(t.size(), 1u + 5 + 3 + 234 + 1 + 3 + 1);
        size_t i = 0;
        EXPECT_EQ(t[i++].kind, Kind::SelectConfiguration);
        for (uint8_t ep : {0x81, 0x82, 0x01, 0x02, 0x03}) {
            EXPECT_EQ(t[i].kind, Kind::PipeReset);
            EXPECT_EQ(t[i++].code, ep);
        }
        for (uint8_t code : {54, 51, 52}) {
            EXPECT_EQ(t[i].kind, Kind::Control);
            EXPECT_EQ(t[i++].code, code);
        }
        // Event 0 is the configuration and 1-5 are the resets, so the MAC read is event 6 and the
        // FPGA status read event 7.
        EXPECT_EQ(t[4 + 2].data, (std::vector<uint8_t>{0x00, 0x1F, 0x7A, 0x10, 0x20, 0x30}));
        EXPECT_EQ(t[4 + 3].data, (std::vector<uint8_t>{0x06, 0x00}));
        // The loop header advances i together with k, so i stands on the done request afterwards.
        for (int k = 0; k < 234; k++, i++) {
            EXPECT_EQ(t[i].kind, Kind::BulkOut);
            EXPECT_EQ(t[i].code, 0x02);
            EXPECT_EQ(t[i].length, k < 233 ? 16384u : c.lastChunk);
        }
        EXPECT_EQ(t[i++].code, 53);
        for (uint32_t type : {2, 1, 3}) {
            EXPECT_EQ(t[i].code, 0x03);
            EXPECT_EQ(t[i++].messageType, type);
        }
        EXPECT_EQ(t[i].kind, Kind::BulkIn) << "the RX_ON status message";
        EXPECT_EQ(t[i++].data, BuildStatusMessage(kStatusRxOn));
        TrafficSummary sum = device.Summary();
        // The byte total on the stream endpoint equals the image size, so nothing was padded or
        // sent twice.
        EXPECT_EQ(sum.bulkOut[0x02].bytes, c.image().size());
        EXPECT_EQ(sum.messages, (std::map<uint32_t, uint64_t>{{1, 1}, {2, 1}, {3, 1}}));
    }
}

// A byte the bit reversal changes, so sending it unreversed is detectable.
size_t FirstAsymmetricByte(const std::vector<uint8_t> &file, size_t from)
{
    // Skips bytes that read the same in both directions, such as 0x00, 0x18 and 0xFF. The walk has
    // no end check, so the caller must start it where another kind of byte still follows.
    while (ReverseBits(file[from]) == file[from]) {
        from++;
    }
    return from;
}

TEST_F(DeviceTest, FpgaStreamWithOneByteNotReversedIsRefused)
{
    UsbDevice device(Config(DeviceModel::K, ImageK()));
    Host host(device);
    host.Configure();
    // The search starts at offset 81997, byte 77 of the sixth transfer, so the fault lies in the
    // middle of the stream and not at an edge.
    const size_t bad = FirstAsymmetricByte(ImageK(), 5 * 16384 + 77);
    // The callback can change each chunk before it is written; at is the chunk's offset in the
    // file. The chunk already holds reversed bytes, so putting the file's own byte back undoes the
    // reversal for that one position.
    host.FpgaStream(ImageK(), [&](size_t at, std::vector<uint8_t> &chunk) {
        if (bad >= at && bad < at + chunk.size()) {
            chunk[bad - at] = ImageK()[bad];
        }
    });
    // One wrong byte gives one error for the whole stream, and the image ends as failed although
    // the remaining bytes are right.
    ASSERT_EQ(device.ProtocolErrors().size(), 1u);
    EXPECT_NE(device.ProtocolErrors()[0].find("byte " + std::to_string(bad) + " is"), std::string::npos);
    EXPECT_NE(device.ProtocolErrors()[0].find("not bit-reversed"), std::string::npos);
    EXPECT_EQ(device.Startup().image, ImageState::Failed);
    ExpectReported(device);

    // With its FPGA unconfigured the device takes no bulk messages.
    host.Write(Pipe::Out2, CommandMessage(2, 1));
    // Errors accumulate on the device: the first is the stream's, the second belongs to this
    // message.
    EXPECT_EQ(device.ProtocolErrors().size(), 2u);
    EXPECT_NE(device.ProtocolErrors()[1].find("while the device's FPGA configuration is failed"), std::string::npos);
}

TEST_F(DeviceTest, FpgaStreamThatStopsShortOrRunsLongIsRefused)
{
    struct Case {
        const char *name;
        std::function<void(Host &)> run;
        const char *error;
    };
    const std::vector<uint8_t> &file = ImageK();
    const Case cases[] = {
        {"done before the last chunk",
         [&](Host &h) {
             h.Out(kRequestFpgaStart);
             std::vector<uint8_t> chunk(16384);
             // The chunk is reversed by hand, as the device expects it. The content is therefore
             // correct, and the early done request is the only thing to refuse.
             for (size_t i = 0; i < chunk.size(); i++) {
                 chunk[i] = ReverseBits(file[i]);
             }
             h.Write(Pipe::Out1, chunk);
             h.Out(kRequestFpgaDone);
         },
         "FPGA done (request 53) after 16384 of 3825907 bytes"},
        {"a byte past the file",
         [&](Host &h) {
             h.FpgaStream(file, [&](size_t at, std::vector<uint8_t> &chunk) {
                 // This holds for the last chunk alone. The added byte has offset 3825907, one
                 // past the last valid offset, since offsets count from 0.
                 if (at + chunk.size() == file.size()) {
                     chunk.push_back(0);
                 }
             });
         },
         "byte 3825907 is beyond the 3825907-byte configuration file"},
        {"stream without request 52", [&](Host &h) { h.Write(Pipe::Out1, {1, 2, 3}); },
         "3 bytes on bulk OUT 1 outside requests 52 and 53"},
        {"done without start", [&](Host &h) { h.Out(kRequestFpgaDone); }, "without a stream started by request 52"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tavro::plat::VerifierClear();
        UsbDevice device(Config(DeviceModel::K, file));
        Host host(device);
        host.Configure();
        c.run(host);
        ASSERT_EQ(device.ProtocolErrors().size(), 1u) << ::testing::PrintToString(device.ProtocolErrors());
        EXPECT_NE(device.ProtocolErrors()[0].find(c.error), std::string::npos) << device.ProtocolErrors()[0];
        // The cases break off at different stages, some before any stream was started, so the
        // check asks only that the image is not loaded and does not fix which other state it is
        // in.
        EXPECT_NE(device.Startup().image, ImageState::Loaded);
        ExpectReported(device);
    }
}

TEST_F(DeviceTest, KnFirmwareDownloadIsAcceptedWithTheExpectedRequestCounts)
{
    UsbDevice device(Config(DeviceModel::KN, ImageKN()));
    Host host(device);
    host.StartUp(ImageKN());
    ExpectClean(device);
    EXPECT_EQ(device.Startup().image, ImageState::Loaded);
    EXPECT_EQ(device.Startup().messageOrder, (std::vector<uint32_t>{2, 1, 3}));

    TrafficSummary sum = device.Summary();
    // 1045 chunks, 10 segment requests, the start and the done add up to the 1057 download
    // requests checked below. The MAC read, 54, lies under 128 and is left out of that sum.
    const std::map<uint8_t, uint64_t> expected = {{54, 1}, {128, 1}, {129, 1045}, {130, 10}, {131, 1}};
    EXPECT_EQ(sum.vendorRequests, expected);
    uint64_t download = 0;
    for (const auto &r : sum.vendorRequests) {
        download += r.first >= 128 ? r.second : 0;
    }
    EXPECT_EQ(download, 1057u);

    // The segment requests announce 0..9, each followed by its chunks.
    std::vector<int> segments;
    for (const TrafficEvent &e : device.Traffic()) {
        if (e.kind == Kind::Control && e.code == kRequestFirmwareSegment) {
            // The first data byte of a segment request is the segment index; at() throws if the
            // request carried no data.
            segments.push_back(e.data.at(0));
        }
    }
    EXPECT_EQ(segments, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(DeviceTest, FirmwareImageWithoutSegmentsTakesOnlyStartAndDone)
{
    UsbDevice device(Config(DeviceModel::KN, SmallFirmware({})));
    Host host(device);
    host.Configure();
    // With no segments to announce, request 131 directly after 128 is a complete download.
    host.FirmwareDownload(SmallFirmware({}));
    ExpectClean(device);
    EXPECT_EQ(device.Startup().image, ImageState::Loaded);
}

// Downloads of a small image (segments of 100, 70 and 100 bytes: 2, 2 and 1
// chunks; segment 1 rounded up with bytes of segment 2, segment 2 without its
// 36-byte remainder) with one request changed.
TEST_F(DeviceTest, FirmwareDownloadThatBreaksTheFramingIsRefused)
{
    const std::vector<uint8_t> image = SmallFirmware({100, 70, 100});
    // The exact request sequence of a correct download, recorded once.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> good;
    {
        UsbDevice device(Config(DeviceModel::KN, image));
        Host host(device);
        host.Configure();
        host.FirmwareDownload(image);
        ExpectClean(device);
        ASSERT_EQ(device.Startup().image, ImageState::Loaded);
        for (const TrafficEvent &e : device.Traffic()) {
            if (e.kind == Kind::Control) {
                good.emplace_back(e.code, e.data);
            }
        }
        // Start, three segment requests, five chunks and done. The cases rely on these positions:
        // 0 start, 1 segment 0, 2-3 its chunks, 4 segment 1, 5-6 its chunks, 7 segment 2, 8 its
        // chunk, 9 done.
        ASSERT_EQ(good.size(), 1u + 3 + 5 + 1);
    }
    using Script = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
    struct Case {
        const char *name;
        std::function<void(Script &)> mutate;
        const char *error;
    };
    // A segment request carries the index in byte 0 and, behind it, what the previous chunk left
    // in the buffer, so flipping a bit in byte 5 of entry 4 is an error. In entry 6, segment 1 has
    // just 70 - 64 = 6 bytes of its own, so byte 63 belongs to the rounding.
    const Case cases[] = {
        {"wrong segment index", [](Script &s) { s[4].second[0] = 2; }, "announces index 2, expected 1"},
        {"segment buffer not what the last chunk left", [](Script &s) { s[4].second[5] ^= 1; },
         "left in the transfer buffer"},
        {"chunk with a wrong byte", [](Script &s) { s[2].second[63] ^= 0x40; }, "chunk 0 of segment 0"},
        {"rounding of segment 1 not taken from segment 2", [](Script &s) { s[6].second[63] ^= 0x01; },
         "chunk 1 of segment 1"},
        {"segment 0 not rounded up", [](Script &s) { s.erase(s.begin() + 3); }, "after 1 of 2 chunks of segment 0"},
        {"remainder of segment 2 sent", [](Script &s) { s.insert(s.begin() + 9, s[8]); },
         "where segment request 130 for index 3"},
        {"done before the last segment", [](Script &s) { s.erase(s.begin() + 7, s.begin() + 9); },
         "done request 131 after 2 of 3 segments"},
        {"no start request", [](Script &s) { s.erase(s.begin()); }, "segment request 130 before start request 128"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tavro::plat::VerifierClear();
        // Each case changes its own copy, so the recorded sequence stays correct for the next one.
        Script script = good;
        c.mutate(script);
        UsbDevice device(Config(DeviceModel::KN, image));
        Host host(device);
        host.Configure();
        // The script is replayed to its end even after the broken request. A single error is still
        // expected, so a failed download must not report the requests that follow it.
        for (auto &r : script) {
            host.Out(r.first, r.second);
        }
        ASSERT_EQ(device.ProtocolErrors().size(), 1u) << ::testing::PrintToString(device.ProtocolErrors());
        EXPECT_NE(device.ProtocolErrors()[0].find(c.error), std::string::npos) << device.ProtocolErrors()[0];
        EXPECT_EQ(device.Startup().image, ImageState::Failed);
        ExpectReported(device);
    }
}

// Segment 0 as the last segment: its rounded-up chunk runs past the image's
// end and carries zeros there.
TEST_F(DeviceTest, FirmwareRoundingPastTheImageEndCarriesZeros)
{
    const std::vector<uint8_t> image = SmallFirmware({70});
    for (bool spoil : {false, true}) {
        SCOPED_TRACE(spoil ? "stale byte past the end" : "zeros past the end");
        tavro::plat::VerifierClear();
        UsbDevice device(Config(DeviceModel::KN, image));
        Host host(device);
        host.Configure();
        host.Out(kRequestFirmwareStart);
        std::vector<uint8_t> buffer(64, 0);
        // The first segment request has no earlier chunk behind it: index 0 and a buffer of zeros.
        host.Out(kRequestFirmwareSegment, buffer);
        // The 70 segment bytes start at offset 8 of the image. The first chunk takes offsets 8-71
        // and the second the remaining 6, from offset 72.
        std::copy(image.begin() + 8, image.begin() + 72, buffer.begin());
        host.Out(kRequestFirmwareChunk, buffer);
        // Without this clearing, bytes 6-63 of the second chunk would still hold the first chunk's
        // data, and the run that should be accepted would be refused.
        std::fill(buffer.begin(), buffer.end(), 0);
        std::copy(image.begin() + 72, image.end(), buffer.begin());
        // Index 40 lies well behind the 6 remaining image bytes, so a nonzero value there can only
        // be caught by a check of the rounding.
        buffer[40] = spoil ? 0xA5 : 0x00;
        host.Out(kRequestFirmwareChunk, buffer);
        host.Out(kRequestFirmwareDone);
        EXPECT_EQ(device.ProtocolErrors().size(), spoil ? 1u : 0u) << ::testing::PrintToString(device.ProtocolErrors());
        EXPECT_EQ(device.Startup().image, spoil ? ImageState::Failed : ImageState::Loaded);
        ExpectReported(device);
    }
}

// The host selects no configuration and downloads nothing first: the MAC read is answered by a
// device in its initial state. The address differs from the default one, so the answer must come
// from the configuration passed in.
TEST_F(DeviceTest, MacAddressIsTheConfiguredOne)
{
    DeviceConfig config = Config(DeviceModel::KN, ImageKN());
    config.macAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    UsbDevice device(config);
    Host host(device);
    std::vector<uint8_t> mac;
    ControlResult r = host.In(kRequestReadMacAddress, &mac, 6);
    EXPECT_EQ(r.status, TransferStatus::Success);
    EXPECT_EQ(r.bytesTransferred, 6u);
    EXPECT_EQ(mac, (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    ExpectClean(device);
}

}  // namespace
}  // namespace tavro::sim::test
