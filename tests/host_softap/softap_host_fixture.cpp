// The host as the OS of a soft AP: the port, its settings and start, the
// decision policy, and readers of what the driver showed NDIS.
#include "softap_host_fixture.h"

#include <algorithm>

#include "driver/pool_tags.h"

namespace tavro::test {

sim::MacAddress ClientMac(unsigned n) { return {0x02, 0x00, 0x00, 0xC0, UCHAR(n >> 8), UCHAR(n)}; }

void SoftApHostTest::SetUp()
{
    if (!plat::PlatformStarted()) {
        plat::PlatformStart(plat::ClockMode::Virtual);
    }
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierClear();
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    host_ = std::make_unique<host::Host>();
    ASSERT_EQ(host_->Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
    adapter_ = &host_->AddAdapter();
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    const auto general = adapter_->General();
    ASSERT_TRUE(general.has_value());
    std::copy_n(general->currentMacAddress.begin(), 6, bssid_.begin());

    // The OS decides inside REQUEST_RECEIVED through the direct path.
    ndis::SetEventListener([this](const host::EventRecord &r) {
        const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event);
        if (e == nullptr || e->port != kApPort || e->statusCode != NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED ||
            e->buffer.size() < sizeof(DOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS)) {
            return;
        }
        sim::MacAddress peer;
        std::copy_n(e->buffer.begin() + 4, 6, peer.begin());
        if (insideRequest_) {
            insideRequest_(peer);
        }
        DOT11_INCOMING_ASSOC_DECISION decision{};
        decision.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_INCOMING_ASSOC_DECISION_REVISION_1,
                           sizeof(DOT11_INCOMING_ASSOC_DECISION)};
        std::copy(peer.begin(), peer.end(), decision.PeerMacAddr);
        {
            std::lock_guard<std::mutex> guard(policyLock_);
            auto it = refused_.find(peer);
            decision.bAccept = it == refused_.end();
            decision.usReasonCode = it == refused_.end() ? 0 : it->second;
        }
        host::OidReply reply =
            host_->Set(*adapter_, OID_DOT11_INCOMING_ASSOCIATION_DECISION, Struct(decision), kApPort, true);
        if (reply.result.status == NDIS_STATUS_SUCCESS) {
            decisionsInside_++;
        }
    });

    host::OidReply create = host_->Method(*adapter_, OID_DOT11_CREATE_MAC, 0, {}, sizeof(DOT11_MAC_INFO));
    ASSERT_EQ(create.result.status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(adapter_->WaitForPorts({kApPort}));
    DOT11_CURRENT_OPERATION_MODE mode = {0, DOT11_OPERATION_MODE_EXTENSIBLE_AP};
    ASSERT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, Struct(mode)).result.status, NDIS_STATUS_SUCCESS);
}

void SoftApHostTest::TearDown()
{
    clients_.clear();
    ndis::SetEventListener(nullptr);
    if (host_ != nullptr && host_->Loaded()) {
        if (!adapter_->AllocatedPorts().empty()) {
            // The BSS stops first and its deauthentications leave the
            // transmit engine before the port goes: a port deleted with its
            // frames still in the engine is a known fault of the port
            // deletion, not what these tests are about.
            Reset();
            Pass(50);
            DOT11_MAC_INFO info{};
            info.uNdisPortNumber = kApPort;
            EXPECT_EQ(host_->Set(*adapter_, OID_DOT11_DELETE_MAC, Struct(info)).result.status, NDIS_STATUS_SUCCESS);
            EXPECT_TRUE(adapter_->WaitForPorts({}));
        }
        host_->Unload();
    }
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    host_.reset();
    plat::FaultClear();
}

Bytes SoftApHostTest::Header(size_t size, UCHAR revision)
{
    Bytes b(size, 0);
    b[0] = NDIS_OBJECT_TYPE_DEFAULT;
    b[1] = revision;
    b[2] = UCHAR(size);
    b[3] = UCHAR(size >> 8);
    return b;
}

bool SoftApHostTest::StartOpenAp() { return StartAp(false); }

