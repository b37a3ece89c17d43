// The in-process driver on the simulated air.
#include "air_fixture.h"

#include <algorithm>
#include <cstring>

#include "driver/pool_tags.h"
#include "host.h"
#include "sim_usb.h"

// The framework's entry point, declared here so that SetUp can call it directly in the place of
// the system's loader.
extern "C" NTSTATUS FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace tavro::test {

// Both addresses come from the simulator's default configurations. An access point made with
// another BSSID no longer matches kApMac, and CarriesPayload would reject its frames.
const sim::MacAddress kDeviceMac = sim::DeviceConfig{}.macAddress;
const sim::MacAddress kApMac = sim::ApConfig{}.bssid;

namespace {

// An 802.11 data header with three addresses and no QoS field: 2 + 2 + 3 * 6 + 2 = 24 bytes. The
// LLC/SNAP header after it takes 3 + 3 + 2 = 8.
constexpr size_t kHeader = 24;
constexpr size_t kLlcSnap = 8;

// The key length sits at offset 8 and the key at offset 12, so a 16-byte key gives 28 bytes of
// material.
Bytes CcmpMaterial(const Bytes &key)
{
    // DOT11_KEY_ALGO_CCMP: the receive PN (0), the key length, the key.
    Bytes out(12 + key.size(), 0);
    // Writes only the low byte of a little-endian 32-bit length; the other three stay 0, which
    // holds for keys shorter than 256 bytes.
    out[8] = UCHAR(key.size());
    std::copy(key.begin(), key.end(), out.begin() + 12);
    return out;
}

}  // namespace

// Built from the bottom up: platform, air, device, driver, adapter. A failed ASSERT leaves the
// later members null, and TearDown checks for that.
void AirReceiveTest::SetUp()
{
    plat::PlatformStart(clock_);
    // Findings are recorded while the test runs and turned into failures at the end of TearDown.
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierClear();
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    ndis::ClearEvents();
    // Each NBL is read while it is indicated: a copy under
    // NDIS_RECEIVE_FLAGS_RESOURCES is gone once the call returns.
    ndis::SetEventListener([this](const ndis::EventRecord &r) {
        const auto *e = std::get_if<ndis::ReceiveEvent>(&r.event);
        // Other kinds of event also arrive here and give a null pointer; only receive events that
        // carry an NBL are kept.
        if (e == nullptr || e->nbl == nullptr) {
            return;
        }
        Received n;
        n.port = e->port;
        n.flags = e->flags;
        n.data = e->data;
        n.mdlLengths = host::Host::NblMdlLengths(e->nbl);
        if (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(e->nbl)) {
            n.dataLength = NET_BUFFER_DATA_LENGTH(nb);
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back(std::move(n));
        }
        // Called after the lock is released, because the waiter's condition in WaitReceived takes
        // the same lock.
        plat::SchedulerNotify();
    });

    air_ = std::make_unique<sim::Air>();
    sim::DeviceConfig config;
    config.model = sim::DeviceModel::KN;
    config.image = sim::ReadImageFile(TAVRO_IMAGE_PATH);
    device_ = std::make_shared<sim::UsbDevice>(std::move(config));
    node_ = std::make_unique<sim::DeviceNode>(*air_, *device_, "adapter0");

    driverObject_.Type = 4;  // IO_TYPE_DRIVER
    driverObject_.Size = sizeof(DRIVER_OBJECT);
    driverObject_.DriverStart = this;
    for (char c : std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavro")) {
        pathText_.push_back(char16_t(c));
    }
    // The string points into pathText_, which must not change from here on. Its length is in
    // bytes, without a terminating null.
    path_.Buffer = pathText_.data();
    path_.Length = USHORT(pathText_.size() * sizeof(WCHAR));
    path_.MaximumLength = path_.Length;
    ASSERT_EQ(FxDriverEntry(&driverObject_, &path_), STATUS_SUCCESS);
    driver_ = ndis::DriverForObject(&driverObject_);
    ASSERT_NE(driver_, nullptr);

    ndis::AdapterOptions options;
    ndis_ = std::make_unique<ndis::MiniportAdapter>(driver_, options);
    ndis_->AttachUsbDevice(host::MakeUsbLink(device_, options.name));
    ASSERT_EQ(ndis_->Initialize(), NDIS_STATUS_SUCCESS);
    // An NDIS miniport is paused after initialisation, so it needs this restart before it may
    // indicate receives.
    ASSERT_EQ(ndis_->Restart(), NDIS_STATUS_SUCCESS);
}

void AirReceiveTest::TearDown()
{
    if (ndis_ != nullptr) {
        // Skips an adapter that never got past creation and one that the test has already halted.
        if (ndis_->State() != ndis::AdapterState::Halted && ndis_->State() != ndis::AdapterState::Created) {
            // The NBLs still held for the test go back first, since the driver needs them returned
            // before it can finish halting.
            ndis_->ReturnReceives();
            ndis_->Halt();
        }
    }
    ap_.reset();
    // The listener captures this fixture, so it is removed before the members it uses are
    // destroyed.
    ndis::SetEventListener(nullptr);
    if (driver_ != nullptr) {
        ndis::DriverUnload(driver_);
    }
    ndis_.reset();
    // The node was built on references to the air and the device, so it goes before both.
    node_.reset();
    device_.reset();
    air_.reset();
    // The check runs after the driver is unloaded and the simulation is gone, so what is still
    // allocated by then counts as a leak.
    plat::VerifierCheckUnload();
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    plat::PlatformStop();
}

// The configuration counts only on the first call; later calls return the existing access point
// and ignore it. A test that needs its own settings must call this before Connect, which otherwise
// makes one with the defaults.
sim::AccessPoint &AirReceiveTest::Ap(sim::ApConfig config)
{
    if (ap_ == nullptr) {
        ap_ = std::make_unique<sim::AccessPoint>(*air_, std::move(config));
    }
    return *ap_;
}

namespace {

// Copies the object's raw bytes, padding included, so it suits only plain structures such as the
// OID parameters.
template <typename T>
Bytes AsBytes(const T &value)
{
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}

// The CONNECTION_COMPLETION statuses indicated on a port so far.
std::vector<ULONG> Completions(NDIS_PORT_NUMBER port)
{
    std::vector<ULONG> out;
    // Scans the whole event record on each call, so results from earlier connections are included
    // and the caller has to compare counts.
    for (const ndis::EventRecord &r : ndis::Events()) {
        const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event);
        if (e != nullptr && e->port == port && e->statusCode == NDIS_STATUS_DOT11_CONNECTION_COMPLETION &&
            e->buffer.size() >= sizeof(DOT11_CONNECTION_COMPLETION_PARAMETERS)) {
            DOT11_CONNECTION_COMPLETION_PARAMETERS p;
            // Copied out because the event's byte buffer need not be aligned for the structure.
            std::memcpy(&p, e->buffer.data(), sizeof(p));
            out.push_back(p.uStatus);
        }
    }
    return out;
}

}  // namespace

