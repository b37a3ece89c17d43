// Port objects: creation defaults, nested pause and restart, the send
// thread's life, changes of type and their slots, the port array, and that a
// stopped port leaves nothing in its pool, lookasides or the pool ledger.
#include <atomic>

#include "port_fixture.h"

#include "port/port_oid.h"
#include "port/port_send.h"
#include "sharing/hw_proxy.h"
#include "softap/softap_hooks.h"
#include "station/station_hooks.h"
#include "station/station_oid.h"
#include "station/station_type.h"

using namespace tavro::plat;

// The station's type pause and restart, wrapped at link time: counted, and
// the pause fails on request.
namespace {
// Process-wide state shared by the two link-time wrappers and the tests. PortObjectsTest::SetUp
// clears it, since a count or forced status left by one test would otherwise carry into the next.
std::atomic<int> gStationPauses{0};
std::atomic<int> gStationRestarts{0};
std::atomic<NDIS_STATUS> gStationPauseStatus{NDIS_STATUS_SUCCESS};
}  // namespace

// The part after __real_ is the mangled C++ name: 12 is the length of StationPause and P5_PORT is
// a pointer to the five-letter type _PORT. A changed name or parameter list changes the symbol, so
// these declarations, the wrappers and the linker's wrap options must change together. extern "C"
// keeps the compiler from mangling the names a second time.
extern "C" NDIS_STATUS __real__Z12StationPauseP5_PORT(PPORT Port);
extern "C" NDIS_STATUS __real__Z14StationRestartP5_PORT(PPORT Port);

// The real pause runs even when a failure is forced, so the station really goes through its pause
// and only the status that the port layer sees is replaced.
extern "C" NDIS_STATUS __wrap__Z12StationPauseP5_PORT(PPORT Port)
{
    gStationPauses++;
    NDIS_STATUS status = __real__Z12StationPauseP5_PORT(Port);
    // Without a forced status the real result passes through, so a genuine failure of the
    // station's pause still reaches the test.
    return gStationPauseStatus.load() != NDIS_STATUS_SUCCESS ? gStationPauseStatus.load() : status;
}

extern "C" NDIS_STATUS __wrap__Z14StationRestartP5_PORT(PPORT Port)
{
    gStationRestarts++;
    return __real__Z14StationRestartP5_PORT(Port);
}

