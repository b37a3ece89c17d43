// Port receive path on a running station port: the packet filter, one NBL
// per MSDU with one MDL per fragment, RESOURCES, allocation failures,
// returns from the NDIS stand-in (at once, later, singly, in chains mixing
// ports, at DISPATCH_LEVEL) and the waits of pause and stop for the NBLs
// NDIS holds.
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "device/rx.h"
#include "port/port_receive.h"
#include "sharing/proxy_send.h"
#include "tests/port_send/send_fixture.h"

namespace tavro::test {
namespace {

using Bytes = std::vector<UCHAR>;

// These are Address 1 values. SetUp makes kOwn the device's MAC address, so a frame to it counts
// as directed, while kOther differs only in its last byte and stands for a unicast frame meant for
// another station.
const UCHAR kOwn[6] = {0x02, 0x50, 0x43, 0x00, 0x00, 0x01};
const UCHAR kOther[6] = {0x02, 0x50, 0x43, 0x00, 0x00, 0x99};
const UCHAR kAp[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08};
const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const UCHAR kMulticast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// The frames the port gave back to the device, by proxy.
struct Returned {
    // The proxy tells which port gave the frames back, since each port has its own.
    PHW_PROXY proxy;
    // Head of the chain that was handed over in one call; further frames hang off its Next.
    PRX_INDICATION indication;
    ULONG flags;
};
// Guards gReturned, because returns are recorded on whichever thread the port gives a frame back
// from, while the test thread reads the list.
std::mutex gReturnedLock;
std::vector<Returned> gReturned;

// An RX_INDICATION as the receive engine hands it up, over test-owned bytes.
struct TestIndication {
    // The indication points into fragments, and each fragment points into a buffer of data, so the
    // object must stay at one address once Make has linked it up. That is why it is held by
    // unique_ptr.
    RX_INDICATION indication{};
    RX_FRAGMENT fragments[RX_MAX_FRAGMENTS]{};
    std::vector<Bytes> data;
};

// The port path is what these tests look at: the station's own receive
// filter (BSS and privacy rules) is replaced by one that takes every frame.
NDIS_STATUS TakeEveryFrame(PPORT, PRX_INDICATION, ULONG) { return NDIS_STATUS_SUCCESS; }

void TakeEveryFrameOn(PPORT port)
{
    // Only ReceiveFilter is filled in; the other handlers stay zero.
    PORT_HANDLERS handlers{};
    handlers.ReceiveFilter = TakeEveryFrame;
    PortSetHandlers(port, &handlers);
}

class PortReceiveTest : public SendFixture {
protected:
    void SetUp() override
    {
        SendFixture::SetUp();
        TakeEveryFrameOn(port_);
        std::memcpy(device_->MacAddress, kOwn, 6);
        // The list is a global that outlives each test, so what an earlier teardown returned has
        // to be dropped here.
        std::lock_guard<std::mutex> g(gReturnedLock);
        gReturned.clear();
    }
    void TearDown() override
    {
        // Held NBLs go back first: pausing and stopping a port wait for them, so the calls below
        // would otherwise block forever. The frames themselves live in made_, which is destroyed
        // only after TearDown.
        ndisAdapter_->ReturnReceives();
        if (second_ != nullptr) {
            PortPause(second_, 0);
            PortStop(second_, TRUE);
            PortFree(second_, TRUE);
        }
        SendFixture::TearDown();
    }

    // A frame: frame control byte 0, Address 1, and a body.
    static Bytes Frame(UCHAR fc0, const UCHAR *a1, size_t body = 16)
    {
        // The header is 4 + 6 + 6 + 6 + 2 = 24 bytes, so the default body of 16 gives a 40-byte
        // frame. The second byte, 0x02, is the From DS flag.
        Bytes f = {fc0, 0x02, 0, 0};
        f.insert(f.end(), a1, a1 + 6);
        f.insert(f.end(), kAp, kAp + 6);
        f.insert(f.end(), kAp, kAp + 6);
        f.push_back(0x10);
        f.push_back(0x00);
        for (size_t i = 0; i < body; i++) {
            // The pattern wraps at 256: byte 85 is 255 and byte 86 is 2.
            f.push_back(UCHAR(i * 3));
        }
        return f;
    }

