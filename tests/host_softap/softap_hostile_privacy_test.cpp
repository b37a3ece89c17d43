// Privacy rules of the soft AP through the host and the air: a client that
// is associated under RSNA-PSK and has a pairwise key, with exclude
// unencrypted on and EAPOL always exempt, sends frames it should not get
// through. Only the exempt EAPOL frame reaches the OS.
#include "softap_host_fixture.h"

#include <algorithm>

#include "sim/peers/frames.h"

namespace tavro::test {
namespace {

using namespace sim::frames;

constexpr uint16_t kEtherTypeEapol = 0x888E;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr size_t kQosHeader = 26;

// A QoS data frame from the client to the BSS: LLC/SNAP at 26, the
// EtherType at 32.
Bytes QosData(const sim::MacAddress &bssid, const sim::MacAddress &sa, uint16_t etherType, const Bytes &payload,
              uint16_t sequence)
{
    Bytes f = BuildData(DataDirection::ToAp, kBroadcast, sa, bssid, etherType, payload, sequence);
    f[0] = 0x88;
    f.insert(f.begin() + 24, {0x00, 0x00});
    return f;
}

// A Protected data frame the client never sealed: a CCMP header naming
// KeyId, then bytes no key turns into a valid MIC.
Bytes SealedBadly(const sim::MacAddress &bssid, const sim::MacAddress &sa, UCHAR keyId, const Bytes &payload,
                  uint16_t sequence)
{
    Bytes f = BuildData(DataDirection::ToAp, kBroadcast, sa, bssid, kEtherTypeIpv4, payload, sequence);
    f[1] |= kFlagProtected;
    const Bytes ccmp = {0x01, 0x00, 0x00, UCHAR(0x20 | (keyId << 6)), 0x00, 0x00, 0x00, 0x00};
    f.insert(f.begin() + 24, ccmp.begin(), ccmp.end());
    f.insert(f.end(), 8, 0x5C);  // a MIC
    return f;
}

// Total bytes, zeroed, behind an NDIS object header of revision 1 and Size.
Bytes Object(size_t total, USHORT size)
{
    Bytes b(total, 0);
    b[0] = NDIS_OBJECT_TYPE_DEFAULT;
    b[1] = 1;
    std::memcpy(b.data() + 2, &size, 2);
    return b;
}

// OID_DOT11_CIPHER_KEY_MAPPING_KEY: a CCMP pairwise key for the peer.
Bytes PairwiseKey(const sim::MacAddress &peer)
{
    const Bytes key(16, 0x4B);
    Bytes material(FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ucCCMPKey) + key.size(), 0);
    const ULONG keyLength = ULONG(key.size());
    std::memcpy(material.data() + FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ulCCMPKeyLength), &keyLength, 4);
    std::copy(key.begin(), key.end(), material.begin() + FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ucCCMPKey));

    const size_t arrayHead = FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer);
    const size_t entryHead = FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey);
    Bytes b = Object(arrayHead + entryHead + material.size(), sizeof(DOT11_BYTE_ARRAY));
    const ULONG bytes = ULONG(entryHead + material.size());
    std::memcpy(b.data() + FIELD_OFFSET(DOT11_BYTE_ARRAY, uNumOfBytes), &bytes, 4);
    std::memcpy(b.data() + FIELD_OFFSET(DOT11_BYTE_ARRAY, uTotalNumOfBytes), &bytes, 4);
    UCHAR *entry = b.data() + arrayHead;
    std::copy(peer.begin(), peer.end(), entry + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, PeerMacAddr));
    const ULONG algorithm = DOT11_CIPHER_ALGO_CCMP, direction = DOT11_DIR_BOTH;
    std::memcpy(entry + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, AlgorithmId), &algorithm, 4);
    std::memcpy(entry + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, Direction), &direction, 4);
    const USHORT materialLength = USHORT(material.size());
    std::memcpy(entry + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, usKeyLength), &materialLength, 2);
    std::copy(material.begin(), material.end(), entry + entryHead);
    return b;
}

