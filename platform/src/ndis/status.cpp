// Status indications and error log entries from the driver.
#include <cstdarg>

#include "ndis/adapter_internal.h"

using namespace tavro;

// Turns a driver's status indications and error log entries into recorded events. For a status
// indication, an unusable handle, header or buffer ends the call without an event, while a
// SourceHandle that differs from the adapter handle is reported and the event still recorded. The
// status buffer and the error values are copied, so the events do not depend on the driver's
// memory after the call.
extern "C" VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication)
{
    plat::SeamReach("NdisMIndicateStatusEx", StatusIndication);
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMIndicateStatusEx");
    if (adapter == nullptr || StatusIndication == nullptr) {
        return;
    }
    ndis::detail::CheckDispatchFlag("NdisMIndicateStatusEx", false);
    const NDIS_STATUS_INDICATION &s = *StatusIndication;
    if (!plat::VerifyNdisObjectHeader(&s.Header, NDIS_OBJECT_TYPE_STATUS_INDICATION,
                                      {{NDIS_STATUS_INDICATION_REVISION_1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1}},
                                      "NDIS_STATUS_INDICATION")) {
        return;
    }
    if (s.SourceHandle != MiniportAdapterHandle) {
        plat::VerifierReport("ndis.status-indication", "NdisMIndicateStatusEx on " + adapter->Name() +
                                                           ": SourceHandle " + ndis::detail::HandleText(s.SourceHandle) +
                                                           " is not the adapter handle");
    }
    // A size without a buffer would make the copy below read through null. Size 0 without a buffer
    // is accepted and gives an event with no bytes.
    if (s.StatusBufferSize != 0 && s.StatusBuffer == nullptr) {
        plat::VerifierReport("ndis.status-indication", "NdisMIndicateStatusEx on " + adapter->Name() +
                                                           ": StatusBufferSize " + std::to_string(s.StatusBufferSize) +
                                                           " with no StatusBuffer");
        return;
    }
    ndis::StatusIndicationEvent e;
    e.adapter = adapter->Name();
    e.port = s.PortNumber;
    e.statusCode = s.StatusCode;
    e.flags = s.Flags;
    e.requestId = s.RequestId;
    e.revision = s.Header.Revision;
    e.size = s.Header.Size;
    if (s.StatusBuffer != nullptr) {
        const UCHAR *p = static_cast<const UCHAR *>(s.StatusBuffer);
        e.buffer.assign(p, p + s.StatusBufferSize);
    }
    ndis::detail::Record(std::move(e));
}

extern "C" VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                                       ULONG NumberOfErrorValues, ...)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(NdisAdapterHandle, "NdisWriteErrorLogEntry");
    ndis::ErrorLogEvent e;
    // An entry whose handle leads to no adapter is still recorded, with an empty adapter name.
    e.adapter = adapter != nullptr ? adapter->Name() : "";
    e.code = ErrorCode;
    va_list values;
    va_start(values, NumberOfErrorValues);
    // The count is the only guide to how many arguments follow, and va_arg cannot check it. The
    // caller must pass at least that many values, each of ULONG's type.
    for (ULONG i = 0; i < NumberOfErrorValues; i++) {
        e.values.push_back(va_arg(values, ULONG));
    }
    va_end(values);
    ndis::detail::Record(std::move(e));
}
