// The station's status indications byte for byte, the order of their
// deliveries to NDIS and to the proxy with the connected flag, the
// association completion's layout, failure layout and fallback, and the
// associated AP's beacons (link quality, ERP protection).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/pool_tags.h"
#include "port/bss_list.h"
#include "station/station_indicate.h"
#include "station/station_status.h"
#include "station/station_type.h"
#include "tests/port_objects/port_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

// One delivery: to NDIS ("ndis"), to the proxy ("proxy"), the hold's
// release ("release") or a protection setting ("protection").
struct Delivery {
    std::string to;
    NDIS_STATUS code = 0;
    bool connected = false;
    NDIS_PORT_NUMBER port = 0;
    PVOID requestId = nullptr;
    ULONG value = 0;
    Bytes buffer;
};

std::vector<Delivery> gDeliveries;

// The bytes are copied because the sender may free or reuse its buffer once the call returns. A
// null buffer gives an empty copy, whatever size is passed with it.
Bytes Copy(const void *buffer, ULONG size)
{
    const UCHAR *p = static_cast<const UCHAR *>(buffer);
    return p == nullptr ? Bytes() : Bytes(p, p + size);
}

}  // namespace

// The linker's wrap option sends calls of NdisMIndicateStatusEx here. Nothing is passed on: the
// entry in the list is the only effect.
extern "C" VOID __wrap_NdisMIndicateStatusEx(NDIS_HANDLE, PNDIS_STATUS_INDICATION Indication)
{
    Delivery d;
    d.to = "ndis";
    d.code = Indication->StatusCode;
    d.port = Indication->PortNumber;
    d.requestId = Indication->RequestId;
    d.buffer = Copy(Indication->StatusBuffer, Indication->StatusBufferSize);
    gDeliveries.push_back(d);
}

// The wrapped function is a C++ one, so its mangled name is spelled out, with the parameter types
// in it: h for BOOLEAN, i for NDIS_STATUS, Pv for the buffer and j for the length. If the
// signature of ProxyIndicateStatus changes, this name has to change with it, or calls no longer
// arrive here.
extern "C" VOID __wrap__Z19ProxyIndicateStatusP9_HW_PROXYhiPvj(PHW_PROXY, BOOLEAN Connected, NDIS_STATUS StatusCode,
                                                               PVOID StatusBuffer, ULONG BufferLength)
{
    Delivery d;
    d.to = "proxy";
    d.code = StatusCode;
    d.connected = Connected != FALSE;
    d.buffer = Copy(StatusBuffer, BufferLength);
    gDeliveries.push_back(d);
}

// The hold itself isn't touched. The entry only shows where the release falls between the
// deliveries to the proxy and to NDIS.
extern "C" VOID __wrap__Z16ProxyReleaseHoldP9_HW_PROXY(PHW_PROXY)
{
    Delivery d;
    d.to = "release";
    gDeliveries.push_back(d);
}

// The value is kept as passed and not reduced to true or false, so a test can ask for exactly 1.
extern "C" VOID __wrap__Z21ProxySetUseProtectionP9_HW_PROXYj(PHW_PROXY, ULONG UseProtection)
{
    Delivery d;
    d.to = "protection";
    d.value = UseProtection;
    gDeliveries.push_back(d);
}