    // Builds one indication from raw buffers, one fragment each. By convention the first buffer
    // starts with the 802.11 header and later ones are body only. At most RX_MAX_FRAGMENTS buffers
    // fit, as the fragment array is fixed. The result stays owned by made_, so a test never frees
    // it.
    PRX_INDICATION Make(std::vector<Bytes> fragments)
    {
        auto t = std::make_unique<TestIndication>();
        // The buffers move in before any address is taken, so the Data pointers set below refer to
        // their final place.
        t->data = std::move(fragments);
        for (size_t i = 0; i < t->data.size(); i++) {
            t->fragments[i].Owner = &t->indication;
            t->fragments[i].Data = t->data[i].data();
            t->fragments[i].Length = ULONG(t->data[i].size());
            t->indication.Fragments[i] = &t->fragments[i];
        }
        t->indication.FragmentCount = USHORT(t->data.size());
        t->indication.ReceiveContext.usNumberOfMPDUsReceived = t->indication.FragmentCount;
        t->indication.ReceiveContext.lRSSI = -42;
        made_.push_back(std::move(t));
        return &made_.back()->indication;
    }
    static PRX_INDICATION Chain(std::vector<PRX_INDICATION> list)
    {
        for (size_t i = 0; i < list.size(); i++) {
            // Every Next is written, the last one with null, so links left from an earlier use
            // cannot lengthen the chain.
            list[i]->Next = i + 1 < list.size() ? list[i + 1] : nullptr;
        }
        return list.empty() ? nullptr : list[0];
    }

    // PortReceiveFrames as the proxy calls it, at DISPATCH_LEVEL.
    static void Indicate(PPORT port, PRX_INDICATION chain, ULONG extraFlags = 0)
    {
        // The flag passed below claims DISPATCH_LEVEL, so the IRQL is really raised to match it.
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        PortReceiveFrames(port, chain, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | extraFlags);
        KeLowerIrql(irql);
    }

    // Empties the list as it reads it, so each call yields just the returns since the previous
    // one. Tests also call it merely to discard them.
    static std::vector<Returned> TakeReturned()
    {
        std::lock_guard<std::mutex> g(gReturnedLock);
        std::vector<Returned> out;
        out.swap(gReturned);
        return out;
    }
    // Unlike TakeReturned this does not consume anything: the event log grows until
    // ndis::ClearEvents, so a test that indicates repeatedly clears it before each round.
    static std::vector<ndis::ReceiveEvent> Receives()
    {
        std::vector<ndis::ReceiveEvent> out;
        for (const auto &record : ndis::Events()) {
            if (const auto *e = std::get_if<ndis::ReceiveEvent>(&record.event)) {
                out.push_back(*e);
            }
        }
        return out;
    }

