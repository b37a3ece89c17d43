// The control port's OIDs, NDIS ports and exclusive-access work on a bare
// adapter: creation and deletion of the extra port with the NDIS port calls
// in order, the refusals, injected failures, nested pause and restart, the
// drain of calls in progress, where the work runs, the power-state order,
// termination when exclusive access cannot be had, and halt.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control_port_fixture.h"
#include "driver/oid.h"
#include "sharing/hw_proxy.h"
#include "sharing/proxy_interface.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// One call of a station hook the tests watch.
struct HookCall {
    std::string hook;
    PPORT port = nullptr;
    ULONG value = 0;                    // the power state handed to the power hook
    bool inControlWorker = false;       // the control proxy's worker was running
    bool onTestThread = false;
    bool proxyActive = false;           // the port's proxy context was on the device
    ULONG storedPowerState = 0;         // the control port's stored state at the call
    // NDIS port numbers held at the moment of the call. The hook log and the NDIS event log are
    // separate lists, so this snapshot is what lets a test order a station hook against an
    // allocation or a free.
    std::vector<NDIS_PORT_NUMBER> allocatedPorts;
};

// Guards gCalls alone. Hooks append from whichever thread runs them, the control proxy's worker or
// the test thread, while the test thread reads and clears the list.
std::mutex gLock;
std::vector<HookCall> gCalls;
// Set only after the fixture's SetUp has finished, so a hook that runs before that finds null and
// Note leaves the fields that depend on it at their defaults.
PADAPTER gAdapter = nullptr;
ndis::MiniportAdapter *gNdisAdapter = nullptr;
std::thread::id gTestThread;
std::atomic<NDIS_STATUS> gRestartStatus{NDIS_STATUS_SUCCESS};
// Works as a pair with gFailAccess: the skips are used up first, then the failures, and after that
// requests go through again. With a skip of 2 and a failure count of 1, requests one and two pass,
// the third fails and the fourth passes.
std::atomic<int> gAccessSkip{0};   // requests let through before the failures
std::atomic<int> gFailAccess{0};   // requests that then fail

// Takes a pointer to member so that one helper can read WorkerRunning, Active or Stopping, each
// under the proxy's lock. The value is a snapshot and may be out of date once the lock is
// released.
bool ProxyFlag(PHW_PROXY proxy, BOOLEAN HW_PROXY::*field)
{
    ProxyLock(proxy);
    bool value = proxy->*field != FALSE;
    ProxyUnlock(proxy);
    return value;
}

// The wrappers call this before the real hook, so each record shows the state on entry, not what
// the hook makes of it. The proxy and NDIS queries are finished before gLock is taken, so gLock is
// never held while another lock is requested here.
void Note(const char *hook, PPORT port, ULONG value = 0)
{
    HookCall call;
    call.hook = hook;
    call.port = port;
    call.value = value;
    call.onTestThread = std::this_thread::get_id() == gTestThread;
    if (gAdapter != nullptr && gAdapter->ControlPort != nullptr) {
        call.inControlWorker = ProxyFlag(gAdapter->ControlPort->Proxy, &HW_PROXY::WorkerRunning);
        // Copied at the time of the call because the stored state moves on during a power change.
        // By the time a test looks, it could no longer tell whether the hook ran before or after
        // the update.
        call.storedPowerState = ((PCONTROL_PORT_EXT)gAdapter->ControlPort->TypeContext)->DevicePowerState;
    }
    call.proxyActive = ProxyFlag(port->Proxy, &HW_PROXY::Active);
    if (gNdisAdapter != nullptr) {
        call.allocatedPorts = gNdisAdapter->AllocatedPorts();
    }
    std::lock_guard<std::mutex> guard(gLock);
    gCalls.push_back(call);
}

// Returns copies in the order of the calls, so the caller can walk them without holding gLock. It
// takes gLock itself, and std::mutex is not recursive: code that already holds the lock must read
// gCalls directly.
std::vector<HookCall> Calls(const std::string &hook)
{
    std::lock_guard<std::mutex> guard(gLock);
    std::vector<HookCall> out;
    for (const HookCall &c : gCalls) {
        if (c.hook == hook) {
            out.push_back(c);
        }
    }
    return out;
}

void ClearCalls()
{
    std::lock_guard<std::mutex> guard(gLock);
    gCalls.clear();
}

}  // namespace

