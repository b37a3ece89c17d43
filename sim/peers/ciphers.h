// The peers' own data-frame protection, from IEEE 802.11 on OpenSSL: CCMP
// (AES-128 in CCM mode, 8-byte MIC, the CCMP header with its 48-bit packet
// number, the AAD and nonce built from the MAC header) and WEP (RC4 over the
// body and its CRC-32 ICV, behind the 4-byte IV header). RC4 comes from
// OpenSSL's legacy provider, loaded into a library context of the peers'
// own so that nothing else in the process sees it.
//
// MPDUs here carry no FCS. Every routine is safe from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "sim/peers/frames.h"

namespace tavro::sim::cipher {

using frames::Bytes;

constexpr size_t kCcmpHeaderSize = 8;
constexpr size_t kCcmpMicSize = 8;
constexpr size_t kWepIvSize = 4;
constexpr size_t kWepIcvSize = 4;

// The 13-byte CCM nonce: priority (0 for non-QoS data), Address 2, PN5..PN0.
Bytes CcmpNonce(const frames::Header &header, const Bytes &mpdu, uint64_t pn);
// The AAD: Frame Control with subtype bits 4-6 (data), Retry, Power
// Management and More Data masked (Order too in QoS data) and Protected set;
// Addresses 1-3; Sequence Control with the sequence number masked; Address 4
// when present; the QoS Control's TID for QoS data.
Bytes CcmpAad(const frames::Header &header, const Bytes &mpdu);

// Protects a plaintext MPDU (header and body) under a 16-byte temporal key:
// Protected set, the CCMP header (PN, ExtIV, key id) after the header, the
// body enciphered, the MIC behind. Empty for a frame whose header does not
// parse or a key of another length.
std::optional<Bytes> CcmpEncrypt(const Bytes &tk, const Bytes &mpdu, uint64_t pn, uint8_t keyId);
struct CcmpOpened {
    Bytes mpdu;  // the plaintext MPDU, Protected cleared
    uint64_t pn = 0;
    uint8_t keyId = 0;
};
// Opens a CCMP MPDU; empty when it is too short, ExtIV is clear or the MIC
// does not verify.
std::optional<CcmpOpened> CcmpDecrypt(const Bytes &tk, const Bytes &mpdu);

// RC4 over `data` with `key` (the WEP seed is IV || key).
Bytes Rc4(const Bytes &key, const Bytes &data);
// Protects a plaintext MPDU with a 5- or 13-byte WEP key: Protected set, the
// IV header (IV, key id in bits 6-7 of its fourth byte), body and ICV
// enciphered. Empty for a frame whose header does not parse or a key of
// another length.
std::optional<Bytes> WepEncrypt(const Bytes &key, const std::array<uint8_t, 3> &iv, uint8_t keyId, const Bytes &mpdu);
struct WepOpened {
    Bytes mpdu;  // the plaintext MPDU, Protected cleared
    std::array<uint8_t, 3> iv{};
    uint8_t keyId = 0;
};
// Opens a WEP MPDU; empty when it is too short or the ICV is wrong.
std::optional<WepOpened> WepDecrypt(const Bytes &key, const Bytes &mpdu);

}  // namespace tavro::sim::cipher
