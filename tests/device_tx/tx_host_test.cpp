// The send path end to end through the test host on a built module: frames
// on port 0 reach the device as type-8 messages and complete with success;
// a pause while the device holds every write returns only once each NBL has
// come back, the writes at the device cancelled; nothing is left at unload.
#include <gtest/gtest.h>
#include <host/host.h>
#include <tavro_platform/control.h>

#include <set>
#include <vector>

#include "driver/pool_tags.h"

using namespace tavro;
using tavro::host::Host;

namespace {

std::vector<UCHAR> DataFrame(UCHAR tag)
{
    std::vector<UCHAR> f = {
        0x08, 0x01, 0x00, 0x00,                          // data, to DS
        0x02, 0x11, 0x22, 0x33, 0x44, 0x55,              // BSSID
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01,              // source
        0x02, 0x66, 0x77, 0x88, 0x99, 0xAA,              // destination
        0x00, 0x00,                                      // sequence
        0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00,  // LLC/SNAP, IPv4
    };
    f.push_back(tag);
    return f;
}

// One single-entry algorithm list set on port 0.
NDIS_STATUS SetAlgorithm(ndis::MiniportAdapter &adapter, NDIS_OID oid, ULONG algorithm)
{
    ULONG list[4] = {0x00100180u, 1, 1, algorithm};  // header 0x80/1/16, one entry
    NDIS_OID_REQUEST request{};
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    request.RequestType = NdisRequestSetInformation;
    request.DATA.SET_INFORMATION.Oid = oid;
    request.DATA.SET_INFORMATION.InformationBuffer = list;
    request.DATA.SET_INFORMATION.InformationBufferLength = sizeof(list);
    return adapter.Oid(request).status;
}

size_t Completed(Host &host, const std::set<PNET_BUFFER_LIST> &nbls)
{
    size_t n = 0;
    for (const ndis::SendCompletionEvent &e : host.EventsOf<ndis::SendCompletionEvent>()) {
        n += nbls.count(e.nbl);
    }
    return n;
}

TEST(TxHostTest, PauseWithWritesHeldReturnsOnlyWhenEveryNblCompleted)
{
    if (!plat::PlatformStarted()) {
        plat::PlatformStart(plat::ClockMode::Virtual);
    }
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierClear();
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    Host host;
    ASSERT_EQ(host.Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    sim::UsbDevice *device = host.Device(0);
    ASSERT_NE(device, nullptr);
    // Open system without ciphers: the frames go out in the clear.
    ASSERT_EQ(SetAlgorithm(adapter, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, DOT11_AUTH_ALGO_80211_OPEN), 0);
    ASSERT_EQ(SetAlgorithm(adapter, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, DOT11_CIPHER_ALGO_NONE), 0);
    ASSERT_EQ(SetAlgorithm(adapter, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, DOT11_CIPHER_ALGO_NONE), 0);

    // Sent and completed with success while the device completes writes.
    const uint64_t before = device->Summary().messages[8];
    for (NDIS_STATUS s : host.SendFrames(adapter, 0, {DataFrame(1), DataFrame(2), DataFrame(3)})) {
        EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(device->Summary().messages[8], before + 3);

    // Held at the device, the pause waits for every NBL.
    device->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    std::vector<PNET_BUFFER_LIST> nbls;
    for (UCHAR i = 0; i < 6; i++) {
        nbls.push_back(host.BuildNbl(DataFrame(UCHAR(10 + i))));
        if (i > 0) {
            NET_BUFFER_LIST_NEXT_NBL(nbls[i - 1]) = nbls[i];
        }
    }
    const std::set<PNET_BUFFER_LIST> sent(nbls.begin(), nbls.end());
    adapter.Send(nbls[0], 0);
    ASSERT_TRUE(plat::SchedulerWait("held", [&] { return device->HeldWriteCount() == 1; }, 10000000));
    EXPECT_EQ(Completed(host, sent), 0u);

    ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Completed(host, sent), sent.size()) << "the pause returned with NBLs out";
    for (const ndis::SendCompletionEvent &e : host.EventsOf<ndis::SendCompletionEvent>()) {
        if (sent.count(e.nbl) != 0) {
            EXPECT_NE(e.status, NDIS_STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(device->HeldWriteCount(), 0u);

    adapter.Halt();
    host.Unload();
    for (const plat::Finding &f : host.Findings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
}

}  // namespace
