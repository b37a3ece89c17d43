// Races of the soft AP forced at the platform's seams, through the host and
// the air: the 250 ms authentication timer against a deauthentication that
// takes the record out first; an additional-IE set and a reset while an
// association waits between its request and its completion; the OS
// disassociating the station inside REQUEST_RECEIVED; a stop while the
// receive hook is inside an indication. AddressSanitizer and
// ThreadSanitizer watch each.
#include "softap_host_fixture.h"

#include <mutex>
#include <set>

#include "driver/pool_tags.h"
#include "sim/peers/frames.h"

namespace tavro::test {
namespace {

using namespace sim::frames;
using sim::ClientRecord;
using sim::ClientState;

const NDIS_TIMER_CHARACTERISTICS *TimerOf(const void *object)
{
    return static_cast<const NDIS_TIMER_CHARACTERISTICS *>(object);
}

plat::SeamFilter IndicationOf(NDIS_STATUS code)
{
    return [code](const void *object) {
        return static_cast<const NDIS_STATUS_INDICATION *>(object)->StatusCode == code;
    };
}

size_t CountOf(const sim::ClientStation &c, ClientRecord::Kind kind)
{
    size_t n = 0;
    for (const ClientRecord &r : c.Records()) {
        n += r.kind == kind ? 1 : 0;
    }
    return n;
}

constexpr int64_t kSecond = 10LL * 1000 * 1000;

// The record's timer is about to run when the station's deauthentication
// arrives. Whichever takes the record out first, it goes once: at most one
// deauthentication and one failed attempt reported, no double free, an
// empty table that still takes stations.
TEST_F(SoftApHostTest, AuthTimerRunningAsADeauthenticationRemovesTheRecord)
{
    ASSERT_TRUE(StartOpenAp());
    // The soft AP's timers that run with no client (the inactivity tick)
    // are learnt first, so that the seam parks the client's own timer.
    std::mutex lock;
    std::set<PNDIS_TIMER_FUNCTION> before;
    plat::SeamArm("NdisTimerFunction", [&](const void *object) {
        std::lock_guard<std::mutex> guard(lock);
        if (TimerOf(object)->AllocationTag == POOL_TAG_SOFTAP) {
            before.insert(TimerOf(object)->TimerFunction);
        }
        return false;
    });
    Pass(1100);
    plat::SeamRelease("NdisTimerFunction");
    sim::ClientStation &a = Client(1);
    a.Authenticate(Bssid());
    ASSERT_TRUE(PassUntil([&a] { return a.State() == ClientState::Authenticated; }));
    plat::SeamArm("NdisTimerFunction", [&](const void *object) {
        std::lock_guard<std::mutex> guard(lock);
        return TimerOf(object)->AllocationTag == POOL_TAG_SOFTAP && before.count(TimerOf(object)->TimerFunction) == 0;
    });
    ASSERT_TRUE(plat::SeamWaitParked("NdisTimerFunction", kSecond));
    a.Deauthenticate(3);
    NdisMSleep(10 * 1000);
    plat::SeamRelease("NdisTimerFunction");
    Pass(300);
    EXPECT_TRUE(Peers().empty());
    EXPECT_LE(CountOf(a, ClientRecord::Kind::Deauth), 1u);
    EXPECT_LE(Indications(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION).size(), 1u);
    // The table still works.
    a.Connect(Bssid(), kApSsid);
    EXPECT_TRUE(PassUntil([&a] { return a.State() == ClientState::Associated; }));
}

// The association waits at its REQUEST_RECEIVED while the OS replaces the
// additional elements, or resets the port: the completion is sized and
// copied from one set of beacon elements, and a reset ends the attempt.
TEST_F(SoftApHostTest, ElementSetOrResetWhileAnAssociationWaits)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "additional-IE set");
        ASSERT_TRUE(StartOpenAp());
        host_->ClearEvents();
        sim::ClientStation &s = Client(reset ? 2 : 1);
        plat::SeamArm("NdisMIndicateStatusEx", IndicationOf(NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED));
        s.Connect(Bssid(), kApSsid);
        ASSERT_TRUE(plat::SeamWaitParked("NdisMIndicateStatusEx", kSecond));
        host::OidReply reply;
        plat::KnownThread os("os", [&] {
            if (reset) {
                reply = Reset();
                return;
            }
            Bytes ies(sizeof(DOT11_ADDITIONAL_IE) + 64 + 64, 0xDD);
            DOT11_ADDITIONAL_IE add{};
            add.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_ADDITIONAL_IE_REVISION_1, sizeof(add)};
            add.uBeaconIEsOffset = sizeof(add);
            add.uBeaconIEsLength = 64;
            add.uResponseIEsOffset = sizeof(add) + 64;
            add.uResponseIEsLength = 64;
            std::memcpy(ies.data(), &add, sizeof(add));
            for (size_t at = sizeof(add); at < ies.size(); at += 32) {
                ies[at] = 221;
                ies[at + 1] = 30;
            }
            reply = Set(OID_DOT11_ADDITIONAL_IE, ies);
        });
        NdisMSleep(20 * 1000);
        plat::SeamRelease("NdisMIndicateStatusEx");
        os.Join();
        EXPECT_EQ(reply.result.status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(PassUntil([this] { return !Indications(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION).empty(); }));
        Pass(300);
        EXPECT_EQ(Indications(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION).size(), 1u);
        if (!reset) {
            EXPECT_TRUE(PassUntil([&s] { return s.State() == ClientState::Associated; }));
            EXPECT_EQ(Reset().result.status, NDIS_STATUS_SUCCESS);
        }
    }
}

