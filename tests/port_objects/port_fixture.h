// A bare adapter for port tests: the settings read with every default, the
// arbiter, a started control port, and helpers to make started ports. The
// platform runs on the virtual clock with the verifier recording; every test
// ends with the unload check.
#pragma once

#include <gtest/gtest.h>
#include <tavro_platform/ndis_host.h>

#include <cstring>
#include <memory>
#include <vector>

#include <tavro_platform/control.h>

#include "driver/adapter.h"
#include "driver/lock_ops.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "device/device.h"
#include "port/port.h"
#include "sharing/arbiter.h"

class PortFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        using namespace tavro::plat;
        if (!PlatformStarted()) {
            PlatformStart(ClockMode::Virtual);
        }
        VerifierSetMode(VerifierMode::Record);
        VerifierClear();
        VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
        // The driver entry fills LockOps; the soft AP's client table uses it.
        // The fixture's adapter handle is not one NDIS knows, so the lock
        // family that needs no handle.
        const ULONG version = tavro::ndis::Version();
        tavro::ndis::SetVersion(0x00060001);
        ASSERT_EQ(LockOpsInitialize(), NDIS_STATUS_SUCCESS);
        tavro::ndis::SetVersion(version);
        adapter_ = {};
        adapter_.MiniportAdapterHandle = &adapter_;
        // The device half as far as the proxies need it: their MAC slots.
        device_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(device_.get(), 0, sizeof(DEVICE_CONTEXT));
        KeInitializeSpinLock(&device_->Lock);
        adapter_.Device = device_.get();
        ASSERT_EQ(ArbiterAllocate(adapter_.MiniportAdapterHandle, &adapter_.Arbiter, &adapter_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(AdapterSettingsAllocate(&adapter_, NULL, &adapter_.Settings), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(PortCreate(&adapter_, PORT_TYPE_CONTROL, &adapter_.ControlPort), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(PortStart(adapter_.ControlPort, adapter_.Arbiter, adapter_.Settings), NDIS_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        using namespace tavro::plat;
        FaultClear();
        for (PPORT port : started_) {
            PortStop(port, TRUE);
            PortFree(port, TRUE);
        }
        started_.clear();
        if (adapter_.ControlPort != NULL) {
            PortStop(adapter_.ControlPort, TRUE);
            PortFree(adapter_.ControlPort, TRUE);
        }
        AdapterSettingsFree(adapter_.Settings);
        ArbiterFree(adapter_.Arbiter);
        VerifierCheckUnload();
        for (const Finding &f : VerifierFindings()) {
            ADD_FAILURE() << "[" << f.rule << "] " << f.message;
        }
        VerifierSetAllowedPoolTags({});
    }

    // A created and started port that the fixture stops and frees.
    PPORT StartedPort(PORT_TYPE type)
    {
        PPORT port = NULL;
        EXPECT_EQ(PortCreate(&adapter_, type, &port), NDIS_STATUS_SUCCESS);
        if (port == NULL) {
            return NULL;
        }
        EXPECT_EQ(PortStart(port, adapter_.Arbiter, adapter_.Settings), NDIS_STATUS_SUCCESS);
        started_.push_back(port);
        return port;
    }

    // Stops and frees a port made by StartedPort before the fixture does.
    void StopAndFree(PPORT port)
    {
        for (size_t i = 0; i < started_.size(); i++) {
            if (started_[i] == port) {
                started_.erase(started_.begin() + i);
                break;
            }
        }
        PortStop(port, TRUE);
        PortFree(port, TRUE);
    }

    ADAPTER adapter_;
    std::unique_ptr<DEVICE_CONTEXT> device_;
    std::vector<PPORT> started_;
};
