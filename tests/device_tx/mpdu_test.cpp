// MPDU preparation as the device receives it: the OS's frame in any MDL
// shape with Duration 0, a sequence number and the Frame Control clean-up,
// the NET_BUFFER untouched; the encryption decision and key of the sending
// slot, CCMP opened with OpenSSL's AES-CCM; the shared-key challenge
// response under WEP against the standard's vector and RC4 in the test;
// the length limits and the sequence counter.
#include "tx_fixture.h"

#include "tests/wep_vector.h"

namespace tavro::test {
namespace {

// The four keys differ in their bytes, so a frame that opens under one of them shows which slot
// and which key enciphered it.
const Bytes kTkA = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85, 0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
const Bytes kTkB = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const Bytes kGtk1 = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0};
const Bytes kGtk2 = {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0};

// What the device must get for an unprotected frame of the OS: Duration 0,
// the sequence number, More Fragments, Retry, Power Management, More Data
// and Protected cleared.
Bytes Expected(Bytes frame, USHORT sequence)
{
    // The mask 0x7C covers bits 2 to 6 of the second Frame Control byte, so To DS, From DS and the
    // top bit pass through: 0x79 becomes 0x01. The frame needs at least 24 bytes, because the
    // sequence field at 22 and 23 is written without a length check.
    frame[1] &= UCHAR(~0x7C);
    frame[2] = 0;
    frame[3] = 0;
    // The 12-bit number sits above a 4-bit fragment number, which becomes 0. Sequence 4094 (0xFFE)
    // gives 0xE0 here and 0xFF in the next byte.
    frame[22] = UCHAR(sequence << 4);
    frame[23] = UCHAR(sequence >> 4);
    return frame;
}

// The MDLs and NET_BUFFER fields of a packet, to show they came back as sent.
struct Snapshot {
    // The bytes are copied in full, so a write into the sender's buffer shows up later. The MDLs
    // are kept only as link and byte count, and the current MDL as an address, which is enough to
    // catch a relinked or resized chain.
    std::vector<Bytes> buffers;
    std::vector<std::pair<PMDL, ULONG>> mdls;
    PMDL current;
    ULONG offset;
    ULONG length;
};

Snapshot Take(const Packet &p)
{
    // The initialisers follow the field order of Snapshot. The MDL list starts empty and is filled
    // by the loop below.
    Snapshot s{{p.buffers.begin(), p.buffers.end()}, {}, p.netBuffer.CurrentMdl, p.netBuffer.CurrentMdlOffset,
               p.netBuffer.DataLength};
    for (const MDL &m : p.mdls) {
        s.mdls.emplace_back(m.Next, m.ByteCount);
    }
    return s;
}

// The packet must outlive its completion, since its present state is read again here and compared
// with the copy taken before the send.
void ExpectUnchanged(const Packet &p, const Snapshot &s)
{
    EXPECT_EQ(Take(p).buffers, s.buffers);
    EXPECT_EQ(Take(p).mdls, s.mdls);
    EXPECT_EQ(p.netBuffer.CurrentMdl, s.current);
    EXPECT_EQ(p.netBuffer.CurrentMdlOffset, s.offset);
    EXPECT_EQ(p.netBuffer.DataLength, s.length);
}

class MpduTest : public TxTest {};

TEST_F(MpduTest, EveryMdlShapeGoesOutAsTheOsBuiltItAndComesBackUntouched)
{
    Start();
    // Each row gives a name, the MDL sizes and the offset of the frame in the first MDL. With
    // sizes 10, 50 and 140 the 24-byte header itself crosses an MDL boundary, and with 150 and 150
    // the chain has 300 bytes for a frame of 200, so the copy has to stop at DataLength.
    const MdlShape shapes[] = {
        {"one MDL", {}, 0},
        {"header apart", {24, 176}, 0},
        {"payload split", {24, 30, 146}, 0},
        {"chain longer than DataLength", {150, 150}, 0},
        {"first MDL shorter than the header", {10, 50, 140}, 0},
        {"short frame in a 4 KB MDL", {4096}, 100},
    };
    // The unprotected pass has to come first: the cipher and key set for the second pass stay on
    // the slot for the rest of the test.
    for (bool ccmp : {false, true}) {
        if (ccmp) {
            SetSecurity(slot(1), DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP);
            SetPairwise(slot(1), kPeerA, kTkA);
        }
        for (const MdlShape &shape : shapes) {
            SCOPED_TRACE(std::string(shape.name) + (ccmp ? " under CCMP" : ""));
            // Only the row with offset 100 takes the 40-byte frame; the others add up to at least
            // 200 bytes or leave the sizes empty.
            const size_t length = shape.sizes.size() == 1 && shape.offset == 100 ? 40 : 200;
            // Retry, Power Management and More Data set by the OS must not go out.
            Bytes frame = DataFrame(length, kPeerA, DOT11_FC_RETRY | DOT11_FC_POWER_MGMT | DOT11_FC_MORE_DATA);
            Packet &p = Ndis(frame, shape);
            const Snapshot before = Take(p);
            // The sequence number must be read before the send, because preparing the frame
            // advances the counter. The two counts that follow are also taken first, since
            // completions and frames pile up over all shapes and each round looks for exactly one
            // more.
            const USHORT sequence = ctx()->TxSequence;
            const size_t done = CompletionLog::Get().Packets();
            const size_t sent = Frames().size();
            Send(slot(1), {&p});
            ASSERT_TRUE(WaitCompleted(done + 1));
            EXPECT_EQ(CompletionLog::Get().All().back().statuses, std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
            std::vector<Bytes> frames = Frames();
            ASSERT_EQ(frames.size(), sent + 1);
            Bytes expected = Expected(frame, sequence);
            if (!ccmp) {
                EXPECT_EQ(frames.back(), expected);
            } else {
                // CCMP adds an 8-byte header and an 8-byte MIC, so 200 bytes become 216.
                ASSERT_EQ(frames.back().size(), length + 16);
                EXPECT_EQ(frames.back()[1] & 0x40, 0x40);
                std::optional<Bytes> opened = CcmpOpen(kTkA, frames.back());
                ASSERT_TRUE(opened.has_value());
                // The opened frame keeps the header as it was sent, with Protected set, while
                // Expected clears that bit. It is put back before the comparison.
                expected[1] |= 0x40;
                EXPECT_EQ(*opened, expected);
            }
            // The check waits until the packet has completed, so it covers changes made during
            // preparation as well as any made on the completion path.
            ExpectUnchanged(p, before);
        }
    }
}

// One row of the decision: the sending slot's settings, the frame, and what
// the device gets.
struct DecisionCase {
    const char *name;
    ULONG auth;
    ULONG cipher;
    bool management;     // else a data frame
    bool protectedBit;   // set by the sender
    // The per-frame exemption handed over with the packet: 1 sends in the clear even if a key
    // exists, 2 enciphers only if there is a key for the receiver, and 0 requires encipherment.
    // The rows with 5 expect the same result as 0.
    USHORT exemption;
    bool key;            // a pairwise key for the receiver
    LONG keysSet;        // gKeysSet: not consulted
    bool sent;
    // Looked at only when the frame is sent.
    bool enciphered;
};

TEST_F(MpduTest, DecisionTableFromTheSendingSlot)
{
    // Rows that differ only in gKeysSet expect the same result, which shows that the slot's own
    // key decides. In the first row the sender set Protected although the slot has no cipher, so
    // the bit must be gone at the device.
    const DecisionCase cases[] = {
        {"no cipher", DOT11_AUTH_ALGO_80211_OPEN, 0, false, true, 0, false, 1, true, false},
        {"no cipher, exemption 5", DOT11_AUTH_ALGO_80211_OPEN, 0, false, false, 5, false, 0, true, false},
        {"exemption 0, key", DOT11_AUTH_ALGO_RSNA_PSK, 4, false, false, 0, true, 1, true, true},
        {"exemption 0, key, gKeysSet 0", DOT11_AUTH_ALGO_RSNA_PSK, 4, false, false, 0, true, 0, true, true},
        {"exemption 0, no key", DOT11_AUTH_ALGO_RSNA_PSK, 4, false, false, 0, false, 1, false, false},
        {"exemption 0, no key, gKeysSet 0", DOT11_AUTH_ALGO_RSNA, 4, false, false, 0, false, 0, false, false},
        {"exemption 1, key", DOT11_AUTH_ALGO_RSNA_PSK, 4, false, false, 1, true, 1, true, false},
        {"exemption 2, key in use", DOT11_AUTH_ALGO_RSNA_PSK, 4, false, false, 2, true, 1, true, true},
        {"exemption 2, no key", DOT11_AUTH_ALGO_RSNA_PSK, 4, false, false, 2, false, 1, true, false},
        {"exemption 5, key", DOT11_AUTH_ALGO_RSNA, 4, false, false, 5, true, 1, true, true},
        {"exemption 5, no key", DOT11_AUTH_ALGO_RSNA, 4, false, false, 5, false, 0, false, false},
        {"management", DOT11_AUTH_ALGO_RSNA_PSK, 4, true, false, 0, true, 1, true, false},
        {"protected management under RSNA", DOT11_AUTH_ALGO_RSNA_PSK, 4, true, true, 0, true, 1, false, false},
        {"WEP data frame", DOT11_AUTH_ALGO_80211_SHARED_KEY, 0x101, false, false, 0, false, 1, false, false},
    };
    Start();
    for (const DecisionCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Setting the cipher clears the slot's keys; a new key starts at PN 1.
        SetSecurity(slot(1), c.auth, c.cipher);
        if (c.key) {
            SetPairwise(slot(1), kPeerA, kTkA);
        }
        // Written after the slot's settings, so the row's value is the one in force when the
        // frames are sent.
        ctx()->gKeysSet = c.keysSet;
        Bytes frame = c.management ? ManagementFrame(DOT11_FC_SUBTYPE_ACTION, 60, kPeerA) : DataFrame(60, kPeerA);
        if (c.protectedBit) {
            frame[1] |= 0x40;
        }
        // The completion log starts afresh for each row, but the device's frames do not, hence the
        // count taken next and the erase of earlier frames further down.
        CompletionLog::Get().Reset();
        const size_t before = Frames().size();
        // Two sends of the same frame let the row check that the packet number moves from 1 to 2,
        // not just that it starts at 1.
        const int sends = 2;
        for (int i = 0; i < sends; i++) {
            Send(slot(1), {&Ndis(frame, {"one MDL", {}, 0}, c.exemption)});
        }
        ASSERT_TRUE(WaitCompleted(sends));
        for (const Completion &call : CompletionLog::Get().All()) {
            EXPECT_EQ(call.statuses[0], c.sent ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        }
        std::vector<Bytes> frames = Frames();
        frames.erase(frames.begin(), frames.begin() + long(before));
        // A refused frame must leave no trace at the device, so the status alone is not enough.
        ASSERT_EQ(frames.size(), c.sent ? size_t(sends) : 0u) << "nothing goes in the clear";
        for (int i = 0; c.sent && i < sends; i++) {
            const Bytes &f = frames[i];
            EXPECT_EQ((f[1] & 0x40) != 0, c.enciphered);
            if (c.enciphered) {
                // Key id 0 (the key-mapping key), Extended IV, PN 1 then 2.
                ASSERT_EQ(f.size(), frame.size() + 16);
                EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 32), (Bytes{UCHAR(1 + i), 0, 0, 0x20, 0, 0, 0, 0}));
                EXPECT_TRUE(CcmpOpen(kTkA, f).has_value());
            } else {
                EXPECT_EQ(f.size(), frame.size());
            }
        }
    }
}

TEST_F(MpduTest, EachReceiverItsOwnKeyGroupFramesTheSlotsLastGroupKey)
{
    Start();
    // Slot 1 a station with its AP's key and two group keys; slot 2 a soft
    // AP with a client of its own. Neither slot's keys serve the other.
    SetSecurity(slot(1), DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP);
    SetSecurity(slot(2), DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP);
    SetPairwise(slot(1), kPeerA, kTkA);
    // Both group keys stay installed under different ids. The later call, with id 2, is the one
    // the group frame has to use.
    SetGroup(slot(1), 1, kGtk1);
    SetGroup(slot(1), 2, kGtk2);
    SetPairwise(slot(2), kPeerB, kTkB);
    // Moving slot 2 to id 3 must not affect slot 1, whose group frame still has to carry id 2.
    ASSERT_EQ(MacSlotSetDefaultKeyId(slot(2), 3, TRUE), NDIS_STATUS_SUCCESS);  // the device-wide id moves too

    // The third frame goes to a receiver whose key only slot 2 holds, so it has to fail here; slot
    // 2 then sends to the receiver known only to slot 1. Those are the two failures among the five
    // statuses, leaving three frames at the device.
    Send(slot(1), {&Ndis(DataFrame(80, kPeerA)), &Ndis(DataFrame(80, kGroup)), &Ndis(DataFrame(80, kPeerB))});
    Send(slot(2), {&Ndis(DataFrame(80, kPeerB)), &Ndis(DataFrame(80, kPeerA))});
    ASSERT_TRUE(WaitCompleted(5));

    EXPECT_EQ(CompletionLog::Get().Statuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS, STATUS_UNSUCCESSFUL,
                                                  NDIS_STATUS_SUCCESS, STATUS_UNSUCCESSFUL}));
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(CcmpOpen(kTkA, frames[0]).has_value());
    // Byte 27 is the fourth byte of the CCMP header after the 24-byte MAC header: Extended IV is
    // 0x20 and the key id fills the top two bits, so id 2 gives 0xA0.
    EXPECT_EQ(frames[1][27], 0x20 | (2 << 6)) << "key id of the slot's last group key";
    EXPECT_TRUE(CcmpOpen(kGtk2, frames[1]).has_value());
    EXPECT_TRUE(CcmpOpen(kTkB, frames[2]).has_value());
    // The counter-check: the other slot's key must not open this frame, otherwise the successful
    // openings above would prove little.
    EXPECT_FALSE(CcmpOpen(kTkA, frames[2]).has_value());
}

