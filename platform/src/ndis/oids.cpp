// OID requests: the host's request call and the driver's completions.
#include "ndis/adapter_internal.h"

namespace tavro::ndis {

namespace {

// Copies the request's outcome into an event. The members of DATA overlay each other, so
// RequestType must pick the one that is read: a set has no bytesWritten and a query no bytesRead,
// and those fields keep whatever the event started with.
void FillOidEvent(OidCompletionEvent &e, const NDIS_OID_REQUEST &r)
{
    e.requestType = r.RequestType;
    e.port = r.PortNumber;
    switch (r.RequestType) {
    case NdisRequestSetInformation:
        e.oid = r.DATA.SET_INFORMATION.Oid;
        e.bytesRead = r.DATA.SET_INFORMATION.BytesRead;
        e.bytesNeeded = r.DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        e.oid = r.DATA.METHOD_INFORMATION.Oid;
        e.bytesWritten = r.DATA.METHOD_INFORMATION.BytesWritten;
        e.bytesRead = r.DATA.METHOD_INFORMATION.BytesRead;
        e.bytesNeeded = r.DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    // Request types other than set and method are read through the query layout, statistics
    // queries included.
    default:
        e.oid = r.DATA.QUERY_INFORMATION.Oid;
        e.bytesWritten = r.DATA.QUERY_INFORMATION.BytesWritten;
        e.bytesNeeded = r.DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    }
}

}  // namespace

namespace detail {

// Shared body of both completion exports. It finds the OidWait that MiniportAdapter::Oid stored
// under the request's address, marks it completed, logs the event and wakes the waiting caller.
// The table is consulted before the request is dereferenced, so a pointer that is not outstanding
// is reported without being read.
void CompleteOid(NDIS_HANDLE handle, PNDIS_OID_REQUEST request, NDIS_STATUS status, bool direct)
{
    const char *call = direct ? "NdisMDirectOidRequestComplete" : "NdisMOidRequestComplete";
    MiniportAdapter *adapter = detail::AdapterFromDriverCall(handle, call);
    if (adapter == nullptr) {
        return;
    }
    CheckDispatchFlag(call, false);
    std::shared_ptr<OidWait> wait;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        auto &oids = AdapterAccess::Of(adapter).oids;
        auto it = oids.find(request);
        // An entry stays in the table between its completion and the moment Oid erases it, so the
        // completed flag is tested as well. A second completion in that gap leaves wait null and
        // is reported below.
        if (it != oids.end() && !it->second->completed) {
            // The shared pointer keeps the OidWait, and the kernel event inside it, alive until
            // KeSetEvent below, even if Oid returns and erases the entry first.
            wait = it->second;
        }
    }
    if (!wait) {
        plat::VerifierReport("ndis.oid-completed-twice", std::string(call) + " on " + adapter->Name() + ": request " +
                                                             HandleText(request) + " is not outstanding (completed twice, "
                                                             "or returned without pending)");
        return;
    }
    // A completion through the wrong export is a finding but still counts. Stopping here would
    // leave Oid waiting until its timeout.
    if (wait->direct != direct) {
        plat::VerifierReport("ndis.oid-complete-routine", std::string(call) + " on " + adapter->Name() +
                                                              " for a request of the " +
                                                              (wait->direct ? "direct" : "ordinary") + " OID handler");
    }
    if (status == NDIS_STATUS_PENDING) {
        plat::VerifierReport("ndis.oid-completed-pending", std::string(call) + " on " + adapter->Name() +
                                                               " with NDIS_STATUS_PENDING");
    }
    OidCompletionEvent e;
    e.adapter = adapter->Name();
    e.direct = wait->direct;
    e.pended = true;
    e.status = status;
    // The request is read before the completed flag is set, because from then on Oid can return
    // and its caller may release or reuse the structure.
    FillOidEvent(e, *request);
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        wait->completed = true;
        wait->status = status;
        // Oid has already given up on this request and left the entry behind, so nobody else will
        // remove it. Without the erase, Halt would count it as outstanding.
        if (wait->abandoned) {
            AdapterAccess::Of(adapter).oids.erase(request);
        }
    }
    detail::Record(e);
    // Signalled last, so a caller woken by the event finds the status stored and the completion
    // already in the log.
    KeSetEvent(&wait->done, 0, FALSE);
}

}  // namespace detail

