// RSN key management on OpenSSL's PBKDF2, HMAC, AES key wrap and random
// generator.
#include "sim/peers/rsn.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tavro::sim::rsn {

namespace {

// Runs both ends of the WPA2-PSK 4-way handshake on EAPOL packets held as byte vectors. Each side
// starts from the same PMK, mixes in both addresses and nonces through DerivePtk, then uses the
// KCK for MICs and the KEK for wrapped key data. Authenticator::Message1 has to go out first,
// because replies are matched to its replay counter; after that each packet goes to the other
// side's Receive, and a returned packet is the one to send back. Malformed packets give an empty
// optional, while failures in hashing or random generation throw.
constexpr uint8_t kOui[3] = {0x00, 0x0F, 0xAC};
constexpr uint8_t kSuiteCcmp = 4;
constexpr uint8_t kAkmPsk = 2;
constexpr uint8_t kKdeGtk = 1;
constexpr uint8_t kEidVendor = 0xDD;

void PutBe16(Bytes &out, uint16_t v)
{
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

uint16_t Be16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }

uint64_t Be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

Bytes Hmac(const Bytes &key, const Bytes &data)
{
    // Sized for OpenSSL's largest digest, then cut to the count HMAC reports, which is 20 bytes
    // for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n) == nullptr) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    out.resize(n);
    return out;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER *WrapCipher(size_t kekSize)
{
    switch (kekSize) {
    case 16:
        return EVP_aes_128_wrap();
    case 24:
        return EVP_aes_192_wrap();
    case 32:
        return EVP_aes_256_wrap();
    // Any other KEK size, an empty one included, ends as an empty result in Wrap.
    default:
        return nullptr;
    }
}

// RFC 3394 with its default IV (A6 x 8), which OpenSSL's wrap mode uses
// when none is given.
std::optional<Bytes> Wrap(bool wrap, const Bytes &kek, const Bytes &in)
{
    const EVP_CIPHER *cipher = WrapCipher(kek.size());
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx) {
        return std::nullopt;
    }
    // EVP wants this flag set before a wrap-mode cipher is initialised.
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Wrapping adds 8 bytes (48 in, 56 out) and unwrapping removes 8, so this size covers both
    // directions before the final resize.
    Bytes out(in.size() + 8);
    int n = 0;
    int tail = 0;
    // When unwrapping, a failed integrity check also shows up here as a failed call, so a wrong
    // KEK and altered data both give empty.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr, wrap ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), int(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(size_t(n + tail));
    return out;
}

// A field of `element` (ID and length included) read in order, each length
// checked first.
class ElementReader {
public:
    // Reading starts at 2, past the ID and length bytes. The element is held by reference and must
    // outlive the reader.
    explicit ElementReader(const Bytes &e) : e_(e), at_(2) {}
    // The position is compared first so that the unsigned subtraction cannot wrap.
    bool Has(size_t n) const { return e_.size() >= at_ && e_.size() - at_ >= n; }
    // Neither this nor Suite checks bounds; the caller asks Has for 2 or 4 bytes first.
    uint16_t Le16()
    {
        const uint16_t v = uint16_t(e_[at_] | (e_[at_ + 1] << 8));
        at_ += 2;
        return v;
    }
    bool Suite(uint8_t type)
    {
        const bool match = std::equal(kOui, kOui + 3, e_.begin() + at_) && e_[at_ + 3] == type;
        // Moves on whether or not the suite matched, so the next read starts at the next field.
        at_ += 4;
        return match;
    }

private:
    const Bytes &e_;
    size_t at_;
};

// Whether a list of suites (count, then 4-byte suites) holds `type`.
bool SuiteListHas(ElementReader &r, uint8_t type)
{
    if (!r.Has(2)) {
        return false;
    }
    const uint16_t count = r.Le16();
    bool found = false;
    for (uint16_t i = 0; i < count; i++) {
        if (!r.Has(4)) {
            // A list cut short fails as a whole, even if the wanted suite was already found.
            return false;
        }
        // Suite stands on the left so that it runs for each entry. With the operands swapped, a
        // match would stop the reader from advancing, and the next list would be read from the
        // wrong place.
        found = r.Suite(type) || found;
    }
    return found;
}

}  // namespace

Bytes PmkFromPassphrase(const std::string &passphrase, const std::string &ssid)
{
    if (passphrase.size() < 8 || passphrase.size() > 63) {
        throw std::invalid_argument("a WPA2 passphrase has 8 to 63 characters");
    }
    Bytes pmk(32);
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), int(passphrase.size()), reinterpret_cast<const uint8_t *>(ssid.data()),
                          int(ssid.size()), 4096, EVP_sha1(), int(pmk.size()), pmk.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return pmk;
}