bool AirReceiveTest::Listed(const sim::MacAddress &bssid, NDIS_PORT_NUMBER port)
{
    Bytes list;
    if (Method(OID_DOT11_ENUM_BSS_LIST, {}, 16 * 1024, &list, port).status != NDIS_STATUS_SUCCESS) {
        return false;
    }
    ULONG bytes = 0;
    std::memcpy(&bytes, list.data() + FIELD_OFFSET(DOT11_BYTE_ARRAY, uNumOfBytes), sizeof(bytes));
    const size_t start = FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer);
    // The driver's own byte count is limited to what the buffer holds, so the walk cannot run past
    // its end.
    const size_t end = std::min(list.size(), start + bytes);
    const size_t fixed = FIELD_OFFSET(DOT11_BSS_ENTRY, ucBuffer);
    for (size_t at = start; at + fixed <= end;) {
        if (std::equal(bssid.begin(), bssid.end(), list.begin() + at + FIELD_OFFSET(DOT11_BSS_ENTRY, dot11BSSID))) {
            return true;
        }
        ULONG elements = 0;
        std::memcpy(&elements, list.data() + at + FIELD_OFFSET(DOT11_BSS_ENTRY, uBufferLength), sizeof(elements));
        // Entries are packed one after another: with 60 bytes of elements the next starts 60 bytes
        // past the fixed part. The fixed part is never empty, so the walk moves on even when an
        // entry has no elements.
        at += fixed + elements;
    }
    return false;
}

