// OID_DOT11_ENUM_BSS_LIST through the station port as the OS issues it:
// an output shorter than the byte-array head behind a longer input, and
// the list with access points on the air in buffers of several sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "host.h"
#include "sim/peers/access_point.h"

namespace tavro::test {
namespace {

using Bytes = std::vector<UCHAR>;

ULONG Le32(const Bytes &b, size_t at)
{
    ULONG v = 0;
    if (b.size() >= at + 4) {
        std::memcpy(&v, b.data() + at, 4);
    }
    return v;
}

// The BSSIDs of a listing's entries, sorted.
std::vector<std::string> Bssids(const host::OidReply &reply)
{
    const ULONG bytes = Le32(reply.data, 4);
    std::vector<std::string> bssids;
    for (size_t at = 12; at + 64 <= 12 + size_t(bytes) && at + 64 <= reply.data.size();
         at += 64 + Le32(reply.data, at + 60)) {
        char text[18];
        const UCHAR *m = reply.data.data() + at + 16;
        std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        bssids.push_back(text);
    }
    std::sort(bssids.begin(), bssids.end());
    return bssids;
}

class EnumBssListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::PlatformStart(plat::ClockMode::Virtual, 2);
        plat::VerifierSetMode(plat::VerifierMode::Record);
        host_ = std::make_unique<host::Host>();
        ASSERT_EQ(host_->Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
        adapter_ = &host_->AddAdapter();
        ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
        const Bytes mode = {0, 0, 0, 0, UCHAR(DOT11_OPERATION_MODE_EXTENSIBLE_STATION), 0, 0, 0};
        ASSERT_EQ(host_->Set(*adapter_, OID_DOT11_CURRENT_OPERATION_MODE, mode).result.status, NDIS_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (host_) {
            host_->Unload();
            for (const plat::Finding &f : host_->Findings()) {
                ADD_FAILURE() << f.rule << ": " << f.message;
            }
            host_.reset();
        }
        plat::PlatformStop();
    }

    host::OidReply Enum(const Bytes &input, ULONG output)
    {
        return host_->Method(*adapter_, OID_DOT11_ENUM_BSS_LIST, 0, input, output);
    }

    std::unique_ptr<host::Host> host_;
    host::MiniportAdapter *adapter_ = nullptr;
};

// The larger input passes the length check, but the output has no room for
// the byte-array head: the driver asks for a DOT11_BYTE_ARRAY and writes
// nothing into the buffer.
TEST_F(EnumBssListTest, EightByteOutputBehindATwelveByteInputIsAnOverflowThatWritesNothing)
{
    host_->SetOidFill(0xEE);
    const Bytes input = {'U', 'S', ' ', 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const host::OidReply r = Enum(input, 8);
    ASSERT_TRUE(r.result.completed);
    EXPECT_EQ(r.result.status, NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.result.bytesNeeded, sizeof(DOT11_BYTE_ARRAY));
    EXPECT_EQ(r.result.bytesWritten, 0u);
    EXPECT_EQ(r.buffer, input);
}

// Two APs beaconing long enough to pass the device's thinning: the full
// buffer lists both, and shorter ones tell the size of the whole list.
TEST_F(EnumBssListTest, TheListWithTwoApsInBuffersOfEverySize)
{
    sim::ApConfig one;
    one.ssid = "tavro-enum-one";
    sim::ApConfig two = one;
    two.ssid = "tavro-enum-two";
    two.bssid = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x02};
    two.passphrase = "tavro-enum-passphrase";
    sim::AccessPoint apOne(host_->Air(), one, "ap-one");
    sim::AccessPoint apTwo(host_->Air(), two, "ap-two");
    // The reader keeps one beacon in eleven of all senders together, so the
    // same count of beacons may let one AP through before the other: wait
    // for more until the list holds both.
    host::OidReply full;
    for (uint64_t beacons = 23; beacons <= 230; beacons += 23) {
        ASSERT_TRUE(
            plat::SchedulerWait("test: beacons", [&] { return apTwo.BeaconsSent() >= beacons; }, 50'000'000));
        ASSERT_TRUE(host_->Air().WaitIdle());
        full = Enum({0, 0, 0}, 16 * 1024);
        if (full.result.status != NDIS_STATUS_SUCCESS || Bssids(full).size() >= 2) {
            break;
        }
    }
    ASSERT_EQ(full.result.status, NDIS_STATUS_SUCCESS);
    const ULONG bytes = Le32(full.data, 4);
    EXPECT_EQ(Le32(full.data, 8), bytes);
    EXPECT_EQ(full.result.bytesWritten, 12 + bytes);
    EXPECT_EQ(full.result.bytesNeeded, 12 + bytes);
    EXPECT_EQ(Bssids(full), (std::vector<std::string>{"02:00:00:a0:00:01", "02:00:00:a0:00:02"}));

    struct Case {
        const char *name;
        ULONG output;
        ULONG written;  // bytes of entries written
    };
    const ULONG firstEntry = 64 + Le32(full.data, 12 + 60);
    const Case cases[] = {
        {"the head only", 12, 0},
        {"the head and a fixed part without its elements", 12 + 64, 0},
        {"room for the first entry only", 12 + firstEntry, firstEntry},
        {"one byte short of both", 12 + bytes - 1, firstEntry},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const host::OidReply r = Enum({0, 0, 0}, c.output);
        EXPECT_EQ(r.result.status, NDIS_STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(Le32(r.data, 4), c.written);
        EXPECT_EQ(Le32(r.data, 8), bytes);
        EXPECT_EQ(r.result.bytesWritten, 12 + c.written);
        EXPECT_EQ(r.result.bytesNeeded, 12 + bytes);
    }
}

}  // namespace
}  // namespace tavro::test