// OID_DOT11_PRIVACY_EXEMPTION_LIST: EAPOL always exempt, both kinds of address.
Bytes EapolAlwaysExempt()
{
    const size_t size = FIELD_OFFSET(DOT11_PRIVACY_EXEMPTION_LIST, PrivacyExemptionEntries) +
                        sizeof(DOT11_PRIVACY_EXEMPTION);
    Bytes b = Object(size, sizeof(DOT11_PRIVACY_EXEMPTION_LIST));
    auto *list = reinterpret_cast<DOT11_PRIVACY_EXEMPTION_LIST *>(b.data());
    list->uNumOfEntries = list->uTotalNumOfEntries = 1;
    list->PrivacyExemptionEntries[0] = {0x8E88, DOT11_EXEMPT_ALWAYS, DOT11_EXEMPT_BOTH};
    return b;
}

bool Carries(const ndis::ReceiveEvent &e, const Bytes &marker)
{
    return std::search(e.data.begin(), e.data.end(), marker.begin(), marker.end()) != e.data.end();
}

TEST_F(SoftApHostTest, AKeyedClientsPlaintextAndUndecipherableFramesAreNotIndicated)
{
    ASSERT_EQ(Set(OID_DOT11_EXCLUDE_UNENCRYPTED, {TRUE}).result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Set(OID_DOT11_PRIVACY_EXEMPTION_LIST, EapolAlwaysExempt()).result.status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(StartAp(true));
    sim::ClientConfig config;
    config.passphrase = "hostile-privacy";
    sim::ClientStation &client = Client(1, config);
    client.Connect(Bssid(), kApSsid);
    ASSERT_TRUE(PassUntil([&] { return client.State() == sim::ClientState::Associated; }));
    const sim::MacAddress mac = client.Config().mac;
    ASSERT_EQ(Set(OID_DOT11_CIPHER_KEY_MAPPING_KEY, PairwiseKey(mac)).result.status, NDIS_STATUS_SUCCESS);

    struct Case {
        const char *what;
        Bytes frame;
        Bytes payload;  // found in the indicated frame when it is indicated
        bool indicated;
    };
    const Bytes eapol = {0x01, 0x03, 0x00, 0x04, 'e', 'x', 'm', 't'};
    const Bytes ipInQos = {'q', 'o', 's', '-', 'i', 'p', 0x45, 0x00};
    Bytes ipWith888E = QosData(Bssid(), mac, kEtherTypeIpv4, ipInQos, 2);
    ipWith888E[30] = 0x88;  // where a three-address header's EtherType would be
    ipWith888E[31] = 0x8E;
    ASSERT_EQ(ipWith888E.size(), kQosHeader + 8 + ipInQos.size());
    const Bytes sealed = {'s', 'e', 'a', 'l', 'e', 'd', 0x45, 0x00};
    const Bytes group = {'g', 'r', 'o', 'u', 'p', 'i', 'd', 0x03};
    const Case cases[] = {
        // The rules let through what they should: EAPOL in the clear is exempt.
        {"plaintext QoS EAPOL", QosData(Bssid(), mac, kEtherTypeEapol, eapol, 1), eapol, true},
        {"plaintext QoS IP with 88-8E at bytes 30-31", ipWith888E, ipInQos, false},
        {"protected, wrong MIC under the pairwise key", SealedBadly(Bssid(), mac, 0, sealed, 3), sealed, false},
        {"protected under key id 3, which holds no key", SealedBadly(Bssid(), mac, 3, group, 4), group, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        host_->ClearEvents();
        client.SendRaw(c.frame);
        Pass(20);
        const auto received = Received();
        const bool indicated = std::any_of(received.begin(), received.end(),
                                           [&](const ndis::ReceiveEvent &e) { return Carries(e, c.payload); });
        EXPECT_EQ(indicated, c.indicated);
        EXPECT_EQ(Peers().at(mac), ULONG(dot11_assoc_state_auth_assoc)) << "the client stays associated";
    }
}

}  // namespace
}  // namespace tavro::test