// The names follow the GNU linker's --wrap scheme: calls to a wrapped symbol go to __wrap_ plus
// the symbol, and __real_ plus the symbol reaches the wrapped function. The symbol is the mangled
// C++ name, here _Z12StationPauseP5_PORT, and extern "C" keeps it from being mangled a second
// time. The name encodes the parameter types, so a change to the hook's signature needs a new name
// in both declarations.
extern "C" NDIS_STATUS __real__Z12StationPauseP5_PORT(PPORT Port);
extern "C" NDIS_STATUS __wrap__Z12StationPauseP5_PORT(PPORT Port)
{
    Note("pause", Port);
    return __real__Z12StationPauseP5_PORT(Port);
}

extern "C" NDIS_STATUS __real__Z14StationRestartP5_PORT(PPORT Port);
extern "C" NDIS_STATUS __wrap__Z14StationRestartP5_PORT(PPORT Port)
{
    Note("restart", Port);
    NDIS_STATUS status = __real__Z14StationRestartP5_PORT(Port);
    // The real restart has already run when a forced status replaces its result, so the port's own
    // restart work is done even though the caller sees a failure.
    return gRestartStatus.load() != NDIS_STATUS_SUCCESS ? gRestartStatus.load() : status;
}

extern "C" NDIS_STATUS __real__Z20StationSetPowerStateP5_PORT24_NDIS_DEVICE_POWER_STATE(PPORT Port,
                                                                                         NDIS_DEVICE_POWER_STATE State);
extern "C" NDIS_STATUS __wrap__Z20StationSetPowerStateP5_PORT24_NDIS_DEVICE_POWER_STATE(PPORT Port,
                                                                                         NDIS_DEVICE_POWER_STATE State)
{
    // State goes into the record's value, next to the stored power state that Note reads.
    // Comparing the two shows on which side of the state change the hook ran.
    Note("power", Port, State);
    return __real__Z20StationSetPowerStateP5_PORT24_NDIS_DEVICE_POWER_STATE(Port, State);
}

extern "C" VOID __real__Z11StationStopP5_PORT(PPORT Port);
extern "C" VOID __wrap__Z11StationStopP5_PORT(PPORT Port)
{
    Note("stop", Port);
    __real__Z11StationStopP5_PORT(Port);
}

extern "C" NDIS_STATUS __real__Z17ProxyRunExclusiveP9_HW_PROXYPFiP5_PORTPvES3_P19_PROXY_STATUS_EVENTh(
    PHW_PROXY Proxy, PROXY_CALLER_ROUTINE Routine, PVOID Context, PPROXY_STATUS_EVENT AbortEvent, BOOLEAN MustNotFail);