// The OS disassociates the station from inside REQUEST_RECEIVED: the
// attempt still ends with a COMPLETION that is not a success, and the AID
// is free for the next station.
TEST_F(SoftApHostTest, DisassociationInsideTheRequestEndsTheAttempt)
{
    ASSERT_TRUE(StartOpenAp());
    sim::ClientStation &a = Client(1);
    insideRequest_ = [this](const sim::MacAddress &peer) {
        insideRequest_ = nullptr;
        DOT11_DISASSOCIATE_PEER_REQUEST leave{};
        leave.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_DISASSOCIATE_PEER_REQUEST_REVISION_1, sizeof(leave)};
        std::copy(peer.begin(), peer.end(), leave.PeerMacAddr);
        leave.usReason = 1;
        EXPECT_EQ(host_->Set(*adapter_, OID_DOT11_DISASSOCIATE_PEER_REQUEST, Struct(leave), kApPort, true)
                      .result.status,
                  NDIS_STATUS_SUCCESS);
    };
    a.Connect(Bssid(), kApSsid);
    EXPECT_TRUE(PassUntil([this] { return !Indications(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION).empty(); }));
    Pass(300);
    const auto completions = Indications(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION);
    ASSERT_EQ(completions.size(), 1u);
    DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS p{};
    std::memcpy(&p, completions[0].buffer.data(), std::min(completions[0].buffer.size(), sizeof(p)));
    EXPECT_EQ(p.uStatus, 1u);
    EXPECT_NE(a.State(), ClientState::Associated);
    sim::ClientStation &b = Client(2);
    b.Connect(Bssid(), kApSsid);
    EXPECT_TRUE(PassUntil([&b] { return b.State() == ClientState::Associated; }));
    EXPECT_EQ(b.Aid(), 1);
}

// A reset (which stops the BSS) while the receive hook is inside its
// STARTED indication: the stop waits for the hook, and both finish.
TEST_F(SoftApHostTest, StopWaitsForAHookInside)
{
    ASSERT_TRUE(StartOpenAp());
    sim::ClientStation &a = Client(1);
    plat::SeamArm("NdisMIndicateStatusEx", IndicationOf(NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED));
    a.Connect(Bssid(), kApSsid);
    ASSERT_TRUE(plat::SeamWaitParked("NdisMIndicateStatusEx", kSecond));
    std::atomic<bool> done{false};
    host::OidReply reply;
    plat::KnownThread os("os", [&] {
        reply = Reset();
        done = true;
    });
    NdisMSleep(50 * 1000);
    EXPECT_FALSE(done.load()) << "the stop did not wait for the hook inside";
    plat::SeamRelease("NdisMIndicateStatusEx");
    os.Join();
    EXPECT_EQ(reply.result.status, NDIS_STATUS_SUCCESS);
    Pass(300);
    EXPECT_NE(a.State(), ClientState::Associated);
    EXPECT_TRUE(PassUntil([this] { return Peers().empty(); }));
}

}  // namespace
}  // namespace tavro::test
