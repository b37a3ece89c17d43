// The device's protocol rules: vendor requests (direction, value, index,
// length, model), the bulk-OUT messages and their header rules, the order
// the device takes them in, and which pipe carries what.
#include "device_host.h"

namespace tavro::sim::test {
namespace {

// A KN device with an empty firmware image: loaded with requests 128 and 131,
// so the bulk-message tests start from a running device.
class RunningDevice : public DeviceTest {
protected:
    // The base set-up runs first, then the device, the host built on it, the configuration and the
    // firmware download. The device is configured with the same image it is sent, so the download
    // has to succeed. A failed ASSERT here makes googletest skip the test body, so no test runs on
    // a device that did not load.
    void SetUp() override
    {
        DeviceTest::SetUp();
        device_ = std::make_unique<UsbDevice>(Config(DeviceModel::KN, SmallFirmware({})));
        host_ = std::make_unique<Host>(*device_);
        host_->Configure();
        host_->FirmwareDownload(SmallFirmware({}));
        ASSERT_EQ(device_->Startup().image, ImageState::Loaded);
    }

    // Brings a running device to the point where it takes frames: types 2, 1 and 3 in that order,
    // with argument 1 in both commands. The MAC address has to come before the first frame, or the
    // device drops that frame with a protocol error.
    void SendStartupMessages()
    {
        host_->Write(Pipe::Out2, CommandMessage(2, 1));
        host_->Write(Pipe::Out2, MacMessage(DeviceConfig{}.macAddress));
        host_->Write(Pipe::Out2, CommandMessage(3, 1));
    }

    // Declared before host_, so it is destroyed after the host that was built on it.
    std::unique_ptr<UsbDevice> device_;
    std::unique_ptr<Host> host_;
};

// Each case gets a fresh device and one bad setup packet. The refusal must show everywhere it can:
// the transfer stalls with no bytes moved, one protocol error names the broken rule, and the image
// state stays where it was.
TEST_F(DeviceTest, VendorRequestsOutsideTheProtocolStallAndAreProtocolErrors)
{
    struct Case {
        const char *name;
        DeviceModel model;
        SetupPacket setup;
        const char *error;
    };
    // The setup fields are bmRequestType, bRequest, wValue, wIndex and wLength. In bmRequestType,
    // bit 7 is the direction, bits 6-5 the type and bits 4-0 the recipient: 0xC0 is a vendor read
    // from the device, 0x40 a vendor write to it, 0xC1 a vendor read addressed to an interface and
    // 0xA0 a class read.
    const Case cases[] = {
        {"unknown request", DeviceModel::K, {0xC0, 99, 0, 0, 2}, "unknown vendor request 99"},
        {"MAC read sent host to device", DeviceModel::K, {0x40, 54, 0, 0, 6}, "expected device to host"},
        {"FPGA start sent device to host", DeviceModel::K, {0xC0, 52, 0, 0, 0}, "expected host to device"},
        {"MAC read of 8 bytes", DeviceModel::KN, {0xC0, 54, 0, 0, 8}, "wLength 8, expected 6"},
        {"FPGA status of 1 byte", DeviceModel::KM, {0xC0, 51, 0, 0, 1}, "wLength 1, expected 2"},
        {"chunk of 32 bytes", DeviceModel::KN, {0x40, 129, 0, 0, 32}, "wLength 32, expected 64"},
        {"FPGA status with wValue 1", DeviceModel::K, {0xC0, 51, 1, 0, 2}, "wValue 1 and wIndex 0"},
        {"firmware start with wIndex 3", DeviceModel::KN, {0x40, 128, 0, 3, 0}, "wValue 0 and wIndex 3"},
        {"interface recipient", DeviceModel::K, {0xC1, 54, 0, 0, 6}, "bmRequestType 0xC1"},
        {"class request", DeviceModel::K, {0xA0, 54, 0, 0, 6}, "bmRequestType 0xA0"},
        {"FPGA start to the KN device", DeviceModel::KN, {0x40, 52, 0, 0, 0}, "not a request of the KN device"},
        {"firmware start to the K device", DeviceModel::K, {0x40, 128, 0, 0, 0}, "not a request of the K device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tavro::plat::VerifierClear();
        UsbDevice device(Config(c.model, c.model == DeviceModel::KN ? SmallFirmware({}) : std::vector<uint8_t>{}));
        std::vector<uint8_t> buffer(c.setup.wLength, 0);
        // data() of an empty vector may or may not be null, so a request without a data stage
        // passes an explicit null.
        ControlResult r = device.ControlTransfer(c.setup, buffer.empty() ? nullptr : buffer.data(), buffer.size());
        EXPECT_EQ(r.status, TransferStatus::Stall);
        EXPECT_EQ(r.bytesTransferred, 0u);
        ASSERT_EQ(device.ProtocolErrors().size(), 1u);
        EXPECT_NE(device.ProtocolErrors()[0].find(c.error), std::string::npos) << device.ProtocolErrors()[0];
        // A refused start request must not begin a download, so the state is neither loaded nor
        // failed.
        EXPECT_EQ(device.Startup().image, ImageState::NotLoaded);
        ExpectReported(device);
    }
}

TEST_F(DeviceTest, FpgaStatusAnswerIsConfigurable)
{
    DeviceConfig config = Config(DeviceModel::K, ImageK());
    config.fpgaStatus = {0x05, 0x00};
    UsbDevice device(config);
    Host host(device);
    host.Configure();
    std::vector<uint8_t> answer;
    EXPECT_EQ(host.In(kRequestFpgaStatus, &answer, 2).bytesTransferred, 2u);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x05, 0x00}));
    // Changes the answer of a device already in use: the next read must return the new bytes
    // without a new configuration.
    device.SetFpgaStatus({kFpgaReady, 0x00});
    host.In(kRequestFpgaStatus, &answer, 2);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x06, 0x00}));
    ExpectClean(device);
}

