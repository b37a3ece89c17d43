// The registration and general attributes a test miniport sets at
// initialisation: a Native 802.11 adapter whose context is `context`.
#pragma once

#include <ndis.h>

namespace tavro::test {

// Describes the adapter to NDIS in two calls, first the registration attributes with the context
// pointer, then the general ones with the medium and MTU. It is meant to be called from a
// miniport's initialise handler, with the handle that handler received, and its status can be
// returned from there directly.
inline NDIS_STATUS TestAdapterSetAttributes(NDIS_HANDLE handle, NDIS_HANDLE context)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
    a.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                                       NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                                       NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1};
    a.RegistrationAttributes.MiniportAdapterContext = context;
    a.RegistrationAttributes.InterfaceType = NdisInterfacePNPBus;
    // NDIS wants the registration attributes before any others, so a failure here ends the
    // function and the general attributes are not attempted.
    NDIS_STATUS status = NdisMSetMiniportAttributes(handle, &a);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES g{};
    g.GeneralAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                                  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1,
                                  NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1};
    g.GeneralAttributes.MediaType = NdisMediumNative802_11;
    g.GeneralAttributes.MtuSize = 2318;
    return NdisMSetMiniportAttributes(handle, &g);
}

}  // namespace tavro::test
