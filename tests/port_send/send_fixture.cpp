// The send-path fixture, the NBL factory and the
// recording proxy.
#include "send_fixture.h"

#include <cstring>

#include "driver/lock_ops.h"
#include "tests/common/test_miniport.h"

namespace tavro::test {

// ---- Recording proxy -------------------------------------------------------------------

ProxyDouble &ProxyDouble::Get()
{
    // Built on first use and shared by all tests of the process, since the link-time double below
    // has no other way to reach the current test. Recorded batches therefore outlive a test unless
    // SetUp calls Reset.
    static ProxyDouble instance;
    return instance;
}

void ProxyDouble::Reset()
{
    std::lock_guard<std::mutex> guard(lock_);
    batches_.clear();
}

void ProxyDouble::Record(PPORT port, PSEND_DESCRIPTOR chain, ULONG flags)
{
    Batch batch;
    batch.port = port;
    batch.chain = chain;
    batch.flags = flags;
    batch.irql = KeGetCurrentIrql();
    batch.time100ns = plat::ClockElapsed100ns();
    // The chain is walked once, here, so that tests can compare the descriptors and NBLs later
    // without following ChainLink again after the port has taken the batch back.
    for (PSEND_DESCRIPTOR d = chain; d != nullptr; d = d->ChainLink) {
        batch.descriptors.push_back(d);
        batch.nbls.push_back(d->Nbl);
    }
    {
        // The inner scope drops the lock before SchedulerNotify, because the predicate in WaitFor
        // takes the same lock when a waiter wakes.
        std::lock_guard<std::mutex> guard(lock_);
        batches_.push_back(std::move(batch));
    }
    plat::SchedulerNotify();
}

size_t ProxyDouble::Count()
{
    std::lock_guard<std::mutex> guard(lock_);
    return batches_.size();
}

Batch ProxyDouble::Take(size_t index)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy and removes nothing, so indexes stay valid until Reset. An index not yet
    // recorded makes at() throw, so check Count or WaitFor first.
    return batches_.at(index);
}

std::vector<Batch> ProxyDouble::All()
{
    std::lock_guard<std::mutex> guard(lock_);
    // A copy lets a test complete batches while it loops over them: completing one can start a new
    // drain pass, and Record then appends to batches_.
    return batches_;
}

bool ProxyDouble::WaitFor(size_t count, int64_t timeout100ns)
{
    // The count is a total since the last Reset, not a number of further batches, so WaitFor(2)
    // after one recorded batch waits for one more.
    return plat::SchedulerWait(
        "proxy batches",
        [this, count] {
            std::lock_guard<std::mutex> guard(lock_);
            return batches_.size() >= count;
        },
        timeout100ns);
}

}  // namespace tavro::test

// The double stands in for the port's proxy and keeps each batch.
extern "C" VOID __wrap__Z9ProxySendP9_HW_PROXYP16_SEND_DESCRIPTORjj(PHW_PROXY Proxy, PSEND_DESCRIPTOR Chain, ULONG Count,
                                                                   ULONG SendFlags)
{
    (void)Count;
    // Nothing is completed here, so the batch stays outstanding until a test calls Complete. The
    // linker's wrap option matches the mangled name of ProxySend, so a change to that function's
    // parameters changes the symbol this double must carry.
    tavro::test::ProxyDouble::Get().Record(Proxy->Port, Chain, SendFlags);
}

