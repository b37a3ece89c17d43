// Receives: the driver's receive indications and the return of what the
// protocols above held.
#include <algorithm>

#include "ndis/adapter_internal.h"

namespace tavro::ndis {

size_t MiniportAdapter::HeldReceives() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->held.size();
}

void MiniportAdapter::ReturnReceives()
{
    std::vector<PNET_BUFFER_LIST> held;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        held.swap(impl_->held);
    }
    if (held.empty()) {
        return;
    }
    for (size_t i = 0; i < held.size(); i++) {
        NET_BUFFER_LIST_NEXT_NBL(held[i]) = i + 1 < held.size() ? held[i + 1] : nullptr;
    }
    KIRQL before = KeGetCurrentIrql();
    impl_->driver->characteristics.ReturnNetBufferListsHandler(Context(), held[0], 0);
    detail::CheckHandlerIrql("MiniportReturnNetBufferLists", Name(), before);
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
    if (state != ndis::AdapterState::Running) {
        plat::VerifierReport("ndis.receive-while-paused", "NdisMIndicateReceiveNetBufferLists on " + adapter->Name() +
                                                              " while the adapter is " + ndis::AdapterStateName(state));
    }
    ULONG count = 0;
    std::vector<ndis::ReceiveEvent> events;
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
                if (p == nullptr || offset > mdl->ByteCount) {
                    plat::VerifierReport("ndis.nbl-layout", "received NBL " + ndis::detail::HandleText(nbl) +
                                                                " has an unmapped MDL or an offset beyond it");
                    break;
                }
                ULONG take = std::min(remaining, mdl->ByteCount - offset);
                e.data.insert(e.data.end(), p + offset, p + offset + take);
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
    if ((ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        for (const auto &e : events) {
            AdapterAccess::Of(adapter).held.push_back(e.nbl);
        }
    }
    for (auto &e : events) {
        ndis::detail::Record(std::move(e));
    }
}