// Counts requests for exclusive access and can turn chosen ones into failures. A failed request
// returns before the real function is entered, so Routine does not run for it, and MustNotFail has
// no say in the injection.
extern "C" NDIS_STATUS __wrap__Z17ProxyRunExclusiveP9_HW_PROXYPFiP5_PORTPvES3_P19_PROXY_STATUS_EVENTh(
    PHW_PROXY Proxy, PROXY_CALLER_ROUTINE Routine, PVOID Context, PPROXY_STATUS_EVENT AbortEvent, BOOLEAN MustNotFail)
{
    if (gAccessSkip.load() > 0) {
        gAccessSkip--;
    } else if (gFailAccess.load() > 0) {
        gFailAccess--;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return __real__Z17ProxyRunExclusiveP9_HW_PROXYPFiP5_PORTPvES3_P19_PROXY_STATUS_EVENTh(Proxy, Routine, Context,
                                                                                           AbortEvent, MustNotFail);
}

namespace {

class ControlPortTest : public ControlPortFixture {
protected:
    // The injection counters are reset before the base SetUp, so nothing left from an earlier test
    // can fail the bring-up. ClearCalls comes last and drops the hook calls of the bring-up
    // itself, so a test counts from zero.
    void SetUp() override
    {
        gTestThread = std::this_thread::get_id();
        gRestartStatus = NDIS_STATUS_SUCCESS;
        gAccessSkip = 0;
        gFailAccess = 0;
        ControlPortFixture::SetUp();
        gAdapter = &adapter_;
        gNdisAdapter = ndisAdapter_.get();
        ClearCalls();
    }
    // Injection is switched off before the base TearDown, which may need exclusive access to stop
    // what the test left running. The globals outlive the fixture, so they are set back to null
    // afterwards.
    void TearDown() override
    {
        gRestartStatus = NDIS_STATUS_SUCCESS;
        gAccessSkip = 0;
        gFailAccess = 0;
        ControlPortFixture::TearDown();
        gAdapter = nullptr;
        gNdisAdapter = nullptr;
    }

    // The index is a position in VirtualPorts, not an NDIS port number, though the two agree in
    // these tests: the default port is 0 and a created one is 1.
    PPORT Port(ULONG index) { return adapter_.VirtualPorts[index]; }

    // The state every refused or undone request must leave: one running
    // port, no NDIS port, two claimed slots, no pause in force.
    void ExpectOnlyTheDefaultPort()
    {
        EXPECT_EQ(adapter_.VirtualPortCount, 1u);
        EXPECT_EQ(Port(0)->PortNumber, 0u);
        EXPECT_TRUE(ndisAdapter_->AllocatedPorts().empty());
        EXPECT_TRUE(ndisAdapter_->ActivePorts().empty());
        // Two slots are claimed while only one virtual port exists. A created port takes the
        // third, MacSlots[2], so a count of 3 here would mean that an undone creation kept its
        // slot.
        EXPECT_EQ(ClaimedSlots(), 2u);
        EXPECT_EQ(adapter_.ControlPort->PauseCount, 0u);
        EXPECT_EQ(Port(0)->PauseCount, 0u);
        EXPECT_EQ(adapter_.Flags & (ADAPTER_FLAG_PAUSED | ADAPTER_FLAG_PAUSING), 0u);
    }
};

// ---- Creation and deletion ---------------------------------------------------------------

TEST_F(ControlPortTest, CreateMacCompletesWithTheMacInfoBeforeThePortIsActivated)
{
    // The fill makes untouched bytes visible: uReserved must read back as 0xCCCCCCCC, while the
    // port number and the MAC address must have been overwritten.
    std::vector<UCHAR> input(sizeof(DOT11_MAC_INFO), 0xCC);
    // Issued on NDIS port 5, which does not exist. The request still succeeds and the new port
    // still gets number 1, so the port it arrives on does not decide the result.
    OidCall call = Method(OID_DOT11_CREATE_MAC, input, sizeof(DOT11_MAC_INFO), 5);
    ASSERT_TRUE(call.result.completed);
    // Activation follows the completion of the request, so the test has to wait for it before it
    // looks at the active ports or the event order.
    EXPECT_TRUE(ndisAdapter_->WaitForPorts({1}));
    EXPECT_TRUE(call.result.pended);
    ASSERT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.result.bytesWritten, sizeof(DOT11_MAC_INFO));

    DOT11_MAC_INFO info;
    std::memcpy(&info, call.buffer.data(), sizeof(info));
    EXPECT_EQ(info.uReserved, 0xCCCCCCCCu) << "uReserved stays as the caller gave it";
    EXPECT_EQ(info.uNdisPortNumber, 1u);
    EXPECT_EQ(std::memcmp(info.MacAddr, kAdapterMac, 6), 0);

    ASSERT_EQ(adapter_.VirtualPortCount, 2u);
    PPORT created = Port(1);
    EXPECT_EQ(created->PortNumber, 1u);
    EXPECT_EQ(created->Type, PORT_TYPE_STATION);
    EXPECT_EQ(device_->MacSlots[2].Proxy, created->Proxy);
    EXPECT_EQ(created->PauseCount, 0u) << "the new port runs after the restart";
    EXPECT_EQ(Port(0)->PauseCount, 0u);
    EXPECT_EQ(adapter_.ControlPort->PauseCount, 0u);
    EXPECT_EQ(ndisAdapter_->ActivePorts(), std::vector<NDIS_PORT_NUMBER>{1});

    // Allocation, completion, activation: in that order.
    std::vector<std::string> order;
    // Flattens two kinds of event into one list of strings, so that a single comparison checks
    // kind, number and order together. The completion carries its byte count, which is why 16
    // appears in the expected text.
    for (const ndis::EventRecord &r : ndis::Events()) {
        if (const auto *p = std::get_if<ndis::PortEvent>(&r.event)) {
            order.push_back(std::string(ndis::PortEventKindName(p->kind)) + " " + std::to_string(p->port));
        } else if (const auto *o = std::get_if<ndis::OidCompletionEvent>(&r.event)) {
            order.push_back("complete " + std::to_string(o->bytesWritten));
        }
    }
    // The number must be allocated before the completion because the reply carries it.
    EXPECT_EQ(order, (std::vector<std::string>{"allocate 1", "complete 16", "activate 1"}));
    EXPECT_EQ(Calls("pause").size(), 1u) << "port 0 paused around the creation";
    // There is one restart more than there are pauses because a new port begins paused without its
    // pause hook having run.
    EXPECT_EQ(Calls("restart").size(), 2u) << "port 0 and the new port restarted";
}

TEST_F(ControlPortTest, ThirdPortIsRefusedWithoutAnyPause)
{
    ASSERT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
    // Both logs are emptied after the first creation, so the checks below see only what the
    // refused request did.
    ClearCalls();
    ndis::ClearEvents();

    // The argument names the ports NDIS already holds. With a refusal nothing is added, so the
    // wait ends with port 1 alone.
    OidCall call = CreateMac({1});
    EXPECT_EQ(call.result.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(call.result.bytesWritten, 0u);
    EXPECT_TRUE(Calls("pause").empty());
    EXPECT_TRUE(EventsOf<ndis::PortEvent>().empty());
    EXPECT_EQ(adapter_.VirtualPortCount, 2u);
}

TEST_F(ControlPortTest, DeleteMacCompletesThenDeactivatesThenFrees)
{
    ASSERT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
    // Drops the allocation and activation of port 1, which would otherwise stand at the head of
    // the order compared below.
    ndis::ClearEvents();

    OidCall call = DeleteMac(1);
    ASSERT_TRUE(call.result.completed);
    EXPECT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.result.bytesRead, sizeof(DOT11_MAC_INFO));

    std::vector<std::string> order;
    for (const ndis::EventRecord &r : ndis::Events()) {
        if (const auto *p = std::get_if<ndis::PortEvent>(&r.event)) {
            order.push_back(std::string(ndis::PortEventKindName(p->kind)) + " " + std::to_string(p->port));
        } else if (std::get_if<ndis::OidCompletionEvent>(&r.event) != nullptr) {
            order.push_back("complete");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"complete", "deactivate 1", "free 1"}));
    ExpectOnlyTheDefaultPort();

    // The number is free again: the next port gets it.
    OidCall again = CreateMac();
    ASSERT_EQ(again.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Port(1)->PortNumber, 1u);
}