    PPORT SecondPort()
    {
        // EXPECT is used throughout because gtest's ASSERT macros need a function returning void.
        EXPECT_EQ(PortCreate(&adapter_, PORT_TYPE_STATION, &second_), NDIS_STATUS_SUCCESS);
        // Port 0 is the fixture's own; the number is set before the port starts and can indicate
        // anything.
        second_->PortNumber = 1;
        EXPECT_EQ(PortStart(second_, adapter_.Arbiter, adapter_.Settings), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(PortRestart(second_, 0), NDIS_STATUS_SUCCESS);
        TakeEveryFrameOn(second_);
        return second_;
    }

    // Keeps every frame until the fixture is destroyed, since an NBL held by NDIS points into its
    // indication.
    std::deque<std::unique_ptr<TestIndication>> made_;
    PPORT second_ = nullptr;
};

struct FilterCase {
    UCHAR fc0;               // frame control byte 0: type in bits 2-3
    const UCHAR *address1;
    ULONG filter;
    bool accepted;
};

// Runs one frame per row. An accepted frame reaches NDIS and comes back only once NDIS returns it;
// a refused one comes back at once with no NBL. Either way exactly one return is expected, with
// the same indication and the port's own proxy.
TEST_F(PortReceiveTest, PacketFilterTable)
{
    constexpr ULONG kDirMgmt = NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT;
    constexpr ULONG kBcMgmt = NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT;
    constexpr ULONG kMcMgmt = NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT;
    constexpr ULONG kAllMcMgmt = NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT;
    constexpr ULONG kPromMgmt = NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT;
    constexpr ULONG kDirCtrl = NDIS_PACKET_TYPE_802_11_DIRECTED_CTRL;
    constexpr ULONG kBcCtrl = NDIS_PACKET_TYPE_802_11_BROADCAST_CTRL;
    constexpr ULONG kPromCtrl = NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL;
    // Bits 2-3 give the type: 0x40 is 0 (management), 0xB4 is 1 (control), 0x08 is 2 (data) and
    // 0x0C is 3.
    const UCHAR mgmt = 0x40, ctrl = 0xB4, data = 0x08, type3 = 0x0C;
    const FilterCase cases[] = {
        // Management.
        {mgmt, kOwn, kDirMgmt, true},       {mgmt, kOwn, kBcMgmt, false},
        {mgmt, kBroadcast, kBcMgmt, true},  {mgmt, kBroadcast, kMcMgmt, true},  // broadcast is multicast
        {mgmt, kMulticast, kMcMgmt, true},  {mgmt, kMulticast, kAllMcMgmt, true},
        {mgmt, kMulticast, kBcMgmt, false}, {mgmt, kOther, kDirMgmt, false},
        {mgmt, kOther, kPromMgmt, true},    {mgmt, kOwn, 0, false},
        // Control.
        {ctrl, kOwn, kDirCtrl, true},       {ctrl, kBroadcast, kBcCtrl, true},
        {ctrl, kMulticast, kBcCtrl, false}, {ctrl, kOther, kPromCtrl, true},
        {ctrl, kOwn, kDirMgmt, false},
        // Data: directed whatever the filter.
        {data, kOwn, 0, true},
        {data, kBroadcast, 0, false},       {data, kBroadcast, NDIS_PACKET_TYPE_BROADCAST, true},
        {data, kMulticast, NDIS_PACKET_TYPE_MULTICAST, true},
        {data, kMulticast, NDIS_PACKET_TYPE_ALL_MULTICAST, true},
        {data, kMulticast, NDIS_PACKET_TYPE_BROADCAST, false},
        {data, kOther, NDIS_PACKET_TYPE_PROMISCUOUS, true},
        {data, kOther, NDIS_PACKET_TYPE_802_11_RAW_DATA, true},
        {data, kOther, NDIS_PACKET_TYPE_DIRECTED, false},
        // Type 3 never.
        {type3, kOwn, 0xFFFFFFFF, false},
    };
    for (const FilterCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "fc0 " << int(c.fc0) << " filter " << std::hex << c.filter
                                        << " a1[5] " << int(c.address1[5]));
        port_->PacketFilter = c.filter;
        ndis::ClearEvents();
        PRX_INDICATION ind = Make({Frame(c.fc0, c.address1)});
        Indicate(port_, ind);
        auto returned = TakeReturned();
        if (c.accepted) {
            ASSERT_EQ(Receives().size(), 1u);
            // While NDIS holds the NBL the device must not get the buffer back, or it could
            // overwrite data still being read.
            EXPECT_TRUE(returned.empty());
            ndisAdapter_->ReturnReceives();
            returned = TakeReturned();
        } else {
            EXPECT_TRUE(Receives().empty());
        }
        ASSERT_EQ(returned.size(), 1u);
        EXPECT_EQ(returned[0].indication, ind);
        EXPECT_EQ(returned[0].proxy, port_->Proxy);
    }
    EXPECT_EQ(port_->ReceiveNblsOutstanding, 0);
}

TEST_F(PortReceiveTest, ThreeFragmentsMakeOneNblOfThreeMdls)
{
    // A zero filter is enough here, as directed data is accepted whatever the filter.
    port_->PacketFilter = 0;
    // Sizes are 24 + 100 = 124, then 200 and 33, so the NBL's data length must come to 357.
    const Bytes first = Frame(0x08, kOwn, 100);
    const Bytes second(200, 0x22), third(33, 0x33);
    PRX_INDICATION ind = Make({first, second, third});
    Indicate(port_, ind);
    auto receives = Receives();
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0].port, 0u);
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), third.begin(), third.end());
    EXPECT_EQ(receives[0].data, all);

    PNET_BUFFER_LIST nbl = receives[0].nbl;
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), ULONG(all.size()));
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 0u);
    int mdls = 0;
    for (PMDL mdl = NET_BUFFER_FIRST_MDL(nb); mdl != nullptr; mdl = mdl->Next) {
        mdls++;
    }
    EXPECT_EQ(mdls, 3);
    EXPECT_EQ(nbl->SourceHandle, adapter_.MiniportAdapterHandle);
    // The two miniport slots tie the NBL to its indication and its port.
    EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0], ind);
    EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1], port_);
    auto *context = static_cast<PDOT11_EXTSTA_RECV_CONTEXT>(NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation));
    // The context is the one inside the indication, not a copy, so the indication has to outlive
    // the NBL. ASSERT guards the dereferences that follow.
    ASSERT_EQ(context, &ind->ReceiveContext);
    EXPECT_EQ(context->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(context->Header.Revision, 1);
    EXPECT_EQ(context->Header.Size, 48);
    EXPECT_EQ(context->usNumberOfMPDUsReceived, 3);
    EXPECT_EQ(port_->ReceiveNblsOutstanding, 1);
    // The first argument asks for returns one by one, the second for DISPATCH_LEVEL.
    ndisAdapter_->ReturnReceives(false, true);
    EXPECT_EQ(TakeReturned().size(), 1u);
    EXPECT_EQ(port_->ReceiveNblsOutstanding, 0);
}