TEST_F(MpduTest, UnderNdis60ARequiredFrameFailsAndNothingGoesInTheClear)
{
    Start(64, NDIS_RUNTIME_VERSION_60);
    SetSecurity(slot(1), DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP);
    // The CCMP key structure has a 6-byte counter, 2 bytes of padding and a 32-bit key length at
    // offset 8, followed by the key. With a length of 16 the material comes to 28 bytes.
    Bytes material(12, 0);
    material[8] = 16;
    material.insert(material.end(), kTkA.begin(), kTkA.end());
    EXPECT_NE(MacSlotSetKeyMappingKey(slot(1), kPeerA, DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                      ULONG(material.size()), material.data(), TRUE),
              NDIS_STATUS_SUCCESS);
    // The same frame goes twice. The first requires a key, which the slot lacks because setting it
    // was refused; the second is exempt and may go in the clear.
    Send(slot(1), {&Ndis(DataFrame(60, kPeerA)), &Ndis(DataFrame(60, kPeerA), {"one MDL", {}, 0}, DOT11_EXEMPT_ALWAYS)});
    ASSERT_TRUE(WaitCompleted(2));
    EXPECT_EQ(CompletionLog::Get().Statuses(), (std::vector<NDIS_STATUS>{STATUS_UNSUCCESSFUL, NDIS_STATUS_SUCCESS}));
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][1] & 0x40, 0);
}

