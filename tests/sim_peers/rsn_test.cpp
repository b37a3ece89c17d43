// The RSN module: the PSK and PRF test vectors of IEEE 802.11, the key wrap
// vectors of RFC 3394, EAPOL-Key frames and the 4-way handshake between the
// module's authenticator and supplicant.
#include <gtest/gtest.h>

#include <functional>

#include "sim/peers/rsn.h"

namespace tavro::sim::test {
namespace {

using namespace rsn;

// Checks the key derivation, key wrap, EAPOL-Key frame and handshake functions of the rsn
// namespace, first against published vectors and then against each other. Hex turns the vectors'
// digits into the Bytes that the functions take and return. The frame tests build a packet, parse
// it back and change single bytes at fixed offsets to see it refused. The handshake tests take
// their two ends from Ends and carry the messages by hand: what one end's Receive returns goes to
// the other's, so the order of the calls is the order of the handshake.
Bytes Hex(const std::string &s)
{
    Bytes b;
    // An odd last digit has no partner and is dropped, so "ABC" gives the one byte 0xAB; a vector
    // needs an even number of digits to be compared whole.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return b;
}

TEST(RsnKeys, PmkOfPassphraseAndSsidIsThePublishedPsk)
{
    struct Case {
        std::string passphrase;
        std::string ssid;
        std::string psk;
    };
    const Case cases[] = {
        {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
        {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
        {std::string(32, 'a'), std::string(32, 'Z'),
         "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.passphrase);
        EXPECT_EQ(PmkFromPassphrase(c.passphrase, c.ssid), Hex(c.psk));
    }
    // The standard allows 8 to 63 characters: 5 are too few and 64 are one too many.
    EXPECT_THROW(PmkFromPassphrase("short", "IEEE"), std::invalid_argument);
    EXPECT_THROW(PmkFromPassphrase(std::string(64, 'a'), "IEEE"), std::invalid_argument);
}

TEST(RsnKeys, PrfGivesTheTestVectorOutputs)
{
    struct Case {
        Bytes key;
        std::string label;
        std::string data;
        std::string out;  // PRF-512
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), "prefix", "Hi There",
         "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f012120c0862beb"
         "67753e7439ae242edb8373698356cf5a"},
        {Bytes{'J', 'e', 'f', 'e'}, "prefix-2", "what do ya want for nothing?",
         "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c06f51fb9c5313d1e9f90d897d134b72e"
         "090fc23150bc8414382043418678e700"},
        {Bytes(20, 0xaa), "prefix-3", "Test Using Larger Than Block-Size Key - Hash Key First",
         "8b383fcdec9e4354c36bd280b54b9cc07d585b9d088b0295d9a65f0d428d9f05f6a0821f5180bad67a7059940d45df68"
         "1f1150b0e69d8d508ea151bfb955c619"},
        {Bytes(20, 0x0b), "prefix-4", "Hi There Again",
         "248cfbc532ab38ffa483c8a2e40bf170eb542a2e0916d7bf6d97da2c4c5ca877736c53a65b03fa4b3745ce7613f6ad68"
         "e0e4a798b7cf691c96176fd634a59a49"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // 64 bytes are the 512 bits of out, which has 128 digits. The 48 bytes asked for below are
        // PRF-384, the length of the pairwise keys for CCMP.
        const Bytes out = Prf(c.key, c.label, Bytes(c.data.begin(), c.data.end()), 64);
        EXPECT_EQ(out, Hex(c.out));
        // A shorter PRF is the start of the longer one.
        EXPECT_EQ(Prf(c.key, c.label, Bytes(c.data.begin(), c.data.end()), 48), Bytes(out.begin(), out.begin() + 48));
    }
}

TEST(RsnKeys, AesKeyWrapGivesTheRfc3394VectorsAndUnwrapChecksIntegrity)
{
    const Bytes kek = Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const Bytes data = Hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    struct Case {
        size_t kekSize;
        size_t dataSize;
        std::string wrapped;
    };
    const Case cases[] = {
        {16, 16, "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {24, 16, "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {32, 16, "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {24, 24, "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
        {32, 24, "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {32, 32, "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kekSize) + "-byte KEK, " + std::to_string(c.dataSize) + " bytes");
        // Each case takes the leading bytes of the one long KEK and of the one long data string.
        // The wrapped form is 8 bytes longer than the data, so 16 bytes give 24.
        const Bytes k(kek.begin(), kek.begin() + c.kekSize);
        const Bytes plain(data.begin(), data.begin() + c.dataSize);
        EXPECT_EQ(AesKeyWrap(k, plain), Hex(c.wrapped));
        EXPECT_EQ(AesKeyUnwrap(k, Hex(c.wrapped)), plain);
        Bytes tampered = Hex(c.wrapped);
        // Unwrapping recovers an integrity value along with the data, so a flipped bit must give
        // an empty result and not a wrong plaintext.
        tampered[0] ^= 1;
        EXPECT_FALSE(AesKeyUnwrap(k, tampered));
    }
    const Bytes k16(kek.begin(), kek.begin() + 16);
    EXPECT_FALSE(AesKeyWrap(k16, Bytes(12)));   // not a multiple of 8
    EXPECT_FALSE(AesKeyWrap(k16, Bytes(8)));    // shorter than 16
    EXPECT_FALSE(AesKeyUnwrap(k16, Bytes(20))); // not a multiple of 8
    // AES keys have 16, 24 or 32 bytes, so 15 is refused although the 16 bytes of data would do.
    EXPECT_FALSE(AesKeyWrap(Bytes(15), Bytes(16)));
}

TEST(RsnFrames, EapolKeyRoundTripsAndEveryShortLengthIsRefused)
{
    EapolKey k;
    k.info = kKeyInfoVersionAesSha1 | kKeyInfoPairwise | kKeyInfoAck;
    k.keyLength = 16;
    k.replayCounter = 0x0102030405060708ull;
    k.nonce = RandomNonce();
    // A CCMP packet number has 48 bits, so the top two bytes stay 0. The other six all differ,
    // which lets the check at offset 61 tell the byte order.
    k.rsc = 0x0000A1B2C3D4E5F6ull;
    k.keyData = RsnElementPskCcmp();
    const Bytes p = BuildEapolKey(k);
    // The 22 is the RSN element: two bytes of id and length and a body of 20.
    ASSERT_EQ(p.size(), kEapolHeaderSize + kKeyDescriptorSize + 22);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 3);
    EXPECT_EQ((p[2] << 8) | p[3], int(kKeyDescriptorSize + 22));
    EXPECT_EQ(p[4], 2);  // RSN descriptor
    // Version 0x0002, pairwise 0x0008 and ack 0x0080 make 0x008A, high byte first.
    EXPECT_EQ(p[5], 0x00);
    EXPECT_EQ(p[6], 0x8A);                                     // key information, big-endian
    EXPECT_EQ(p[16], 0x08);                                    // replay counter, big-endian
    EXPECT_EQ(p[4 + 61], 0xF6);                                // RSC: PN0 first
    auto back = ParseEapolKey(p);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->info, k.info);
    EXPECT_EQ(back->keyLength, 16);
    EXPECT_EQ(back->replayCounter, k.replayCounter);
    EXPECT_EQ(back->nonce, k.nonce);
    EXPECT_EQ(back->rsc, k.rsc);
    EXPECT_EQ(back->keyData, k.keyData);
    // Tries each proper prefix from the empty packet up to one byte short, so cuts in the header,
    // in the descriptor and in the key data are all covered.
    for (size_t n = 0; n < p.size(); n++) {
        EXPECT_FALSE(ParseEapolKey(Bytes(p.begin(), p.begin() + n))) << n << " bytes";
    }
    Bytes longData = p;
    // Past the 4-byte EAPOL header, offset 94 is the low byte of the key data length, the last
    // byte of the descriptor. It goes from 22 to 23 while the packet keeps its size.
    longData[4 + 94] = 23;  // the key data claims a byte more than the body holds
    EXPECT_FALSE(ParseEapolKey(longData));

    const Bytes kck(16, 0x42);
    Bytes signedPacket = p;
    EapolKeySetMic(kck, signedPacket);
    EXPECT_TRUE(EapolKeyMicValid(kck, signedPacket));
    // Byte 20 is inside the nonce, away from the MIC field itself, so this shows that the MIC
    // covers the rest of the frame.
    signedPacket[20] ^= 1;
    EXPECT_FALSE(EapolKeyMicValid(kck, signedPacket));
}

TEST(RsnFrames, KeyDataCarriesTheElementAndGtkPaddedForWrapping)
{
    const Gtk gtk{1, true, Bytes(16, 0x5A)};
    const Bytes d = KeyDataWithGtk(RsnElementPskCcmp(), gtk);
    // AesKeyWrap refuses lengths that are not a multiple of 8. The element's 22 bytes and the 24
    // of the GTK's own element make 46, so two bytes of padding bring it to 48, and the parser has
    // to step over them.
    EXPECT_EQ(d.size() % 8, 0u);
    auto parsed = ParseKeyData(d);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->rsnElement, RsnElementPskCcmp());
    ASSERT_TRUE(parsed->gtk);
    EXPECT_EQ(parsed->gtk->keyId, 1);
    EXPECT_TRUE(parsed->gtk->tx);
    EXPECT_EQ(parsed->gtk->key, gtk.key);
    Bytes overrun = RsnElementPskCcmp();
    // The element now claims a body of 30 bytes where 20 follow, so reading it would run past the
    // end.
    overrun[1] = 30;
    EXPECT_FALSE(ParseKeyData(overrun));
}

TEST(RsnFrames, RsnElementCheckTakesOnlyPskWithCcmp)
{
    EXPECT_TRUE(RsnElementIsPskCcmp(RsnElementPskCcmp()));
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
    };
    // The offsets follow the element's layout: id 0, length 1, version 2, group suite 4 to 7,
    // pairwise count 8, pairwise suite 10 to 13, AKM count 14, AKM suite 16 to 19. A pairwise
    // count of 2 makes the parser take the AKM count and half the AKM suite as a second cipher,
    // and what is left is too short.
    const Case cases[] = {
        {"version 2", 2, 2},      {"group TKIP", 7, 2},     {"pairwise TKIP", 13, 2},
        {"AKM 802.1X", 19, 1},    {"two pairwise, cut", 8, 2}, {"length past the end", 1, 21},
        {"another element", 0, 221},
    };
    for (const Case &c : cases) {
        Bytes e = RsnElementPskCcmp();
        e[c.at] = c.value;
        EXPECT_FALSE(RsnElementIsPskCcmp(e)) << c.what;
    }
    // The length byte is right here: the element simply ends after its version.
    EXPECT_FALSE(RsnElementIsPskCcmp(Bytes{48, 2, 1, 0}));  // no group suite
}

// ---- The 4-way handshake between the two ends ----------------------------------

const MacAddress kAa = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x01};
const MacAddress kSpa = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x01};