namespace {

class PortObjectsTest : public PortFixture {
protected:
    void SetUp() override
    {
        PortFixture::SetUp();
        // Cleared after the base set-up, so whatever that runs is not counted and each test starts
        // from zero.
        gStationPauses = 0;
        gStationRestarts = 0;
        gStationPauseStatus = NDIS_STATUS_SUCCESS;
    }
};

// Each hook name serves two slots; the typed constants give it the handler type of the slot it is
// compared with.
const PORT_SEND_COMPLETE_HANDLER kIgnoreSend = PortHookIgnore;
const PORT_RECEIVE_RETURN_HANDLER kIgnoreReceive = PortHookIgnore;
const PORT_SEND_CHECK_HANDLER kAcceptSend = PortHookAccept;
const PORT_RECEIVE_FILTER_HANDLER kAcceptReceive = PortHookAccept;

// The slots of a port that has no type hooks installed: straight after PortCreate, and again after
// a failed change of type. EXPECT rather than ASSERT lets one run report every slot that is wrong.
void ExpectDefaultSlots(const PORT *port)
{
    EXPECT_EQ(port->Handlers.OidRequest, PortOidRequest);
    EXPECT_EQ(port->Handlers.DirectOidRequest, PortDirectOidNotSupported);
    EXPECT_EQ(port->Handlers.SendCheck, kAcceptSend);
    EXPECT_EQ(port->Handlers.SendComplete, kIgnoreSend);
    EXPECT_EQ(port->Handlers.ReceiveFilter, kAcceptReceive);
    EXPECT_EQ(port->Handlers.ReceiveReturn, kIgnoreReceive);
}

// A station replaces three of the six defaults: OidRequest, SendCheck and ReceiveFilter. The other
// three are checked as well because a previous type may have filled them.
void ExpectStationSlots(const PORT *port)
{
    EXPECT_EQ(port->Handlers.OidRequest, StationOidRequest);
    EXPECT_EQ(port->Handlers.DirectOidRequest, PortDirectOidNotSupported);
    EXPECT_EQ(port->Handlers.SendCheck, StationSendCheck);
    EXPECT_EQ(port->Handlers.SendComplete, kIgnoreSend);
    EXPECT_EQ(port->Handlers.ReceiveFilter, StationReceiveFrames);
    EXPECT_EQ(port->Handlers.ReceiveReturn, kIgnoreReceive);
}

// The soft AP replaces every default except ReceiveReturn. DirectOidRequest and SendComplete are
// the two it sets and a station does not, so they show whether a change back to station resets the
// slots.
void ExpectSoftApSlots(const PORT *port)
{
    EXPECT_EQ(port->Handlers.OidRequest, SoftApOidRequest);
    EXPECT_EQ(port->Handlers.DirectOidRequest, SoftApDirectOidRequest);
    EXPECT_EQ(port->Handlers.SendCheck, SoftApSendCheck);
    EXPECT_EQ(port->Handlers.SendComplete, SoftApSendComplete);
    EXPECT_EQ(port->Handlers.ReceiveFilter, SoftApReceiveFrames);
    EXPECT_EQ(port->Handlers.ReceiveReturn, kIgnoreReceive);
}

// The port is created but not started, so its slots still hold the defaults whatever its type; the
// type's own hooks are expected only on ports from StartedPort.
TEST_F(PortObjectsTest, CreatedPortIsPausedOnceWithDefaultsAndItsTypeContext)
{
    struct Case {
        PORT_TYPE type;
        NDIS_PORT_NUMBER number;
        ULONG operationMode;
    };
    const Case cases[] = {
        {PORT_TYPE_STATION, NDIS_DEFAULT_PORT_NUMBER, DOT11_OPERATION_MODE_EXTENSIBLE_STATION},
        {PORT_TYPE_SOFTAP, NDIS_DEFAULT_PORT_NUMBER, DOT11_OPERATION_MODE_EXTENSIBLE_AP},
    };
    for (const Case &c : cases) {
        PPORT port = NULL;
        ASSERT_EQ(PortCreate(&adapter_, c.type, &port), NDIS_STATUS_SUCCESS) << c.type;
        EXPECT_EQ(port->Type, c.type);
        EXPECT_EQ(port->PortNumber, c.number);
        // Creation counts as one pause, so a new port needs one PortRestart before its count
        // reaches 0 and the paused flag clears.
        EXPECT_EQ(port->PauseCount, 1u);
        EXPECT_EQ(port->Flags, PORT_FLAG_PAUSED);
        EXPECT_EQ(port->State, PORT_STATE_INIT);
        EXPECT_EQ(port->AutoConfig, 3u);
        EXPECT_EQ(port->OperationMode, c.operationMode);
        ASSERT_NE(port->TypeContext, nullptr);
        // Reads the first pointer of the context without knowing its type, which works only while
        // each type's context keeps the link to its port as its first member.
        EXPECT_EQ(*(PPORT *)port->TypeContext, port) << "the type context links back to its port";
        ASSERT_NE(port->Proxy, nullptr);
        EXPECT_EQ(port->Proxy->Port, port);
        ExpectDefaultSlots(port);
        PortFree(port, TRUE);
    }
    EXPECT_EQ(adapter_.ControlPort->PortNumber, PORT_CONTROL_PORT_NUMBER);
    EXPECT_EQ(adapter_.ControlPort->SendThread, nullptr) << "the control port has no send thread";
}

TEST_F(PortObjectsTest, CreateAndStartUnderEveryFailedAllocationLeakNothing)
{
    // Each allocation of a station port's creation and start fails in turn;
    // the port layer undoes its own half each time.
    std::map<ULONG, PoolTagStats> before = PoolLedger();
    bool reachedSuccess = false;
    // Round n fails the nth allocation. If the path makes k allocations, rounds 1 to k fail and
    // round k + 1 is the first to succeed, which ends the loop. With n at most 39, the path may
    // make up to 38 allocations before this bound has to grow.
    for (uint64_t n = 1; n < 40 && !reachedSuccess; n++) {
        FaultFailNthAllocation(n);
        PPORT port = NULL;
        NDIS_STATUS status = PortCreate(&adapter_, PORT_TYPE_STATION, &port);
        if (status == NDIS_STATUS_SUCCESS) {
            status = PortStart(port, adapter_.Arbiter, adapter_.Settings);
            if (status == NDIS_STATUS_SUCCESS) {
                reachedSuccess = true;
                // Only a port whose start succeeded is stopped. After a failed start the port goes
                // straight to PortFree, so PortStart must have released whatever it had taken
                // itself.
                PortStop(port, TRUE);
            }
            PortFree(port, TRUE);
        } else {
            EXPECT_EQ(port, nullptr);
        }
        // Disarmed before the ledger is read; in the successful round the nth allocation was never
        // reached, and the fault would otherwise stay armed for later code.
        FaultClear();
        if (!reachedSuccess) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
        }
        std::map<ULONG, PoolTagStats> after = PoolLedger();
        for (const auto &[tag, stats] : after) {
            // Indexing the earlier map creates an empty entry for a tag first seen in this round,
            // so such a tag must be back at zero live blocks.
            EXPECT_EQ(stats.liveBlocks, before[tag].liveBlocks) << "tag " << PoolTagName(tag) << " after failing allocation " << n;
        }
    }
    // Fails if the bound ran out first, since then some allocations were never made to fail.
    EXPECT_TRUE(reachedSuccess);
}

