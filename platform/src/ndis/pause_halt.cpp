// The adapter's state changes: restart, pause, halt, PnP events and
// shutdown, with the completions of a pended pause or restart.
#include "ndis/adapter_internal.h"

namespace tavro::ndis {

// Takes a paused adapter to Running, or back to Paused when the driver fails or does not finish
// within `wait`. From another state it returns an error without calling the driver or logging an
// event.
NDIS_STATUS MiniportAdapter::Restart(int64_t wait)
{
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        if (impl_->state != AdapterState::Paused) {
            return NDIS_STATUS_INVALID_DEVICE_REQUEST;
        }
        impl_->state = AdapterState::Restarting;
        // Armed before the handler runs, because the driver may call NdisMRestartComplete from
        // another thread before the handler has returned. Arming afterwards could reject that
        // completion or wipe out its signal.
        impl_->restartPending = true;
        // Drops a signal left from an earlier restart, for example one completed from inside a
        // handler that then did not pend, so nobody waited for it.
        KeClearEvent(&impl_->restartDone);
    }
    NDIS_MINIPORT_RESTART_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1;
    params.Header.Size = NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1;
    KIRQL before = KeGetCurrentIrql();
    NDIS_STATUS status = impl_->driver->characteristics.RestartHandler(Context(), &params);
    detail::CheckHandlerIrql("MiniportRestart", Name(), before);
    // Remembered separately because status is overwritten with the final result below, while the
    // logged event still has to tell that the handler pended.
    bool pended = status == NDIS_STATUS_PENDING;
    if (pended) {
        if (!detail::WaitFor(&impl_->restartDone, wait)) {
            plat::VerifierReport("ndis.not-completed", "MiniportRestart of " + Name() +
                                                           " pended and NdisMRestartComplete never came");
            status = NDIS_STATUS_FAILURE;
        } else {
            std::lock_guard<std::mutex> guard(detail::Lock());
            // The real result of a pended restart is the one NdisMRestartComplete stored before it
            // set the event.
            status = impl_->restartStatus;
        }
    }
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        // Disarmed after a timeout too, so a completion that arrives later is reported as
        // unexpected and does not set the event.
        impl_->restartPending = false;
        impl_->state = NT_SUCCESS(status) ? AdapterState::Running : AdapterState::Paused;
    }
    detail::Record(HandlerEvent{Name(), "MiniportRestart", status, pended});
    return status;
}

// Takes a running adapter to Paused, waiting up to `wait` if the handler pends. Once the handler
// has been called the adapter ends up Paused even if the result is a failure, which lets Halt go
// on after a pause that went wrong.
NDIS_STATUS MiniportAdapter::Pause(ULONG pauseReason, int64_t wait)
{
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        // Tested ahead of ReturnReceives, so a call in the wrong state changes nothing. The lock
        // is released again because it must not be held while driver code runs.
        if (impl_->state != AdapterState::Running) {
            return NDIS_STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    // The protocols above pause first and give back what they hold.
    ReturnReceives();
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        impl_->state = AdapterState::Pausing;
        // Set before the handler is called, for the same reason as in Restart: the completion can
        // overtake the handler's return.
        impl_->pausePending = true;
        KeClearEvent(&impl_->pauseDone);
    }
    NDIS_MINIPORT_PAUSE_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
    params.Header.Size = NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
    params.PauseReason = pauseReason;
    KIRQL before = KeGetCurrentIrql();
    NDIS_STATUS status = impl_->driver->characteristics.PauseHandler(Context(), &params);
    detail::CheckHandlerIrql("MiniportPause", Name(), before);
    bool pended = status == NDIS_STATUS_PENDING;
    if (pended) {
        if (detail::WaitFor(&impl_->pauseDone, wait)) {
            // NdisMPauseComplete carries no status, so its arrival alone means success.
            status = NDIS_STATUS_SUCCESS;
        } else {
            plat::VerifierReport("ndis.not-completed", "MiniportPause of " + Name() +
                                                           " pended and NdisMPauseComplete never came");
            status = NDIS_STATUS_FAILURE;
        }
    } else if (status != NDIS_STATUS_SUCCESS) {
        // The odd status is reported and also handed back to the caller unchanged.
        plat::VerifierReport("ndis.handler-status", "MiniportPause of " + Name() + " returned " +
                                                        detail::Hex(static_cast<ULONG>(status)) +
                                                        " (a pause must succeed or pend)");
    }
    size_t outstanding;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        impl_->pausePending = false;
        impl_->state = AdapterState::Paused;
        // Counted under the same lock hold that sets Paused, so the number belongs to that moment.
        // A miniport has to complete its outstanding sends before its pause is complete.
        outstanding = impl_->sends.size();
    }
    if (outstanding != 0) {
        plat::VerifierReport("ndis.pause-with-sends", "MiniportPause of " + Name() + " completed with " +
                                                          std::to_string(outstanding) + " sends not completed");
    }
    detail::Record(HandlerEvent{Name(), "MiniportPause", status, pended});
    return status;
}