// The fault is matched by request code and cuts the answer to 5 of 6 bytes. The transfer still
// ends in Success, so a host can recognise the short address only by the byte count, and the
// device records no protocol error for it.
TEST_F(DeviceTest, ShortMacAddressAnswerOnRequest)
{
    UsbDevice device(Config(DeviceModel::K, ImageK()));
    Host host(device);
    Fault f;
    f.on = Fault::On::Control;
    f.match = kRequestReadMacAddress;
    f.action = Fault::Action::Short;
    f.accept = 5;
    device.InjectFault(f);
    std::vector<uint8_t> mac;
    ControlResult r = host.In(kRequestReadMacAddress, &mac, 6);
    EXPECT_EQ(r.status, TransferStatus::Success);
    EXPECT_EQ(r.bytesTransferred, 5u);
    EXPECT_EQ(host.In(kRequestReadMacAddress, &mac, 6).bytesTransferred, 6u) << "the fault applies once";
    ExpectClean(device);
}

TEST(DeviceWire, TransferLengthsFollowTheFrameHeaderRule)
{
    // The length is L + 16 rounded up to 4, plus 8, and 4 more when that gives a multiple of 512.
    // For 100: 116 + 8 = 124. For 488: 504 + 8 = 512, hence 516. For 24: 40 + 8 = 48.
    EXPECT_EQ(TxTransferLength(100), 124u);
    EXPECT_EQ(TxTransferLength(488), 516u);
    EXPECT_EQ(TxTransferLength(485), 516u);  // 501 rounds to 504, 512 is a full packet
    EXPECT_EQ(TxTransferLength(24), 48u);
    // A bulk transfer ends with a packet shorter than the 512-byte maximum, so a length that is a
    // multiple of 512 would not mark its own end. The loop checks this for the whole range of
    // frame lengths, and that header and frame both fit.
    for (size_t l = kMinTxFrameLength; l <= kMaxTxFrameLength; l++) {
        ASSERT_NE(TxTransferLength(l) % 512, 0u) << "L = " << l;
        ASSERT_GE(TxTransferLength(l), l + kTxFrameHeaderSize) << "L = " << l;
    }
}

TEST(DeviceWire, Crc32MatchesTheStandardCheckValue)
{
    const char *text = "123456789";
    // The length 9 leaves out the string's terminating zero.
    EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t *>(text), 9), 0xCBF43926u);
    EXPECT_EQ(ReverseBits(0x01), 0x80);
    EXPECT_EQ(ReverseBits(0x0F), 0xF0);
    // 0x2C is 00101100, read backwards 00110100, which is 0x34.
    EXPECT_EQ(ReverseBits(0x2C), 0x34);
}

