// The transmit-engine fixture: the recorded completions (the engine's call
// into the arbiter is replaced at link time), packets over test-owned MDLs,
// and OpenSSL's AES-CCM and RC4 for reading what went on the air.
#include "tx_fixture.h"

#include <optional>

// Drives the transmit engine for tests and records what it gives back. A test calls Start, builds
// packets with Ndis or Internal, hands them to Send, then reads results through CompletionLog and
// Frames; TearDown calls Stop before the driver is unloaded. Completions may arrive on other
// threads, so the log is the state they share with the test and it has its own lock. The function
// here follows the linker's --wrap naming: the part after the prefix is the mangled C++ name,
// which encodes the parameter types, so changing the real function's signature means changing this
// name too.
extern "C" VOID __wrap__Z19ArbiterSendCompleteP9_HW_PROXYP16_SEND_DESCRIPTORjj(PHW_PROXY Proxy,
                                                                             PSEND_DESCRIPTOR Chain, ULONG Count,
                                                                             ULONG CompleteFlags)
{
    tavro::test::CompletionLog::Get().Record(Proxy, Chain, Count, CompleteFlags);
}

namespace tavro::test {

const UCHAR kAdapter[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kPeerA[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08};
const UCHAR kPeerB[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const UCHAR kGroup[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// One log serves the whole process, since the wrapped function has no fixture to reach. It
// outlives each test, which is why SetUp resets it.
CompletionLog &CompletionLog::Get()
{
    static CompletionLog log;
    return log;
}

void CompletionLog::Reset()
{
    std::lock_guard<std::mutex> lk(lock_);
    calls_.clear();
}

// Copies each status at the time of the call, because a descriptor may change once it is back with
// the test. The descriptors themselves are kept as pointers, and count is stored as passed,
// without comparing it to the chain's length.
void CompletionLog::Record(PHW_PROXY proxy, PSEND_DESCRIPTOR chain, ULONG count, ULONG flags)
{
    Completion c;
    c.proxy = proxy;
    c.count = count;
    c.flags = flags;
    c.thread = std::this_thread::get_id();
    for (PSEND_DESCRIPTOR d = chain; d != nullptr; d = d->ChainLink) {
        c.packets.push_back(d);
        c.statuses.push_back(d->Status);
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        calls_.push_back(std::move(c));
    }
    // Comes after the push and outside the lock: the predicate in WaitCompleted takes the same
    // lock through Packets().
    plat::SchedulerNotify();
}

std::vector<Completion> CompletionLog::All()
{
    std::lock_guard<std::mutex> lk(lock_);
    return calls_;
}

// Counts the descriptors found on the chains, not the counts the engine passed: calls with chains
// of 3 and 1 give 4.
size_t CompletionLog::Packets()
{
    std::lock_guard<std::mutex> lk(lock_);
    size_t n = 0;
    for (const Completion &c : calls_) {
        n += c.packets.size();
    }
    return n;
}

std::vector<NDIS_STATUS> CompletionLog::Statuses()
{
    std::lock_guard<std::mutex> lk(lock_);
    std::vector<NDIS_STATUS> out;
    for (const Completion &c : calls_) {
        out.insert(out.end(), c.statuses.begin(), c.statuses.end());
    }
    return out;
}

// Fills the frame with a position-dependent pattern, then overwrites the 24 header bytes, so a
// shifted or lost body byte shows in a comparison. Byte 24 is 0x40 + 168 = 0xE8; from byte 28 on
// the values wrap. The length must be at least 24, as the header writes are unchecked.
static Bytes Header(UCHAR fc0, UCHAR fc1, size_t length, const UCHAR *receiver)
{
    Bytes f(length);
    for (size_t i = 0; i < length; i++) {
        f[i] = UCHAR(0x40 + i * 7);
    }
    f[0] = fc0;
    f[1] = fc1;
    f[2] = 0x2c;  // a Duration the engine must zero
    f[3] = 0x01;
    std::memcpy(f.data() + 4, receiver, 6);
    std::memcpy(f.data() + 10, kAdapter, 6);
    std::memcpy(f.data() + 16, kPeerA, 6);
    f[22] = 0x5a;  // a Sequence Control the engine must replace
    f[23] = 0xa5;
    return f;
}

// The upper byte of extraFlags becomes the second Frame Control byte and the lower one is dropped:
// 0x4000 (Protected) gives 0x41 together with To DS.
Bytes DataFrame(size_t length, const UCHAR *receiver, USHORT extraFlags)
{
    return Header(0x08, UCHAR(0x01 | (extraFlags >> 8)), length, receiver);  // to DS
}

// The type bits stay 0, which means management, so subtype 8 gives a first byte of 0x80, a beacon.
Bytes ManagementFrame(UCHAR subtype, size_t length, const UCHAR *receiver, USHORT extraFlags)
{
    return Header(UCHAR(subtype << 4), UCHAR(extraFlags >> 8), length, receiver);
}

// ---- Fixture --------------------------------------------------------------------------------

void TxTest::SetUp()
{
    UsbStandinTest::SetUp();
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    CompletionLog::Get().Reset();
}

void TxTest::TearDown()
{
    Stop();
    if (device_ != nullptr) {
        // The streamed front() is evaluated only when the check fails, so it is not called on an
        // empty list.
        EXPECT_TRUE(device_->ProtocolErrors().empty()) << device_->ProtocolErrors().front();
    }
    if (driver_ != nullptr) {
        Unload();
    }
    // Read after Unload, so that findings raised while unloading count against the test as well.
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    UsbStandinTest::TearDown();
}

void TxTest::Start(ULONG transmitBuffers, ULONG ndisVersion)
{
    // Comes before anything is attached or loaded, so that all of Start runs under this version.
    ndis::SetVersion(ndisVersion);
    Attach();
    CreateTarget();
    Configure();
    LoadImage();
    context_ = std::make_unique<DEVICE_CONTEXT>();
    std::memset(context_.get(), 0, sizeof(DEVICE_CONTEXT));
    PDEVICE_CONTEXT d = context_.get();
    KeInitializeSpinLock(&d->Lock);
    std::memcpy(d->MacAddress, kAdapter, 6);
    d->UsbLink.UsbDevice = usb_;
    // The way back from the link to its context; UsbLinkSelectConfiguration below is handed the
    // link alone.
    d->UsbLink.Device = d;
    d->RegistrySettings.TransmitBuffers = transmitBuffers;
    d->MiniportAdapterHandle = adapter_->Handle();
    NDIS_TIMER_CHARACTERISTICS timer{};
    timer.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    timer.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    timer.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    timer.AllocationTag = POOL_TAG_DEVICE;
    timer.TimerFunction = TxRekickTimerCallback;
    timer.FunctionContext = d;
    ASSERT_EQ(NdisAllocateTimerObject(d->MiniportAdapterHandle, &timer, &d->TxRekickTimer), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(CcmpOpenProvider(d), STATUS_SUCCESS);
    ASSERT_EQ(UsbLinkSelectConfiguration(&d->UsbLink), STATUS_SUCCESS);
    // Both start non-zero so that the check on code shows TxStart cleared it.
    ULONG code = 1;
    ULONG value = 1;
    ASSERT_EQ(TxStart(d, &code, &value), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(code, 0u);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(MacSlotClaim(d, &slots_[i], proxy(i), ULONG(i)), NDIS_STATUS_SUCCESS);
    }
    // Set last: a failed ASSERT above leaves Start early with the flag still false, and Stop then
    // does nothing.
    started_ = true;
}

// Can be called by a test and again by TearDown; the second call returns at once.
void TxTest::Stop()
{
    if (!started_) {
        return;
    }
    started_ = false;
    PDEVICE_CONTEXT d = context_.get();
    InterlockedOr((LONG volatile *)&d->Flags, DEVICE_FLAG_STOPPED);
    // The first cancel removes a pending timer, the flush waits for a callback already queued, and
    // the second cancel catches a timer that callback may have set again.
    NdisCancelTimerObject(d->TxRekickTimer);
    KeFlushQueuedDpcs();
    NdisCancelTimerObject(d->TxRekickTimer);
    TxStop(d);
    NdisFreeTimerObject(d->TxRekickTimer);
    for (PMAC_SLOT s : slots_) {
        MacSlotRelease(d, s);
    }
    CcmpCloseProvider(d);
}

// Lays the frame over the MDLs of the shape. Packets, MDLs and buffers live in deques, whose
// emplace_back leaves existing elements in place, so the pointers between them and the returned
// reference stay valid as more are added. The sizes must add up to at least offset plus frame
// length, because DataLength is the full frame either way.
Packet &TxTest::Ndis(const Bytes &frame, const MdlShape &shape, USHORT exemption)
{
    Packet &p = packets_.emplace_back();
    std::vector<ULONG> sizes = shape.sizes;
    if (sizes.empty()) {
        sizes.push_back(ULONG(frame.size()) + shape.offset);
    }
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        Bytes &b = p.buffers.emplace_back(sizes[i], 0xEE);
        size_t from = i == 0 ? shape.offset : 0;
        // With sizes {24, 200} and a 100-byte frame, 24 bytes land in the first buffer and 76 in
        // the second, whose last 124 bytes keep the fill.
        for (size_t j = from; j < b.size() && at < frame.size(); j++) {
            b[j] = frame[at++];
        }
        MDL &m = p.mdls.emplace_back();
        m.Size = sizeof(MDL);
        // With this flag the usual MDL mapping macro returns MappedSystemVa directly instead of
        // mapping pages.
        m.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
        m.MappedSystemVa = b.data();
        // Page base and offset must add up to the buffer's address: 0x12345678 splits into
        // 0x12345000 and 0x678.
        m.StartVa = reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(b.data()) & ~uintptr_t(0xFFF));
        m.ByteOffset = ULONG(reinterpret_cast<uintptr_t>(b.data()) & 0xFFF);
        m.ByteCount = sizes[i];
        if (i > 0) {
            p.mdls[i - 1].Next = &m;
        }
    }
    p.netBuffer.MdlChain = &p.mdls.front();
    p.netBuffer.CurrentMdl = &p.mdls.front();
    p.netBuffer.CurrentMdlOffset = shape.offset;
    p.netBuffer.DataOffset = shape.offset;
    p.netBuffer.DataLength = ULONG(frame.size());
    p.fragment.Parent = &p.descriptor;
    p.fragment.NetBuffer = &p.netBuffer;
    p.descriptor.Fragment = &p.fragment;
    p.descriptor.FragmentCount = 1;
    p.descriptor.SendContext.usExemptionActionType = exemption;
    return p;
}

Packet &TxTest::Internal(const Bytes &frame)
{
    Packet &p = packets_.emplace_back();
    p.owned.assign(PORT_SEND_FRAME_HEADROOM, 0);
    p.owned.insert(p.owned.end(), frame.begin(), frame.end());
    p.fragment.Parent = &p.descriptor;
    // Taken only after both writes to owned, since the insert can move the block.
    p.fragment.Data = p.owned.data() + PORT_SEND_FRAME_HEADROOM;
    p.fragment.Length = USHORT(frame.size());
    p.descriptor.Fragment = &p.fragment;
    p.descriptor.FragmentCount = 1;
    p.descriptor.DriverBuilt = TRUE;
    p.descriptor.SendContext.usExemptionActionType = DOT11_EXEMPT_ALWAYS;
    return p;
}

// Links the packets in the order given and ends the chain with null. The list must not be empty,
// and a packet may be sent again only after it came back, because its ChainLink is rewritten here.
void TxTest::Send(PMAC_SLOT s, const std::vector<Packet *> &packets, bool kick, bool atDispatch)
{
    for (size_t i = 0; i < packets.size(); i++) {
        packets[i]->descriptor.ChainLink = i + 1 < packets.size() ? &packets[i + 1]->descriptor : nullptr;
    }
    KIRQL irql = PASSIVE_LEVEL;
    if (atDispatch) {
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
    }
    TxSend(s, &packets.front()->descriptor, atDispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0, kick ? TRUE : FALSE);
    if (atDispatch) {
        KeLowerIrql(irql);
    }
}

// The count runs from the last Reset, not from the last Send: after sends of 3 and 2 packets, wait
// for 5.
bool TxTest::WaitCompleted(size_t count)
{
    return WaitUntil([&] { return CompletionLog::Get().Packets() >= count; });
}

std::vector<Bytes> TxTest::Frames()
{
    std::vector<Bytes> out;
    for (const sim::TrafficEvent &e : device_->Traffic()) {
        if (e.kind != sim::TrafficEvent::Kind::BulkOut || e.messageType != sim::kMessageFrame) {
            continue;
        }
        sim::BulkMessage message;
        // A message that fails to parse is reported but still adds an entry, so indexes keep
        // matching the messages.
        EXPECT_EQ(sim::ParseBulkMessage(e.data.data(), e.data.size(), &message), "");
        out.push_back(message.frame);
    }
    return out;
}

void TxTest::SetSecurity(PMAC_SLOT s, ULONG auth, ULONG cipher)
{
    ASSERT_EQ(MacSlotSetAuthAlgorithm(s, auth, TRUE), NDIS_STATUS_SUCCESS);
    MacSlotSetCipher(s, TRUE, cipher, TRUE);
    MacSlotSetCipher(s, FALSE, cipher, TRUE);
}

// Builds the Native 802.11 CCMP key structure: a zero IV counter in bytes 0 to 7, the key length
// 16 little-endian in 8 to 11, the key from 12. The length is fixed, so the key must have 16
// bytes, 28 in all.
static Bytes CcmpMaterial(const Bytes &key)
{
    Bytes out(12, 0);
    out[8] = 16;
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

void TxTest::SetPairwise(PMAC_SLOT s, const UCHAR *peer, const Bytes &tk)
{
    Bytes material = CcmpMaterial(tk);
    ASSERT_EQ(MacSlotSetKeyMappingKey(s, peer, DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP, ULONG(material.size()),
                                      material.data(), TRUE),
              NDIS_STATUS_SUCCESS);
}

void TxTest::SetGroup(PMAC_SLOT s, ULONG index, const Bytes &gtk)
{
    static const UCHAR none[6] = {};
    Bytes material = CcmpMaterial(gtk);
    ASSERT_EQ(MacSlotSetDefaultKey(s, none, index, FALSE, DOT11_CIPHER_ALGO_CCMP, ULONG(material.size()),
                                   material.data()),
              NDIS_STATUS_SUCCESS);
}

// ---- OpenSSL --------------------------------------------------------------------------------

std::optional<Bytes> CcmpOpen(const Bytes &tk, const Bytes &mpdu)
{
    const size_t h = 24;
    // 16 is the CCMP header plus the MIC, 8 bytes each; an MPDU of exactly 40 bytes has an empty
    // body.
    if (mpdu.size() < h + 16) {
        return std::nullopt;
    }
    const UCHAR *ccmp = mpdu.data() + h;
    // The nonce has 13 bytes: a zero priority byte, Address 2, and the packet number from its
    // highest byte down. Bytes 2 and 3 of the CCMP header are skipped, as they hold the reserved
    // byte and the key ID.
    Bytes nonce = {0};
    nonce.insert(nonce.end(), mpdu.begin() + 10, mpdu.begin() + 16);
    for (int i : {7, 6, 5, 4, 1, 0}) {
        nonce.push_back(ccmp[i]);
    }
    // The masks clear the subtype bits and Retry, Power Management and More Data. Duration is left
    // out, and of Sequence Control only the fragment number stays, which makes 22 bytes.
    Bytes aad = {UCHAR(mpdu[0] & 0x8F), UCHAR(mpdu[1] & 0xC7)};
    aad.insert(aad.end(), mpdu.begin() + 4, mpdu.begin() + 22);
    aad.push_back(UCHAR(mpdu[22] & 0x0F));
    aad.push_back(0);
    Bytes cipher(mpdu.begin() + h + 8, mpdu.end() - 8);
    Bytes tag(mpdu.end() - 8, mpdu.end());
    Bytes plain(cipher.size());
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    // CCM needs this order: nonce length and tag before the key, then the total length, then the
    // AAD, then all data in one update. That last update also verifies the tag, so there is no
    // final call.
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 8, tag.data()) == 1 &&
              EVP_DecryptInit_ex(c, nullptr, nullptr, tk.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &n, nullptr, int(cipher.size())) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
              EVP_DecryptUpdate(c, plain.data(), &n, cipher.data(), int(cipher.size())) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) {
        return std::nullopt;
    }
    Bytes out(mpdu.begin(), mpdu.begin() + h);
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
}

Bytes Rc4(const Bytes &seed, const Bytes &data)
{
    // A private library context keeps the legacy provider out of the default one, where loading it
    // explicitly would stop the default provider that AES-CCM uses from loading by itself.
    static OSSL_LIB_CTX *library = [] {
        OSSL_LIB_CTX *l = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(l, "legacy");
        return l;
    }();
    EVP_CIPHER *rc4 = EVP_CIPHER_fetch(library, "RC4", nullptr);
    EXPECT_NE(rc4, nullptr);
    Bytes out(data.size());
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0;
    // The cipher is set first without a key so that the key length can be changed before the seed
    // goes in. RC4 is its own inverse, so the encrypt direction also decrypts.
    EXPECT_EQ(EVP_CipherInit_ex2(c, rc4, nullptr, nullptr, 1, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(c, int(seed.size())), 1);
    EXPECT_EQ(EVP_CipherInit_ex2(c, nullptr, seed.data(), nullptr, 1, nullptr), 1);
    EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &n, data.data(), int(data.size())), 1);
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(rc4);
    return out;
}

}  // namespace tavro::test
