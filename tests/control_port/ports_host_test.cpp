// NDIS ports through the test host on a built module: a port created with
// OID_DOT11_CREATE_MAC is announced only after its request completed, answers
// OIDs on its number and goes (completion, deactivation, free) with
// OID_DOT11_DELETE_MAC or at halt; a third port is refused; the power OIDs
// work while NDIS holds the adapter paused. The verifier finds nothing.
#include <gtest/gtest.h>
#include <host/host.h>
#include <tavro_platform/control.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/pool_tags.h"

using namespace tavro;
using tavro::host::Host;

namespace {


std::vector<UCHAR> U32(ULONG value)
{
    std::vector<UCHAR> b(sizeof(value));
    std::memcpy(b.data(), &value, sizeof(value));
    return b;
}

std::vector<UCHAR> MacInfoFor(ULONG port)
{
    DOT11_MAC_INFO info{};
    info.uNdisPortNumber = port;
    std::vector<UCHAR> b(sizeof(info));
    std::memcpy(b.data(), &info, sizeof(info));
    return b;
}

class PortsHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!plat::PlatformStarted()) {
            plat::PlatformStart(plat::ClockMode::Virtual);
        }
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
        host_ = std::make_unique<Host>();
        ASSERT_EQ(host_->Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
        adapter_ = &host_->AddAdapter();
        ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
        host_->ClearEvents();
    }
    void TearDown() override
    {
        host_->Unload();
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        host_.reset();
        plat::FaultClear();
    }

    // The port is announced, and a deleted one released, after the OID
    // completed: each waits for that as the OS does before it goes on.
    host::OidReply CreateMac(const std::vector<NDIS_PORT_NUMBER> &portsAfter = {1})
    {
        host::OidReply reply = host_->Method(*adapter_, OID_DOT11_CREATE_MAC, 0, {}, sizeof(DOT11_MAC_INFO));
        EXPECT_TRUE(adapter_->WaitForPorts(portsAfter));
        return reply;
    }
    host::OidReply DeleteMac(ULONG port)
    {
        host::OidReply reply = host_->Set(*adapter_, OID_DOT11_DELETE_MAC, MacInfoFor(port));
        EXPECT_TRUE(adapter_->WaitForPorts({}));
        return reply;
    }

    // Port events and OID completions in the order NDIS saw them.
    std::vector<std::string> Order()
    {
        std::vector<std::string> out;
        for (const host::EventRecord &r : host_->Events()) {
            if (const auto *p = std::get_if<ndis::PortEvent>(&r.event)) {
                out.push_back(std::string(ndis::PortEventKindName(p->kind)) + " " + std::to_string(p->port));
            } else if (const auto *o = std::get_if<ndis::OidCompletionEvent>(&r.event)) {
                char oid[16];
                std::snprintf(oid, sizeof(oid), "%08X", o->oid);
                out.push_back(std::string("complete ") + oid);
            }
        }
        return out;
    }

    std::unique_ptr<Host> host_;
    ndis::MiniportAdapter *adapter_ = nullptr;
};

TEST_F(PortsHostTest, CreatedPortAnswersOnItsNumberAndGoesWithDeleteMac)
{
    host::OidReply create = CreateMac();
    ASSERT_EQ(create.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(create.result.pended);
    ASSERT_EQ(create.data.size(), sizeof(DOT11_MAC_INFO));
    DOT11_MAC_INFO info;
    std::memcpy(&info, create.data.data(), sizeof(info));
    EXPECT_EQ(info.uNdisPortNumber, 1u);
    const auto general = adapter_->General();
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(std::vector<UCHAR>(info.MacAddr, info.MacAddr + 6), general->currentMacAddress);
    EXPECT_EQ(Order(), (std::vector<std::string>{"allocate 1", "complete 0E040101", "activate 1"}));
    EXPECT_EQ(adapter_->ActivePorts(), std::vector<NDIS_PORT_NUMBER>{1});

    // The new port answers on its own number.
    host::OidReply address = host_->Query(*adapter_, OID_DOT11_CURRENT_ADDRESS, 6, 1);
    EXPECT_EQ(address.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(address.data, general->currentMacAddress);

    // A third port is refused before anything is paused or allocated.
    host_->ClearEvents();
    host::OidReply third = CreateMac({1});
    EXPECT_EQ(third.result.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Order(), (std::vector<std::string>{"complete 0E040101"}));

    host_->ClearEvents();
    host::OidReply del = DeleteMac(1);
    EXPECT_EQ(del.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(del.result.bytesRead, sizeof(DOT11_MAC_INFO));
    EXPECT_EQ(Order(), (std::vector<std::string>{"complete 0E040102", "deactivate 1", "free 1"}));
    EXPECT_TRUE(adapter_->AllocatedPorts().empty());
    EXPECT_EQ(host_->Query(*adapter_, OID_DOT11_CURRENT_ADDRESS, 6, 1).result.status, NDIS_STATUS_INVALID_PORT);
}

TEST_F(PortsHostTest, HaltDeactivatesAndFreesTheCreatedPort)
{
    ASSERT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
    host_->ClearEvents();
    adapter_->Halt();
    EXPECT_EQ(Order(), (std::vector<std::string>{"deactivate 1", "free 1"}));
    EXPECT_TRUE(adapter_->AllocatedPorts().empty());
}

TEST_F(PortsHostTest, PowerOidsWhileNdisHoldsTheAdapterPaused)
{
    ASSERT_EQ(adapter_->Pause(), NDIS_STATUS_SUCCESS);
    host::OidReply query = host_->Query(*adapter_, OID_PNP_QUERY_POWER, 4, 0);
    // A query buffer holds the state asked about; the host's starts zeroed.
    EXPECT_EQ(query.result.status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(query.result.bytesNeeded, 4u);

    host::OidReply down = host_->Set(*adapter_, OID_PNP_SET_POWER, U32(NdisDeviceStateD3), 5);
    EXPECT_EQ(down.result.status, NDIS_STATUS_SUCCESS) << "any port number reaches the control port";
    EXPECT_EQ(down.result.bytesRead, 4u);
    host::OidReply up = host_->Set(*adapter_, OID_PNP_SET_POWER, U32(NdisDeviceStateD0));
    EXPECT_EQ(up.result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
}

}  // namespace