TEST_F(PortReceiveTest, ResourcesIndicatesThenFreesAndGivesNothingBack)
{
    port_->PacketFilter = 0;
    PRX_INDICATION accepted = Make({Frame(0x08, kOwn)});
    // Broadcast data under a zero filter is refused, so the chain mixes both outcomes: neither the
    // accepted nor the refused frame may be given back.
    PRX_INDICATION refused = Make({Frame(0x08, kBroadcast)});
    Indicate(port_, Chain({accepted, refused}), NDIS_RECEIVE_FLAGS_RESOURCES);
    auto receives = Receives();
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0].flags & NDIS_RECEIVE_FLAGS_RESOURCES, ULONG(NDIS_RECEIVE_FLAGS_RESOURCES));
    // Under RESOURCES NDIS may use the NBL only during the call, so nothing is held or counted as
    // outstanding afterwards.
    EXPECT_EQ(ndisAdapter_->HeldReceives(), 0u);
    EXPECT_TRUE(TakeReturned().empty()) << "the device keeps RESOURCES frames";
    EXPECT_EQ(port_->ReceiveNblsOutstanding, 0);
}

TEST_F(PortReceiveTest, MdlAndNblAllocationFailuresReturnTheFramesAndLeakNothing)
{
    port_->PacketFilter = 0;
    // The first MDL, the first NBL, the second NBL (the first one built is
    // freed again).
    struct Failure {
        const char *what;
        bool mdl;
        // Not read when mdl is set; that case fails the NdisAllocateMdl call by name instead.
        uint64_t nthAllocation;
    };
    const Failure failures[] = {{"MDL", true, 0}, {"first NBL", false, 1}, {"second NBL", false, 2}};
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.what);
        ndis::ClearEvents();
        PRX_INDICATION a = Make({Frame(0x08, kOwn), Bytes(40, 1)});
        PRX_INDICATION b = Make({Frame(0x08, kOwn), Bytes(41, 2)});
        if (f.mdl) {
            plat::FaultFailCall("NdisAllocateMdl", STATUS_INSUFFICIENT_RESOURCES);
        } else {
            plat::FaultFailNthAllocation(f.nthAllocation);
        }
        // Both frames would pass the filter, so only the injected failure can keep them from NDIS.
        Indicate(port_, Chain({a, b}));
        plat::FaultClear();
        EXPECT_TRUE(Receives().empty());
        auto returned = TakeReturned();
        // The chain succeeds or fails as a whole: one return carries a with b still linked behind
        // it, even when a's NBL was already built and only b's failed.
        ASSERT_EQ(returned.size(), 1u);
        EXPECT_EQ(returned[0].indication, a);
        EXPECT_EQ(a->Next, b);
        EXPECT_EQ(port_->ReceiveNblsOutstanding, 0);
    }
}

TEST_F(PortReceiveTest, ReturnsReachTheirOwnPortsSinglyOrInMixedChains)
{
    PPORT second = SecondPort();
    for (bool singly : {false, true}) {
        SCOPED_TRACE(singly ? "singly" : "one chain");
        PRX_INDICATION a = Make({Frame(0x08, kOwn)});
        PRX_INDICATION b = Make({Frame(0x08, kOwn)});
        PRX_INDICATION c = Make({Frame(0x08, kOwn)});
        // Separate calls give NDIS three NBLs in the order first port, second port, first port, so
        // in the one-chain round the ports alternate.
        Indicate(port_, a);
        Indicate(second, b);
        Indicate(port_, c);
        EXPECT_EQ(ndisAdapter_->HeldReceives(), 3u);
        // The two rounds also differ in IRQL: one by one below DISPATCH_LEVEL, then as a chain at
        // it, in the reverse of that order here since false runs first.
        ndisAdapter_->ReturnReceives(singly, !singly);
        auto returned = TakeReturned();
        // Three entries holding 2 + 1 = 3 frames in total mean one hand-back per NBL, even when
        // NDIS returned them as a single chain.
        ASSERT_EQ(returned.size(), 3u) << "every NBL goes to its own port's return";
        size_t seenFirst = 0, seenSecond = 0;
        for (const Returned &r : returned) {
            for (PRX_INDICATION i = r.indication; i != nullptr; i = i->Next) {
                if (r.proxy == port_->Proxy) {
                    EXPECT_TRUE(i == a || i == c);
                    seenFirst++;
                } else {
                    EXPECT_EQ(r.proxy, second->Proxy);
                    EXPECT_EQ(i, b);
                    seenSecond++;
                }
            }
        }
        EXPECT_EQ(seenFirst, 2u);
        EXPECT_EQ(seenSecond, 1u);
        EXPECT_EQ(port_->ReceiveNblsOutstanding, 0);
        EXPECT_EQ(second->ReceiveNblsOutstanding, 0);
    }
}