namespace tavro::test {

void ProxyDouble::Complete(const Batch &batch, NDIS_STATUS status, bool atDispatch)
{
    // The statuses go in before PortSendComplete, which gets just the head of the chain and
    // reports what each descriptor holds. Treat the batch's descriptors as spent after that call.
    for (PSEND_DESCRIPTOR d : batch.descriptors) {
        d->Status = status;
    }
    KIRQL old = PASSIVE_LEVEL;
    // The IRQL and the completion flag must agree, so the same argument drives the raise, the flag
    // and the lowering afterwards.
    if (atDispatch) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }
    PortSendComplete(batch.port, batch.chain, atDispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
    if (atDispatch) {
        KeLowerIrql(old);
    }
}

// ---- NBLs ---------------------------------------------------------------------------

NblFactory::NblFactory(NDIS_HANDLE handle)
{
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    // Needed because Make allocates the NBL and its NET_BUFFER in one call.
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = POOL_TAG_PORT;
    pool_ = NdisAllocateNetBufferListPool(handle, &p);
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which GoogleTest does
    // not support in a constructor.
    EXPECT_NE(pool_, nullptr);
}

NblFactory::~NblFactory()
{
    // Each NBL goes before the MDL it refers to, the MDL before the bytes it describes, and the
    // pool last. The MDL is null for a frame from MakeEmpty.
    for (auto &f : frames_) {
        NdisFreeNetBufferList(f->nbl);
        if (f->mdl != nullptr) {
            NdisFreeMdl(f->mdl);
        }
    }
    frames_.clear();
    if (pool_ != nullptr) {
        NdisFreeNetBufferListPool(pool_);
    }
}

PNET_BUFFER_LIST NblFactory::Make(size_t length, UCHAR fill)
{
    auto f = std::make_unique<Frame>();
    // The MDL describes this vector's storage, so the bytes are sized first and must not be
    // resized afterwards.
    f->bytes.assign(length, fill);
    f->mdl = NdisAllocateMdl(pool_, f->bytes.data(), (UINT)f->bytes.size());
    f->nbl = NdisAllocateNetBufferAndNetBufferList(pool_, 0, 0, f->mdl, 0, f->bytes.size());
    EXPECT_NE(f->nbl, nullptr);
    PNET_BUFFER_LIST nbl = f->nbl;
    frames_.push_back(std::move(f));
    return nbl;
}

PNET_BUFFER_LIST NblFactory::MakeEmpty()
{
    auto f = std::make_unique<Frame>();
    f->nbl = NdisAllocateNetBufferList(pool_, 0, 0);
    EXPECT_NE(f->nbl, nullptr);
    PNET_BUFFER_LIST nbl = f->nbl;
    frames_.push_back(std::move(f));
    return nbl;
}

PNET_BUFFER_LIST NblFactory::Chain(const std::vector<PNET_BUFFER_LIST> &nbls)
{
    for (size_t i = 0; i < nbls.size(); i++) {
        // Each link is rewritten, the last one to null, so links left from an earlier chain do not
        // survive. For {a, b, c} this gives a, b, c, null and returns a; an empty vector returns
        // null.
        NET_BUFFER_LIST_NEXT_NBL(nbls[i]) = (i + 1 < nbls.size()) ? nbls[i + 1] : nullptr;
    }
    return nbls.empty() ? nullptr : nbls[0];
}

std::vector<PNET_BUFFER_LIST> NblFactory::MakeMany(size_t count)
{
    std::vector<PNET_BUFFER_LIST> out;
    for (size_t i = 0; i < count; i++) {
        // The fill byte is the index, which tells the frames apart. The NBLs are not linked yet;
        // pass them to Chain before sending.
        out.push_back(Make(64, (UCHAR)i));
    }
    return out;
}

// ---- Fixture ----------------------------------------------------------------------------

void SendFixture::SetUp()
{
    // The platform is started once per process, so the clock keeps its value between tests and
    // they must compare time differences.
    if (!plat::PlatformStarted()) {
        plat::PlatformStart(plat::ClockMode::Virtual);
    }
    // The read-write lock table, as DriverEntry fills it.
    (void)LockOpsInitialize();
    // Findings are collected during the test, and TearDown turns each into a failure.
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierClear();
    plat::FaultClear();
    ProxyDouble::Get().Reset();

    TestMiniportHandlers handlers;
    handlers.returnNetBufferLists = MiniportReturnNetBufferLists;
    ASSERT_EQ(TestMiniportRegister(&driverObject_, u"\\Registry\\send-test", &adapter_, handlers), NDIS_STATUS_SUCCESS);
    ndisAdapter_ = std::make_unique<ndis::MiniportAdapter>(ndis::DriverForObject(&driverObject_), ndis::AdapterOptions{});
    ASSERT_EQ(ndisAdapter_->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ndisAdapter_->Restart(), NDIS_STATUS_SUCCESS);

    // Only the driver's own allocations from here on.
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    adapter_.MiniportAdapterHandle = ndisAdapter_->Handle();
    // The device half as far as the proxies need it: their MAC slots.
    device_ = std::make_unique<DEVICE_CONTEXT>();
    std::memset(device_.get(), 0, sizeof(DEVICE_CONTEXT));
    KeInitializeSpinLock(&device_->Lock);
    adapter_.Device = device_.get();
    // The arbiter and the settings come before the ports because PortStart takes both. TearDown
    // frees them after the ports.
    ASSERT_EQ(ArbiterAllocate(adapter_.MiniportAdapterHandle, &adapter_.Arbiter, &adapter_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(AdapterSettingsAllocate(&adapter_, NULL, &adapter_.Settings), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortCreate(&adapter_, PORT_TYPE_CONTROL, &adapter_.ControlPort), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortStart(adapter_.ControlPort, adapter_.Arbiter, adapter_.Settings), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortCreate(&adapter_, PORT_TYPE_STATION, &port_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortStart(port_, adapter_.Arbiter, adapter_.Settings), NDIS_STATUS_SUCCESS);
    adapter_.VirtualPorts[0] = port_;
    adapter_.VirtualPortCount = 1;
    ASSERT_EQ(PortRestart(port_, 0), NDIS_STATUS_SUCCESS);
    // With a not-ready flag left set, sends would be refused and the tests would fail for the
    // wrong reason.
    ASSERT_EQ((ULONG)ReadNoFence((LONG const volatile *)&port_->Flags) & PORT_FLAGS_NOT_READY, 0u);
    nbls_ = std::make_unique<NblFactory>(adapter_.MiniportAdapterHandle);
    ndis::ClearEvents();
}

void SendFixture::TearDown()
{
    // A test that stops at a failed ASSERT may leave a fault armed or adapter flags set; both are
    // cleared before the ports are taken down.
    plat::FaultClear();
    InterlockedExchange((LONG volatile *)&adapter_.Flags, 0);
    if (port_ != nullptr) {
        // The pause test leaves the port paused already. Otherwise PortPause waits for NBLs still
        // at the proxy, so a test must complete its batches before it ends.
        if (((ULONG)ReadNoFence((LONG const volatile *)&port_->Flags) & (PORT_FLAG_PAUSED | PORT_FLAG_PAUSING)) == 0) {
            EXPECT_EQ(PortPause(port_, 0), NDIS_STATUS_SUCCESS);
        }
        PortStop(port_, TRUE);
        PortFree(port_, TRUE);
    }
    if (adapter_.ControlPort != NULL) {
        PortStop(adapter_.ControlPort, TRUE);
        PortFree(adapter_.ControlPort, TRUE);
    }
    AdapterSettingsFree(adapter_.Settings);
    ArbiterFree(adapter_.Arbiter);
    nbls_.reset();
    plat::VerifierSetAllowedPoolTags({});
    EXPECT_EQ(ndisAdapter_->OutstandingSends(), 0u) << "an NBL was never completed";
    ndisAdapter_->Halt();
    ndisAdapter_.reset();
    if (ndis::MiniportDriver *driver = ndis::DriverForObject(&driverObject_)) {
        ndis::DriverUnload(driver);
    }
    ndis::Events();
    // Runs after the ports, adapter and driver are gone, so that whatever is left counts as a
    // finding.
    plat::VerifierCheckUnload();
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << "[" << f.rule << "] " << f.message;
    }
    TestMiniportForget();
}

void SendFixture::Send(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER portNumber, bool atDispatch)
{
    ndisAdapter_->Send(chain, portNumber, 0, atDispatch);
}

std::vector<ndis::SendCompletionEvent> SendFixture::TakeCompletions()
{
    std::vector<ndis::SendCompletionEvent> out;
    for (const ndis::EventRecord &r : ndis::Events()) {
        if (const auto *e = std::get_if<ndis::SendCompletionEvent>(&r.event)) {
            out.push_back(*e);
        }
    }
    // Clears events of all kinds, not just the completions copied out above.
    ndis::ClearEvents();
    return out;
}

LONG SendFixture::Queued()
{
    // The lock keeps the count from being read while the send thread or a completion changes the
    // queue.
    PortLock(port_);
    LONG count = port_->SendQueue.Count;
    PortUnlock(port_);
    return count;
}

}  // namespace tavro::test