bool AirReceiveTest::Connect(NDIS_PORT_NUMBER port, sim::AccessPoint *to)
{
    sim::AccessPoint &ap = to != nullptr ? *to : Ap();
    constexpr int64_t kStep = 100000;              // 10 ms
    constexpr int64_t kLimit = 10 * 10000000LL;    // 10 s

    // The AP's beacons make its BSS record (one in eleven passes the
    // driver's thinning): the OS connects once the AP is listed.
    int64_t waited = 0;
    // Each round lets 10 steps of 10 ms pass, 100 ms in all, because the condition given to the
    // wait is never true. The list is read between waits, as Listed issues an OID request of its
    // own.
    for (; waited < kLimit && !Listed(ap.Config().bssid, port); waited += 10 * kStep) {
        plat::SchedulerWait("the AP's beacons", [] { return false; }, 10 * kStep);
    }
    if (waited >= kLimit) {
        ADD_FAILURE() << "the AP is not in port " << port << "'s BSS list";
        return false;
    }

    // The OS resets the port to its defaults (and the INIT state) before it
    // sets the profile of a connection.
    DOT11_RESET_REQUEST reset{};
    reset.dot11ResetType = dot11_reset_type_phy_and_mac;
    std::copy(kDeviceMac.begin(), kDeviceMac.end(), reset.dot11MacAddress);
    reset.bSetDefaultMIB = TRUE;
    const ndis::OidResult resetResult =
        Method(OID_DOT11_RESET_REQUEST, AsBytes(reset), sizeof(DOT11_STATUS_INDICATION), nullptr, port);
    if (resetResult.status != NDIS_STATUS_SUCCESS) {
        ADD_FAILURE() << "the reset answered 0x" << std::hex << resetResult.status;
        return false;
    }

    const std::string &ssid = ap.Config().ssid;
    DOT11_SSID_LIST ssids{};
    ssids.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_SSID_LIST_REVISION_1, USHORT(sizeof(DOT11_SSID_LIST))};
    ssids.uNumOfEntries = ssids.uTotalNumOfEntries = 1;
    // An SSID longer than the field is cut to its size, so the copy below stays inside the
    // structure.
    ssids.SSIDs[0].uSSIDLength = ULONG(std::min<size_t>(ssid.size(), sizeof(ssids.SSIDs[0].ucSSID)));
    std::memcpy(ssids.SSIDs[0].ucSSID, ssid.data(), ssids.SSIDs[0].uSSIDLength);
    DOT11_AUTH_ALGORITHM_LIST auth{};
    auth.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_AUTH_ALGORITHM_LIST_REVISION_1,
                   USHORT(sizeof(DOT11_AUTH_ALGORITHM_LIST))};
    auth.uNumOfEntries = auth.uTotalNumOfEntries = 1;
    auth.AlgorithmIds[0] = DOT11_AUTH_ALGO_80211_OPEN;
    DOT11_CIPHER_ALGORITHM_LIST cipher{};
    cipher.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_CIPHER_ALGORITHM_LIST_REVISION_1,
                     USHORT(sizeof(DOT11_CIPHER_ALGORITHM_LIST))};
    cipher.uNumOfEntries = cipher.uTotalNumOfEntries = 1;
    cipher.AlgorithmIds[0] = DOT11_CIPHER_ALGO_NONE;
    // Sent in this order, with the connect request last because it acts on the settings before it.
    // One cipher list serves both unicast and multicast.
    const std::pair<NDIS_OID, Bytes> profile[] = {
        {OID_DOT11_DESIRED_SSID_LIST, AsBytes(ssids)},
        {OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, AsBytes(auth)},
        {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, AsBytes(cipher)},
        {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, AsBytes(cipher)},
        {OID_DOT11_CONNECT_REQUEST, {}},
    };
    // Counted before the profile is set, so a completion from an earlier connection is not taken
    // for this one: with one already recorded, the loop below waits for a second.
    const size_t before = Completions(port).size();
    for (const auto &[oid, value] : profile) {
        const ndis::OidResult result = Set(oid, value, port);
        if (result.status != NDIS_STATUS_SUCCESS) {
            ADD_FAILURE() << "OID 0x" << std::hex << oid << " answered 0x" << result.status;
            return false;
        }
    }

    // Polled between waits: the stand-in's event record is not for a
    // scheduler wait's ready().
    for (waited = 0; waited < kLimit; waited += kStep) {
        const std::vector<ULONG> done = Completions(port);
        if (done.size() > before) {
            // A completion with another status both records a test failure and makes Connect
            // return false.
            EXPECT_EQ(done.back(), ULONG(DOT11_ASSOC_STATUS_SUCCESS)) << "the connection completion";
            return done.back() == DOT11_ASSOC_STATUS_SUCCESS;
        }
        plat::SchedulerWait("the connection", [] { return false; }, kStep);
    }
    ADD_FAILURE() << "no connection completion on port " << port;
    return false;
}