// Issues one OID request and blocks for at most `wait` when the driver pends it. The table entry
// is keyed by the address of `request`, so after a timeout the structure must stay in place until
// the driver completes it: the late completion looks it up and reads it.
OidResult MiniportAdapter::Oid(NDIS_OID_REQUEST &request, bool direct, int64_t wait)
{
    OidResult result;
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &c = impl_->driver->characteristics;
    MINIPORT_OID_REQUEST_HANDLER handler = direct ? c.DirectOidRequestHandler : c.OidRequestHandler;
    // A driver without the handler gets an immediate answer, before the adapter state is looked at
    // and without a logged event.
    if (handler == nullptr) {
        result.status = NDIS_STATUS_NOT_SUPPORTED;
        result.completed = true;
        return result;
    }
    auto pending = std::make_shared<OidWait>();
    KeInitializeEvent(&pending->done, NotificationEvent, FALSE);
    pending->direct = direct;
    PNDIS_OID_REQUEST refusedBehind = nullptr;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        // An adapter that is paused, pausing or restarting still takes OID requests; these three
        // states are the ones refused.
        if (impl_->state == AdapterState::Created || impl_->state == AdapterState::Halted ||
            impl_->state == AdapterState::Initializing) {
            result.status = NDIS_STATUS_ADAPTER_NOT_READY;
            result.completed = true;
            return result;
        }
        // NDIS hands a miniport one ordinary request at a time: the next
        // waits until the outstanding one is completed (direct requests are
        // not serialised).
        if (!direct) {
            for (const auto &[outstanding, other] : impl_->oids) {
                if (!other->direct && !other->completed) {
                    refusedBehind = outstanding;
                    break;
                }
            }
        }
        // The search and the insertion share one lock hold, so two threads cannot both find the
        // adapter free. The entry must also exist before the handler runs, since the driver may
        // complete the request from inside it. A refused request is never entered.
        if (refusedBehind == nullptr) {
            impl_->oids[&request] = pending;
        }
    }
    if (refusedBehind != nullptr) {
        plat::VerifierReport("ndis.oid-overlap", "OID request " + detail::HandleText(&request) + " for " + Name() +
                                                     " while ordinary request " + detail::HandleText(refusedBehind) +
                                                     " is outstanding: NDIS issues one at a time");
        result.status = NDIS_STATUS_NOT_ACCEPTED;
        result.completed = true;
        return result;
    }
    KIRQL before = KeGetCurrentIrql();
    NDIS_STATUS status = handler(Context(), &request);
    detail::CheckHandlerIrql(direct ? "MiniportDirectOidRequest" : "MiniportOidRequest", Name(), before);
    // The handler answered directly, so this function owns the cleanup and no completion call
    // should follow or have come.
    if (status != NDIS_STATUS_PENDING) {
        bool completedToo;
        {
            std::lock_guard<std::mutex> guard(detail::Lock());
            completedToo = pending->completed;
            impl_->oids.erase(&request);
        }
        // The driver did both: it called a completion export and returned a final status.
        // CompleteOid has already logged the event, so only the finding is added, and the
        // handler's return value becomes the result.
        if (completedToo) {
            plat::VerifierReport("ndis.oid-completed-twice", "the OID handler of " + Name() + " completed request " +
                                                                 detail::HandleText(&request) + " and also returned " +
                                                                 detail::Hex(static_cast<ULONG>(status)));
        } else {
            OidCompletionEvent e;
            e.adapter = Name();
            e.direct = direct;
            e.status = status;
            FillOidEvent(e, request);
            detail::Record(e);
        }
        result.status = status;
        result.completed = true;
    } else {
        result.pended = true;
        // The event is a notification event and stays signalled, so a completion that came before
        // the handler returned ends this wait at once.
        detail::WaitFor(&pending->done, wait);
        std::lock_guard<std::mutex> guard(detail::Lock());
        // The flag decides, not the outcome of the wait. A completion that slips in just after the
        // timeout but before this lock is taken still counts as completed.
        result.completed = pending->completed;
        if (result.completed) {
            result.status = pending->status;
            impl_->oids.erase(&request);
        } else {
            // Still outstanding for NDIS; its late completion removes it.
            pending->abandoned = true;
            result.status = NDIS_STATUS_PENDING;
        }
    }
    if (!result.completed) {
        plat::VerifierReport("ndis.not-completed", "OID request " + detail::HandleText(&request) + " of " + Name() +
                                                       " pended and was not completed in time");
    }
    // Used as scratch space to pick the byte counts for the request type; this event is not
    // logged.
    OidCompletionEvent fields;
    FillOidEvent(fields, request);
    result.bytesWritten = fields.bytesWritten;
    result.bytesRead = fields.bytesRead;
    result.bytesNeeded = fields.bytesNeeded;
    return result;
}

}  // namespace tavro::ndis

using namespace tavro;
using tavro::ndis::AdapterAccess;

extern "C" VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest,
                                        NDIS_STATUS Status)
{
    ndis::detail::CompleteOid(MiniportAdapterHandle, OidRequest, Status, false);
}

extern "C" VOID NdisMDirectOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest,
                                              NDIS_STATUS Status)
{
    // The flag makes CompleteOid name this export in its findings and compare it with the handler
    // the request was sent to.
    ndis::detail::CompleteOid(MiniportAdapterHandle, OidRequest, Status, true);
}