// Two ends that match in PMK, addresses and RSN elements, so a handshake between them succeeds
// unless a test interferes. Members are initialised in the order they are declared, so pmk has to
// stay ahead of ap and sta, which are built from it. The final 42 is the group key's receive
// counter that the station must end up with.
struct Ends {
    Bytes pmk = PmkFromPassphrase("correct horse", "tavro-ap");
    Authenticator ap{pmk, kAa, kSpa, RsnElementPskCcmp(), RsnElementPskCcmp(), Gtk{1, true, Bytes(16, 0x77)}, 42};
    Supplicant sta{pmk, kAa, kSpa, RsnElementPskCcmp(), RsnElementPskCcmp()};
};

TEST(RsnHandshake, BothEndsAgreeOnThePtkAndTheStationGetsTheGtk)
{
    Ends e;
    auto m2 = e.sta.Receive(e.ap.Message1());
    ASSERT_TRUE(m2);
    auto m3 = e.ap.Receive(*m2);
    ASSERT_TRUE(m3);
    EXPECT_EQ(e.ap.State(), Authenticator::Stage::Message3Sent);
    auto m4 = e.sta.Receive(*m3);
    ASSERT_TRUE(m4);
    EXPECT_TRUE(e.sta.Done());
    // Message 4 is the last, so an empty result means only that there is nothing to send; the
    // stage below shows that it was accepted.
    EXPECT_FALSE(e.ap.Receive(*m4));
    EXPECT_EQ(e.ap.State(), Authenticator::Stage::Done);

    EXPECT_EQ(e.ap.Keys().tk, e.sta.Keys().tk);
    EXPECT_EQ(e.ap.Keys().kck, e.sta.Keys().kck);
    EXPECT_EQ(e.ap.Keys().tk.size(), 16u);
    EXPECT_EQ(e.sta.GroupKey().keyId, 1);
    EXPECT_EQ(e.sta.GroupKey().key, Bytes(16, 0x77));
    EXPECT_EQ(e.sta.GroupRsc(), 42u);
    // Message 3 carries its key data wrapped.
    auto k3 = ParseEapolKey(*m3);
    ASSERT_TRUE(k3);
    EXPECT_NE(k3->info & kKeyInfoEncryptedData, 0);
    // Message 1 went out with counter 1, and each further message of the authenticator takes the
    // next number.
    EXPECT_EQ(k3->replayCounter, 2u);
}