void AirReceiveTest::Security(PMAC_SLOT slot, ULONG auth, ULONG cipher)
{
    // A failed ASSERT in these helpers returns from the helper only; the test that called it runs
    // on unless it checks for a fatal failure.
    ASSERT_EQ(MacSlotSetAuthAlgorithm(slot, auth, TRUE), NDIS_STATUS_SUCCESS);
    MacSlotSetCipher(slot, TRUE, cipher, TRUE);
    MacSlotSetCipher(slot, FALSE, cipher, TRUE);
}

void AirReceiveTest::Pairwise(PMAC_SLOT slot, const sim::MacAddress &peer, const Bytes &tk)
{
    Bytes material = CcmpMaterial(tk);
    ASSERT_EQ(MacSlotSetKeyMappingKey(slot, peer.data(), DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                      ULONG(material.size()), material.data(), TRUE),
              NDIS_STATUS_SUCCESS);
}

void AirReceiveTest::DefaultKey(PMAC_SLOT slot, ULONG keyId, ULONG cipher, const Bytes &key)
{
    static const UCHAR none[6] = {};
    // Only a CCMP key is wrapped in its structure. Any other is passed as it is, so a 5-byte WEP
    // key stays 5 bytes while a 16-byte CCMP key becomes 28.
    Bytes material = cipher == DOT11_CIPHER_ALGO_CCMP ? CcmpMaterial(key) : key;
    ASSERT_EQ(MacSlotSetDefaultKey(slot, none, keyId, FALSE, cipher, ULONG(material.size()), material.data()),
              NDIS_STATUS_SUCCESS);
}

std::vector<Received> AirReceiveTest::TakeReceived()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Received> fresh(received_.begin() + std::min(taken_, received_.size()), received_.end());
    // The list is never shortened; this index marks what has been handed out. With 5 NBLs recorded
    // and 3 taken, the call returns 2 and moves the mark to 5. ReceivedOn can therefore still
    // count from SetUp.
    taken_ = received_.size();
    return fresh;
}

