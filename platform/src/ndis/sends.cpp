// Sends: the host's send call and the driver's send completions.
#include "ndis/adapter_internal.h"

namespace tavro::ndis {

// Passes NBL chains to the driver's send handler and tracks them until the driver completes them.
// Send files the NBLs with their port and clears sendsDone before it calls the handler, because
// the driver may complete them before that call returns. A completion moves NBLs from the sends
// map into the sendsCompleting count, records their events, then lowers the count and sets
// sendsDone when map and count are both empty. Both are guarded by detail::Lock(), which is not
// held while the handler runs.
void MiniportAdapter::Send(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG sendFlags, bool atDispatch)
{
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            impl_->sends[nbl] = port;
        }
        KeClearEvent(&impl_->sendsDone);
    }
    KIRQL before = KeGetCurrentIrql();
    KIRQL old = before;
    if (atDispatch) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        sendFlags |= NDIS_SEND_FLAGS_DISPATCH_LEVEL;
    }
    KIRQL called = KeGetCurrentIrql();
    impl_->driver->characteristics.SendNetBufferListsHandler(Context(), chain, port, sendFlags);
    detail::CheckHandlerIrql("MiniportSendNetBufferLists", Name(), called);
    if (atDispatch) {
        KeLowerIrql(old);
    }
}

size_t MiniportAdapter::OutstandingSends() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->sends.size() + impl_->sendsCompleting;
}

bool MiniportAdapter::WaitSendsComplete(int64_t wait)
{
    if (OutstandingSends() == 0) {
        return true;
    }
    // The event shows only that the sends had run out at some moment. Another Send may have filed
    // more since, so the count is read again and the result is false if it is not zero.
    return detail::WaitFor(&impl_->sendsDone, wait) && OutstandingSends() == 0;
}

}  // namespace tavro::ndis

using namespace tavro;
using tavro::ndis::AdapterAccess;

extern "C" VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                                ULONG SendCompleteFlags)
{
    ndis::MiniportAdapter *adapter =
        ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMSendNetBufferListsComplete");
    if (adapter == nullptr) {
        return;
    }
    ndis::detail::CheckDispatchFlag("NdisMSendNetBufferListsComplete",
                            (SendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0);
    auto &impl = AdapterAccess::Of(adapter);
    std::vector<ndis::SendCompletionEvent> completed;
    std::vector<PNET_BUFFER_LIST> unknown;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            auto it = impl.sends.find(nbl);
            if (it == impl.sends.end()) {
                unknown.push_back(nbl);
                continue;
            }
            // The port comes from the map, as the completion call carries none, so it has to be
            // copied before the entry is erased.
            completed.push_back({adapter->Name(), nbl, it->second, NET_BUFFER_LIST_STATUS(nbl), SendCompleteFlags});
            impl.sends.erase(it);
        }
        // Done in the same locked step as the erasing, so the total does not dip: of three sends
        // with two completed, 3 + 0 becomes 1 + 2.
        impl.sendsCompleting += completed.size();
    }
    for (PNET_BUFFER_LIST nbl : unknown) {
        plat::VerifierReport("ndis.send-completed-twice", "NdisMSendNetBufferListsComplete on " + adapter->Name() +
                                                              ": NBL " + ndis::detail::HandleText(nbl) +
                                                              " is not an outstanding send (completed twice?)");
    }
    // The sends count as outstanding until their completions are in the
    // log, and the event is set in the same locked step as the last one
    // stops counting: a host that finds no send outstanding reads every
    // status, and a later send's wait never wakes on this one's signal.
    for (auto &e : completed) {
        ndis::detail::Record(std::move(e));
    }
    std::lock_guard<std::mutex> guard(ndis::detail::Lock());
    // Moving the events out left the vector's size unchanged, so this takes off exactly what was
    // added above.
    impl.sendsCompleting -= completed.size();
    if (impl.sends.empty() && impl.sendsCompleting == 0) {
        KeSetEvent(&impl.sendsDone, 0, FALSE);
    }
}
