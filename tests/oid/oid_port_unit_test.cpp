// The rule check on a bare station port in what the host cannot bring about
// yet (a port in PORT_STATE_OP), and the two PHY-list lookups.
#include <vector>

#include "driver/oid.h"
#include "port/port_oid.h"
#include "tests/port_objects/port_fixture.h"

namespace {

// Puts a bare station port into a chosen state by hand and asks PortValidateOid whether a set may
// go ahead, checking nothing but the status it returns. The second test starts the same kind of
// port and looks up its PHY entries by type and by index.
class OidPortTest : public PortFixture {
protected:
    NDIS_STATUS ValidateSet(PPORT port, NDIS_OID oid, ULONG length)
    {
        std::vector<UCHAR> buffer(length, 0);
        NDIS_OID_REQUEST request{};
        request.RequestType = NdisRequestSetInformation;
        request.DATA.SET_INFORMATION.Oid = oid;
        request.DATA.SET_INFORMATION.InformationBuffer = buffer.data();
        request.DATA.SET_INFORMATION.InformationBufferLength = length;
        return PortValidateOid(port, &request);
    }
};

TEST_F(OidPortTest, SetsInOpStateNeedTheOpFlag)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    struct Case {
        NDIS_OID oid;
        PORT_STATE state;
        NDIS_STATUS status;
    };
    // The first four cases turn on the state alone: the disconnect request passes in PORT_STATE_OP
    // and is refused in PORT_STATE_INIT, the beacon period the other way round, with the same
    // 8-byte buffer each time.
    const Case cases[] = {
        {OID_DOT11_DISCONNECT_REQUEST, PORT_STATE_OP, NDIS_STATUS_SUCCESS},
        {OID_DOT11_DISCONNECT_REQUEST, PORT_STATE_INIT, STATUS_INVALID_DEVICE_STATE},
        {OID_DOT11_BEACON_PERIOD, PORT_STATE_OP, STATUS_INVALID_DEVICE_STATE},
        {OID_DOT11_BEACON_PERIOD, PORT_STATE_INIT, NDIS_STATUS_SUCCESS},
        {OID_GEN_CURRENT_LOOKAHEAD, PORT_STATE_OP, NDIS_STATUS_SUCCESS},
        {OID_DOT11_CURRENT_OPERATION_MODE, PORT_STATE_OP, STATUS_INVALID_DEVICE_STATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oid);
        port->State = c.state;
        EXPECT_EQ(ValidateSet(port, c.oid, 8), c.status);
    }
    // The last case leaves the port in PORT_STATE_OP, so the state goes back before the fixture
    // takes over again.
    port->State = PORT_STATE_INIT;
}

TEST_F(OidPortTest, PhyLookupsSeeTheOneOfdmEntry)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(PortPhyIndexOfType(port, dot11_phy_type_ofdm), 0u);
    EXPECT_EQ(PortPhyIndexOfType(port, dot11_phy_type_erp), PORT_PHY_INDEX_NONE);
    EXPECT_EQ(PortPhyTypeAtIndex(port, 0), dot11_phy_type_ofdm);
    // Index 1 is just past the single entry; the next check repeats this with the largest ULONG.
    EXPECT_EQ(PortPhyTypeAtIndex(port, 1), dot11_phy_type_unknown);
    EXPECT_EQ(PortPhyTypeAtIndex(port, 0xFFFFFFFF), dot11_phy_type_unknown);
}

}  // namespace
