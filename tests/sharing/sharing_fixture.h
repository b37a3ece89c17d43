// Shared fixture of the sharing-layer tests: a virtual-clock platform with
// the verifier recording, a bare device context with its three MAC slots, a
// started arbiter, and proxies started on stand-in ports (plain records the
// sharing layer hands back to the completion routines). Every test ends with
// the unload check.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <tavro_platform/control.h>

#include "device/device.h"
#include "device/mac_slot.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "port/port.h"
#include "sharing/arbiter.h"
#include "sharing/hw_proxy.h"

namespace sharing_test {

namespace plat = tavro::plat;

const UCHAR kAdapterMac[6] = {0x02, 0x50, 0x43, 0x00, 0x00, 0x01};

// 100 ns units of the platform clock.
constexpr int64_t kMs = 10000;

class SharingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::PlatformStart(plat::ClockMode::Virtual);
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
        std::memset(&adapter_, 0, sizeof(adapter_));
        adapter_.MiniportAdapterHandle = &adapter_;
        device_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(device_.get(), 0, sizeof(DEVICE_CONTEXT));
        KeInitializeSpinLock(&device_->Lock);
        std::memcpy(device_->MacAddress, kAdapterMac, 6);
        adapter_.Device = device_.get();
        ASSERT_EQ(ArbiterAllocate(Handle(), &arbiter_, &adapter_), NDIS_STATUS_SUCCESS);
        adapter_.Arbiter = arbiter_;
        ASSERT_EQ(ArbiterStart(arbiter_, device_.get()), NDIS_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        plat::FaultClear();
        for (auto it = proxies_.rbegin(); it != proxies_.rend(); ++it) {
            StopProxy(*it);
        }
        proxies_.clear();
        ArbiterStop(arbiter_);
        ArbiterFree(arbiter_);
        plat::VerifierCheckUnload();
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        plat::PlatformStop();
    }

    NDIS_HANDLE Handle() { return adapter_.MiniportAdapterHandle; }

    // A started proxy of the given type on a stand-in port; the fixture
    // stops and frees it.
    PHW_PROXY StartProxy(PORT_TYPE type, NDIS_PORT_NUMBER portNumber = 0)
    {
        ports_.push_back(std::make_unique<PORT>());
        PPORT port = ports_.back().get();
        std::memset(port, 0, sizeof(PORT));
        port->Type = type;
        port->PortNumber = portNumber;
        port->Adapter = &adapter_;
        PHW_PROXY proxy = nullptr;
        EXPECT_EQ(ProxyAllocate(Handle(), &proxy, port), NDIS_STATUS_SUCCESS);
        if (proxy == nullptr) {
            return nullptr;
        }
        port->Proxy = proxy;
        NDIS_STATUS status = ProxyStart(proxy, arbiter_, device_.get(), type, portNumber);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        if (status != NDIS_STATUS_SUCCESS) {
            ProxyFree(proxy);
            return nullptr;
        }
        proxies_.push_back(proxy);
        return proxy;
    }

    // Stops and frees a proxy before the fixture does.
    void StopProxy(PHW_PROXY proxy)
    {
        for (size_t i = 0; i < proxies_.size(); i++) {
            if (proxies_[i] == proxy) {
                proxies_.erase(proxies_.begin() + i);
                break;
            }
        }
        ProxyStop(proxy);
        ProxyFree(proxy);
    }

    // Sleeps on the virtual clock, 10 ms at a time, until done() holds or
    // the limit passes; true when it held.
    bool WaitFor(const std::function<bool()> &done, int64_t limitMs = 2000)
    {
        for (int64_t waited = 0; waited <= limitMs; waited += 10) {
            if (done()) {
                return true;
            }
            NdisMSleep(10000);
        }
        return done();
    }

    // Reads proxy fields under the proxy lock.
    template <typename T>
    T Locked(PHW_PROXY proxy, T HW_PROXY::*field)
    {
        ProxyLock(proxy);
        T value = proxy->*field;
        ProxyUnlock(proxy);
        return value;
    }

    ULONG WorkCount(PHW_PROXY proxy, PROXY_WORK kind)
    {
        ProxyLock(proxy);
        ULONG value = proxy->WorkCounters[kind];
        ProxyUnlock(proxy);
        return value;
    }

    ULONG QueuedOps(PHW_PROXY proxy)
    {
        ULONG count = 0;
        ProxyLock(proxy);
        for (PLIST_ENTRY e = proxy->OperationQueue.Flink; e != &proxy->OperationQueue; e = e->Flink) {
            count++;
        }
        ProxyUnlock(proxy);
        return count;
    }

    bool IsActive(PHW_PROXY proxy) { return Locked(proxy, &HW_PROXY::Active) != FALSE; }
    bool IsExclusive(PHW_PROXY proxy) { return Locked(proxy, &HW_PROXY::Exclusive) != FALSE; }

    PHW_PROXY Owner()
    {
        ArbiterLock(arbiter_);
        PHW_PROXY owner = arbiter_->ExclusiveOwner;
        ArbiterUnlock(arbiter_);
        return owner;
    }

    PHW_PROXY ForcedProxy()
    {
        ArbiterLock(arbiter_);
        PHW_PROXY forced = arbiter_->ForcedProxy;
        ArbiterUnlock(arbiter_);
        return forced;
    }

    ADAPTER adapter_;
    std::unique_ptr<DEVICE_CONTEXT> device_;
    PHW_ARBITER arbiter_ = nullptr;
    std::vector<std::unique_ptr<PORT>> ports_;
    std::vector<PHW_PROXY> proxies_;
};

// What completion and caller routines saw, in order, across threads.
struct Journal {
    std::mutex mu;
    std::vector<std::string> entries;

    void Add(const std::string &entry)
    {
        std::lock_guard<std::mutex> lock(mu);
        entries.push_back(entry);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> lock(mu);
        return entries;
    }
};

}  // namespace sharing_test