Bytes Prf(const Bytes &key, const std::string &label, const Bytes &data, size_t length)
{
    Bytes input(label.begin(), label.end());
    input.push_back(0);
    input.insert(input.end(), data.begin(), data.end());
    input.push_back(0);  // the counter
    Bytes out;
    // Each round yields 20 bytes and overwrites only the counter byte. For the 48-byte PTK that is
    // three rounds, i = 0 to 2, giving 60 bytes of which the last 12 are dropped.
    for (uint8_t i = 0; out.size() < length; i++) {
        input.back() = i;
        const Bytes block = Hmac(key, input);
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

Ptk DerivePtk(const Bytes &pmk, const MacAddress &aa, const MacAddress &spa, const Nonce &anonce,
              const Nonce &snonce)
{
    Bytes data;
    // Sorting the addresses and the nonces makes both ends hash the same bytes, whichever side
    // calls.
    const MacAddress &lowMac = std::min(aa, spa);
    const MacAddress &highMac = std::max(aa, spa);
    const Nonce &lowNonce = std::min(anonce, snonce);
    const Nonce &highNonce = std::max(anonce, snonce);
    data.insert(data.end(), lowMac.begin(), lowMac.end());
    data.insert(data.end(), highMac.begin(), highMac.end());
    data.insert(data.end(), lowNonce.begin(), lowNonce.end());
    data.insert(data.end(), highNonce.begin(), highNonce.end());
    const Bytes ptk = Prf(pmk, "Pairwise key expansion", data, 48);
    // Bytes 0-15 become the KCK, 16-31 the KEK and 32-47 the temporal key.
    return Ptk{Bytes(ptk.begin(), ptk.begin() + 16), Bytes(ptk.begin() + 16, ptk.begin() + 32),
               Bytes(ptk.begin() + 32, ptk.end())};
}

Bytes EapolMic(const Bytes &kck, const Bytes &data)
{
    Bytes mic = Hmac(kck, data);
    mic.resize(kMicSize);
    return mic;
}

std::optional<Bytes> AesKeyWrap(const Bytes &kek, const Bytes &plain)
{
    if (plain.size() < 16 || plain.size() % 8 != 0) {
        return std::nullopt;
    }
    return Wrap(true, kek, plain);
}

std::optional<Bytes> AesKeyUnwrap(const Bytes &kek, const Bytes &wrapped)
{
    // The shortest wrapped input is the 16-byte minimum of plain data plus the 8 bytes that
    // wrapping adds.
    if (wrapped.size() < 24 || wrapped.size() % 8 != 0) {
        return std::nullopt;
    }
    return Wrap(false, kek, wrapped);
}

Bytes BuildEapolKey(const EapolKey &key)
{
    Bytes p;
    p.push_back(kEapolVersion);
    p.push_back(kEapolTypeKey);
    // The body length leaves out the 4-byte EAPOL header: with 22 bytes of key data it is 95 + 22
    // = 117.
    PutBe16(p, uint16_t(kKeyDescriptorSize + key.keyData.size()));
    p.push_back(kDescriptorRsn);
    PutBe16(p, key.info);
    PutBe16(p, key.keyLength);
    for (int i = 7; i >= 0; i--) {
        p.push_back(uint8_t(key.replayCounter >> (8 * i)));
    }
    p.insert(p.end(), key.nonce.begin(), key.nonce.end());
    p.insert(p.end(), key.iv.begin(), key.iv.end());
    for (int i = 0; i < 8; i++) {
        p.push_back(uint8_t(key.rsc >> (8 * i)));
    }
    p.insert(p.end(), 8, 0);  // reserved
    p.insert(p.end(), key.mic.begin(), key.mic.end());
    PutBe16(p, uint16_t(key.keyData.size()));
    p.insert(p.end(), key.keyData.begin(), key.keyData.end());
    return p;
}

std::optional<EapolKey> ParseEapolKey(const Bytes &packet)
{
    // At least 99 bytes must be there, which covers every fixed-offset read below, up to the key
    // data length at d + 93.
    if (packet.size() < kEapolHeaderSize + kKeyDescriptorSize || packet[1] != kEapolTypeKey) {
        return std::nullopt;
    }
    const size_t bodyLength = Be16(&packet[2]);
    if (bodyLength < kKeyDescriptorSize || bodyLength > packet.size() - kEapolHeaderSize) {
        return std::nullopt;
    }
    const uint8_t *d = packet.data() + kEapolHeaderSize;
    if (d[0] != kDescriptorRsn) {
        return std::nullopt;
    }
    EapolKey k;
    // Offsets from the descriptor type: info 1, key length 3, replay counter 5, nonce 13, IV 45,
    // RSC 61, reserved 69, MIC 77, data length 93, key data 95.
    k.info = Be16(d + 1);
    k.keyLength = Be16(d + 3);
    k.replayCounter = Be64(d + 5);
    std::copy(d + 13, d + 45, k.nonce.begin());
    std::copy(d + 45, d + 61, k.iv.begin());
    // Goes from the last byte to the first because the RSC is stored least significant byte first.
    for (int i = 7; i >= 0; i--) {
        k.rsc = (k.rsc << 8) | d[61 + i];
    }
    std::copy(d + 77, d + 93, k.mic.begin());
    const size_t dataLength = Be16(d + 93);
    // Measured against the body length, not the packet size, so trailing bytes cannot be taken for
    // key data.
    if (dataLength > bodyLength - kKeyDescriptorSize) {
        return std::nullopt;
    }
    k.keyData.assign(d + kKeyDescriptorSize, d + kKeyDescriptorSize + dataLength);
    return k;
}

void EapolKeySetMic(const Bytes &kck, Bytes &packet)
{
    // The MIC covers its own field as zeros, so that is cleared before hashing. The packet must
    // already reach the end of the MIC field, and any change made after this call invalidates the
    // MIC.
    std::fill(packet.begin() + kMicOffset, packet.begin() + kMicOffset + kMicSize, 0);
    const Bytes mic = EapolMic(kck, packet);
    std::copy(mic.begin(), mic.end(), packet.begin() + kMicOffset);
}

bool EapolKeyMicValid(const Bytes &kck, const Bytes &packet)
{
    if (packet.size() < kMicOffset + kMicSize) {
        return false;
    }
    // Recomputed on a copy, since setting the MIC overwrites the received one that it is compared
    // with.
    Bytes copy = packet;
    EapolKeySetMic(kck, copy);
    return std::equal(copy.begin() + kMicOffset, copy.begin() + kMicOffset + kMicSize, packet.begin() + kMicOffset);
}

Bytes KeyDataWithGtk(const Bytes &rsnElement, const Gtk &gtk)
{
    Bytes d = rsnElement;
    d.push_back(kEidVendor);
    // Counts what follows the length byte: OUI and type (4), key id and reserved (2), then the
    // key. A 16-byte GTK gives 22, so the whole KDE takes 24 bytes.
    d.push_back(uint8_t(4 + 2 + gtk.key.size()));
    d.insert(d.end(), kOui, kOui + 3);
    d.push_back(kKdeGtk);
    // The key id sits in bits 0-1 and Tx in bit 2, so key id 1 with Tx set is 0x05.
    d.push_back(uint8_t((gtk.keyId & 0x03) | (gtk.tx ? 0x04 : 0)));
    d.push_back(0);
    d.insert(d.end(), gtk.key.begin(), gtk.key.end());
    // With the 22-byte element of RsnElementPskCcmp and a 16-byte GTK there are 46 bytes; DD and
    // one zero bring them to 48. Data that already fits gets no padding.
    if (d.size() < 16 || d.size() % 8 != 0) {
        d.push_back(kEidVendor);
        while (d.size() < 16 || d.size() % 8 != 0) {
            d.push_back(0);
        }
    }
    return d;
}

std::optional<KeyData> ParseKeyData(const Bytes &data)
{
    KeyData out;
    size_t at = 0;
    while (at < data.size()) {
        // Tested before the length check, because padding can be a single DD at the very end, with
        // no length byte after it.
        if (data[at] == kEidVendor && (at + 1 == data.size() || data[at + 1] == 0)) {
            break;  // padding
        }
        if (data.size() - at < 2 || data.size() - at - 2 < data[at + 1]) {
            return std::nullopt;
        }
        const uint8_t id = data[at];
        const size_t length = data[at + 1];
        const uint8_t *body = data.data() + at + 2;
        // The first RSN element is kept and later ones are skipped, whereas a later GTK KDE
        // replaces an earlier one. Elements of other kinds are passed over.
        if (id == frames::kEidRsn && !out.rsnElement) {
            out.rsnElement = Bytes(data.begin() + at, data.begin() + at + 2 + length);
        } else if (id == kEidVendor && length >= 6 && std::equal(kOui, kOui + 3, body) && body[3] == kKdeGtk) {
            Gtk g;
            g.keyId = body[4] & 0x03;
            g.tx = (body[4] & 0x04) != 0;
            g.key.assign(body + 6, body + length);
            out.gtk = std::move(g);
        }
        at += 2 + length;
    }
    return out;
}

Bytes RsnElementPskCcmp()
{
    return {frames::kEidRsn, 20, 1, 0,              // version 1
            0x00, 0x0F, 0xAC, kSuiteCcmp,           // group
            1, 0, 0x00, 0x0F, 0xAC, kSuiteCcmp,     // pairwise
            1, 0, 0x00, 0x0F, 0xAC, kAkmPsk,        // AKM
            0, 0};                                  // capabilities
}

bool RsnElementIsPskCcmp(const Bytes &element)
{
    // The length byte must match exactly; bytes after the element make it fail as well.
    if (element.size() < 2 || element[0] != frames::kEidRsn || element[1] != element.size() - 2) {
        return false;
    }
    ElementReader r(element);
    // The reader only moves forward, so these tests follow the field order: version, group suite,
    // then the pairwise and AKM lists below.
    if (!r.Has(2) || r.Le16() != 1 || !r.Has(4) || !r.Suite(kSuiteCcmp)) {
        return false;
    }
    return SuiteListHas(r, kSuiteCcmp) && SuiteListHas(r, kAkmPsk);
}

Bytes RandomBytes(size_t count)
{
    Bytes b(count);
    if (RAND_bytes(b.data(), int(b.size())) != 1) {
        throw std::runtime_error("no random bytes");
    }
    return b;
}

Nonce RandomNonce()
{
    const Bytes b = RandomBytes(kNonceSize);
    Nonce n;
    std::copy(b.begin(), b.end(), n.begin());
    return n;
}

// ---- Authenticator ---------------------------------------------------------

Authenticator::Authenticator(const Bytes &pmk, const MacAddress &aa, const MacAddress &spa, Bytes apRsn, Bytes staRsn,
                             Gtk gtk, uint64_t gtkRsc)
    : pmk_(pmk), aa_(aa), spa_(spa), apRsn_(std::move(apRsn)), staRsn_(std::move(staRsn)), gtk_(std::move(gtk)),
      gtkRsc_(gtkRsc), anonce_(RandomNonce())
{
}

Bytes Authenticator::Message1()
{
    EapolKey k;
    k.info = kKeyInfoVersionAesSha1 | kKeyInfoPairwise | kKeyInfoAck;
    k.keyLength = kCcmpKeyLength;
    // The counter goes up before use, so the first message carries 1. The ANonce stays the same on
    // a resend, so a station derives the same PTK from either copy.
    k.replayCounter = ++replay_;
    k.nonce = anonce_;
    return BuildEapolKey(k);
}

Bytes Authenticator::Message3()
{
    EapolKey k;
    k.info = kKeyInfoVersionAesSha1 | kKeyInfoPairwise | kKeyInfoInstall | kKeyInfoAck | kKeyInfoMic |
             kKeyInfoSecure | kKeyInfoEncryptedData;
    k.keyLength = kCcmpKeyLength;
    k.replayCounter = ++replay_;
    k.nonce = anonce_;
    k.rsc = gtkRsc_;
    // Needs the KEK, so message 2 must have been accepted before this or ResendMessage3 runs. The
    // padded key data meets the length rule of AesKeyWrap.
    k.keyData = *AesKeyWrap(ptk_.kek, KeyDataWithGtk(apRsn_, gtk_));
    Bytes p = BuildEapolKey(k);
    // Comes last, since the MIC covers the wrapped key data and every other field.
    EapolKeySetMic(ptk_.kck, p);
    return p;
}

// As the counter moves on, a message 4 that answers the earlier copy no longer matches and is
// ignored.
Bytes Authenticator::ResendMessage3() { return Message3(); }

std::optional<Bytes> Authenticator::Receive(const Bytes &packet)
{
    auto k = ParseEapolKey(packet);
    // The bits that tell the station's messages apart: message 2 comes out as 0x010A and message
    // 4, with Secure added, as 0x030A. Install and EncryptedData are outside the mask and do not
    // affect the match.
    constexpr uint16_t kRole = kKeyInfoVersionMask | kKeyInfoPairwise | kKeyInfoAck | kKeyInfoMic | kKeyInfoSecure |
                               kKeyInfoRequest | kKeyInfoError;
    if (!k || k->replayCounter != replay_) {
        return std::nullopt;
    }
    const uint16_t role = k->info & kRole;
    if (stage_ == Stage::Message1Sent && role == (kKeyInfoVersionAesSha1 | kKeyInfoPairwise | kKeyInfoMic)) {
        // The MIC can only be checked with keys derived from the nonce in this same packet. They
        // stay local until the checks pass, so a rejected packet leaves ptk_ as it was.
        const Ptk ptk = DerivePtk(pmk_, aa_, spa_, anonce_, k->nonce);
        auto data = ParseKeyData(k->keyData);
        // A missing RSN element also compares unequal to staRsn_ and is rejected.
        if (!EapolKeyMicValid(ptk.kck, packet) || !data || data->rsnElement != staRsn_) {
            return std::nullopt;
        }
        // Stored before Message3 is called, which wraps and signs with it.
        ptk_ = ptk;
        stage_ = Stage::Message3Sent;
        return Message3();
    }
    if (stage_ == Stage::Message3Sent &&
        role == (kKeyInfoVersionAesSha1 | kKeyInfoPairwise | kKeyInfoMic | kKeyInfoSecure) &&
        EapolKeyMicValid(ptk_.kck, packet)) {
        // Message 4 needs no answer, so the result is empty here too; the caller learns of
        // completion from State().
        stage_ = Stage::Done;
    }
    return std::nullopt;
}

// ---- Supplicant -------------------------------------------------------------

Supplicant::Supplicant(const Bytes &pmk, const MacAddress &aa, const MacAddress &spa, Bytes staRsn, Bytes apRsn)
    : pmk_(pmk), aa_(aa), spa_(spa), staRsn_(std::move(staRsn)), apRsn_(std::move(apRsn)), snonce_(RandomNonce())
{
}

std::optional<Bytes> Supplicant::Receive(const Bytes &packet)
{
    auto k = ParseEapolKey(packet);
    // Until a packet has been answered there is no last counter and any value is accepted;
    // afterwards it must be strictly greater, so a repeat of the same packet is ignored.
    if (!k || (k->info & kKeyInfoVersionMask) != kKeyInfoVersionAesSha1 || (k->info & kKeyInfoPairwise) == 0 ||
        (k->info & kKeyInfoAck) == 0 || (lastReplay_ && k->replayCounter <= *lastReplay_)) {
        return std::nullopt;
    }
    EapolKey reply;
    reply.keyLength = k->keyLength;
    reply.replayCounter = k->replayCounter;
    // Message 1 carries no MIC because the station cannot have the PTK before it knows the ANonce.
    if ((k->info & kKeyInfoMic) == 0) {
        // Message 1.
        anonce_ = k->nonce;
        // The SNonce is fixed at construction, so a repeated message 1 with the same ANonce gives
        // the same PTK.
        ptk_ = DerivePtk(pmk_, aa_, spa_, anonce_, snonce_);
        havePtk_ = true;
        reply.info = kKeyInfoVersionAesSha1 | kKeyInfoPairwise | kKeyInfoMic;
        reply.nonce = snonce_;
        reply.keyData = staRsn_;
    } else {
        // Message 3.
        const uint16_t wanted = kKeyInfoInstall | kKeyInfoMic | kKeyInfoSecure | kKeyInfoEncryptedData;
        // The ANonce must be the one the PTK was derived from, and the MIC is verified before any
        // key data is unwrapped.
        if (!havePtk_ || (k->info & wanted) != wanted || k->nonce != anonce_ || !EapolKeyMicValid(ptk_.kck, packet)) {
            return std::nullopt;
        }
        auto plain = AesKeyUnwrap(ptk_.kek, k->keyData);
        auto data = plain ? ParseKeyData(*plain) : std::nullopt;
        if (!data || data->rsnElement != apRsn_ || !data->gtk || data->gtk->key.size() != kCcmpKeyLength) {
            return std::nullopt;
        }
        // The group key and its counter are stored only after all checks have passed, so a
        // rejected message 3 changes nothing.
        gtk_ = *data->gtk;
        gtkRsc_ = k->rsc;
        done_ = true;
        reply.info = kKeyInfoVersionAesSha1 | kKeyInfoPairwise | kKeyInfoMic | kKeyInfoSecure;
    }
    // Reached only for packets that get an answer; an ignored one leaves the counter alone.
    lastReplay_ = k->replayCounter;
    Bytes p = BuildEapolKey(reply);
    // Messages 2 and 4 are both signed with the current KCK, which for message 2 was derived just
    // above.
    EapolKeySetMic(ptk_.kck, p);
    return p;
}

}  // namespace tavro::sim::rsn