// A deletion whose final restart fails still takes the NDIS port away: the
// port behind the number is gone.
TEST_F(ControlPortTest, DeleteMacWhoseRestartFailsStillReleasesTheNdisPort)
{
    ASSERT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
    // The pause and the termination get exclusive access, the restart not.
    gAccessSkip = 2;
    // Must be exactly one: the request that fails is the third, and any later one, such as those
    // of the teardown, goes through unless it is reset first.
    gFailAccess = 1;

    OidCall call = DeleteMac(1);
    EXPECT_EQ(call.result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(call.result.bytesRead, 0u);
    EXPECT_EQ(adapter_.VirtualPortCount, 1u);
    EXPECT_TRUE(ndisAdapter_->ActivePorts().empty());
    EXPECT_TRUE(ndisAdapter_->AllocatedPorts().empty());
    EXPECT_EQ(ClaimedSlots(), 2u);
    // The pause raised the count from 0 to 1, and the restart that failed did not bring it back
    // down.
    EXPECT_EQ(adapter_.ControlPort->PauseCount, 1u) << "the adapter stays paused";
}

// ---- Refusals -------------------------------------------------------------------------------

struct Refusal {
    const char *name;
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    std::vector<UCHAR> buffer;
    ULONG outputLength;
    NDIS_STATUS status;
    // The two counters are independent of the status. A bad power state in a set reports 4 read
    // and 4 needed, since the buffer was long enough and was looked at, while a buffer of 3 bytes
    // reports 0 read and 4 needed.
    UINT bytesRead, bytesNeeded;
};

std::vector<UCHAR> U32(ULONG value)
{
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

// Builds a DOT11_MAC_INFO with only the port number filled in. The number sits at offset 4, after
// the 4 bytes of uReserved; with the 6-byte address that makes 14 bytes, padded to 16.
std::vector<UCHAR> MacInfoFor(ULONG port)
{
    std::vector<UCHAR> b(sizeof(DOT11_MAC_INFO), 0);
    std::memcpy(b.data() + 4, &port, 4);
    return b;
}

TEST_F(ControlPortTest, RefusalsChangeNothing)
{
    // The delete cases separate two refusals: 0, 3 and 0xFFFFFFFF are outside the accepted numbers
    // and give INVALID_DATA, while 2 is accepted as a number but has no port and gives
    // INVALID_PORT. Power states run from D0 as 1 to D3 as 4, so 0 and 5 are the nearest values
    // outside. The cases with a wrong request type carry buffers of full length, so it is the type
    // that is refused.
    const std::vector<Refusal> cases = {
        {"create as set", NdisRequestSetInformation, OID_DOT11_CREATE_MAC, std::vector<UCHAR>(16), 0,
         STATUS_NOT_SUPPORTED, 0, 0},
        {"create as query", NdisRequestQueryInformation, OID_DOT11_CREATE_MAC, std::vector<UCHAR>(16), 0,
         STATUS_NOT_SUPPORTED, 0, 0},
        {"create with 15 bytes", NdisRequestMethod, OID_DOT11_CREATE_MAC, std::vector<UCHAR>(15), 15,
         NDIS_STATUS_INVALID_LENGTH, 0, 16},
        {"delete as query", NdisRequestQueryInformation, OID_DOT11_DELETE_MAC, MacInfoFor(1), 0,
         STATUS_NOT_SUPPORTED, 0, 0},
        {"delete as method", NdisRequestMethod, OID_DOT11_DELETE_MAC, MacInfoFor(1), 16, STATUS_NOT_SUPPORTED, 0, 0},
        {"delete with 15 bytes", NdisRequestSetInformation, OID_DOT11_DELETE_MAC, std::vector<UCHAR>(15), 0,
         NDIS_STATUS_INVALID_LENGTH, 0, 16},
        {"delete port 0", NdisRequestSetInformation, OID_DOT11_DELETE_MAC, MacInfoFor(0), 0,
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"delete port -1", NdisRequestSetInformation, OID_DOT11_DELETE_MAC, MacInfoFor(0xFFFFFFFF), 0,
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"delete port 3", NdisRequestSetInformation, OID_DOT11_DELETE_MAC, MacInfoFor(3), 0,
         NDIS_STATUS_INVALID_DATA, 0, 0},
        {"delete port 2 that does not exist", NdisRequestSetInformation, OID_DOT11_DELETE_MAC, MacInfoFor(2), 0,
         NDIS_STATUS_INVALID_PORT, 0, 0},
        {"set power with 3 bytes", NdisRequestSetInformation, OID_PNP_SET_POWER, std::vector<UCHAR>(3), 0,
         NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"set power 0", NdisRequestSetInformation, OID_PNP_SET_POWER, U32(0), 0, NDIS_STATUS_INVALID_DATA, 4, 4},
        {"set power 5", NdisRequestSetInformation, OID_PNP_SET_POWER, U32(5), 0, NDIS_STATUS_INVALID_DATA, 4, 4},
        {"set power as query", NdisRequestQueryInformation, OID_PNP_SET_POWER, U32(4), 0, STATUS_NOT_SUPPORTED, 0, 0},
        {"query power with 3 bytes", NdisRequestQueryInformation, OID_PNP_QUERY_POWER, std::vector<UCHAR>(3), 0,
         NDIS_STATUS_INVALID_LENGTH, 0, 4},
        {"query power 7", NdisRequestQueryInformation, OID_PNP_QUERY_POWER, U32(7), 0, NDIS_STATUS_INVALID_DATA, 0, 4},
        {"query power as set", NdisRequestSetInformation, OID_PNP_QUERY_POWER, U32(2), 0, STATUS_NOT_SUPPORTED, 0, 0},
    };
    // All cases share one adapter, so anything a refusal left behind would also show up in the
    // cases after it.
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        ClearCalls();
        ndis::ClearEvents();
        // Issue takes the request type as given; Method, Set and Query each stand for one type and
        // could not send the mismatched ones.
        OidCall call = Issue(c.type, c.oid, c.buffer, c.outputLength, 0);
        ASSERT_TRUE(call.result.completed);
        EXPECT_EQ(call.result.status, c.status);
        EXPECT_EQ(call.result.bytesRead, c.bytesRead);
        EXPECT_EQ(call.result.bytesNeeded, c.bytesNeeded);
        EXPECT_EQ(call.result.bytesWritten, 0u);
        EXPECT_TRUE(Calls("pause").empty());
        EXPECT_TRUE(Calls("power").empty());
        EXPECT_TRUE(EventsOf<ndis::PortEvent>().empty());
        // A refused request must not stay recorded as pending, since it has already been completed
        // to its issuer.
        EXPECT_EQ(adapter_.ControlPort->PendingOidRequest, nullptr);
        EXPECT_EQ(Ext()->DevicePowerState, (ULONG)NdisDeviceStateD0);
        ExpectOnlyTheDefaultPort();
    }
}

TEST_F(ControlPortTest, PowerAnswersThatNeedNoAccess)
{
    // The current state: success at once, no hook runs.
    OidCall same = SetPower(NdisDeviceStateD0);
    EXPECT_EQ(same.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(same.result.bytesRead, 4u);
    EXPECT_TRUE(Calls("power").empty());

    // The query says the state is supported and writes nothing.
    OidCall query = Query(OID_PNP_QUERY_POWER, U32(NdisDeviceStateD2));
    EXPECT_EQ(query.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query.result.bytesWritten, 0u);
    EXPECT_EQ(Ext()->DevicePowerState, (ULONG)NdisDeviceStateD0);
}

// ---- Injected failures -------------------------------------------------------------------------

TEST_F(ControlPortTest, FailedPortAllocationLeavesEverythingAsBefore)
{
    // Makes the NDIS port allocation itself fail, so the creation has to back out with the same
    // status and put back whatever it had set up by then.
    plat::FaultFailCall("NdisMAllocatePort", NDIS_STATUS_RESOURCES);
    OidCall call = CreateMac();
    EXPECT_EQ(call.result.status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(call.result.bytesWritten, 0u);
    ExpectOnlyTheDefaultPort();
    // The counts are compared with each other, not with a number, so the check holds whether the
    // failure came before or after the adapter was paused.
    EXPECT_EQ(Calls("pause").size(), Calls("restart").size());
    for (const ndis::PortEvent &e : EventsOf<ndis::PortEvent>()) {
        EXPECT_NE(e.kind, ndis::PortEvent::Kind::Activate);
    }
}

// Each allocation of the creation fails in turn until it succeeds; every
// failure is undone completely (the unload check finds any leak).
TEST_F(ControlPortTest, EachFailedAllocationOfTheCreationIsUndone)
{
    bool created = false;
    // Each round fails a later allocation. If a creation made 10, rounds 1 to 10 would fail and
    // round 11 would succeed, because its fault is never reached. The limit of 200 only stops the
    // loop from running on; reaching it leaves created false and fails the test below.
    for (uint64_t n = 1; n <= 200 && !created; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ClearCalls();
        ndis::ClearEvents();
        // Armed right before the request and cleared right after it, so that the test's own
        // allocations in the checks are not failed.
        plat::FaultFailNthAllocation(n);
        OidCall call = CreateMac();
        plat::FaultClear();
        ASSERT_TRUE(call.result.completed);
        if (call.result.status == NDIS_STATUS_SUCCESS) {
            created = true;
            break;
        }
        EXPECT_EQ(call.result.bytesWritten, 0u);
        ExpectOnlyTheDefaultPort();
        EXPECT_EQ(Calls("pause").size(), Calls("restart").size());
        for (const ndis::PortEvent &e : EventsOf<ndis::PortEvent>()) {
            EXPECT_NE(e.kind, ndis::PortEvent::Kind::Activate);
        }
    }
    EXPECT_TRUE(created);
    EXPECT_EQ(adapter_.VirtualPortCount, 2u);
}

// ---- Pause and restart -----------------------------------------------------------------------------

TEST_F(ControlPortTest, NestedPausesNeedAsManyRestarts)
{
    ASSERT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
    // The second pause raises the count from 1 to 2 and the restart lowers it to 1. The station
    // hooks run only when the count leaves or reaches 0, hence one pause call and no restart so
    // far.
    ASSERT_EQ(ControlPortPauseAll(adapter_.ControlPort, NULL), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ControlPortRestartAll(adapter_.ControlPort, NULL), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Calls("pause").size(), 1u);
    EXPECT_TRUE(Calls("restart").empty());
    EXPECT_NE(adapter_.Flags & ADAPTER_FLAG_PAUSED, 0u);
    EXPECT_NE(Port(0)->Flags & PORT_FLAG_PAUSED, 0u);

    // A creation while NDIS holds the adapter paused restarts nothing either.
    ASSERT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Calls("restart").empty());
    EXPECT_NE(Port(1)->Flags & PORT_FLAG_PAUSED, 0u);
    EXPECT_NE(adapter_.Flags & ADAPTER_FLAG_PAUSED, 0u);

    ASSERT_EQ(ndisAdapter_->Restart(), NDIS_STATUS_SUCCESS);
    // Both ports restart here, including the one created during the pause, although its pause hook
    // never ran.
    EXPECT_EQ(Calls("restart").size(), 2u);
    EXPECT_EQ(adapter_.Flags & ADAPTER_FLAG_PAUSED, 0u);
    EXPECT_EQ(Port(0)->Flags & PORT_FLAG_PAUSED, 0u);
    EXPECT_EQ(Port(1)->Flags & PORT_FLAG_PAUSED, 0u);
}

// The switch pauses and restarts the one port through the control port;
// the port keeps its number, proxy and slot both ways.
TEST_F(ControlPortTest, ModeSwitchThroughTheOidKeepsPortNumberProxyAndSlot)
{
    // Port, proxy and slot are remembered as pointers, so the checks in the loop prove that the
    // same objects are kept and not equal ones built anew.
    PPORT port = Port(0);
    PHW_PROXY proxy = port->Proxy;
    PMAC_SLOT slot = proxy->Slot;
    // Access point first, then station: the second switch leads back to the starting type, so both
    // directions are covered.
    const std::pair<ULONG, PORT_TYPE> modes[] = {{DOT11_OPERATION_MODE_EXTENSIBLE_AP, PORT_TYPE_SOFTAP},
                                                 {DOT11_OPERATION_MODE_EXTENSIBLE_STATION, PORT_TYPE_STATION}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.first);
        std::vector<UCHAR> buffer(8, 0);  // DOT11_CURRENT_OPERATION_MODE: uReserved, uCurrentOpMode
        std::memcpy(buffer.data() + 4, &mode.first, 4);
        OidCall call = Set(OID_DOT11_CURRENT_OPERATION_MODE, buffer);
        EXPECT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(call.result.bytesRead, 8u);
        ASSERT_EQ(adapter_.VirtualPortCount, 1u);
        EXPECT_EQ(Port(0), port);
        EXPECT_EQ(port->Type, mode.second);
        EXPECT_EQ(port->PortNumber, 0u);
        EXPECT_EQ(port->Proxy, proxy);
        EXPECT_EQ(proxy->Slot, slot);
        EXPECT_EQ(port->PauseCount, 0u) << "restarted after the switch";
        EXPECT_EQ(adapter_.ControlPort->PauseCount, 0u) << "no adapter-wide pause";
    }
    EXPECT_EQ(ClaimedSlots(), 2u);
}

TEST_F(ControlPortTest, PauseReturnsOnlyAfterTheCallInsideHasLeft)
{
    // Plays the part of a call that is still inside the driver. The pause has to wait until this
    // count is back at 0.
    InterlockedIncrement(&adapter_.CallsInProgress);
    std::atomic<bool> paused{false};
    // The pause blocks until the drain is over, so it needs a thread of its own while the test
    // thread looks on and later lets the call leave.
    plat::KnownThread pauser("pauser", [&] {
        EXPECT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
        paused = true;
    });
    // Half a second on the virtual clock: the pause is still draining.
    NdisMSleep(500000);
    EXPECT_FALSE(paused.load());
    EXPECT_NE(adapter_.Flags & ADAPTER_FLAG_PAUSING, 0u);
    // While the drain lasts, newcomers are already turned away with the paused status; otherwise
    // the count might never reach 0.
    EXPECT_EQ(AdapterNotReadyStatus(&adapter_), NDIS_STATUS_PAUSED);
    InterlockedDecrement(&adapter_.CallsInProgress);
    pauser.Join();
    EXPECT_TRUE(paused.load());
    EXPECT_EQ(adapter_.Flags & ADAPTER_FLAG_PAUSING, 0u);
    EXPECT_NE(adapter_.Flags & ADAPTER_FLAG_PAUSED, 0u);
}

TEST_F(ControlPortTest, EveryRoutineRunsInTheControlProxysWorker)
{
    ASSERT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ndisAdapter_->Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AdapterPausePort(&adapter_, Port(0)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AdapterRestartPort(&adapter_, Port(0)), NDIS_STATUS_SUCCESS);
    // D3 has to come first: the adapter is in D0, and setting the current state succeeds without
    // running a hook.
    ASSERT_EQ(SetPower(NdisDeviceStateD3).result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetPower(NdisDeviceStateD0).result.status, NDIS_STATUS_SUCCESS);

    std::lock_guard<std::mutex> guard(gLock);
    // One port gives six calls: pause and restart from NDIS, pause and restart of the single port,
    // and two power changes. The exact count keeps the loop from passing on an empty list.
    ASSERT_EQ(gCalls.size(), 6u);
    for (const HookCall &c : gCalls) {
        SCOPED_TRACE(c.hook);
        EXPECT_TRUE(c.inControlWorker);
        EXPECT_FALSE(c.onTestThread);
    }
}

TEST_F(ControlPortTest, PowerHooksRunBeforeGoingDownAndAfterComingBack)
{
    // A second port is needed to show that each port is told, and in the order of VirtualPorts.
    ASSERT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
    ClearCalls();

    ASSERT_EQ(SetPower(NdisDeviceStateD3).result.status, NDIS_STATUS_SUCCESS);
    std::vector<HookCall> down = Calls("power");
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].port, Port(0));
    EXPECT_EQ(down[1].port, Port(1));
    for (const HookCall &c : down) {
        EXPECT_EQ(c.value, (ULONG)NdisDeviceStateD3);
        EXPECT_EQ(c.storedPowerState, (ULONG)NdisDeviceStateD0) << "told before the stored state changes";
        EXPECT_TRUE(c.proxyActive) << "with its context on the device";
    }
    EXPECT_EQ(Ext()->DevicePowerState, (ULONG)NdisDeviceStateD3);

    ClearCalls();
    ASSERT_EQ(SetPower(NdisDeviceStateD0).result.status, NDIS_STATUS_SUCCESS);
    std::vector<HookCall> up = Calls("power");
    ASSERT_EQ(up.size(), 2u);
    for (const HookCall &c : up) {
        EXPECT_EQ(c.value, (ULONG)NdisDeviceStateD0);
        EXPECT_EQ(c.storedPowerState, (ULONG)NdisDeviceStateD0) << "told after the stored state changed";
    }
}