TEST_F(PortObjectsTest, PauseAndRestartNestAndCallTheTypeOnlyOnTheOuterTransitions)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);

    // The adapter-wide restart after initialisation ends the creation pause.
    EXPECT_EQ(PortRestart(port, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->PauseCount, 0u);
    EXPECT_EQ(port->Flags & (PORT_FLAG_PAUSED | PORT_FLAG_PAUSING), 0u);
    // Exactly one restart shows that StartedPort left the port in its creation pause. The first
    // step below expects one pause in total, so that creation pause never reached the station's
    // hook.
    EXPECT_EQ(gStationRestarts, 1);

    // The count is the nesting depth after the step; pauses and restarts are running totals since
    // SetUp, with the restart above already included.
    struct Step {
        bool pause;
        ULONG count;
        bool paused;
        int pauses;
        int restarts;
    };
    const Step steps[] = {
        {true, 1, true, 1, 1},
        {true, 2, true, 1, 1},    // already paused: the type is not called
        {true, 3, true, 1, 1},
        {false, 2, true, 1, 1},   // inner restarts leave it paused
        {false, 1, true, 1, 1},
        {false, 0, false, 1, 2},  // the last restart runs the type's restart
        {true, 1, true, 2, 2},
    };
    int i = 0;
    // The depth runs 0, 1, 2, 3, 2, 1, 0, 1. The station's pause runs only on a step from 0 to 1
    // and its restart only on the step from 1 to 0, which gives two of each by the end.
    for (const Step &s : steps) {
        EXPECT_EQ(s.pause ? PortPause(port, 0) : PortRestart(port, 0), NDIS_STATUS_SUCCESS) << "step " << i;
        EXPECT_EQ(port->PauseCount, s.count) << "step " << i;
        EXPECT_EQ((port->Flags & PORT_FLAG_PAUSED) != 0, s.paused) << "step " << i;
        // The pausing flag marks a transition only and must be gone by the time either call
        // returns.
        EXPECT_EQ(port->Flags & PORT_FLAG_PAUSING, 0u) << "step " << i;
        EXPECT_EQ(gStationPauses, s.pauses) << "step " << i;
        EXPECT_EQ(gStationRestarts, s.restarts) << "step " << i;
        i++;
    }
}

