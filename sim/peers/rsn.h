// RSN key management for the peers and the test host, written from IEEE
// 802.11 on OpenSSL's primitives: the PSK-derived PMK, the PRF and the
// pairwise key hierarchy for CCMP, the EAPOL-Key MIC (HMAC-SHA1-128), AES key
// wrap (RFC 3394), EAPOL-Key frames with their key data (RSN element, GTK
// KDE), and both ends of the 4-way handshake.
//
// EAPOL-Key frames here are the EAPOL packet as it follows the LLC/SNAP
// header (EtherType 88-8E): version, type 3, body length, then the key
// descriptor. Multi-byte fields of the descriptor are big-endian, except the
// Key RSC, which holds the packet number least significant byte first.
//
// Threading: every routine is safe from several threads; an Authenticator
// or a Supplicant object is used under its owner's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/peers/frames.h"

namespace tavro::sim::rsn {

using frames::Bytes;

constexpr uint16_t kEtherTypeEapol = 0x888E;

// ---- Key hierarchy --------------------------------------------------------

// The PMK of a passphrase (8-63 characters) and an SSID: PBKDF2-HMAC-SHA1,
// 4096 iterations, 32 bytes. Throws std::invalid_argument for a passphrase
// of another length.
Bytes PmkFromPassphrase(const std::string &passphrase, const std::string &ssid);

// PRF-n of IEEE 802.11: HMAC-SHA1(key, label || 0 || data || i) for i = 0,
// 1, ..., concatenated and cut to `length` bytes.
Bytes Prf(const Bytes &key, const std::string &label, const Bytes &data, size_t length);

constexpr size_t kNonceSize = 32;
using Nonce = std::array<uint8_t, kNonceSize>;

// The PTK for CCMP (384 bits) in its three parts.
struct Ptk {
    Bytes kck;  // 16 bytes: the EAPOL-Key MIC key
    Bytes kek;  // 16 bytes: the key data wrapping key
    Bytes tk;   // 16 bytes: the CCMP temporal key
};
// PRF-384(PMK, "Pairwise key expansion", min(AA, SPA) || max(AA, SPA) ||
// min(ANonce, SNonce) || max(ANonce, SNonce)).
Ptk DerivePtk(const Bytes &pmk, const MacAddress &aa, const MacAddress &spa, const Nonce &anonce,
              const Nonce &snonce);

// HMAC-SHA1 of `data` under the KCK, cut to 16 bytes.
Bytes EapolMic(const Bytes &kck, const Bytes &data);

// AES key wrap of RFC 3394 with the default IV, under a 16-, 24- or 32-byte
// KEK. Wrap takes at least 16 bytes in a multiple of 8; unwrap gives empty
// for a wrong length or an integrity check that fails.
std::optional<Bytes> AesKeyWrap(const Bytes &kek, const Bytes &plain);
std::optional<Bytes> AesKeyUnwrap(const Bytes &kek, const Bytes &wrapped);

// ---- EAPOL-Key frames -----------------------------------------------------

// Key Information bits.
constexpr uint16_t kKeyInfoVersionAesSha1 = 2;  // descriptor version: HMAC-SHA1 MIC, AES key wrap
constexpr uint16_t kKeyInfoVersionMask = 0x0007;
constexpr uint16_t kKeyInfoPairwise = 0x0008;
constexpr uint16_t kKeyInfoInstall = 0x0040;
constexpr uint16_t kKeyInfoAck = 0x0080;
constexpr uint16_t kKeyInfoMic = 0x0100;
constexpr uint16_t kKeyInfoSecure = 0x0200;
constexpr uint16_t kKeyInfoError = 0x0400;
constexpr uint16_t kKeyInfoRequest = 0x0800;
constexpr uint16_t kKeyInfoEncryptedData = 0x1000;

constexpr uint8_t kEapolVersion = 2;  // 802.1X-2004
constexpr uint8_t kEapolTypeKey = 3;
constexpr uint8_t kDescriptorRsn = 2;
constexpr size_t kEapolHeaderSize = 4;
// Descriptor type to key data length: 95 bytes.
constexpr size_t kKeyDescriptorSize = 95;
constexpr size_t kMicOffset = kEapolHeaderSize + 77;  // of the MIC within the EAPOL packet
constexpr size_t kMicSize = 16;
constexpr size_t kCcmpKeyLength = 16;

struct EapolKey {
    uint16_t info = 0;
    uint16_t keyLength = 0;
    uint64_t replayCounter = 0;
    Nonce nonce{};
    std::array<uint8_t, 16> iv{};
    uint64_t rsc = 0;  // the packet number, written least significant byte first
    std::array<uint8_t, kMicSize> mic{};
    Bytes keyData;  // as on the air (wrapped when kKeyInfoEncryptedData is set)
};

// The EAPOL packet (version 2, type 3) carrying the descriptor.
Bytes BuildEapolKey(const EapolKey &key);
// An EAPOL-Key packet with the RSN descriptor type; empty when any length
// runs past the packet (trailing bytes past the body length are ignored).
std::optional<EapolKey> ParseEapolKey(const Bytes &packet);
// Writes the MIC of the packet (computed with the MIC field zero) into it.
void EapolKeySetMic(const Bytes &kck, Bytes &packet);
// Whether the packet's MIC is that of its contents under the KCK.
bool EapolKeyMicValid(const Bytes &kck, const Bytes &packet);

// The GTK KDE: 00-0F-AC type 1, key id, Tx bit, the key.
struct Gtk {
    uint8_t keyId = 1;
    bool tx = true;
    Bytes key;
};
// Key data of message 3: an element (RSN, as it stands) and the GTK KDE,
// padded (DD 00 ...) to a multiple of 8 and at least 16 bytes for wrapping.
Bytes KeyDataWithGtk(const Bytes &rsnElement, const Gtk &gtk);
struct KeyData {
    std::optional<Bytes> rsnElement;  // ID and length included
    std::optional<Gtk> gtk;
};
// Reads unwrapped key data; the padding ends it. Empty when an element or
// KDE runs past the end.
std::optional<KeyData> ParseKeyData(const Bytes &data);

// ---- RSN element ----------------------------------------------------------

// The RSN element (ID and length included) of a PSK network with CCMP for
// both ciphers: version 1, group 00-0F-AC-04, one pairwise 00-0F-AC-04, one
// AKM 00-0F-AC-02, capabilities 0.
Bytes RsnElementPskCcmp();
// Whether the element (ID and length included) offers or asks for exactly
// what this network is: version 1, group CCMP, CCMP among the pairwise
// suites and PSK among the AKMs. Every length is checked.
bool RsnElementIsPskCcmp(const Bytes &element);

// ---- The 4-way handshake --------------------------------------------------

// The authenticator's side for one station. Messages are EAPOL packets.
class Authenticator {
public:
    // `apRsn` goes into message 3; `staRsn` is the element of the
    // station's association request, which message 2 must repeat.
    Authenticator(const Bytes &pmk, const MacAddress &aa, const MacAddress &spa, Bytes apRsn, Bytes staRsn, Gtk gtk,
                  uint64_t gtkRsc);