TEST_F(ControlPortTest, PowerSetWhoseAccessFailsChangesNothingAndStillSucceeds)
{
    gFailAccess = 1;
    OidCall call = SetPower(NdisDeviceStateD3);
    // The failure does not reach the issuer: the set succeeds, yet the stored state stays at D0
    // because the routine that would change it never ran.
    EXPECT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ext()->DevicePowerState, (ULONG)NdisDeviceStateD0);
    EXPECT_TRUE(Calls("power").empty());
}

// ---- Termination and halt ----------------------------------------------------------------------------

TEST_F(ControlPortTest, TerminationWithoutAccessStillStopsThePort)
{
    PPORT port = nullptr;
    // Created and started by hand, so that the test can call the termination directly and see its
    // status, which the OID path would wrap in a pause and a restart.
    ASSERT_EQ(PortCreate(&adapter_, PORT_TYPE_STATION, &port), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortStart(port, adapter_.Arbiter, adapter_.Settings), NDIS_STATUS_SUCCESS);
    ClearCalls();

    gFailAccess = 1;
    // The status reports that access was refused, but the stop is carried out all the same, on the
    // calling thread instead of in the worker.
    EXPECT_EQ(ControlPortTerminatePort(adapter_.ControlPort, port), STATUS_INSUFFICIENT_RESOURCES);
    std::vector<HookCall> stops = Calls("stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_TRUE(stops[0].onTestThread) << "stopped without exclusive access";
    EXPECT_TRUE(ProxyFlag(port->Proxy, &HW_PROXY::Stopping));
    EXPECT_EQ(port->SendThread, nullptr);
    EXPECT_EQ(ClaimedSlots(), 2u);
    // Termination stops the port but leaves its memory to the caller, which is why the fields
    // above can still be read. Without this call the unload check would find the port.
    PortFree(port, TRUE);
}

TEST_F(ControlPortTest, HaltReleasesTheCreatedNdisPortBeforePortZeroStops)
{
    ASSERT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
    // Both pointers are taken before the halt, which removes the ports. Afterwards they serve only
    // for comparison with the recorded calls.
    PPORT created = Port(1);
    PPORT first = Port(0);
    ClearCalls();
    ndis::ClearEvents();

    ndisAdapter_->Halt();
    std::vector<HookCall> stops = Calls("stop");
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].port, created);
    EXPECT_EQ(stops[1].port, first);
    EXPECT_TRUE(stops[1].allocatedPorts.empty()) << "port 1 deactivated and freed before port 0 stopped";
    // The log was cleared after the creation, so these two events belong to the halt alone. Port 0
    // adds none, since it was never allocated through NDIS.
    std::vector<ndis::PortEvent> events = EventsOf<ndis::PortEvent>();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ndis::PortEvent::Kind::Deactivate);
    EXPECT_EQ(events[1].kind, ndis::PortEvent::Kind::Free);
    EXPECT_EQ(adapter_.VirtualPortCount, 0u);
}

}  // namespace