TEST_F(MpduTest, SharedKeyChallengeResponseGoesUnderTheSlotsDefaultWepKey)
{
    Start();
    SetSecurity(slot(1), DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP);
    static const UCHAR none[6] = {};
    Bytes key = wep_vector::kKey;
    ASSERT_EQ(MacSlotSetDefaultKey(slot(1), none, wep_vector::kKeyId, FALSE, DOT11_CIPHER_ALGO_WEP, ULONG(key.size()),
                                   key.data()),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(MacSlotSetDefaultKeyId(slot(1), wep_vector::kKeyId, TRUE), NDIS_STATUS_SUCCESS);
    // Set after the key is installed, so the first frame goes out under the vector's IV and can be
    // compared byte for byte. The second takes the IV after it, which makes the order of the two
    // sends matter.
    slot(1)->Keys[wep_vector::kKeyId].TransmitPn = wep_vector::kIv;

    // Authentication, sequence 3, Protected: the body is the vector's plaintext.
    Bytes header = ManagementFrame(DOT11_FC_SUBTYPE_AUTHENTICATION, 24, kPeerA, DOT11_FC_PROTECTED);
    Bytes frame = header;
    frame.insert(frame.end(), wep_vector::kPlain.begin(), wep_vector::kPlain.end());
    // A second one with a real challenge response, read with RC4 in the test.
    Bytes challenge = header;
    // The fixed fields are little-endian: algorithm 1 (shared key), transaction 3, status 0. Then
    // comes the challenge text element, id 0x10, with a declared length of 0x80, or 128 bytes.
    const Bytes body = {0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x80, 'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g',
                        'e', ' ', 't', 'e', 'x', 't', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.',
                        '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.',
                        '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.',
                        '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.',
                        '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.',
                        '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.', '.',
                        '.', '.', '.', '.', '.', '.'};
    challenge.insert(challenge.end(), body.begin(), body.end());
    Send(slot(1), {&Internal(frame), &Internal(challenge)});
    ASSERT_TRUE(WaitCompleted(2));
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 2u);

    EXPECT_EQ(frames[0][1] & 0x40, 0x40);
    // From byte 24 on, the comparison takes in the IV field, the enciphered body and the
    // enciphered ICV together.
    EXPECT_EQ(Bytes(frames[0].begin() + 24, frames[0].end()), wep_vector::kSealed);

    const Bytes &f = frames[1];
    // WEP adds 4 bytes of IV and key id in front of the body and a 4-byte ICV behind it.
    ASSERT_EQ(f.size(), challenge.size() + 8);
    EXPECT_EQ(Bytes(f.begin() + 24, f.begin() + 28), (Bytes{0xfc, 0x02, 0x9e, 0x80})) << "the next IV, key id 2";
    // The RC4 seed is the 3 IV bytes followed by the key. The fourth byte, 0x80, holds key id 2 in
    // its top two bits and is not part of the seed.
    Bytes seed(f.begin() + 24, f.begin() + 27);
    seed.insert(seed.end(), wep_vector::kKey.begin(), wep_vector::kKey.end());
    Bytes plain = Rc4(seed, Bytes(f.begin() + 28, f.end()));
    EXPECT_EQ(Bytes(plain.begin(), plain.end() - 4), body);
    // The ICV is the CRC-32 of the plaintext body, without the MAC header, sent low byte first.
    uint32_t icv = sim::Crc32(body.data(), body.size());
    EXPECT_EQ(Bytes(plain.end() - 4, plain.end()),
              (Bytes{UCHAR(icv), UCHAR(icv >> 8), UCHAR(icv >> 16), UCHAR(icv >> 24)}));

    // Without a default key at the slot's id the frame fails.
    ASSERT_EQ(MacSlotSetDefaultKeyId(slot(1), 1, TRUE), NDIS_STATUS_SUCCESS);
    Send(slot(1), {&Internal(challenge)});
    ASSERT_TRUE(WaitCompleted(3));
    EXPECT_EQ(CompletionLog::Get().All().back().statuses, std::vector<NDIS_STATUS>{STATUS_UNSUCCESSFUL});
    // Still the two frames from before: the refused response did not reach the device in any form.
    EXPECT_EQ(Frames().size(), 2u);
}

