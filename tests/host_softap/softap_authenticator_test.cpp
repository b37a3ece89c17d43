// The OS's 4-way-handshake authenticator above the soft AP, on the virtual
// clock: a client that answers is keyed after one message 1 and one
// message 3; one that never answers gets message 1 again each second, four
// sends in all, and is then disassociated (reason 15).
#include "softap_host_fixture.h"

#include "sim/peers/rsn.h"

namespace tavro::test {
namespace {

using Step = host::Authenticator::Step;

TEST_F(SoftApHostTest, AuthenticatorSendsAgainEachSecondThenDisassociatesTheSilentClient)
{
    ASSERT_TRUE(StartWpa2Ap());
    // The silent client asks for RSNA in its request but runs no supplicant.
    sim::ClientConfig silentConfig;
    const Bytes rsn = sim::rsn::RsnElementPskCcmp();
    Bytes elements = {0, UCHAR(std::strlen(kApSsid))};
    elements.reserve(2 + std::strlen(kApSsid) + 6 + rsn.size());
    elements.insert(elements.end(), kApSsid, kApSsid + std::strlen(kApSsid));
    elements.insert(elements.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
    elements.insert(elements.end(), rsn.begin(), rsn.end());
    silentConfig.rawAssocElements = elements;
    sim::ClientStation &silent = Client(1, silentConfig);
    sim::ClientConfig keyedConfig;
    keyedConfig.passphrase = kApPassphrase;
    sim::ClientStation &keyed = Client(2, keyedConfig);

    // Each step with the time it was taken in (pumped every 10 ms).
    std::vector<std::pair<int64_t, Step>> steps;
    auto pump = [&] {
        os_->Pump();
        for (Step &s : os_->Rsn()->TakeSteps()) {
            steps.emplace_back(plat::ClockElapsed100ns(), std::move(s));
        }
    };
    silent.Connect(Bssid(), kApSsid);
    keyed.Connect(Bssid(), kApSsid);
    ASSERT_TRUE(PassUntil([&] {
        pump();
        return os_->Rsn()->Keyed(keyed.Config().mac);
    }));
    EXPECT_TRUE(keyed.HandshakeDone());
    // Until the silent client is gone from the table and its
    // deauthentication has reached it.
    const auto deauths = [&] {
        size_t n = 0;
        for (const sim::ClientRecord &r : silent.Records()) {
            n += r.kind == sim::ClientRecord::Kind::Deauth && r.code == host::Authenticator::kReasonHandshakeTimeout;
        }
        return n;
    };
    ASSERT_TRUE(PassUntil(
        [&] {
            pump();
            return os_->PeerInfo().value_or(std::vector<DOT11_PEER_INFO>{}).size() == 1 && deauths() != 0;
        },
        6000));

    std::vector<int64_t> sends;
    int64_t gaveUp = 0;
    for (const auto &[time, step] : steps) {
        if (step.peer != silent.Config().mac) {
            continue;
        }
        if (step.kind == Step::Kind::MessageSent) {
            EXPECT_EQ(step.message, 1u);
            sends.push_back(time);
        }
        if (step.kind == Step::Kind::GaveUp) {
            EXPECT_EQ(step.status, NDIS_STATUS_SUCCESS);
            gaveUp = time;
        }
    }
    ASSERT_EQ(sends.size(), host::Authenticator::kSendsPerMessage);
    sends.push_back(gaveUp);
    for (size_t i = 1; i < sends.size(); i++) {
        EXPECT_GE(sends[i] - sends[i - 1], host::Authenticator::kResendAfter100ns) << i;
        EXPECT_LE(sends[i] - sends[i - 1], host::Authenticator::kResendAfter100ns + 200'000) << i;
    }
    EXPECT_EQ(os_->Rsn()->MessagesSent(silent.Config().mac), host::Authenticator::kSendsPerMessage);
    EXPECT_EQ(os_->Rsn()->MessagesSent(keyed.Config().mac), 2u);

    // The OS's disassociation reaches the client as a deauthentication with
    // its reason, and the port indicates it.
    EXPECT_EQ(deauths(), 1u);
    size_t disassociations = 0;
    for (const auto &e : Indications(NDIS_STATUS_DOT11_DISASSOCIATION)) {
        disassociations += std::equal(silent.Config().mac.begin(), silent.Config().mac.end(), e.buffer.begin() + 4);
    }
    EXPECT_EQ(disassociations, 1u);
    EXPECT_EQ(keyed.State(), sim::ClientState::Associated);
}

}  // namespace
}  // namespace tavro::test