TEST_F(PortReceiveTest, ReturnsFromInsideTheIndication)
{
    ndisAdapter_->SetReturnReceivesAtOnce(true);
    PRX_INDICATION a = Make({Frame(0x08, kOwn)});
    Indicate(port_, a);
    EXPECT_EQ(Receives().size(), 1u);
    auto returned = TakeReturned();
    ASSERT_EQ(returned.size(), 1u);
    // The return happens at the IRQL Indicate raised to, and the port must pass that on to the
    // proxy.
    EXPECT_EQ(returned[0].flags, ULONG(NDIS_RETURN_FLAGS_DISPATCH_LEVEL));
    EXPECT_EQ(port_->ReceiveNblsOutstanding, 0);
    ndisAdapter_->SetReturnReceivesAtOnce(false);
}

TEST_F(PortReceiveTest, PauseWaitsForHeldNblsAndNothingIsIndicatedWhilePaused)
{
    Indicate(port_, Make({Frame(0x08, kOwn)}));
    std::atomic<bool> paused{false};
    // PortPause blocks until the held NBL is back, so it needs its own thread; this one has to
    // stay free to return it.
    plat::KnownThread pause("pause", [&] {
        EXPECT_EQ(PortPause(port_, 0), NDIS_STATUS_SUCCESS);
        paused = true;
    });
    // 20 ms (the argument is in microseconds) gives the pause time to begin and, if it did not
    // wait, to finish.
    NdisMSleep(20000);
    EXPECT_FALSE(paused) << "NDIS still holds an NBL of the port";
    // Pausing: a new frame goes straight back.
    ndis::ClearEvents();
    PRX_INDICATION during = Make({Frame(0x08, kOwn)});
    // The refused frame adds nothing to the outstanding count, so the pause still waits for the
    // first NBL alone.
    Indicate(port_, during);
    EXPECT_TRUE(Receives().empty());
    auto returned = TakeReturned();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].indication, during);
    ndisAdapter_->ReturnReceives();
    pause.Join();
    EXPECT_TRUE(paused);
    // Discards the first frame's return, so that the count of 1 below can only be the frame sent
    // while paused.
    TakeReturned();
    Indicate(port_, Make({Frame(0x08, kOwn)}));
    EXPECT_TRUE(Receives().empty());
    EXPECT_EQ(TakeReturned().size(), 1u);
    // Leaves the port running again, as the test found it.
    EXPECT_EQ(PortRestart(port_, 0), NDIS_STATUS_SUCCESS);
}

TEST_F(PortReceiveTest, StopWaitsForHeldNblsBeforeTheProxyStops)
{
    Indicate(port_, Make({Frame(0x08, kOwn)}));
    PPORT port = port_;
    // The test takes the port over from the fixture and frees it itself at the end; with port_
    // cleared the fixture keeps no pointer to it.
    port_ = nullptr;
    std::atomic<bool> stopped{false};
    plat::KnownThread stop("stop", [&] {
        PortStop(port, TRUE);
        stopped = true;
    });
    NdisMSleep(20000);
    EXPECT_FALSE(stopped);
    // The proxy has to survive the wait, because the held frame is still to be given back through
    // it.
    EXPECT_NE(port->Proxy, nullptr);
    ndisAdapter_->ReturnReceives();
    stop.Join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(TakeReturned().size(), 1u);
    // Freed only after the join, as the stop thread uses the port until then.
    PortFree(port, TRUE);
}

}  // namespace
}  // namespace tavro::test

// Takes the place of ProxyReturnReceive through the linker's --wrap option, which sends calls to
// the __wrap_ symbol. The name embeds the mangled C++ signature, so a change to the parameter
// types changes the symbol and this function must be renamed with it; extern "C" keeps the name
// from being mangled again. It only records the call and never forwards to the real function, so
// frames stop here and remain owned by the test.
extern "C" VOID __wrap__Z18ProxyReturnReceiveP9_HW_PROXYP14_RX_INDICATIONj(PHW_PROXY Proxy,
                                                                           PRX_INDICATION Indications, ULONG Flags)
{
    std::lock_guard<std::mutex> g(tavro::test::gReturnedLock);
    tavro::test::gReturned.push_back({Proxy, Indications, Flags});
}