TEST_F(PortObjectsTest, PortWhoseTypePauseFailsIsStillFlaggedPaused)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    // Brings the depth to 0 first. On a port that is still paused, PortPause would only add to the
    // count without calling the station, and the forced failure would never show.
    ASSERT_EQ(PortRestart(port, 0), NDIS_STATUS_SUCCESS);

    gStationPauseStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(PortPause(port, 0), STATUS_UNSUCCESSFUL);
    // Masking both flags and comparing with one checks two things: paused is set and pausing is no
    // longer set.
    EXPECT_EQ(port->Flags & (PORT_FLAG_PAUSED | PORT_FLAG_PAUSING), PORT_FLAG_PAUSED);
    EXPECT_EQ(port->PauseCount, 1u);

    gStationPauseStatus = NDIS_STATUS_SUCCESS;
    // The failed pause still took the count to 1, so a single restart undoes it. A caller has to
    // balance a failed PortPause just like a successful one.
    EXPECT_EQ(PortRestart(port, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->Flags & PORT_FLAG_PAUSED, 0u);
}

TEST_F(PortObjectsTest, SendThreadStartsWithThePortAndEndsAtItsStopWithoutWaitingOutItsTimeOut)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(port->SendThread, nullptr);
    EXPECT_EQ(port->Flags & PORT_FLAG_STOPPING, 0u);
    EXPECT_EQ(port->SenderToken, 1);

    // The thread waits 2 s for its event; the stop wakes it, so the virtual
    // clock does not have to reach that deadline.
    int64_t before = ClockElapsed100ns();
    StopAndFree(port);
    // The clock counts in units of 100 ns, so 2000 ms times 10000 is 20,000,000 units, or 2 s. The
    // measured time covers both the stop and the free.
    EXPECT_LT(ClockElapsed100ns() - before, 2000LL * 10000) << "the stop waited for the thread's time-out";
}

TEST_F(PortObjectsTest, StationToSoftApAndBackKeepsPortNumberProxySendMachineryAndSetsEverySlot)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    // A number other than the default, so that a change of type which reset it would be noticed.
    port->PortNumber = 2;  // as a port made for OID_DOT11_CREATE_MAC
    PHW_PROXY proxy = port->Proxy;
    PMAC_SLOT slot = proxy->Slot;
    // Must be set here, or the comparison at the end could pass with two null pointers.
    ASSERT_NE(slot, nullptr);
    // The thread and pool are remembered by address; equality after two changes shows that they
    // were kept, not torn down and built again.
    PVOID thread = port->SendThread;
    NDIS_HANDLE pool = port->NblPool;
    ExpectStationSlots(port);

    ASSERT_EQ(PortChangeType(port, PORT_TYPE_SOFTAP), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->Type, PORT_TYPE_SOFTAP);
    EXPECT_EQ(proxy->PortType, PORT_TYPE_SOFTAP);
    ExpectSoftApSlots(port);

    ASSERT_EQ(PortChangeType(port, PORT_TYPE_STATION), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->Type, PORT_TYPE_STATION);
    EXPECT_EQ(proxy->PortType, PORT_TYPE_STATION);
    EXPECT_EQ(port->OperationMode, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    // The soft AP's direct-OID and send-completion slots must not survive
    // on a station context.
    ExpectStationSlots(port);

    EXPECT_EQ(port->PortNumber, 2u);
    EXPECT_EQ(port->Proxy, proxy);
    EXPECT_FALSE(proxy->Stopping) << "the proxy stays through a change of type";
    EXPECT_EQ(proxy->Slot, slot) << "and so does its MAC slot";
    EXPECT_EQ(port->SendThread, thread);
    EXPECT_EQ(port->NblPool, pool);
    ASSERT_NE(port->TypeContext, nullptr);
    EXPECT_EQ(*(PPORT *)port->TypeContext, port);
}

