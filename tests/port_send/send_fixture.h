// A bare adapter for send-path tests: a small test miniport registered with
// the NDIS stand-in, whose adapter context is the test's ADAPTER, so that
// sends go through MiniportSendNetBufferLists and every completion reaches
// the stand-in (which finds double and missing completions). The adapter has
// a started control port and a running station port on NDIS port 0.
//
// The hand-off of accepted batches to the proxy is replaced at link time by
// a double that records each batch and gives it back only when a test says.
#pragma once

#include <gtest/gtest.h>
#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "device/device.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "port/port.h"
#include "port/port_send.h"
#include "sharing/arbiter.h"
#include "sharing/hw_proxy.h"

namespace tavro::test {

// One batch the port handed towards its proxy.
struct Batch {
    PPORT port = nullptr;
    PSEND_DESCRIPTOR chain = nullptr;
    std::vector<PSEND_DESCRIPTOR> descriptors;   // in chain order
    std::vector<PNET_BUFFER_LIST> nbls;          // NULL for a driver-built frame
    ULONG flags = 0;
    KIRQL irql = PASSIVE_LEVEL;
    int64_t time100ns = 0;
};

// The recording proxy. Thread-safe; a recorded batch wakes SchedulerWait.
class ProxyDouble {
public:
    static ProxyDouble &Get();
    void Reset();
    void Record(PPORT port, PSEND_DESCRIPTOR chain, ULONG flags);
    size_t Count();
    Batch Take(size_t index);
    std::vector<Batch> All();
    // Waits on the platform clock until `count` batches were recorded.
    bool WaitFor(size_t count, int64_t timeout100ns);
    // Gives a batch back to the port: every descriptor with `status`, at
    // DISPATCH_LEVEL (completion flag set) or at PASSIVE_LEVEL.
    static void Complete(const Batch &batch, NDIS_STATUS status, bool atDispatch);

private:
    std::mutex lock_;
    std::vector<Batch> batches_;
};

// NBLs over test-owned bytes, from a test-owned pool; all freed at tear-down.
class NblFactory {
public:
    explicit NblFactory(NDIS_HANDLE handle);
    ~NblFactory();
    // One NBL with one NET_BUFFER over one MDL holding `length` bytes.
    PNET_BUFFER_LIST Make(size_t length = 64, UCHAR fill = 0x5A);
    // An NBL with no NET_BUFFER.
    PNET_BUFFER_LIST MakeEmpty();
    // A chain of `count` NBLs, in order.
    PNET_BUFFER_LIST Chain(const std::vector<PNET_BUFFER_LIST> &nbls);
    std::vector<PNET_BUFFER_LIST> MakeMany(size_t count);

private:
    struct Frame {
        std::vector<UCHAR> bytes;
        PMDL mdl = nullptr;
        PNET_BUFFER_LIST nbl = nullptr;
    };
    NDIS_HANDLE pool_ = nullptr;
    std::deque<std::unique_ptr<Frame>> frames_;
};

class SendFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sends a chain through the miniport's send handler, at DISPATCH_LEVEL
    // with the dispatch send flag when atDispatch.
    void Send(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER portNumber = 0, bool atDispatch = false);
    // Send completions recorded since the last call, per NBL in order.
    std::vector<ndis::SendCompletionEvent> TakeCompletions();
    // Descriptors on the port's send queue.
    LONG Queued();

    DRIVER_OBJECT driverObject_{};
    std::unique_ptr<ndis::MiniportAdapter> ndisAdapter_;
    ADAPTER adapter_{};
    std::unique_ptr<DEVICE_CONTEXT> device_;
    PPORT port_ = nullptr;
    std::unique_ptr<NblFactory> nbls_;
};

}  // namespace tavro::test