    enum class Stage { Message1Sent, Message3Sent, Done };
    Stage State() const { return stage_; }

    // Message 1, the first time or again with the next replay counter and
    // the same ANonce.
    Bytes Message1();
    // Message 3 again, with the next replay counter.
    Bytes ResendMessage3();

    // A station's EAPOL packet. Message 2 (with a valid MIC, the replay
    // counter of the last message 1 and the association's RSN element)
    // returns message 3; message 4 (valid MIC, replay counter of the last
    // message 3) ends the handshake. Anything else is ignored (empty, state
    // unchanged).
    std::optional<Bytes> Receive(const Bytes &packet);

    const Ptk &Keys() const { return ptk_; }  // once message 2 was taken

private:
    Bytes Message3();

    const Bytes pmk_;
    const MacAddress aa_;
    const MacAddress spa_;
    const Bytes apRsn_;
    const Bytes staRsn_;
    const Gtk gtk_;
    const uint64_t gtkRsc_;
    Nonce anonce_{};
    Ptk ptk_;
    uint64_t replay_ = 0;  // of the last message sent
    Stage stage_ = Stage::Message1Sent;
};

// The supplicant's side. Messages are EAPOL packets.
class Supplicant {
public:
    // `staRsn` is the element of its association request, sent in message 2;
    // `apRsn` the AP's element from its beacon, which message 3 must repeat.
    Supplicant(const Bytes &pmk, const MacAddress &aa, const MacAddress &spa, Bytes staRsn, Bytes apRsn);

    // An authenticator's EAPOL packet: message 1 returns message 2;
    // message 3 (valid MIC, a replay counter not seen before, the AP's RSN
    // element, a GTK that unwraps) returns message 4 and completes. Anything
    // else is ignored (empty).
    std::optional<Bytes> Receive(const Bytes &packet);

    bool Done() const { return done_; }
    const Ptk &Keys() const { return ptk_; }
    const Gtk &GroupKey() const { return gtk_; }
    uint64_t GroupRsc() const { return gtkRsc_; }

private:
    const Bytes pmk_;
    const MacAddress aa_;
    const MacAddress spa_;
    const Bytes staRsn_;
    const Bytes apRsn_;
    Nonce snonce_{};
    Nonce anonce_{};
    Ptk ptk_;
    bool havePtk_ = false;
    std::optional<uint64_t> lastReplay_;
    bool done_ = false;
    Gtk gtk_;
    uint64_t gtkRsc_ = 0;
};

// Random bytes and a random nonce (OpenSSL's generator).
Bytes RandomBytes(size_t count);
Nonce RandomNonce();

}  // namespace tavro::sim::rsn