TEST_F(PortObjectsTest, FailedChangeOfTypeLeavesNoContextAndTheNextChangeRecovers)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);

    // Fails allocations that carry the soft AP's tag, so the change breaks while the new type's
    // context is being made.
    FaultFailTag(POOL_TAG_SOFTAP);
    EXPECT_EQ(PortChangeType(port, PORT_TYPE_SOFTAP), STATUS_INSUFFICIENT_RESOURCES);
    FaultClear();
    // Neither the old station context nor part of a soft AP one may remain, and the slots must be
    // back at the defaults so that no hook runs without its context.
    EXPECT_EQ(port->TypeContext, nullptr);
    ExpectDefaultSlots(port);
    // The caller resets the port after a failed switch.
    PortResetHandlers(port);
    EXPECT_EQ(port->Type, PORT_TYPE_NONE);
    EXPECT_EQ(port->OperationMode, 0u);
    // A port without a type accepts no operation mode; it needs a successful PortChangeType first.
    EXPECT_EQ(PortSetOperationMode(port, DOT11_OPERATION_MODE_EXTENSIBLE_STATION), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(PortChangeType(port, PORT_TYPE_CONTROL), STATUS_INVALID_PARAMETER) << "only station and soft AP";
    EXPECT_EQ(port->TypeContext, nullptr);

    // The port is not created again: a change from no type at all is enough to make it a working
    // station.
    ASSERT_EQ(PortChangeType(port, PORT_TYPE_STATION), NDIS_STATUS_SUCCESS);
    ExpectStationSlots(port);
}