bool SoftApHostTest::StartAp(bool rsn)
{
    DOT11_SSID_LIST ssids{};
    ssids.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_SSID_LIST_REVISION_1, sizeof(ssids)};
    ssids.uNumOfEntries = ssids.uTotalNumOfEntries = 1;
    ssids.SSIDs[0].uSSIDLength = ULONG(std::strlen(kApSsid));
    std::memcpy(ssids.SSIDs[0].ucSSID, kApSsid, ssids.SSIDs[0].uSSIDLength);
    DOT11_AUTH_ALGORITHM_LIST auth{};
    auth.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_AUTH_ALGORITHM_LIST_REVISION_1, sizeof(auth)};
    auth.uNumOfEntries = auth.uTotalNumOfEntries = 1;
    auth.AlgorithmIds[0] = rsn ? DOT11_AUTH_ALGO_RSNA_PSK : DOT11_AUTH_ALGO_80211_OPEN;
    DOT11_CIPHER_ALGORITHM_LIST cipher{};
    cipher.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_CIPHER_ALGORITHM_LIST_REVISION_1, sizeof(cipher)};
    cipher.uNumOfEntries = cipher.uTotalNumOfEntries = 1;
    cipher.AlgorithmIds[0] = rsn ? DOT11_CIPHER_ALGO_CCMP : DOT11_CIPHER_ALGO_NONE;
    const struct {
        NDIS_OID oid;
        Bytes data;
    } steps[] = {
        {OID_DOT11_AUTO_CONFIG_ENABLED, Struct(ULONG(0))},
        {OID_DOT11_DESIRED_SSID_LIST, Struct(ssids)},
        {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, Struct(auth)},
        {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, Struct(cipher)},
        {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, Struct(cipher)},
        {OID_DOT11_START_AP_REQUEST, {}},
    };
    for (const auto &s : steps) {
        host::OidReply r = Set(s.oid, s.data);
        if (r.result.status != NDIS_STATUS_SUCCESS) {
            ADD_FAILURE() << "OID " << std::hex << s.oid << " gave " << r.result.status;
            return false;
        }
    }
    host_->Air().WaitIdle();
    return true;
}

sim::ClientStation &SoftApHostTest::Client(unsigned n, sim::ClientConfig config)
{
    config.mac = ClientMac(n);
    // The soft AP's channel is the driver's own value; the device model
    // hears the channel it is on.
    config.channel = host_->Device(0)->Channel();
    clients_.push_back(std::make_unique<sim::ClientStation>(host_->Air(), config, "client" + std::to_string(n)));
    return *clients_.back();
}

void SoftApHostTest::Refuse(const sim::MacAddress &mac, USHORT reason)
{
    std::lock_guard<std::mutex> guard(policyLock_);
    refused_[mac] = reason;
}

host::OidReply SoftApHostTest::Set(NDIS_OID oid, const Bytes &data, NDIS_PORT_NUMBER port)
{
    return host_->Set(*adapter_, oid, data, port);
}

host::OidReply SoftApHostTest::Query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port)
{
    return host_->Query(*adapter_, oid, length, port);
}

host::OidReply SoftApHostTest::Reset()
{
    DOT11_RESET_REQUEST request{};
    request.dot11ResetType = dot11_reset_type_phy_and_mac;
    return host_->Method(*adapter_, OID_DOT11_RESET_REQUEST, 0, Struct(request), sizeof(DOT11_STATUS_INDICATION),
                         kApPort);
}

std::map<sim::MacAddress, ULONG> SoftApHostTest::Peers()
{
    std::map<sim::MacAddress, ULONG> out;
    const ULONG length = ULONG(FIELD_OFFSET(DOT11_PEER_INFO_LIST, PeerInfo) + 32 * sizeof(DOT11_PEER_INFO));
    host::OidReply r = Query(OID_DOT11_ENUM_PEER_INFO, length);
    EXPECT_EQ(r.result.status, NDIS_STATUS_SUCCESS);
    if (r.data.size() < FIELD_OFFSET(DOT11_PEER_INFO_LIST, PeerInfo)) {
        return out;
    }
    ULONG count;
    std::memcpy(&count, r.data.data() + 4, 4);
    for (ULONG i = 0; i < count && FIELD_OFFSET(DOT11_PEER_INFO_LIST, PeerInfo) + (i + 1) * sizeof(DOT11_PEER_INFO) <=
                                       r.data.size();
         i++) {
        DOT11_PEER_INFO info;
        std::memcpy(&info, r.data.data() + FIELD_OFFSET(DOT11_PEER_INFO_LIST, PeerInfo) + i * sizeof(info),
                    sizeof(info));
        sim::MacAddress mac;
        std::copy_n(info.MacAddress, 6, mac.begin());
        out[mac] = ULONG(info.AssociationState);
    }
    return out;
}

std::vector<ndis::StatusIndicationEvent> SoftApHostTest::Indications(NDIS_STATUS code)
{
    std::vector<ndis::StatusIndicationEvent> out;
    for (const auto &e : host_->EventsOf<ndis::StatusIndicationEvent>()) {
        if (e.port == kApPort && e.statusCode == code) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<ndis::ReceiveEvent> SoftApHostTest::Received()
{
    std::vector<ndis::ReceiveEvent> out;
    for (const auto &e : host_->EventsOf<ndis::ReceiveEvent>()) {
        if (e.port == kApPort) {
            out.push_back(e);
        }
    }
    return out;
}

void SoftApHostTest::Pass(int64_t ms)
{
    host_->Air().WaitIdle();
    NdisMSleep(ULONG(ms * 1000));
    host_->Air().WaitIdle();
}

bool SoftApHostTest::PassUntil(const std::function<bool()> &done, int64_t ms)
{
    for (int64_t waited = 0; !done(); waited += 10) {
        if (waited >= ms) {
            return false;
        }
        Pass(10);
    }
    return true;
}

}  // namespace tavro::test
