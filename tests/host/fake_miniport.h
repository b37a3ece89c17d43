// A small fake miniport registered straight from the test process, to test
// the NDIS stand-in without a driver module. Each handler does what the
// test sets in gFake, or the least a sound miniport does.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <functional>
#include <string>
#include <vector>

#include <ndis.h>
#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

namespace tavro::test {

struct FakeMiniport {
    NDIS_HANDLE driverHandle = nullptr;
    NDIS_HANDLE adapterHandle = nullptr;
    std::function<NDIS_STATUS(NDIS_HANDLE handle)> initialize;          // default: registration + general attributes
    std::function<NDIS_STATUS(PNDIS_OID_REQUEST request)> oid;         // default: NDIS_STATUS_SUCCESS
    std::function<void(PNET_BUFFER_LIST chain, ULONG flags)> send;     // default: complete each with success
    std::function<NDIS_STATUS()> restart;                              // default: NDIS_STATUS_SUCCESS
    int directOidCalls = 0;
    int returnCalls = 0;
};
extern FakeMiniport gFake;

// Sets the registration and general attributes of a sound initialisation.
NDIS_STATUS FakeSetDefaultAttributes(NDIS_HANDLE handle);

// Fills characteristics with every fake handler, in the given revision form.
void FakeCharacteristics(NDIS_MINIPORT_DRIVER_CHARACTERISTICS *c, UCHAR revision, USHORT size, UCHAR minorNdis);

// The fixture: a virtual-clock platform, the verifier recording.
class NdisTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Registers the fake for driverObject_; returns the status.
    NDIS_STATUS Register(UCHAR revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
                         USHORT size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2, UCHAR minorNdis = 20);
    // A registered fake with one initialised adapter.
    ndis::MiniportAdapter &InitializedAdapter(ndis::AdapterOptions options = {});

    static std::vector<std::string> TakeRules();

    DRIVER_OBJECT driverObject_{};
    NDIS_HANDLE driverHandle_ = nullptr;
    std::unique_ptr<ndis::MiniportAdapter> adapter_;
};

}  // namespace tavro::test