TEST(RsnHandshake, AuthenticatorIgnoresABadMessage2)
{
    struct Case {
        const char *what;
        std::function<void(Bytes &)> spoil;
    };
    const Case cases[] = {
        {"MIC", [](Bytes &p) { p[kMicOffset] ^= 1; }},
        {"replay counter", [](Bytes &p) { p[12] ^= 1; }},
        {"RSN element", [](Bytes &p) { p.back() ^= 1; }},
        {"an Ack bit", [](Bytes &p) { p[6] |= 0x80; }},
        {"truncated", [](Bytes &p) { p.resize(p.size() - 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // New ends for each case, so that a handshake finished by the good message 2 does not
        // carry over into the next one.
        Ends e;
        auto m2 = e.sta.Receive(e.ap.Message1());
        ASSERT_TRUE(m2);
        Bytes bad = *m2;
        c.spoil(bad);
        EXPECT_FALSE(e.ap.Receive(bad));
        EXPECT_EQ(e.ap.State(), Authenticator::Stage::Message1Sent);
        EXPECT_TRUE(e.ap.Receive(*m2)) << "the good message 2 is still taken";
    }
    // The RSN element of message 2 must be the association's.
    Ends e;
    Bytes other = RsnElementPskCcmp();
    other[20] = 0x0C;  // capabilities
    // This authenticator expects a station element with other capabilities. The station signs the
    // element it really has, so the MIC is right and only the comparison of the elements can
    // refuse the message.
    Authenticator ap(e.pmk, kAa, kSpa, RsnElementPskCcmp(), other, Gtk{1, true, Bytes(16, 1)}, 0);
    EXPECT_FALSE(ap.Receive(*e.sta.Receive(ap.Message1())));
}

TEST(RsnHandshake, ResentMessagesTakeNewReplayCountersAndOldOnesAreRefused)
{
    Ends e;
    const Bytes first = e.ap.Message1();
    auto m2old = e.sta.Receive(first);
    const Bytes again = e.ap.Message1();
    EXPECT_EQ(ParseEapolKey(again)->replayCounter, 2u);
    EXPECT_EQ(ParseEapolKey(again)->nonce, ParseEapolKey(first)->nonce);
    // The old answer echoes counter 1, while the authenticator now waits for 2.
    EXPECT_FALSE(e.ap.Receive(*m2old)) << "an answer to an earlier message 1";
    EXPECT_FALSE(e.sta.Receive(first)) << "a replayed message 1";
    auto m3 = e.ap.Receive(*e.sta.Receive(again));
    ASSERT_TRUE(m3);
    const Bytes m3again = e.ap.ResendMessage3();
    EXPECT_EQ(ParseEapolKey(m3again)->replayCounter, 4u);
    // The first message 3 has counter 3 and has not been delivered yet. The station gets the
    // resent one with counter 4 first, which makes 3 too old.
    ASSERT_TRUE(e.sta.Receive(m3again));
    EXPECT_FALSE(e.sta.Receive(*m3)) << "the earlier message 3 is a replay now";
    // A message 3 under another PMK is refused.
    Ends other;
    other.sta.Receive(other.ap.Message1());
    Supplicant wrong(PmkFromPassphrase("wrong horse", "tavro-ap"), kAa, kSpa, RsnElementPskCcmp(), RsnElementPskCcmp());
    auto m1 = other.ap.Message1();
    // Message 1 has no MIC, so a station with the wrong PMK still answers it. Its message 2 is
    // signed with a KCK derived from that PMK, and there the authenticator notices.
    auto m2 = wrong.Receive(m1);
    EXPECT_FALSE(other.ap.Receive(*m2));
}

}  // namespace
}  // namespace tavro::sim::test