size_t AirReceiveTest::ReceivedOn(NDIS_PORT_NUMBER port)
{
    std::lock_guard<std::mutex> guard(lock_);
    return size_t(std::count_if(received_.begin(), received_.end(), [port](const Received &r) { return r.port == port; }));
}

bool AirReceiveTest::WaitReceived(size_t count)
{
    air_->WaitIdle(10000000);
    const bool came = plat::SchedulerWait("received NBLs", [&] {
        std::lock_guard<std::mutex> guard(lock_);
        // Counts from the last TakeReceived. Waiting does not move that mark, so a second wait
        // without a take in between counts the same NBLs again.
        return received_.size() >= taken_ + count;
    }, 10000000);
    // Settles even when the NBLs came, so that one too many is recorded before the test looks.
    Settle();
    return came;
}

namespace {

ndis::OidResult Issue(ndis::MiniportAdapter &adapter, NDIS_OID_REQUEST &request)
{
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    // The request's own address serves as its id, which is unique for as long as the request
    // exists.
    request.RequestId = &request;
    return adapter.Oid(request);
}

}  // namespace

// The data is taken by value, so the driver gets a writable buffer that lives until the request
// has completed.
ndis::OidResult AirReceiveTest::Set(NDIS_OID oid, Bytes data, NDIS_PORT_NUMBER port)
{
    NDIS_OID_REQUEST request{};
    request.RequestType = NdisRequestSetInformation;
    request.PortNumber = port;
    request.DATA.SET_INFORMATION.Oid = oid;
    request.DATA.SET_INFORMATION.InformationBuffer = data.data();
    request.DATA.SET_INFORMATION.InformationBufferLength = UINT(data.size());
    return Issue(*ndis_, request);
}

ndis::OidResult AirReceiveTest::Method(NDIS_OID oid, Bytes buffer, ULONG outputLength, Bytes *output,
                                       NDIS_PORT_NUMBER port)
{
    const ULONG input = ULONG(buffer.size());
    // Input and output share one buffer, sized for the larger of the two and padded with zeros. An
    // empty input with 16 KB of output gives 16 KB of zeros, while the input length passed on
    // stays 0.
    buffer.resize(std::max<size_t>(buffer.size(), outputLength), 0);
    NDIS_OID_REQUEST request{};
    request.RequestType = NdisRequestMethod;
    request.PortNumber = port;
    request.DATA.METHOD_INFORMATION.Oid = oid;
    request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.data();
    request.DATA.METHOD_INFORMATION.InputBufferLength = input;
    request.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
    ndis::OidResult result = Issue(*ndis_, request);
    // Hands back the whole buffer and not just the bytes written, so a caller has to find the
    // valid length itself, as Listed does.
    if (output != nullptr) {
        *output = buffer;
    }
    return result;
}

void AirReceiveTest::Settle()
{
    air_->WaitIdle(10000000);
    // The condition is never true, so this always lets the full 50 ms pass.
    plat::SchedulerWait("the receive path settling", [] { return false; }, 500000);
}

bool AirReceiveTest::CarriesPayload(const Received &r, const sim::MacAddress &da, const Bytes &payload)
{
    const Bytes &d = r.data;
    // The size is compared first, which keeps the fixed offsets below in range: a 100-byte payload
    // needs exactly 132 bytes. Bit 0x40 of the second byte is the Protected flag, offset 4 holds
    // the receiver's address and offset 10 the transmitter's, here the access point.
    if (d.size() != kHeader + kLlcSnap + payload.size() || (d[1] & 0x40) != 0 ||
        !std::equal(da.begin(), da.end(), d.begin() + 4) || !std::equal(kApMac.begin(), kApMac.end(), d.begin() + 10)) {
        return false;
    }
    return std::equal(payload.begin(), payload.end(), d.begin() + kHeader + kLlcSnap);
}

}  // namespace tavro::test
