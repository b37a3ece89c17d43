// The host as the OS of a soft AP: the port, its settings and start, the
// decision policy, and readers of what the driver showed NDIS.
#include "softap_host_fixture.h"

#include <algorithm>

#include "driver/pool_tags.h"

namespace tavro::test {

// The number goes into the last two bytes, high byte first, so 0x207 gives 02:00:00:c0:02:07.
// Numbers that differ only above bit 15 give the same address.
sim::MacAddress ClientMac(unsigned n) { return {0x02, 0x00, 0x00, 0xC0, UCHAR(n >> 8), UCHAR(n)}; }

void SoftApHostTest::SetUp()
{
    // The platform outlives the test, since TearDown leaves it running. If it is already started,
    // its clock mode stays as it was.
    if (!plat::PlatformStarted()) {
        plat::PlatformStart(plat::ClockMode::Virtual);
    }
    // Findings are recorded here and turned into failures in TearDown. Clearing them first keeps
    // an earlier test's findings out of this one.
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
    os_ = std::make_unique<host::SoftApOs>(*host_, *adapter_, kApPort);
    // The lambda reads insideRequest_ at each call, so a test may set it after SetUp. The check
    // matters because calling an empty std::function throws.
    os_->SetDecisionHooks(
        [this](const sim::MacAddress &peer) {
            if (insideRequest_) {
                insideRequest_(peer);
            }
        },
        [this](const sim::MacAddress &, NDIS_STATUS status) {
            // This is the status of the decision request, not the answer given: a refusal
            // delivered with success counts too. Two clients accepted and one refused make three.
            if (status == NDIS_STATUS_SUCCESS) {
                decisionsInside_++;
            }
        });
    // The listener dereferences os_, so it is set after os_ exists and removed before os_ is
    // reset.
    ndis::SetEventListener([this](const host::EventRecord &r) { os_->Listen(r); });
    ASSERT_TRUE(os_->CreatePort());
}

void SoftApHostTest::TearDown()
{
    clients_.clear();
    ndis::SetEventListener(nullptr);
    if (host_ != nullptr && host_->Loaded()) {
        // A test may have deleted the port itself; then there is nothing to reset or delete.
        if (!adapter_->AllocatedPorts().empty()) {
            // As the OS does: the BSS stops before the port is deleted.
            Reset();
            Pass(50);
            EXPECT_TRUE(os_->DeletePort());
        }
        host_->Unload();
    }
    // Read after Unload, so that findings recorded while the module unloads fail the test as well.
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    os_.reset();
    host_.reset();
    plat::FaultClear();
}

// The size is stored low byte first: 300 (0x012C) becomes 2C 01. It must be at least 4, because
// the four header bytes are written without a check.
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
    // Under RSNA the settings alone: no exemption and no key (the tests of
    // the association checks need neither).
    host::SoftApOs::Settings settings;
    settings.ssid = kApSsid;
    settings.rsn = rsn;
    settings.exemptEapol = false;
    return os_->Start(settings);
}

bool SoftApHostTest::StartWpa2Ap()
{
    host::SoftApOs::Settings settings;
    settings.ssid = kApSsid;
    settings.rsn = true;
    settings.passphrase = kApPassphrase;
    return os_->Start(settings);
}

// The address and channel in config are overwritten. The channel is read at the time of the call,
// so start the AP first. The reference survives later calls, because the vector holds pointers,
// and ends with clients_.clear().
sim::ClientStation &SoftApHostTest::Client(unsigned n, sim::ClientConfig config)
{
    config.mac = ClientMac(n);
    // The soft AP's channel is the driver's own value; the device model
    // hears the channel it is on.
    config.channel = host_->Device(0)->Channel();
    clients_.push_back(std::make_unique<sim::ClientStation>(host_->Air(), config, "client" + std::to_string(n)));
    return *clients_.back();
}

void SoftApHostTest::Refuse(const sim::MacAddress &mac, USHORT reason) { os_->Refuse(mac, reason); }

host::OidReply SoftApHostTest::Set(NDIS_OID oid, const Bytes &data, NDIS_PORT_NUMBER port)
{
    return host_->Set(*adapter_, oid, data, port);
}

host::OidReply SoftApHostTest::Query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port)
{
    return host_->Query(*adapter_, oid, length, port);
}

host::OidReply SoftApHostTest::Reset() { return os_->Reset(); }

// A failed query fails the test and returns an empty map, so an empty result alone does not prove
// an empty table.
std::map<sim::MacAddress, ULONG> SoftApHostTest::Peers()
{
    std::map<sim::MacAddress, ULONG> out;
    const std::optional<std::vector<DOT11_PEER_INFO>> peers = os_->PeerInfo();
    EXPECT_TRUE(peers.has_value());
    for (const DOT11_PEER_INFO &info : peers.value_or(std::vector<DOT11_PEER_INFO>{})) {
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

// The first wait lets frames already sent be handled before time moves; the second covers what the
// sleep set off. NdisMSleep takes microseconds, so 20 ms is passed as 20000.
void SoftApHostTest::Pass(int64_t ms)
{
    host_->Air().WaitIdle();
    NdisMSleep(ULONG(ms * 1000));
    host_->Air().WaitIdle();
}

// The condition is tested before each step and once more after the last: 2000 ms means up to 200
// steps and 201 tests. It may have side effects, such as pumping the OS. A limit of 25 is rounded
// up to three steps.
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
