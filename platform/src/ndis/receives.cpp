// Receives: the driver's receive indications and the return of what the
// protocols above held.
#include <algorithm>
#include <atomic>

#include "ndis/adapter_internal.h"

namespace tavro::ndis {

namespace {

// Takes the NBL chains a miniport indicates as received, records one event for each NBL, and hands
// NBLs back through the driver's return handler. An indication without the resources flag either
// parks its NBLs in the adapter's held list, until ReturnReceives empties it, or returns them
// before the indication call ends when returnReceivesAtOnce is set. The held list and that setting
// are used under detail::Lock(), but the return handler is called with the lock released. The
// atomic flag here is separate and decides only whether payload bytes are copied into the events.
std::atomic<bool> gReceiveDataRecorded{true};

}  // namespace

// Relaxed order is enough because the flag publishes no other data. An indication loads it once,
// so a change made halfway through a chain does not split that chain.
void SetReceiveDataRecorded(bool recorded) { gReceiveDataRecorded.store(recorded, std::memory_order_relaxed); }

size_t MiniportAdapter::HeldReceives() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->held.size();
}

namespace {

// Hands one chain to the driver's return handler at the current IRQL.
void ReturnChain(MiniportAdapter *adapter, const std::vector<PNET_BUFFER_LIST> &nbls, size_t first, size_t count,
                 ULONG flags)
{
    // Rebuilds the links from the vector, since an NBL's old next pointer may lead outside the
    // range. With first 2 and count 1, nbls[2] gets a null link and goes back as a chain of one.
    for (size_t i = first; i < first + count; i++) {
        NET_BUFFER_LIST_NEXT_NBL(nbls[i]) = i + 1 < first + count ? nbls[i + 1] : nullptr;
    }
    KIRQL before = KeGetCurrentIrql();
    // nbls[first] is read unconditionally, so count must be at least 1; the callers rule out an
    // empty vector beforehand.
    AdapterAccess::Of(adapter).driver->characteristics.ReturnNetBufferListsHandler(adapter->Context(), nbls[first],
                                                                                   flags);
    detail::CheckHandlerIrql("MiniportReturnNetBufferLists", adapter->Name(), before);
}

}  // namespace

void MiniportAdapter::ReturnReceives(bool singly, bool atDispatch)
{
    std::vector<PNET_BUFFER_LIST> held;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        // Taking the whole list in one locked step means overlapping calls cannot return the same
        // NBL twice. It also lets the handler run unlocked, so a driver that indicates more
        // receives from it does not lock this mutex again.
        held.swap(impl_->held);
    }
    if (held.empty()) {
        return;
    }
    KIRQL old = KeGetCurrentIrql();
    if (atDispatch) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }
    const ULONG flags = atDispatch ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
    if (singly) {
        for (size_t i = 0; i < held.size(); i++) {
            ReturnChain(this, held, i, 1, flags);
        }
    } else {
        ReturnChain(this, held, 0, held.size(), flags);
    }
    if (atDispatch) {
        KeLowerIrql(old);
    }
}

void MiniportAdapter::SetReturnReceivesAtOnce(bool atOnce)
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    // Applies to later indications; NBLs already in the held list stay there until ReturnReceives.
    impl_->returnReceivesAtOnce = atOnce;
}

}  // namespace tavro::ndis

using namespace tavro;
using tavro::ndis::AdapterAccess;

extern "C" VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                                   NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                                   ULONG ReceiveFlags)
{
    ndis::MiniportAdapter *adapter =
        ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMIndicateReceiveNetBufferLists");
    if (adapter == nullptr) {
        return;
    }
    ndis::detail::CheckDispatchFlag("NdisMIndicateReceiveNetBufferLists",
                            (ReceiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0);
    ndis::AdapterState state = adapter->State();
    // A receive outside Running is reported but still processed, so its NBLs are recorded and
    // returned like others.
    if (state != ndis::AdapterState::Running) {
        plat::VerifierReport("ndis.receive-while-paused", "NdisMIndicateReceiveNetBufferLists on " + adapter->Name() +
                                                              " while the adapter is " + ndis::AdapterStateName(state));
    }
    const bool recordData = ndis::gReceiveDataRecorded.load(std::memory_order_relaxed);
    ULONG count = 0;
    std::vector<ndis::ReceiveEvent> events;
    events.reserve(NumberOfNetBufferLists);
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        count++;
        ndis::ReceiveEvent e;
        e.adapter = adapter->Name();
        e.nbl = nbl;
        e.port = PortNumber;
        e.flags = ReceiveFlags;
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        if (nb != nullptr) {
            ULONG remaining = NET_BUFFER_DATA_LENGTH(nb);
            ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
            for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl != nullptr && remaining != 0; mdl = mdl->Next) {
                const UCHAR *p = static_cast<const UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, 0));
                // An offset beyond the MDL must stop the walk here, because the unsigned
                // subtraction below would wrap. An offset equal to ByteCount passes and takes 0
                // bytes.
                if (p == nullptr || offset > mdl->ByteCount) {
                    plat::VerifierReport("ndis.nbl-layout", "received NBL " + ndis::detail::HandleText(nbl) +
                                                                " has an unmapped MDL or an offset beyond it");
                    break;
                }
                // The offset counts in the first MDL only. With 100 bytes remaining, offset 14 and
                // MDLs of 64 and 128 bytes, the first gives min(100, 50) = 50 and the second
                // min(50, 128) = 50, which ends the loop.
                ULONG take = std::min(remaining, mdl->ByteCount - offset);
                if (recordData) {
                    e.data.insert(e.data.end(), p + offset, p + offset + take);
                }
                remaining -= take;
                offset = 0;
            }
        }
        events.push_back(std::move(e));
    }
    if (count != NumberOfNetBufferLists) {
        plat::VerifierReport("ndis.receive-count", "NdisMIndicateReceiveNetBufferLists on " + adapter->Name() + ": " +
                                                       std::to_string(NumberOfNetBufferLists) + " NBLs announced, " +
                                                       std::to_string(count) + " chained");
    }
    bool atOnce = false;
    // With the resources flag the driver keeps its NBLs once this call returns, so they are
    // neither held nor passed to the return handler.
    if ((ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        atOnce = AdapterAccess::Of(adapter).returnReceivesAtOnce;
        if (!atOnce) {
            // The NBLs enter the held list before their events are recorded, so whoever reacts to
            // an event already finds its NBL there to return.
            for (const auto &e : events) {
                AdapterAccess::Of(adapter).held.push_back(e.nbl);
            }
        }
    }
    std::vector<PNET_BUFFER_LIST> lent;
    lent.reserve(events.size());
    for (auto &e : events) {
        lent.push_back(e.nbl);
        ndis::detail::Record(std::move(e));
    }
    if (atOnce && !lent.empty()) {
        ndis::ReturnChain(adapter, lent, 0, lent.size(),
                          KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
    }
}
