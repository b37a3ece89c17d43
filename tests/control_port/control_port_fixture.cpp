// The control-port fixture.
#include "control_port_fixture.h"

#include <cstring>

#include "device/mac_slot.h"
#include "driver/lock_ops.h"
#include "driver/oid.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "sharing/arbiter.h"
#include "tests/common/test_miniport.h"

namespace tavro::test {

// Builds a working adapter around the fixture's own ADAPTER and a zeroed DEVICE_CONTEXT, with the
// driver's real pause, restart and OID handlers behind a test miniport. SetUp goes from platform
// and registration through arbiter, settings and control port to a started adapter, and TearDown
// undoes this and turns the verifier's findings into test failures. Between them, the tests send
// requests through Issue, which the other request helpers end in.
const UCHAR kAdapterMac[6] = {0x02, 0x50, 0x43, 0x11, 0x22, 0x33};

namespace {

// The adapter context is the fixture's ADAPTER, so a halt deletes the ports of that object.
VOID TestHalt(NDIS_HANDLE context, NDIS_HALT_ACTION action) { AdapterDeletePorts((PADAPTER)context, action); }

}  // namespace

void ControlPortFixture::SetUp()
{
    // The platform outlives a single test, so only the first fixture in the process starts it; the
    // virtual clock lets tests move time themselves.
    if (!plat::PlatformStarted()) {
        plat::PlatformStart(plat::ClockMode::Virtual);
    }
    // The read-write lock table, as DriverEntry fills it.
    (void)LockOpsInitialize();
    // Findings are collected during the test and reported together at the end of TearDown.
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierClear();
    plat::FaultClear();
    // The driver entry fills LockOps; the soft AP's client table uses it.
    ASSERT_EQ(LockOpsInitialize(), NDIS_STATUS_SUCCESS);

    TestMiniportHandlers handlers;
    handlers.halt = TestHalt;
    handlers.pause = MiniportPause;
    handlers.restart = MiniportRestart;
    handlers.oidRequest = MiniportOidRequest;
    ASSERT_EQ(TestMiniportRegister(&driverObject_, u"\\Registry\\control-port-test", &adapter_, handlers),
              NDIS_STATUS_SUCCESS);
    // The adapter must be initialised first, because the handle it yields is needed for the work
    // item and the arbiter below.
    ndisAdapter_ = std::make_unique<ndis::MiniportAdapter>(ndis::DriverForObject(&driverObject_), ndis::AdapterOptions{});
    ASSERT_EQ(ndisAdapter_->Initialize(), NDIS_STATUS_SUCCESS);

    // Only the driver's own allocations from here on.
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    adapter_.MiniportAdapterHandle = ndisAdapter_->Handle();
    NdisAllocateSpinLock(&adapter_.Lock);
    adapter_.OidWorkItem = NdisAllocateIoWorkItem(adapter_.MiniportAdapterHandle);
    ASSERT_NE(adapter_.OidWorkItem, nullptr);
    device_ = std::make_unique<DEVICE_CONTEXT>();
    std::memset(device_.get(), 0, sizeof(DEVICE_CONTEXT));
    KeInitializeSpinLock(&device_->Lock);
    std::memcpy(device_->MacAddress, kAdapterMac, sizeof(kAdapterMac));
    // Adapter and device point at each other, and both links are in place before the arbiter and
    // the ports are created.
    adapter_.Device = device_.get();
    device_->Adapter = &adapter_;
    ASSERT_EQ(ArbiterAllocate(adapter_.MiniportAdapterHandle, &adapter_.Arbiter, &adapter_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AdapterSettingsAllocate(&adapter_, NULL, &adapter_.Settings), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortCreate(&adapter_, PORT_TYPE_CONTROL, &adapter_.ControlPort), NDIS_STATUS_SUCCESS);
    ULONG errorCode = 0, errorValue = 0;
    ASSERT_EQ(AdapterStart(&adapter_, &errorCode, &errorValue), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AdapterCreateDefaultPort(&adapter_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ndisAdapter_->Restart(), NDIS_STATUS_SUCCESS);
    // Drops the events of the start-up, so a test sees only those it causes.
    ndis::ClearEvents();
}

void ControlPortFixture::TearDown()
{
    plat::FaultClear();
    // Still null when SetUp stopped before creating the adapter; TearDown runs in that case too.
    if (ndisAdapter_ != nullptr) {
        ndisAdapter_->Halt();
        // Runs after the halt, whose handler deletes the adapter's ports. The control port is
        // stopped before the arbiter and freed after it, and the arbiter itself is freed only once
        // the port is gone.
        if (adapter_.ControlPort != NULL) {
            PortStop(adapter_.ControlPort, TRUE);
            ArbiterStop(adapter_.Arbiter);
            PortFree(adapter_.ControlPort, TRUE);
        }
        ArbiterFree(adapter_.Arbiter);
        AdapterSettingsFree(adapter_.Settings);
        NdisFreeSpinLock(&adapter_.Lock);
        NdisFreeIoWorkItem(adapter_.OidWorkItem);
        plat::VerifierSetAllowedPoolTags({});
        ndisAdapter_.reset();
    }
    if (ndis::MiniportDriver *driver = ndis::DriverForObject(&driverObject_)) {
        ndis::DriverUnload(driver);
    }
    ndis::Events();
    // Comes after the frees and the unload, and before the loop, so that what it finds is reported
    // as well.
    plat::VerifierCheckUnload();
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << "[" << f.rule << "] " << f.message;
    }
    TestMiniportForget();
}

OidCall ControlPortFixture::Issue(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> buffer, ULONG outputLength,
                                  NDIS_PORT_NUMBER port)
{
    NDIS_OID_REQUEST request{};
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    request.RequestType = type;
    request.PortNumber = port;
    OidCall call;
    call.buffer = std::move(buffer);
    // A method request uses one buffer for input and output, so it is grown to the larger of the
    // two. With 4 bytes of input and an output length of 16, the driver gets 16 bytes of which the
    // last 12 are zero, and the input length says 16.
    if (type == NdisRequestMethod && call.buffer.size() < outputLength) {
        call.buffer.resize(outputLength);
    }
    // Taken after the resize, which may move the storage. An empty buffer is passed as a null
    // pointer with length 0.
    PVOID data = call.buffer.empty() ? nullptr : call.buffer.data();
    switch (type) {
    case NdisRequestMethod:
        request.DATA.METHOD_INFORMATION.Oid = oid;
        request.DATA.METHOD_INFORMATION.InformationBuffer = data;
        request.DATA.METHOD_INFORMATION.InputBufferLength = (ULONG)call.buffer.size();
        request.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
        break;
    case NdisRequestSetInformation:
        request.DATA.SET_INFORMATION.Oid = oid;
        request.DATA.SET_INFORMATION.InformationBuffer = data;
        request.DATA.SET_INFORMATION.InformationBufferLength = (UINT)call.buffer.size();
        break;
    default:
        request.DATA.QUERY_INFORMATION.Oid = oid;
        request.DATA.QUERY_INFORMATION.InformationBuffer = data;
        request.DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)call.buffer.size();
        break;
    }
    call.result = ndisAdapter_->Oid(request);
    return call;
}

OidCall ControlPortFixture::Method(NDIS_OID oid, std::vector<UCHAR> buffer, ULONG outputLength, NDIS_PORT_NUMBER port)
{
    return Issue(NdisRequestMethod, oid, std::move(buffer), outputLength, port);
}

OidCall ControlPortFixture::Set(NDIS_OID oid, std::vector<UCHAR> buffer, NDIS_PORT_NUMBER port)
{
    return Issue(NdisRequestSetInformation, oid, std::move(buffer), 0, port);
}

OidCall ControlPortFixture::Query(NDIS_OID oid, std::vector<UCHAR> buffer, NDIS_PORT_NUMBER port)
{
    return Issue(NdisRequestQueryInformation, oid, std::move(buffer), 0, port);
}

// The buffer starts as 0xCC bytes, so fields the driver leaves unwritten do not pass for zeros. On
// success the new port number is read from the reply and added to the ports to wait for; on
// failure the list must stay as it was.
OidCall ControlPortFixture::CreateMac(const std::vector<NDIS_PORT_NUMBER> &portsBefore)
{
    OidCall call = Method(OID_DOT11_CREATE_MAC, std::vector<UCHAR>(sizeof(DOT11_MAC_INFO), 0xCC),
                          sizeof(DOT11_MAC_INFO));
    std::vector<NDIS_PORT_NUMBER> ports = portsBefore;
    if (call.result.status == NDIS_STATUS_SUCCESS) {
        DOT11_MAC_INFO info;
        std::memcpy(&info, call.buffer.data(), sizeof(info));
        ports.push_back(info.uNdisPortNumber);
    }
    EXPECT_TRUE(ndisAdapter_->WaitForPorts(ports));
    return call;
}

// Only the port number is filled in; the rest of the structure is zero. The caller states which
// ports should remain, also when it expects the request to fail.
OidCall ControlPortFixture::DeleteMac(ULONG portNumber, const std::vector<NDIS_PORT_NUMBER> &portsAfter)
{
    DOT11_MAC_INFO info{};
    info.uNdisPortNumber = portNumber;
    std::vector<UCHAR> buffer(sizeof(info));
    std::memcpy(buffer.data(), &info, sizeof(info));
    OidCall call = Set(OID_DOT11_DELETE_MAC, buffer);
    EXPECT_TRUE(ndisAdapter_->WaitForPorts(portsAfter));
    return call;
}

OidCall ControlPortFixture::SetPower(ULONG state)
{
    std::vector<UCHAR> buffer(sizeof(state));
    std::memcpy(buffer.data(), &state, sizeof(state));
    return Set(OID_PNP_SET_POWER, buffer);
}

// Tests the one flag bit, so a slot counts whatever other flags it has.
ULONG ControlPortFixture::ClaimedSlots()
{
    ULONG count = 0;
    for (const MAC_SLOT &slot : device_->MacSlots) {
        if ((slot.Flags & MAC_SLOT_CLAIMED) != 0) {
            count++;
        }
    }
    return count;
}

}  // namespace tavro::test
