// Each driver module loads through the host, registers, and unloads with
// no verifier finding.
#include <gtest/gtest.h>

#include "host.h"

namespace tavro::test {
namespace {

class ModuleSmokeTest : public ::testing::TestWithParam<const char *> {};

TEST_P(ModuleSmokeTest, LoadsRegistersAndUnloads)
{
    plat::PlatformStart(plat::ClockMode::Virtual, 2);
    plat::VerifierSetMode(plat::VerifierMode::Record);
    {
        host::Host h;
        std::string path = host::ModulePathForBuild(GetParam());
        ASSERT_EQ(h.Load(path), STATUS_SUCCESS) << path;
        auto registration = h.Registration();
        ASSERT_TRUE(registration.has_value());
        EXPECT_EQ(registration->status, NDIS_STATUS_SUCCESS);
        h.Unload();
        EXPECT_FALSE(ndis::WdfBound(h.DriverObject()));
        EXPECT_TRUE(h.EventsOf<ndis::DeregistrationEvent>().size() == 1);
        for (const plat::Finding &f : h.Findings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
    }
    plat::PlatformStop();
}

INSTANTIATE_TEST_SUITE_P(Builds, ModuleSmokeTest, ::testing::Values("k", "km", "kn"));

}  // namespace
}  // namespace tavro::test