TEST_F(RunningDevice, StartupMessagesAreRecorded)
{
    // Argument 0 here against 1 for type 3, and an address other than the configured one, so
    // values the device merely assumed would not pass.
    host_->Write(Pipe::Out2, CommandMessage(2, 0));
    host_->Write(Pipe::Out2, MacMessage({0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));
    host_->Write(Pipe::Out2, CommandMessage(3, 1));
    StartupState s = device_->Startup();
    EXPECT_EQ(s.command2, 0);
    EXPECT_EQ(s.command3, 1);
    EXPECT_EQ(s.macAddress, (MacAddress{0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(s.messageOrder, (std::vector<uint32_t>{2, 1, 3}));
    ExpectClean(*device_);
}

// Each case spoils one field of a well-formed message.
TEST_F(RunningDevice, MalformedBulkMessagesAreProtocolErrors)
{
    // Once start-up is complete the device admits frames, so an error below comes from the message
    // itself and not from a missing MAC address.
    SendStartupMessages();
    const MacAddress peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // With L = 100 the transfer is 124 bytes and has no padding. With L = 101, 117 rounds to 120
    // and the transfer is 128 bytes: the frame fills bytes 24-124 and leaves 125-127 as padding,
    // which the case on byte 127 needs.
    const std::vector<uint8_t> frame100 = FrameMessage(DataFrame(100, peer, DeviceConfig{}.macAddress));
    const std::vector<uint8_t> frame101 = FrameMessage(DataFrame(101, peer, DeviceConfig{}.macAddress));
    struct Case {
        const char *name;
        std::vector<uint8_t> message;
        const char *error;
    };
    // Both helpers take the message by value, so the well-formed originals stay intact for the
    // next case. at() throws if an offset lies outside the message.
    auto with = [](std::vector<uint8_t> m, size_t at, uint8_t v) {
        m.at(at) = v;
        return m;
    };
    auto resized = [](std::vector<uint8_t> m, size_t n) {
        m.resize(n, 0);
        return m;
    };
    const std::vector<uint8_t> mac = MacMessage(DeviceConfig{}.macAddress);
    const std::vector<uint8_t> cmd = CommandMessage(2, 1);
    // The correct values in frame100 are X = 124 - 8 = 116 at bytes 4-7, L + 38 = 138 = 0x8A at
    // byte 12, L + 4 = 104 = 0x68 at byte 19 and L = 100 at byte 23. Bytes 0x09 0x27 make 2343,
    // one above the limit. A changed L also contradicts the other length fields, yet one error is
    // expected per message.
    const Case cases[] = {
        {"shorter than the header", {0, 0, 0, 2, 0}, "shorter than its 8-byte header"},
        {"unknown type", with(cmd, 3, 4), "type at bytes 0-3 is 00 00 00 04"},
        {"type 1 length field 13", with(mac, 7, 13), "length field at bytes 4-7 is 00 00 00 0D (13), expected 12"},
        {"type 1 of 19 bytes", resized(mac, 19), "expected exactly 20 bytes"},
        {"type 1 of 24 bytes", resized(mac, 24), "expected exactly 20 bytes"},
        {"type 1 padding", with(mac, 19, 1), "padding byte 19"},
        {"type 1 group address", with(mac, 8, 0x01), "is not a unicast address"},
        {"type 2 argument 2", with(cmd, 8, 2), "argument byte 8 is 02"},
        {"type 3 padding", with(CommandMessage(3, 1), 15, 0x80), "padding byte 15"},
        {"type 3 length field 16", with(CommandMessage(3, 1), 7, 16), "expected 8"},
        {"type 8 length field X", with(frame100, 7, 120), "length field X at bytes 4-7"},
        {"type 8 one byte short", resized(frame100, 123), "transfer is 123 bytes, expected X + 8 = 124"},
        {"type 8 padded to 128", resized(frame100, 128), "transfer is 128 bytes"},
        {"type 8 constant byte 9", with(frame100, 9, 0x02), "constant at bytes 9-9 is 02 (2), expected 3"},
        {"type 8 constant byte 11", with(frame100, 11, 0x67), "expected 102"},
        {"type 8 bytes 12-13", with(frame100, 12, 0x8B), "L + 38 (little-endian)"},
        {"type 8 bytes 12-13 big-endian", with(with(frame100, 12, 0x00), 13, 0x8A), "L + 38"},
        {"type 8 reserved byte 16", with(frame100, 16, 1), "reserved byte 16"},
        {"type 8 bytes 18-19", with(frame100, 19, 0x64), "L + 4 rounded to 4"},
        {"type 8 L of zero", with(frame100, 23, 0), "frame length at bytes 20-23 is 0"},
        {"type 8 L over 2342", with(with(frame100, 22, 0x09), 23, 0x27), "is 2343, outside 10..2342"},
        {"type 8 padding not zero", with(frame101, 127, 0xFF), "padding byte 127"},
        {"type 8 protocol version", with(frame100, 24, 0x09), "protocol version 1"},
        {"type 8 header cut", resized(frame100, 20), "shorter than the 24-byte transmit header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tavro::plat::VerifierClear();
        // One device serves all cases and its error list keeps growing, so each case compares
        // against the count before it. The verifier's findings are cleared instead, and must
        // number exactly one.
        const size_t before = device_->ProtocolErrors().size();
        BulkOutResult r = host_->Write(Pipe::Out2, c.message);
        EXPECT_EQ(r.status, TransferStatus::Success) << "the device takes the bytes and drops the message";
        std::vector<std::string> errors = device_->ProtocolErrors();
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_NE(errors.back().find(c.error), std::string::npos) << errors.back();
        std::vector<std::string> findings = Findings();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_NE(findings[0].find(errors.back()), std::string::npos);
    }
    EXPECT_EQ(device_->FramesTransmitted(), 0u);
    // The order still holds just the three messages sent at the top: malformed ones of types 1, 2
    // and 3 are not recorded.
    EXPECT_EQ(device_->Startup().messageOrder, (std::vector<uint32_t>{2, 1, 3}));
}

TEST_F(RunningDevice, FrameMessagesOfEveryLengthParse)
{
    SendStartupMessages();
    // Six of these lengths reach a multiple of 512 before the extra 4 bytes: 485, 488, 997, 1509,
    // 2021 and 2024. For 997: 1013 rounds to 1016, plus 8 is 1024, so the transfer is 1028 bytes.
    for (size_t l : {24, 100, 485, 488, 997, 1509, 2021, 2024, 2342}) {
        SCOPED_TRACE(l);
        std::vector<uint8_t> m = FrameMessage(DataFrame(l, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, DeviceConfig{}.macAddress));
        // Full acceptance alone proves little, since the device also takes the bytes of a
        // malformed message. The clean check and the two counts of 9 show that the frames were
        // parsed.
        EXPECT_EQ(host_->Write(Pipe::Out2, m).accepted, m.size());
    }
    ExpectClean(*device_);
    EXPECT_EQ(device_->FramesTransmitted(), 9u);
    EXPECT_EQ(device_->Summary().messages.at(kMessageFrame), 9u);
}

// Type 2 alone does not open the way for frames. The frame is well formed, so its place in the
// order is what the device objects to, and it is not counted as transmitted.
TEST_F(RunningDevice, FrameBeforeTheMacAddressMessageIsAProtocolError)
{
    host_->Write(Pipe::Out2, CommandMessage(2, 1));
    host_->Write(Pipe::Out2, FrameMessage(DataFrame(60, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, DeviceConfig{}.macAddress)));
    ASSERT_EQ(device_->ProtocolErrors().size(), 1u);
    EXPECT_NE(device_->ProtocolErrors()[0].find("before the set-MAC-address message"), std::string::npos);
    EXPECT_EQ(device_->FramesTransmitted(), 0u);
    ExpectReported(*device_);
}

TEST_F(DeviceTest, PipesCarryOnlyTheirOwnTraffic)
{
    struct Case {
        const char *name;
        DeviceModel model;
        bool configure;
        std::function<void(UsbDevice &, Host &)> run;
        const char *error;
    };
    // The configure flag is false just for the case that needs an unconfigured device. Cases that
    // use an endpoint address with no matching pipe role or direction call the device directly,
    // because the host's Write takes a Pipe.
    const Case cases[] = {
        {"bulk message before the image", DeviceModel::K, true,
         [](UsbDevice &, Host &h) { h.Write(Pipe::Out2, CommandMessage(2, 1)); },
         "while the device's FPGA configuration is not loaded"},
        {"traffic on OUT 0", DeviceModel::K, true, [](UsbDevice &, Host &h) { h.Write(Pipe::Out0, {1, 2}); },
         "bulk OUT 0 carries no traffic"},
        {"FPGA stream to the KN device", DeviceModel::KN, true, [](UsbDevice &, Host &h) { h.Write(Pipe::Out1, {1}); },
         "which the KN device does not take"},
        {"write before the configuration", DeviceModel::K, false,
         [](UsbDevice &, Host &h) { h.Write(Pipe::Out1, {1}); }, "before the configuration was selected"},
        {"write to an IN endpoint", DeviceModel::K, true,
         [](UsbDevice &d, Host &) {
             uint8_t b = 0;
             d.BulkOut(0x81, &b, 1);
         },
         "not one of the device's bulk OUT endpoints"},
        {"read from an OUT endpoint", DeviceModel::K, true, [](UsbDevice &d, Host &) { d.TryTakeInTransfer(0x03, 2500); },
         "not one of the device's bulk IN endpoints"},
        {"reset of an unknown endpoint", DeviceModel::K, true, [](UsbDevice &d, Host &) { d.ResetPipe(0x84); },
         "which the configuration does not have"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tavro::plat::VerifierClear();
        UsbDevice device(Config(c.model, c.model == DeviceModel::KN ? SmallFirmware({}) : ImageK()));
        Host host(device);
        if (c.configure) {
            host.Configure();
        }
        c.run(device, host);
        ASSERT_EQ(device.ProtocolErrors().size(), 1u) << ::testing::PrintToString(device.ProtocolErrors());
        EXPECT_NE(device.ProtocolErrors()[0].find(c.error), std::string::npos) << device.ProtocolErrors()[0];
        ExpectReported(device);
    }
}

TEST_F(DeviceTest, EndpointLayoutAndTheVariantsThatLackAPipe)
{
    UsbDevice full(Config(DeviceModel::K, {}));
    ASSERT_EQ(full.Endpoints().size(), 5u);
    EXPECT_EQ(full.EndpointOf(Pipe::In0), 0x81);
    EXPECT_EQ(full.EndpointOf(Pipe::In1), 0x82);
    EXPECT_EQ(full.EndpointOf(Pipe::Out0), 0x01);
    EXPECT_EQ(full.EndpointOf(Pipe::Out1), 0x02);
    EXPECT_EQ(full.EndpointOf(Pipe::Out2), 0x03);
    for (const EndpointDescriptor &e : full.Endpoints()) {
        EXPECT_EQ(e.type, EndpointType::Bulk);
        EXPECT_EQ(e.maxPacketSize, 512);
    }

    DeviceConfig lacking = Config(DeviceModel::K, {});
    // Out2 is the last bulk OUT role, so removing its endpoint leaves the other roles in place.
    // The lookup then gives an empty result instead of some other endpoint.
    lacking.endpoints = EndpointsWithout(Pipe::Out2);
    UsbDevice three(lacking);
    EXPECT_EQ(three.Endpoints().size(), 4u);
    EXPECT_FALSE(three.EndpointOf(Pipe::Out2));
    EXPECT_EQ(three.EndpointOf(Pipe::Out1), 0x02);

    // Roles follow configuration order among bulk endpoints, whatever the
    // addresses and whatever other endpoints sit between them.
    DeviceConfig mixed = Config(DeviceModel::K, {});
    // 0x84 becomes In0 because it is listed before 0x82, although its number is higher. The
    // interrupt endpoint 0x83 is skipped, and 0x07, the fourth bulk OUT endpoint, gets no role.
    mixed.endpoints = {{0x01, EndpointType::Bulk, 512, 0},      {0x83, EndpointType::Interrupt, 64, 4},
                       {0x84, EndpointType::Bulk, 512, 0},      {0x05, EndpointType::Bulk, 512, 0},
                       {0x82, EndpointType::Bulk, 512, 0},      {0x06, EndpointType::Bulk, 512, 0},
                       {0x07, EndpointType::Bulk, 512, 0}};
    UsbDevice other(mixed);
    EXPECT_EQ(other.EndpointOf(Pipe::In0), 0x84);
    EXPECT_EQ(other.EndpointOf(Pipe::In1), 0x82);
    EXPECT_EQ(other.EndpointOf(Pipe::Out0), 0x01);
    EXPECT_EQ(other.EndpointOf(Pipe::Out1), 0x05);
    EXPECT_EQ(other.EndpointOf(Pipe::Out2), 0x06);
    ExpectClean(other);
}

}  // namespace
}  // namespace tavro::sim::test