struct LengthCase {
    bool ccmp;
    // The length before encipherment, MAC header included.
    size_t length;
    bool sent;
};

TEST_F(MpduTest, PreparedMpduMayNotExceed2342Bytes)
{
    Start();
    SetSecurity(slot(2), DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP);
    SetPairwise(slot(2), kPeerA, kTkA);
    // The limit applies after the CCMP overhead: 2326 + 16 = 2342 still fits, while 2327 + 16 =
    // 2343 does not.
    const LengthCase cases[] = {{false, 2342, true}, {false, 2343, false}, {true, 2326, true}, {true, 2327, false}};
    size_t done = 0;
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.ccmp ? " under CCMP" : ""));
        const size_t sent = Frames().size();
        // Slot 1 has no cipher and slot 2 uses CCMP, so both limits are tested in one run. Three
        // MDLs of 1000 bytes hold even the longest frame, and the frame reaches into the third.
        Send(slot(c.ccmp ? 2 : 1), {&Ndis(DataFrame(c.length, kPeerA), {"split", {1000, 1000, 1000}, 0})});
        ASSERT_TRUE(WaitCompleted(++done));
        EXPECT_EQ(CompletionLog::Get().All().back().statuses[0], c.sent ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        ASSERT_EQ(Frames().size(), sent + (c.sent ? 1 : 0));
        if (c.sent) {
            EXPECT_EQ(Frames().back().size(), c.length + (c.ccmp ? 16 : 0));
        }
    }
}