// Halts the adapter, pausing it first if it is running. In other states than these two it does
// nothing, so a second Halt neither calls the driver again nor logs an event.
void MiniportAdapter::Halt(NDIS_HALT_ACTION action)
{
    if (State() == AdapterState::Running) {
        // The result is not needed: the state test below decides, and a failed pause also leaves
        // the adapter Paused.
        Pause();
    }
    if (State() != AdapterState::Paused) {
        return;
    }
    KIRQL before = KeGetCurrentIrql();
    impl_->driver->characteristics.HaltHandlerEx(Context(), action);
    detail::CheckHandlerIrql("MiniportHaltEx", Name(), before);
    // Comes after the handler because the driver may free its ports there; what is left in the
    // table now is a leak.
    detail::PortsAdapterHalted(this);
    size_t oids, sends;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        impl_->state = AdapterState::Halted;
        // Includes pended requests that Oid stopped waiting for, since their entries stay until
        // the driver completes them.
        oids = impl_->oids.size();
        sends = impl_->sends.size();
    }
    if (oids != 0 || sends != 0) {
        plat::VerifierReport("ndis.halt-outstanding", "MiniportHaltEx of " + Name() + " returned with " +
                                                          std::to_string(oids) + " OID requests and " +
                                                          std::to_string(sends) + " sends not completed");
    }
    detail::Record(HandlerEvent{Name(), "MiniportHaltEx", NDIS_STATUS_SUCCESS, false});
}

// Passes a device PnP event to the driver in whatever state the adapter is, and leaves that state
// alone. With a null buffer or a zero length the driver sees a null InformationBuffer of length 0.
void MiniportAdapter::PnPEvent(NDIS_DEVICE_PNP_EVENT event, const void *buffer, ULONG length, NDIS_PORT_NUMBER port)
{
    NET_DEVICE_PNP_EVENT e{};
    e.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    e.Header.Revision = NET_DEVICE_PNP_EVENT_REVISION_1;
    e.Header.Size = NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1;
    e.PortNumber = port;
    e.DevicePnPEvent = event;
    // The driver gets a writable copy, so the caller's const buffer cannot be changed. The vector
    // is declared outside the condition because it must outlive the handler call; the driver may
    // not keep the pointer after that.
    std::vector<UCHAR> copy;
    if (buffer != nullptr && length != 0) {
        copy.assign(static_cast<const UCHAR *>(buffer), static_cast<const UCHAR *>(buffer) + length);
        e.InformationBuffer = copy.data();
        e.InformationBufferLength = length;
    }
    KIRQL before = KeGetCurrentIrql();
    impl_->driver->characteristics.DevicePnPEventNotifyHandler(Context(), &e);
    detail::CheckHandlerIrql("MiniportDevicePnPEventNotify", Name(), before);
    detail::Record(HandlerEvent{Name(), "MiniportDevicePnPEventNotify", NDIS_STATUS_SUCCESS, false});
}

// Unlike Halt, this neither checks nor changes the state, and it does not look for leftover ports,
// sends or OID requests.
void MiniportAdapter::Shutdown(NDIS_SHUTDOWN_ACTION action)
{
    KIRQL before = KeGetCurrentIrql();
    impl_->driver->characteristics.ShutdownHandlerEx(Context(), action);
    detail::CheckHandlerIrql("MiniportShutdownEx", Name(), before);
    detail::Record(HandlerEvent{Name(), "MiniportShutdownEx", NDIS_STATUS_SUCCESS, false});
}

}  // namespace tavro::ndis

using namespace tavro;
using tavro::ndis::AdapterAccess;

// Ends a pended pause by waking the thread that waits in MiniportAdapter::Pause.
extern "C" VOID NdisMPauseComplete(NDIS_HANDLE MiniportAdapterHandle)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMPauseComplete");
    if (adapter == nullptr) {
        return;
    }
    auto &impl = AdapterAccess::Of(adapter);
    bool expected;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        expected = impl.pausePending;
        // Reading and clearing under one lock hold lets a pause be completed just once: of two
        // calls, the first finds true and signals, the second finds false and is reported.
        impl.pausePending = false;
    }
    if (!expected) {
        plat::VerifierReport("ndis.unexpected-completion", "NdisMPauseComplete on " + adapter->Name() +
                                                               " with no pause pending");
        return;
    }
    KeSetEvent(&impl.pauseDone, 0, FALSE);
}

// Counterpart of NdisMPauseComplete for Restart, which also takes over the status given here.
extern "C" VOID NdisMRestartComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMRestartComplete");
    if (adapter == nullptr) {
        return;
    }
    auto &impl = AdapterAccess::Of(adapter);
    bool expected;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        expected = impl.restartPending;
        impl.restartPending = false;
        // Stored before the event is set, because Restart reads it as soon as it wakes.
        impl.restartStatus = Status;
    }
    if (!expected) {
        plat::VerifierReport("ndis.unexpected-completion", "NdisMRestartComplete on " + adapter->Name() +
                                                               " with no restart pending");
        return;
    }
    KeSetEvent(&impl.restartDone, 0, FALSE);
}