TEST_F(PortObjectsTest, OperationModeHookAndTypeForMode)
{
    struct ModeCase {
        ULONG mode;
        PORT_TYPE type;
    };
    // Of these modes only the AP mode selects the soft AP. Network monitor and 0, the mode of a
    // port that was reset, both fall to station.
    const ModeCase modes[] = {
        {DOT11_OPERATION_MODE_EXTENSIBLE_AP, PORT_TYPE_SOFTAP},
        {DOT11_OPERATION_MODE_EXTENSIBLE_STATION, PORT_TYPE_STATION},
        {DOT11_OPERATION_MODE_NETWORK_MONITOR, PORT_TYPE_STATION},
        {0, PORT_TYPE_STATION},
    };
    for (const ModeCase &m : modes) {
        EXPECT_EQ(PortTypeForOperationMode(m.mode), m.type) << m.mode;
    }

    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(PortSetOperationMode(port, DOT11_OPERATION_MODE_NETWORK_MONITOR), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->OperationMode, DOT11_OPERATION_MODE_NETWORK_MONITOR);
    // Monitor mode switches automatic configuration off, and the return to station mode below must
    // restore the value the port was created with.
    EXPECT_EQ(port->AutoConfig, 0u);
    EXPECT_EQ(PortSetOperationMode(port, DOT11_OPERATION_MODE_EXTENSIBLE_STATION), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->AutoConfig, 3u);

    // The control port refuses a mode but keeps it stored.
    EXPECT_EQ(PortSetOperationMode(adapter_.ControlPort, DOT11_OPERATION_MODE_EXTENSIBLE_STATION),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(adapter_.ControlPort->OperationMode, DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
}

TEST_F(PortObjectsTest, FindAndRemoveInThePortArray)
{
    // Bare zeroed structures on the stack, not made by PortCreate, with just the fields this test
    // needs. Both are removed again before the test ends, so the adapter's array keeps no pointer
    // to these locals.
    PORT a{}, b{};
    a.Adapter = &adapter_;
    a.PortNumber = 0;
    b.Adapter = &adapter_;
    b.PortNumber = 2;
    PORT outside{};
    outside.Adapter = &adapter_;

    adapter_.VirtualPorts[0] = &a;
    adapter_.VirtualPorts[1] = &b;
    adapter_.VirtualPortCount = 2;
    EXPECT_EQ(AdapterFindPort(&adapter_, 0), &a);
    EXPECT_EQ(AdapterFindPort(&adapter_, 2), &b);
    // Port b sits at index 1 but has number 2, so this shows that the search compares port numbers
    // and not array positions.
    EXPECT_EQ(AdapterFindPort(&adapter_, 1), nullptr);
    EXPECT_EQ(AdapterFindPort(&adapter_, PORT_CONTROL_PORT_NUMBER), nullptr) << "the control port is never found";

    // This port has number 0, the same as a, but is not in the array. Removal must therefore match
    // the pointer; matching by number would take out a.
    AdapterRemovePort(&outside);
    EXPECT_EQ(adapter_.VirtualPortCount, 2u);

    AdapterRemovePort(&a);
    EXPECT_EQ(adapter_.VirtualPortCount, 1u);
    // Removal closes the gap: b moves from index 1 to 0 and the freed last entry is cleared, so
    // the used entries stay contiguous from 0 to the count.
    EXPECT_EQ(adapter_.VirtualPorts[0], &b);
    EXPECT_EQ(adapter_.VirtualPorts[1], nullptr);
    EXPECT_EQ(AdapterFindPort(&adapter_, 0), nullptr);

    AdapterRemovePort(&b);
    EXPECT_EQ(adapter_.VirtualPortCount, 0u);
    // A second removal must change nothing; the count is unsigned and would wrap if it were
    // lowered below 0.
    AdapterRemovePort(&b);
    EXPECT_EQ(adapter_.VirtualPortCount, 0u);
}

TEST_F(PortObjectsTest, StoppedPortLeavesItsPoolAndLookasidesEmpty)
{
    std::map<ULONG, PoolTagStats> before = PoolLedger();
    size_t poolsBefore = TrackedCount("NET_BUFFER_LIST pool");
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(TrackedCount("NET_BUFFER_LIST pool"), poolsBefore + 1);

    // Use the pool and both lookasides the way the data paths do.
    UCHAR frame[64] = {};
    PMDL mdl = NdisAllocateMdl(port->NdisHandle, frame, sizeof(frame));
    ASSERT_NE(mdl, nullptr);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(port->NblPool, 0, 0, mdl, 0, sizeof(frame));
    ASSERT_NE(nbl, nullptr);
    auto *descriptor = (PSEND_DESCRIPTOR)NdisAllocateFromNPagedLookasideList(&port->DescriptorLookaside);
    auto *fragment = (PSEND_FRAGMENT)NdisAllocateFromNPagedLookasideList(&port->FragmentLookaside);
    ASSERT_NE(descriptor, nullptr);
    ASSERT_NE(fragment, nullptr);
    // Released in the reverse order of allocation. The MDL goes last because the NBL refers to it,
    // and freeing the NBL does not free an MDL that the caller supplied.
    NdisFreeToNPagedLookasideList(&port->FragmentLookaside, fragment);
    NdisFreeToNPagedLookasideList(&port->DescriptorLookaside, descriptor);
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);

    // Read before StopAndFree, since the lookaside lists live inside the port and are gone with
    // it.
    EXPECT_EQ(port->DescriptorLookaside.L.TotalAllocates, port->DescriptorLookaside.L.TotalFrees);
    EXPECT_EQ(port->FragmentLookaside.L.TotalAllocates, port->FragmentLookaside.L.TotalFrees);
    StopAndFree(port);

    std::map<ULONG, PoolTagStats> after = PoolLedger();
    for (const auto &[tag, stats] : after) {
        EXPECT_EQ(stats.liveBlocks, before[tag].liveBlocks) << "tag " << PoolTagName(tag);
    }
    EXPECT_EQ(TrackedCount("NET_BUFFER_LIST pool"), poolsBefore);
    EXPECT_TRUE(VerifierFindings().empty());
}

TEST_F(PortObjectsTest, NblStillOutAtStopIsFoundByTheVerifier)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    // Taken from the port's pool with no MDL and no data, and deliberately not returned before the
    // stop.
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(port->NblPool, 0, 0, NULL, 0, 0);
    ASSERT_NE(nbl, nullptr);
    StopAndFree(port);

    std::vector<Finding> findings = VerifierFindings();
    // Stops the test here if there is no finding, because the next line reads the first one.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, "ndis.nbl-pool-not-empty");
    // The finding was expected, so it is taken off the record once it has been checked.
    VerifierClear();
    // The orphan is what the unload check would name; give its memory back.
    UntrackObject("NET_BUFFER_LIST", nbl);
    // Freed as plain pool memory under the port's tag, since the NBL pool it came from no longer
    // exists after StopAndFree.
    ExFreePoolWithTag(nbl, POOL_TAG_PORT);
}

}  // namespace
