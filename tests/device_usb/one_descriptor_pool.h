// A receive pool of one descriptor over a test's buffer, for the tests of
// the read handler: each frame it takes comes back to the free list (no MAC
// slot is claimed, so nothing is handed up) with its bytes still in place.
#pragma once

#include "device/device.h"
#include "device/rx.h"
#include "driver/pool_tags.h"

namespace tavro::test {

class OneDescriptorPool {
public:
    OneDescriptorPool(DEVICE_CONTEXT &device, UCHAR *buffer) : device_(device)
    {
        RX_ENGINE &rx = device.Rx;
        KeInitializeSpinLock(&device.Lock);
        KeInitializeSpinLock(&rx.ReadLock);
        InitializeListHead(&rx.FreeList);
        InitializeListHead(&rx.PendingList);
        InitializeListHead(&rx.OverflowList);
        NdisInitializeNPagedLookasideList(&rx.EntryLookaside, nullptr, nullptr, 0, sizeof(REASSEMBLY_ENTRY),
                                          POOL_TAG_DEVICE, 0);
        device.RegistrySettings.ReceiveBuffers = 1;
        descriptor_ = {};
        descriptor_.Buffer = buffer;
        descriptor_.Header = buffer;
        descriptor_.Fragment = &descriptor_.FragmentRecord;
        descriptor_.FragmentRecord.Descriptor = &descriptor_;
        descriptor_.Device = &device;
        Fill();
    }
    ~OneDescriptorPool() { NdisDeleteNPagedLookasideList(&device_.Rx.EntryLookaside); }

    // The descriptor is on the free list, alone.
    bool Free() const { return device_.Rx.FreeCount == 1 && device_.Rx.FreeList.Flink == &descriptor_.Link; }
    const RX_DESCRIPTOR &Descriptor() const { return descriptor_; }
    void Empty()
    {
        InitializeListHead(&device_.Rx.FreeList);
        device_.Rx.FreeCount = 0;
    }
    void Fill()
    {
        Empty();
        InsertTailList(&device_.Rx.FreeList, &descriptor_.Link);
        device_.Rx.FreeCount = 1;
    }

private:
    DEVICE_CONTEXT &device_;
    RX_DESCRIPTOR descriptor_{};
};

}  // namespace tavro::test