TEST_F(MpduTest, SequenceNumbersWrapAndControlFramesAdvanceThem)
{
    Start();
    // Starting two below the 12-bit wrap puts the control frame on 4095: data 4094, CTS 4095, data
    // 0, action 1, and the counter ends at 2.
    ctx()->TxSequence = 4094;
    Bytes cts = {0xc4, 0x00, 0x12, 0x34, 0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};  // 10 bytes, keeps its fields
    Bytes cts2 = cts;
    Send(slot(1), {&Ndis(DataFrame(40, kPeerA)), &Ndis(cts), &Ndis(DataFrame(40, kPeerA)),
                   &Ndis(ManagementFrame(DOT11_FC_SUBTYPE_ACTION, 30, kPeerA))});
    ASSERT_TRUE(WaitCompleted(4));
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 4u);
    auto sequence = [](const Bytes &f) { return (f[22] | (f[23] << 8)) >> 4; };
    EXPECT_EQ(sequence(frames[0]), 4094);
    // A control frame also loses its Duration, but nothing else changes. Its 10 bytes have no
    // sequence field, so the number it uses up is never written into it.
    cts2[2] = cts2[3] = 0;
    EXPECT_EQ(frames[1], cts2);
    EXPECT_EQ(sequence(frames[2]), 0);
    EXPECT_EQ(sequence(frames[3]), 1);
    EXPECT_EQ(ctx()->TxSequence, 2);

    // Too short for its header: a data frame under 24 bytes, anything under 10.
    Bytes shortData = DataFrame(24, kPeerA);
    // 23 bytes, one short of the data header. The CTS cut to 9 bytes below is likewise one short
    // of its limit.
    shortData.pop_back();
    Send(slot(1), {&Ndis(shortData), &Ndis(Bytes(cts.begin(), cts.begin() + 9))});
    ASSERT_TRUE(WaitCompleted(6));
    std::vector<NDIS_STATUS> statuses = CompletionLog::Get().Statuses();
    // The log still holds the four earlier completions, so only the statuses after them belong to
    // the short frames.
    EXPECT_EQ(std::vector<NDIS_STATUS>(statuses.begin() + 4, statuses.end()),
              (std::vector<NDIS_STATUS>{STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL}));
    EXPECT_EQ(Frames().size(), 4u);
}

}  // namespace
}  // namespace tavro::test