namespace {

const UCHAR kAp[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kOther[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
const UCHAR kAdhocBssid[6] = {0x06, 0x01, 0x02, 0x03, 0x04, 0x05};
// Four letters and a terminator. The settings and the expected structures use the length 4,
// without the terminator.
const char kSsid[] = "home";


// Rising bytes from a seed, so that a shifted copy shows. The seeds used here don't overlap: 112
// bytes from 0x10 end at 0x7F, 60 from 0x80 end at 0xBB and 40 from 0xC0 end at 0xE7. A byte
// therefore tells whether it came from the beacon, the request or the response.
Bytes Pattern(size_t length, UCHAR seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; i++) {
        b[i] = UCHAR(seed + i);
    }
    return b;
}

// An expected structure: zeroed, with a default header of the given size.
struct Expect {
    Bytes b;
    // The two sizes differ when data follows the fixed part: the buffer may be 260 bytes long
    // while its header names 88. The header holds type, revision 1 and the size in little-endian
    // order. Everything else stays 0 until it is set, so fields a test doesn't mention are
    // expected to be 0.
    Expect(size_t size, USHORT headerSize)
        : b(size, 0)
    {
        b[0] = NDIS_OBJECT_TYPE_DEFAULT;
        b[1] = 1;
        b[2] = UCHAR(headerSize);
        b[3] = UCHAR(headerSize >> 8);
    }
    // Writes the value with its low byte first and returns the object, so calls can be chained.
    // The offset is not checked against the buffer's size.
    Expect &U32(size_t at, ULONG v)
    {
        for (int i = 0; i < 4; i++) {
            b[at + i] = UCHAR(v >> (8 * i));
        }
        return *this;
    }
    Expect &Raw(size_t at, const void *p, size_t n)
    {
        std::memcpy(b.data() + at, p, n);
        return *this;
    }
    // The length 4 and then the characters, as in a DOT11_SSID. The other 28 bytes of the name
    // field stay 0.
    Expect &Ssid(size_t at)
    {
        U32(at, 4);
        return Raw(at + 4, kSsid, 4);
    }
};

class StationStatusTest : public PortFixture {
protected:
    void SetUp() override
    {
        PortFixture::SetUp();
        // The list is global and would still hold the deliveries of the test before.
        gDeliveries.clear();
        port_ = StartedPort(PORT_TYPE_STATION);
        ASSERT_NE(port_, nullptr);
        station_ = (PSTATION_CONTEXT)port_->TypeContext;
        // The station's start allocates the fallback indication buffer.
        ASSERT_NE(station_->FallbackIndication, nullptr);
        PSTATION_SETTINGS s = &station_->Settings;
        s->DesiredBssType = dot11_BSS_type_infrastructure;
        s->DesiredSsid.uSSIDLength = 4;
        std::memcpy(s->DesiredSsid.ucSSID, kSsid, 4);
        s->AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
        // Pairwise and group cipher differ on purpose, so a structure that mixes up the two fields
        // doesn't match.
        s->UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
        s->GroupCipher = DOT11_CIPHER_ALGO_TKIP;
        s->ActivePhyId = 0x01020304;
        s->Aid = 0x0005;

        std::memset(&bss_, 0, sizeof(bss_));
        KeInitializeSpinLock(&bss_.Lock);
        std::memcpy(bss_.Address, kAp, 6);
        std::memcpy(bss_.Bssid, kAp, 6);
        // 12 bytes of fixed fields and 100 of elements. The element bytes are a plain pattern and
        // not real elements, which is enough for indications that only copy the body.
        body_ = Pattern(12 + 100, 0x10);
        bss_.BeaconBody = body_.data();
        bss_.BeaconBodyLength = (ULONG)body_.size();
        bss_.Elements = body_.data() + 12;
        bss_.ElementsLength = 100;
    }

    void TearDown() override
    {
        // Frees the frames a test left in the record, as long as the port whose handle they were
        // allocated with still exists. If the station has freed them already, the pointers are
        // null and nothing happens.
        HoldFrame(&bss_.AssocRequest, &bss_.AssocRequestLength, {});
        HoldFrame(&bss_.AssocResponse, &bss_.AssocResponseLength, {});
        PortFixture::TearDown();
    }

    // Gives the record a held frame the station owns (none for empty).
    void HoldFrame(PUCHAR *frame, PUSHORT length, const Bytes &bytes)
    {
        // A frame held before is freed first, so a second call doesn't lose it.
        if (*frame != nullptr) {
            NdisFreeMemory(*frame, 0, 0);
        }
        *frame = nullptr;
        *length = 0;
        // The new frame is allocated under the station's tag, since the station is the one to free
        // it. That is also why it appears in the pool count for this tag.
        if (!bytes.empty()) {
            *frame = (PUCHAR)NdisAllocateMemoryWithTagPriority(port_->NdisHandle, (UINT)bytes.size(),
                                                               POOL_TAG_STATION, NormalPoolPriority);
            std::memcpy(*frame, bytes.data(), bytes.size());
            *length = (USHORT)bytes.size();
        }
    }

    // Joins the targets with commas, for example "proxy,release,ndis". No delivery at all gives an
    // empty string, so one comparison checks both number and order.
    std::string Order() const
    {
        std::string order;
        for (const Delivery &d : gDeliveries) {
            order += (order.empty() ? "" : ",") + d.to;
        }
        return order;
    }

    // Every NDIS delivery is on the station's port with no request id.
    void ExpectNdisHeaders() const
    {
        // Proxy, release and protection entries carry no port or request id, so they are passed
        // over.
        for (const Delivery &d : gDeliveries) {
            if (d.to == "ndis") {
                EXPECT_EQ(d.port, port_->PortNumber);
                EXPECT_EQ(d.requestId, nullptr);
            }
        }
    }

    PPORT port_ = nullptr;
    PSTATION_CONTEXT station_ = nullptr;
    BSS_RECORD bss_;
    Bytes body_;
};

// ---- Association completion ----------------------------------------------------------

TEST_F(StationStatusTest, SuccessfulAssociationCompletionCarriesItsDataBehindTheFixedPart)
{
    // The structure takes the frames without their 24-byte MAC header: 60 bytes of request give 36
    // and 40 of response give 16.
    const Bytes request = Pattern(60, 0x80), response = Pattern(40, 0xC0);
    HoldFrame(&bss_.AssocRequest, &bss_.AssocRequestLength, request);
    HoldFrame(&bss_.AssocResponse, &bss_.AssocResponseLength, response);

    EXPECT_EQ(StationIndicateAssociationCompletion(station_, &bss_, DOT11_ASSOC_STATUS_SUCCESS), NDIS_STATUS_SUCCESS);

    // The proxy learns of the association and the hold is released before NDIS hears of it.
    ASSERT_EQ(Order(), "proxy,release,ndis");
    ExpectNdisHeaders();
    EXPECT_TRUE(gDeliveries[0].connected);
    EXPECT_EQ(gDeliveries[0].code, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    EXPECT_EQ(gDeliveries[2].code, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    EXPECT_EQ(gDeliveries[0].buffer, gDeliveries[2].buffer);
    // The 88 fixed bytes are followed by the PHY id at 88, the beacon body of 112 at 92, the
    // request of 36 at 204, the response of 16 at 240 and the AID in 4 bytes at 256, which makes
    // 260. Each start is the one before plus its size. The fixed part holds an offset and a size
    // for each of these blocks.
    Expect e(260, 88);
    e.Raw(4, kAp, 6)
        .U32(20, 204).U32(24, 36)
        .U32(28, 240).U32(32, 16)
        .U32(36, 92).U32(40, 112)
        .U32(44, 256).U32(48, 4)
        .U32(52, DOT11_AUTH_ALGO_RSNA_PSK).U32(56, DOT11_CIPHER_ALGO_CCMP).U32(60, DOT11_CIPHER_ALGO_TKIP)
        .U32(64, 88).U32(68, 4)
        .U32(76, DOT11_DS_UNKNOWN)
        .U32(88, 0x01020304)
        .Raw(92, body_.data(), 112)
        .Raw(204, request.data() + 24, 36)
        .Raw(240, response.data() + 24, 16)
        .U32(256, 5);
    EXPECT_EQ(gDeliveries[2].buffer, e.b);
    // The indication takes over the held frames: once their bytes are copied they are freed, and
    // pointer and length are cleared so that they can't be used or freed twice.
    EXPECT_EQ(bss_.AssocRequest, nullptr);
    EXPECT_EQ(bss_.AssocRequestLength, 0);
    EXPECT_EQ(bss_.AssocResponse, nullptr);
    EXPECT_EQ(bss_.AssocResponseLength, 0);
    EXPECT_TRUE(station_->LinkQualityIndicationsOn);
}

TEST_F(StationStatusTest, FailedAssociationCompletionWithoutAResponse)
{
    const Bytes request = Pattern(60, 0x80);
    HoldFrame(&bss_.AssocRequest, &bss_.AssocRequestLength, request);
    // The code from the AP's association response, here 17, is added to a base value, and the sum
    // must appear unchanged at offset 12.
    const DOT11_ASSOC_STATUS refused = DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE + 17;

    // The result tells whether the indication could be built and sent, not whether the association
    // worked. A refused association still gives NDIS_STATUS_SUCCESS.
    EXPECT_EQ(StationIndicateAssociationCompletion(station_, &bss_, refused), NDIS_STATUS_SUCCESS);

    ASSERT_EQ(Order(), "proxy,release,ndis");
    EXPECT_FALSE(gDeliveries[0].connected);
    // Without a response the total is 88 + 4 + 112 + 36 + 4 = 244. The last four bytes stay 0 and
    // no offset points to them. The response's offset and size, the algorithms and the DS field
    // are 0 too, while beacon, request and PHY id are placed as in the successful case.
    Expect e(88 + 4 + 112 + 36 + 4, 88);
    e.Raw(4, kAp, 6)
        .U32(12, refused)
        .U32(20, 204).U32(24, 36)
        .U32(36, 92).U32(40, 112)
        .U32(64, 88).U32(68, 4)
        .U32(88, 0x01020304)
        .Raw(92, body_.data(), 112)
        .Raw(204, request.data() + 24, 36);
    EXPECT_EQ(gDeliveries[2].buffer, e.b);
    EXPECT_EQ(bss_.AssocRequest, nullptr);
    EXPECT_EQ(bss_.AssocRequestLength, 0);
}

TEST_F(StationStatusTest, AssociationCompletionFallsBackToTheFixedPartWhenItCannotAllocate)
{
    using namespace tavro::plat;
    HoldFrame(&bss_.AssocRequest, &bss_.AssocRequestLength, Pattern(60, 0x80));
    HoldFrame(&bss_.AssocResponse, &bss_.AssocResponseLength, Pattern(40, 0xC0));
    // Taken after both frames are held, so they are part of the count the end of the test compares
    // with.
    const auto before = PoolLedger()[POOL_TAG_STATION];

    // From here on allocations with the station's tag fail. The frames use the same tag, so they
    // had to be allocated before this.
    FaultFailTag(POOL_TAG_STATION);
    EXPECT_EQ(StationIndicateAssociationCompletion(station_, &bss_, DOT11_ASSOC_STATUS_SUCCESS),
              STATUS_INSUFFICIENT_RESOURCES);
    FaultClear();

    // The failed allocation must not swallow the completion: the same three deliveries follow in
    // the same order, built in the buffer the station allocated at its start.
    ASSERT_EQ(Order(), "proxy,release,ndis");
    EXPECT_TRUE(gDeliveries[0].connected);
    // Only the 88 fixed bytes are sent. Address, algorithms and DS field are filled in, but every
    // offset and size is 0 because no data follows.
    Expect e(88, 88);
    e.Raw(4, kAp, 6)
        .U32(52, DOT11_AUTH_ALGO_RSNA_PSK).U32(56, DOT11_CIPHER_ALGO_CCMP).U32(60, DOT11_CIPHER_ALGO_TKIP)
        .U32(76, DOT11_DS_UNKNOWN);
    EXPECT_EQ(gDeliveries[0].buffer, e.b);
    EXPECT_EQ(gDeliveries[2].buffer, e.b);
    // The held frames are freed all the same, and nothing else stays allocated.
    EXPECT_EQ(bss_.AssocRequest, nullptr);
    EXPECT_EQ(bss_.AssocResponse, nullptr);
    const auto after = PoolLedger()[POOL_TAG_STATION];
    // Exactly the two held frames are gone. Any other difference would mean a block left behind or
    // one freed too many.
    EXPECT_EQ(after.liveBlocks, before.liveBlocks - 2);
    EXPECT_TRUE(station_->LinkQualityIndicationsOn);
}

// ---- The other indications ---------------------------------------------------------------

struct IndicationCase {
    const char *name;
    // One signature serves all rows. The lambdas ignore the record when their indication doesn't
    // need it.
    void (*indicate)(PSTATION_CONTEXT station, PBSS_RECORD bss);
    std::string order;          // deliveries in order
    bool connected;             // the flag the proxy gets
    NDIS_STATUS code;
    Bytes buffer;
};

// Start, roaming start and disassociation go to NDIS first and then to the proxy, while
// completions reach the proxy first. The ad hoc indications go to one side only, chosen by their
// last argument: FALSE for NDIS, TRUE for the proxy. The sizes follow from the fields: a
// connection start is header 4, BSS type 4, BSSID 6 with 2 of padding and SSID 36, together 52.
const IndicationCase kIndicationCases[] = {
    {"association start", [](PSTATION_CONTEXT s, PBSS_RECORD b) { StationIndicateAssociationStart(s, b); },
     "ndis,proxy", false, NDIS_STATUS_DOT11_ASSOCIATION_START, Expect(56, 56).Raw(4, kAp, 6).Ssid(12).b},
    {"connection start", [](PSTATION_CONTEXT s, PBSS_RECORD) { StationIndicateConnectionStart(s); }, "ndis,proxy",
     false, NDIS_STATUS_DOT11_CONNECTION_START, Expect(52, 52).U32(4, dot11_BSS_type_infrastructure).b},
    {"connection completion success",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { StationIndicateConnectionCompletion(s, DOT11_ASSOC_STATUS_SUCCESS); },
     "proxy,ndis", true, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, Expect(8, 8).b},
    {"connection completion exhausted",
     [](PSTATION_CONTEXT s, PBSS_RECORD) {
         // The status goes into the four bytes behind the header unchanged, here 6. Anything but
         // success also clears the proxy's connected flag.
         StationIndicateConnectionCompletion(s, DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED);
     },
     "proxy,ndis", false, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, Expect(8, 8).U32(4, 6).b},
    {"roaming start connected",
     [](PSTATION_CONTEXT s, PBSS_RECORD) {
         // The connected flag is the caller's last argument and doesn't follow from the reason.
         // The reason sits at offset 48, behind the header, the padded BSSID and the SSID, both of
         // which are 0 for an infrastructure network.
         StationIndicateRoamingStart(s, DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST, TRUE);
     },
     "ndis,proxy", true, NDIS_STATUS_DOT11_ROAMING_START, Expect(52, 52).U32(48, 12).b},
    {"roaming start not connected",
     [](PSTATION_CONTEXT s, PBSS_RECORD) {
         StationIndicateRoamingStart(s, DOT11_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND, FALSE);
     },
     "ndis,proxy", false, NDIS_STATUS_DOT11_ROAMING_START, Expect(52, 52).U32(48, 11).b},
    {"roaming completion success",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { StationIndicateRoamingCompletion(s, DOT11_ASSOC_STATUS_SUCCESS); },
     "proxy,ndis", true, NDIS_STATUS_DOT11_ROAMING_COMPLETION, Expect(8, 8).b},
    {"roaming completion failure",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { StationIndicateRoamingCompletion(s, DOT11_ASSOC_STATUS_UNREACHABLE); },
     "proxy,ndis", false, NDIS_STATUS_DOT11_ROAMING_COMPLETION, Expect(8, 8).U32(4, 2).b},
    {"disassociation",
     [](PSTATION_CONTEXT s, PBSS_RECORD b) {
         // The reason 8 is added to the status base, and 0x20008 must arrive at offset 12, behind
         // the header and the padded address.
         StationIndicateDisassociation(s, b, DOT11_ASSOC_STATUS_PEER_DISASSOCIATED + 8);
     },
     "ndis,proxy", false, NDIS_STATUS_DOT11_DISASSOCIATION, Expect(24, 24).Raw(4, kAp, 6).U32(12, 0x20008).b},
    {"ad hoc connection start to ndis",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { IbssIndicateConnectionStart(s, kAdhocBssid, FALSE); }, "ndis", false,
     NDIS_STATUS_DOT11_CONNECTION_START,
     Expect(52, 52).U32(4, dot11_BSS_type_independent).Raw(8, kAdhocBssid, 6).Ssid(16).b},
    {"ad hoc connection start to the proxy without a bssid",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { IbssIndicateConnectionStart(s, NULL, TRUE); }, "proxy", true,
     NDIS_STATUS_DOT11_CONNECTION_START, Expect(52, 52).U32(4, dot11_BSS_type_independent).Ssid(16).b},
    {"ad hoc connection completion success",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { IbssIndicateConnectionCompletion(s, NDIS_STATUS_SUCCESS, FALSE); },
     "ndis", false, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, Expect(8, 8).b},
    {"ad hoc connection completion aborted",
     [](PSTATION_CONTEXT s, PBSS_RECORD) {
         // The ad hoc completion gets an NDIS status and turns it into an association status:
         // success becomes 0, an aborted request 5 and a general failure 1.
         IbssIndicateConnectionCompletion(s, NDIS_STATUS_REQUEST_ABORTED, FALSE);
     },
     "ndis", false, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, Expect(8, 8).U32(4, 5).b},
    {"ad hoc connection completion failed",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { IbssIndicateConnectionCompletion(s, NDIS_STATUS_FAILURE, FALSE); },
     "ndis", false, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, Expect(8, 8).U32(4, 1).b},
    {"ad hoc connection completion success to the proxy",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { IbssIndicateConnectionCompletion(s, NDIS_STATUS_SUCCESS, TRUE); },
     "proxy", true, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, Expect(8, 8).b},
    {"ad hoc connection completion failure to the proxy",
     [](PSTATION_CONTEXT s, PBSS_RECORD) { IbssIndicateConnectionCompletion(s, NDIS_STATUS_FAILURE, TRUE); },
     "proxy", false, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, Expect(8, 8).U32(4, 1).b},
};

TEST_F(StationStatusTest, EachIndicationItsLayoutOrderAndConnectedFlag)
{
    for (const IndicationCase &c : kIndicationCases) {
        SCOPED_TRACE(c.name);
        // All rows run on the same station, so the list is emptied to keep the deliveries of one
        // row out of the next.
        gDeliveries.clear();

        c.indicate(station_, &bss_);

        EXPECT_EQ(Order(), c.order);
        ExpectNdisHeaders();
        for (const Delivery &d : gDeliveries) {
            EXPECT_EQ(d.code, c.code) << d.to;
            // Both receivers must get the same bytes, so one expected buffer serves each delivery
            // of a row.
            EXPECT_EQ(d.buffer, c.buffer) << d.to;
            if (d.to == "proxy") {
                // Rows that go to NDIS only never reach this, so their connected value has no
                // effect.
                EXPECT_EQ(d.connected, c.connected);
            }
        }
    }
}

TEST_F(StationStatusTest, ThePmkidCandidateListNeverReachesNdis)
{
    const Bytes list = Expect(12, 12).b;
    // This call must leave no entry at all, neither for NDIS nor for the proxy. The second call
    // passes the same buffer with another code and arrives, so it is the status code that decides.
    StationIndicateStatus(station_, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, NULL, (PVOID)list.data(),
                          (ULONG)list.size());
    StationIndicateStatus(station_, NDIS_STATUS_DOT11_SCAN_CONFIRM, NULL, (PVOID)list.data(), (ULONG)list.size());
    ASSERT_EQ(Order(), "ndis");
    EXPECT_EQ(gDeliveries[0].code, NDIS_STATUS_DOT11_SCAN_CONFIRM);
}

// ---- The associated AP's beacons -------------------------------------------------------------

// A beacon from a transmitter: the 24-byte header, then the fixed fields.
Bytes Beacon(const UCHAR *transmitter)
{
    // The 12 bytes of fixed fields stay 0. Elements are not part of the frame here: the tests pass
    // them to the update as a separate argument.
    Bytes frame(24 + 12, 0);
    // 0x80 is the frame control byte of a beacon. The receiver address is broadcast, and the
    // transmitter is repeated as the BSSID.
    frame[0] = 0x80;
    std::memset(frame.data() + 4, 0xFF, 6);
    std::memcpy(frame.data() + 10, transmitter, 6);
    std::memcpy(frame.data() + 16, transmitter, 6);
    return frame;
}

// Element id 42, length 1, with bit 0 for a non-ERP station present and bit 1 for use protection.
const Bytes kErpProtect = {0x2A, 0x01, 0x03};

TEST_F(StationStatusTest, BeaconsOfTheAssociatedApGiveLinkQualityAndOneErpRefresh)
{
    // A value no other field has, so it can be recognised in the last byte of the indication.
    device_->gLinkQuality = 58;
    station_->AssocState = STATION_ASSOC_ASSOCIATED;
    station_->CurrentBss = &bss_;
    station_->LinkQualityIndicationsOn = TRUE;
    station_->Settings.ErpRefresh = TRUE;
    Bytes fromAp = Beacon(kAp), fromOther = Beacon(kOther);
    RX_FRAGMENT ap{nullptr, fromAp.data(), (ULONG)fromAp.size(), nullptr};
    RX_FRAGMENT other{nullptr, fromOther.data(), (ULONG)fromOther.size(), nullptr};

    // This beacon comes from another transmitter. It must give no link quality and must leave the
    // refresh pending for the AP's own beacon.
    StationApBeaconUpdate(station_, &other, kErpProtect.data(), (ULONG)kErpProtect.size());
    EXPECT_EQ(Order(), "");
    StationApBeaconUpdate(station_, &ap, kErpProtect.data(), (ULONG)kErpProtect.size());
    StationApBeaconUpdate(station_, &ap, kErpProtect.data(), (ULONG)kErpProtect.size());

    // The AP's first beacon gives the protection setting and a link quality. The setting clears
    // ErpRefresh, so the second beacon gives only a link quality.
    ASSERT_EQ(Order(), "protection,ndis,ndis");
    EXPECT_EQ(gDeliveries[0].value, 1u);
    EXPECT_FALSE(station_->Settings.ErpRefresh);
    ExpectNdisHeaders();
    // The fixed part is 12 bytes: header 4, number of entries 1 and their offset 12. The one entry
    // has six address bytes, which stay 0, and the quality at 12 + 6 = 18, so the total is 19.
    Bytes quality = Expect(19, 12).U32(4, 1).U32(8, 12).b;
    quality[18] = 58;
    EXPECT_EQ(gDeliveries[1].code, NDIS_STATUS_DOT11_LINK_QUALITY);
    EXPECT_EQ(gDeliveries[1].buffer, quality);
    EXPECT_EQ(gDeliveries[2].buffer, quality);
    EXPECT_TRUE(station_->LinkQualityIndicationsOn);
}

TEST_F(StationStatusTest, BeaconsGiveNothingUnlessAssociatedAndAsked)
{
    station_->CurrentBss = &bss_;
    Bytes fromAp = Beacon(kAp);
    RX_FRAGMENT ap{nullptr, fromAp.data(), (ULONG)fromAp.size(), nullptr};

    // Associated, but neither an ERP refresh nor link quality asked for.
    station_->AssocState = STATION_ASSOC_ASSOCIATED;
    // This relies on a freshly started station having both requests off. The beacon is from the
    // right AP and the station is associated, yet nothing may be sent.
    StationApBeaconUpdate(station_, &ap, kErpProtect.data(), (ULONG)kErpProtect.size());
    // Asked for, but not associated: the refresh waits for the association.
    station_->AssocState = STATION_ASSOC_NONE;
    station_->LinkQualityIndicationsOn = TRUE;
    station_->Settings.ErpRefresh = TRUE;
    StationApBeaconUpdate(station_, &ap, kErpProtect.data(), (ULONG)kErpProtect.size());

    EXPECT_EQ(Order(), "");
    // The request must survive a beacon that comes too early, or the protection would not be set
    // once the station is associated.
    EXPECT_TRUE(station_->Settings.ErpRefresh);
}

TEST_F(StationStatusTest, ErpProtectionIsTheUseProtectionBitOfAOneByteElement)
{
    struct Case {
        const char *name;
        Bytes elements;
        ULONG protection;
    };
    // Only bit 1 of the value counts, so 0x02 gives 1 and 0x01 gives 0. An element whose length
    // isn't 1, or whose value byte lies beyond the end of the data, is treated like a missing one.
    const Case cases[] = {
        {"no erp element", {0x00, 0x00}, 0},
        {"use protection", {0x00, 0x00, 0x2A, 0x01, 0x02}, 1},
        {"non-erp present only", {0x2A, 0x01, 0x01}, 0},
        {"erp element of two bytes", {0x2A, 0x02, 0x02, 0x02}, 0},
        {"erp element cut short", {0x2A, 0x01}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gDeliveries.clear();
        StationApplyErpProtection(station_, c.elements.data(), (ULONG)c.elements.size());
        // A setting is sent even when the result is 0. That is how protection is switched off once
        // the AP no longer asks for it.
        ASSERT_EQ(Order(), "protection");
        EXPECT_EQ(gDeliveries[0].value, c.protection);
    }
}

}  // namespace
