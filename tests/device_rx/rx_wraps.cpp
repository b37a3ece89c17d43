// The routines the receive-engine tests replace at link time: the reader
// start and stop, and the proxy's receive entry.
#include "rx_fixture.h"

// ---- Link-time replacements --------------------------------------------------------------

extern "C" NTSTATUS __wrap__Z18UsbLinkStartReaderP9_USB_LINK(PUSB_LINK)
{
    // Lets RxStartTest check that RxStart hands the reader's failure on as its own result.
    return rx_test::Rec().startFails ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

extern "C" VOID __wrap__Z17UsbLinkStopReaderP9_USB_LINK(PUSB_LINK) {}

// The proxy's receive entry: records, then keeps or returns what was lent.
extern "C" VOID __wrap__Z22ArbiterIndicateReceiveP9_HW_PROXYP14_RX_INDICATIONj(PHW_PROXY Proxy,
                                                                               PRX_INDICATION Indications,
                                                                               ULONG ReceiveFlags)
{
    rx_test::Recorder &r = rx_test::Rec();
    rx_test::Seen s;
    s.proxy = Proxy;
    s.flags = ReceiveFlags;
    s.rssi = Indications->ReceiveContext.lRSSI;
    s.isProtected = Indications->Protected;
    s.mpdus = Indications->ReceiveContext.usNumberOfMPDUsReceived;
    s.indication = Indications;
    // The bytes are copied, because the buffers can be filled again once the indication has been
    // returned.
    for (USHORT i = 0; i < Indications->FragmentCount; i++) {
        const RX_FRAGMENT *f = Indications->Fragments[i];
        s.fragments.emplace_back(f->Data, f->Data + f->Length);
    }
    // RxReturnIndications needs the slot as well as the indication, and this entry is given just
    // the proxy.
    PMAC_SLOT slot = nullptr;
    for (MAC_SLOT &candidate : r.device->MacSlots) {
        if (candidate.Proxy == Proxy) {
            slot = &candidate;
        }
    }
    bool atOnce;
    {
        // Both lists change under one lock, so a waiting test sees them in step. An indication
        // flagged RESOURCES is valid only during this call, so its pointer must not go into the
        // held list.
        std::lock_guard<std::mutex> g(r.mu);
        r.seen.push_back(s);
        atOnce = r.returnAtOnce;
        if (!atOnce && (ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
            r.held.emplace_back(slot, Indications);
        }
    }
    // Done after the lock is released, so the engine is not re-entered with the recorder locked.
    if (atOnce && (ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
        RxReturnIndications(slot, Indications, 1);
    }
}
