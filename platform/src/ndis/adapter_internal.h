// Internal interface of the adapter's files: the state NDIS keeps for one
// miniport adapter, and the helpers the adapter's calls share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ndis/ndis_internal.h"

namespace tavro::ndis {

struct OidWait {
    KEVENT done;
    bool direct = false;
    bool completed = false;
    bool abandoned = false;     // the host stopped waiting before it completed
    NDIS_STATUS status = NDIS_STATUS_PENDING;
};

struct MiniportAdapter::Impl {
    MiniportDriver *driver = nullptr;
    AdapterOptions options;
    std::map<std::string, RegistryValue> registry;  // lower-case keywords
    AdapterState state = AdapterState::Created;
    DEVICE_OBJECT pdo{}, fdo{}, next{};
    std::optional<RegistrationAttributes> registration;
    std::optional<GeneralAttributes> general;
    std::optional<Native80211Attributes> native80211;
    std::map<PNDIS_OID_REQUEST, std::shared_ptr<OidWait>> oids;
    KEVENT pauseDone{}, restartDone{}, sendsDone{};
    bool pausePending = false, restartPending = false;
    NDIS_STATUS restartStatus = NDIS_STATUS_SUCCESS;
    std::map<PNET_BUFFER_LIST, NDIS_PORT_NUMBER> sends;
    size_t sendsCompleting = 0;  // completed sends not yet in the event log
    std::vector<PNET_BUFFER_LIST> held;
    bool returnReceivesAtOnce = false;
    std::shared_ptr<UsbDeviceLink> usbDevice;
};

struct AdapterAccess {
    static MiniportAdapter::Impl &Of(MiniportAdapter *adapter) { return *adapter->impl_; }
};

namespace detail {

// A handle or pointer as text for findings.
std::string HandleText(const void *p);

// Waits on an event for wait100ns of (virtual) time; true when it was set.
bool WaitFor(KEVENT *event, int64_t wait100ns);

// Checks a completion or indication's IRQL against its DISPATCH_LEVEL flag.
void CheckDispatchFlag(const char *call, bool flagSet);

// Completes a pended OID request of the ordinary or the direct handler.
void CompleteOid(NDIS_HANDLE handle, PNDIS_OID_REQUEST request, NDIS_STATUS status, bool direct);

// The attribute blocks as NDIS keeps them.
GeneralAttributes DecodeGeneral(const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES &a, const std::string &adapter);
Native80211Attributes DecodeNative(const NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES &a);

}  // namespace detail
}  // namespace tavro::ndis
