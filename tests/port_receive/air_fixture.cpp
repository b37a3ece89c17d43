// The in-process driver on the simulated air.
#include "air_fixture.h"

#include <algorithm>

#include "driver/pool_tags.h"
#include "host.h"
#include "sim_usb.h"

extern "C" NTSTATUS FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace tavro::test {

const sim::MacAddress kDeviceMac = sim::DeviceConfig{}.macAddress;
const sim::MacAddress kApMac = sim::ApConfig{}.bssid;

namespace {

constexpr size_t kHeader = 24;
constexpr size_t kLlcSnap = 8;

Bytes CcmpMaterial(const Bytes &key)
{
    // DOT11_KEY_ALGO_CCMP: the receive PN (0), the key length, the key.
    Bytes out(12 + key.size(), 0);
    out[8] = UCHAR(key.size());
    std::copy(key.begin(), key.end(), out.begin() + 12);
    return out;
}

}  // namespace

void AirReceiveTest::SetUp()
{
    plat::PlatformStart(clock_);
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierClear();
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    ndis::ClearEvents();
    // Each NBL is read while it is indicated: a copy under
    // NDIS_RECEIVE_FLAGS_RESOURCES is gone once the call returns.
    ndis::SetEventListener([this](const ndis::EventRecord &r) {
        const auto *e = std::get_if<ndis::ReceiveEvent>(&r.event);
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
    ASSERT_EQ(ndis_->Restart(), NDIS_STATUS_SUCCESS);
}

void AirReceiveTest::TearDown()
{
    if (ndis_ != nullptr) {
        if (ndis_->State() != ndis::AdapterState::Halted && ndis_->State() != ndis::AdapterState::Created) {
            ndis_->ReturnReceives();
            ndis_->Halt();
        }
    }
    ap_.reset();
    ndis::SetEventListener(nullptr);
    if (driver_ != nullptr) {
        ndis::DriverUnload(driver_);
    }
    ndis_.reset();
    node_.reset();
    device_.reset();
    air_.reset();
    plat::VerifierCheckUnload();
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    plat::PlatformStop();
}

sim::ApConfig AirReceiveTest::NoBeacons()
{
    sim::ApConfig config;
    config.beacons = false;
    return config;
}

sim::AccessPoint &AirReceiveTest::Ap(sim::ApConfig config)
{
    if (ap_ == nullptr) {
        ap_ = std::make_unique<sim::AccessPoint>(*air_, std::move(config));
    }
    return *ap_;
}

void AirReceiveTest::Security(PMAC_SLOT slot, ULONG auth, ULONG cipher)
{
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
    Bytes material = cipher == DOT11_CIPHER_ALGO_CCMP ? CcmpMaterial(key) : key;
    ASSERT_EQ(MacSlotSetDefaultKey(slot, none, keyId, FALSE, cipher, ULONG(material.size()), material.data()),
              NDIS_STATUS_SUCCESS);
}

std::vector<Received> AirReceiveTest::TakeReceived()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Received> fresh(received_.begin() + std::min(taken_, received_.size()), received_.end());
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
        return received_.size() >= taken_ + count;
    }, 10000000);
    Settle();
    return came;
}

namespace {

ndis::OidResult Issue(ndis::MiniportAdapter &adapter, NDIS_OID_REQUEST &request)
{
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    request.RequestId = &request;
    return adapter.Oid(request);
}

}  // namespace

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
    buffer.resize(std::max<size_t>(buffer.size(), outputLength), 0);
    NDIS_OID_REQUEST request{};
    request.RequestType = NdisRequestMethod;
    request.PortNumber = port;
    request.DATA.METHOD_INFORMATION.Oid = oid;
    request.DATA.METHOD_INFORMATION.InformationBuffer = buffer.data();
    request.DATA.METHOD_INFORMATION.InputBufferLength = input;
    request.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
    ndis::OidResult result = Issue(*ndis_, request);
    if (output != nullptr) {
        *output = buffer;
    }
    return result;
}

void AirReceiveTest::Settle()
{
    air_->WaitIdle(10000000);
    plat::SchedulerWait("the receive path settling", [] { return false; }, 500000);
}

bool AirReceiveTest::CarriesPayload(const Received &r, const sim::MacAddress &da, const Bytes &payload)
{
    const Bytes &d = r.data;
    if (d.size() != kHeader + kLlcSnap + payload.size() || (d[1] & 0x40) != 0 ||
        !std::equal(da.begin(), da.end(), d.begin() + 4) || !std::equal(kApMac.begin(), kApMac.end(), d.begin() + 10)) {
        return false;
    }
    return std::equal(payload.begin(), payload.end(), d.begin() + kHeader + kLlcSnap);
}

}  // namespace tavro::test
