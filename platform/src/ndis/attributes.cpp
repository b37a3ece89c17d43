// The attribute blocks a miniport sets in MiniportInitializeEx: their
// checks, and the copies NDIS keeps of them.
#include <cstring>

#include "ndis/adapter_internal.h"

namespace tavro::ndis {

namespace {

// Turns the attribute blocks of a driver into copies that do not depend on the driver's memory.
// NdisMSetMiniportAttributes takes a snapshot of the adapter's state under the lock, checks the
// block's header and its place in the order registration, general, Native 802.11, and has
// DecodeGeneral or DecodeNative do the copying before it stores the result under the lock. The
// array helpers give an empty vector for a null pointer, whatever the count says. Problems found
// while decoding are reported, but do not make the call fail.
template <typename T>
std::vector<T> CopyArray(const T *p, ULONG count)
{
    std::vector<T> out;
    if (p != nullptr) {
        out.assign(p, p + count);
    }
    return out;
}

// Builds each three-byte code element by element, as a C array cannot be assigned to a std::array.
// The null test sits in the loop condition, so a null pointer with a nonzero count gives an empty
// result.
std::vector<std::array<UCHAR, 3>> CopyCountries(PDOT11_COUNTRY_OR_REGION_STRING p, ULONG count)
{
    std::vector<std::array<UCHAR, 3>> out;
    for (ULONG i = 0; p != nullptr && i < count; i++) {
        out.push_back({p[i][0], p[i][1], p[i][2]});
    }
    return out;
}

}  // namespace

namespace detail {

// Fills a fresh GeneralAttributes from a block whose header the caller has already checked. A bad
// part is reported and left at its default while the rest is still decoded, so the result can be
// partial. The adapter name is used only in the findings.
GeneralAttributes DecodeGeneral(const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES &a, const std::string &adapter)
{
    GeneralAttributes g;
    g.flags = a.Flags;
    g.mediaType = a.MediaType;
    g.physicalMediumType = a.PhysicalMediumType;
    g.mtuSize = a.MtuSize;
    g.maxXmitLinkSpeed = a.MaxXmitLinkSpeed;
    g.xmitLinkSpeed = a.XmitLinkSpeed;
    g.maxRcvLinkSpeed = a.MaxRcvLinkSpeed;
    g.rcvLinkSpeed = a.RcvLinkSpeed;
    g.mediaConnectState = a.MediaConnectState;
    g.mediaDuplexState = a.MediaDuplexState;
    g.lookaheadSize = a.LookaheadSize;
    // The structure is copied rather than its pointer kept. When the driver gives none,
    // pnpCapabilities stays unset, and the test further down relies on that.
    if (a.PowerManagementCapabilities != nullptr) {
        g.pnpCapabilities = *a.PowerManagementCapabilities;
    }
    // The Ex pointer belongs to revision 2 of the block. The revision has to be tested first,
    // because a revision 1 block ends before that field.
    if (a.Header.Revision >= NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 &&
        a.PowerManagementCapabilitiesEx != nullptr) {
        const NDIS_PM_CAPABILITIES *pm = a.PowerManagementCapabilitiesEx;
        if (plat::VerifyNdisObjectHeader(&pm->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                         {{NDIS_PM_CAPABILITIES_REVISION_1, NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1},
                                          {NDIS_PM_CAPABILITIES_REVISION_2, NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2}},
                                         "NDIS_PM_CAPABILITIES")) {
            // The source may be the shorter revision 1 structure, so only the size its header
            // states is copied. Zeroing the copy first leaves the fields beyond that size at zero
            // instead of undefined.
            NDIS_PM_CAPABILITIES copy{};
            std::memcpy(&copy, pm, pm->Header.Size);
            g.pmCapabilities = copy;
        }
    }
    // Setting both forms is reported, but neither is dropped: pnpCapabilities and, if its header
    // passed, pmCapabilities both remain in the result.
    if (g.pnpCapabilities && a.Header.Revision >= 2 && a.PowerManagementCapabilitiesEx != nullptr) {
        plat::VerifierReport("ndis.general-attributes", adapter + ": both PowerManagementCapabilities and "
                                                                  "PowerManagementCapabilitiesEx are set");
    }
    g.macOptions = a.MacOptions;
    g.supportedPacketFilters = a.SupportedPacketFilters;
    g.maxMulticastListSize = a.MaxMulticastListSize;
    // The address arrays in the block hold 32 bytes, so a longer length would read past them. In
    // that case both addresses stay empty and decoding goes on. A length of 6 copies the first six
    // bytes of each array.
    if (a.MacAddressLength > NDIS_MAX_PHYS_ADDRESS_LENGTH) {
        plat::VerifierReport("ndis.general-attributes", adapter + ": MacAddressLength " +
                                                            std::to_string(a.MacAddressLength) + " exceeds 32");
    } else {
        g.permanentMacAddress.assign(a.PermanentMacAddress, a.PermanentMacAddress + a.MacAddressLength);
        g.currentMacAddress.assign(a.CurrentMacAddress, a.CurrentMacAddress + a.MacAddressLength);
    }
    // Only whether receive scaling was offered is kept, not the capabilities themselves.
    g.recvScaleCapabilities = a.RecvScaleCapabilities != nullptr;
    g.accessType = a.AccessType;
    g.directionType = a.DirectionType;
    g.connectionType = a.ConnectionType;
    g.ifType = a.IfType;
    g.ifConnectorPresent = a.IfConnectorPresent != FALSE;
    g.supportedStatistics = a.SupportedStatistics;
    g.supportedPauseFunctions = a.SupportedPauseFunctions;
    g.dataBackFillSize = a.DataBackFillSize;
    g.contextBackFillSize = a.ContextBackFillSize;
    // Kept as the driver gave it, in bytes, even if the check below rejects the list.
    g.supportedOidListLength = a.SupportedOidListLength;
    // The length counts bytes, not entries, and an NDIS_OID takes 4. A length of 12 gives three
    // OIDs, while 10 is reported and leaves the list empty. A nonzero length with a null list is
    // reported as well; a zero length is accepted with or without a pointer.
    if (a.SupportedOidListLength % sizeof(NDIS_OID) != 0 ||
        (a.SupportedOidListLength != 0 && a.SupportedOidList == nullptr)) {
        plat::VerifierReport("ndis.general-attributes", adapter + ": SupportedOidListLength " +
                                                            std::to_string(a.SupportedOidListLength) +
                                                            " is not a whole list of OIDs");
    } else {
        g.supportedOids = CopyArray(a.SupportedOidList, a.SupportedOidListLength / sizeof(NDIS_OID));
    }
    g.autoNegotiationFlags = a.AutoNegotiationFlags;
    return g;
}

// Copies the Native 802.11 block and the nested structures it points to. Each optional part gets
// its own header check, and a part that is absent or fails the check leaves its member unset; PHY
// entries are the exception. As with DecodeGeneral, the caller has already checked the outer
// header.
Native80211Attributes DecodeNative(const NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES &a)
{
    Native80211Attributes n;
    n.opModeCapability = a.OpModeCapability;
    n.numOfTxBuffers = a.NumOfTXBuffers;
    n.numOfRxBuffers = a.NumOfRXBuffers;
    n.multiDomainCapabilityImplemented = a.MultiDomainCapabilityImplemented != FALSE;
    // Stays the driver's number even when the PHY array is null, so phyAttributes can be shorter
    // than this count.
    n.numSupportedPhys = a.NumSupportedPhys;
    if (a.SupportedPhyAttributes != nullptr) {
        for (ULONG i = 0; i < a.NumSupportedPhys; i++) {
            const DOT11_PHY_ATTRIBUTES &phy = a.SupportedPhyAttributes[i];
            std::string what = "DOT11_PHY_ATTRIBUTES[" + std::to_string(i) + "]";
            // The result is not used: an entry is kept whether or not its header passes, so
            // positions in phyAttributes still match the driver's indexes.
            plat::VerifyNdisObjectHeader(&phy.Header, NDIS_OBJECT_TYPE_DEFAULT,
                                         {{DOT11_PHY_ATTRIBUTES_REVISION_1, DOT11_SIZEOF_PHY_ATTRIBUTES_REVISION_1}},
                                         what.c_str());
            n.phyAttributes.push_back(phy);
        }
    }
    if (a.ExtSTAAttributes != nullptr) {
        const DOT11_EXTSTA_ATTRIBUTES &e = *a.ExtSTAAttributes;
        if (plat::VerifyNdisObjectHeader(&e.Header, NDIS_OBJECT_TYPE_DEFAULT,
                                         {{DOT11_EXTSTA_ATTRIBUTES_REVISION_1, DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_1},
                                          {DOT11_EXTSTA_ATTRIBUTES_REVISION_2, DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_2},
                                          {DOT11_EXTSTA_ATTRIBUTES_REVISION_3, DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_3}},
                                         "DOT11_EXTSTA_ATTRIBUTES")) {
            Native80211Attributes::ExtSta x;
            // Copies the size stated in the header, because a revision 1 or 2 structure is shorter
            // than the current type. The bytes include the driver's own pointers, which are
            // replaced by vectors and cleared below.
            std::memcpy(&x.attributes, &e, e.Header.Size);
            x.countryOrRegionStrings = CopyCountries(e.pSupportedCountryOrRegionStrings, e.uNumSupportedCountryOrRegionStrings);
            x.infraUcast = CopyArray(e.pInfraSupportedUcastAlgoPairs, e.uInfraNumSupportedUcastAlgoPairs);
            x.infraMcast = CopyArray(e.pInfraSupportedMcastAlgoPairs, e.uInfraNumSupportedMcastAlgoPairs);
            x.adhocUcast = CopyArray(e.pAdhocSupportedUcastAlgoPairs, e.uAdhocNumSupportedUcastAlgoPairs);
            x.adhocMcast = CopyArray(e.pAdhocSupportedMcastAlgoPairs, e.uAdhocNumSupportedMcastAlgoPairs);
            // The multicast management pairs came with revision 3. In an older block these fields
            // lie beyond its end and must not be read.
            if (e.Header.Revision >= DOT11_EXTSTA_ATTRIBUTES_REVISION_3) {
                x.infraMcastMgmt =
                    CopyArray(e.pInfraSupportedMcastMgmtAlgoPairs, e.uInfraNumSupportedMcastMgmtAlgoPairs);
                x.attributes.pInfraSupportedMcastMgmtAlgoPairs = nullptr;
            }
            // The driver's arrays need not outlive this call, so the stored structure must not
            // point to them. The vectors filled above, which were read through e and not through
            // this copy, take their place.
            x.attributes.pSupportedCountryOrRegionStrings = nullptr;
            x.attributes.pInfraSupportedUcastAlgoPairs = nullptr;
            x.attributes.pInfraSupportedMcastAlgoPairs = nullptr;
            x.attributes.pAdhocSupportedUcastAlgoPairs = nullptr;
            x.attributes.pAdhocSupportedMcastAlgoPairs = nullptr;
            // Cleared for the older revisions too, where the copy above did not reach this field.
            x.attributes.pInfraSupportedMcastMgmtAlgoPairs = nullptr;
            n.extSta = std::move(x);
        }
    }
    // The virtual Wi-Fi and access point pointers exist only from revision 2 of the outer block,
    // so both are read inside this test.
    if (a.Header.Revision >= NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_2) {
        if (a.VWiFiAttributes != nullptr) {
            const DOT11_VWIFI_ATTRIBUTES &v = *a.VWiFiAttributes;
            if (plat::VerifyNdisObjectHeader(&v.Header, NDIS_OBJECT_TYPE_DEFAULT,
                                             {{DOT11_VWIFI_ATTRIBUTES_REVISION_1,
                                               static_cast<unsigned>(DOT11_SIZEOF_VWIFI_ATTRIBUTES(v.uTotalNumOfEntries))}},
                                             "DOT11_VWIFI_ATTRIBUTES")) {
                Native80211Attributes::VWifi x;
                // This is the count the driver states. It can exceed combinations.size(), because
                // the loop stops early at a bad entry.
                x.totalNumOfEntries = v.uTotalNumOfEntries;
                // Each combination is revision 1 (16 bytes) or revision 2 (20
                // bytes, with uNumVirtualStation); they follow each other by
                // their own size.
                const UCHAR *entry = reinterpret_cast<const UCHAR *>(&v.Combinations[0]);
                for (ULONG i = 0; i < v.uTotalNumOfEntries; i++) {
                    std::string what = "DOT11_VWIFI_COMBINATION[" + std::to_string(i) + "]";
                    const auto *c = reinterpret_cast<const DOT11_VWIFI_COMBINATION *>(entry);
                    if (!plat::VerifyNdisObjectHeader(&c->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                                      {{DOT11_VWIFI_COMBINATION_REVISION_1,
                                                        DOT11_SIZEOF_VWIFI_COMBINATION_REVISION_1},
                                                       {DOT11_VWIFI_COMBINATION_REVISION_2,
                                                        DOT11_SIZEOF_VWIFI_COMBINATION_REVISION_2}},
                                                      what.c_str())) {
                        // A bad header means its size cannot be used to find the next entry, so
                        // the walk ends here. The combinations read so far are kept, and vwifi is
                        // still set.
                        break;
                    }
                    x.combinations.push_back(*c);
                    // Advances by the entry's own size, not by the size of the type. With a
                    // 16-byte entry followed by a 20-byte one, the entries start at offsets 0 and
                    // 16, and a third would start at 36.
                    entry += c->Header.Size;
                }
                n.vwifi = std::move(x);
            }
        }
        if (a.ExtAPAttributes != nullptr) {
            const DOT11_EXTAP_ATTRIBUTES &e = *a.ExtAPAttributes;
            if (plat::VerifyNdisObjectHeader(&e.Header, NDIS_OBJECT_TYPE_DEFAULT,
                                             {{DOT11_EXTAP_ATTRIBUTES_REVISION_1, DOT11_SIZEOF_EXTAP_ATTRIBUTES_REVISION_1}},
                                             "DOT11_EXTAP_ATTRIBUTES")) {
                Native80211Attributes::ExtAp x;
                // With a single known revision, a plain assignment covers the whole structure. Its
                // three pointers are cleared below for the same reason as in the station block.
                x.attributes = e;
                x.countryOrRegionStrings = CopyCountries(e.pSupportedCountryOrRegionStrings, e.uNumSupportedCountryOrRegionStrings);
                x.infraUcast = CopyArray(e.pInfraSupportedUcastAlgoPairs, e.uInfraNumSupportedUcastAlgoPairs);
                x.infraMcast = CopyArray(e.pInfraSupportedMcastAlgoPairs, e.uInfraNumSupportedMcastAlgoPairs);
                x.attributes.pSupportedCountryOrRegionStrings = nullptr;
                x.attributes.pInfraSupportedUcastAlgoPairs = nullptr;
                x.attributes.pInfraSupportedMcastAlgoPairs = nullptr;
                n.extAp = std::move(x);
            }
        }
    }
    return n;
}

}  // namespace detail
}  // namespace tavro::ndis

using namespace tavro;
using tavro::ndis::AdapterAccess;

// Accepts one block per call, and only while Initialize is running the driver's handler. The
// checks go in a fixed order: handle and pointer, adapter state, injected failure, header, then
// the order of blocks. Nothing is stored in the adapter unless all of them pass. A wrong IRQL is
// reported but does not stop the call.
extern "C" NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportHandle,
                                                  PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(NdisMiniportHandle, "NdisMSetMiniportAttributes");
    if (adapter == nullptr || MiniportAttributes == nullptr) {
        // The only exit that records no event, since there may be no adapter name or header to put
        // in it.
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    ndis::AttributesEvent event;
    event.adapter = adapter->Name();
    const NDIS_OBJECT_HEADER &h = MiniportAttributes->Header;
    event.type = h.Type;
    event.revision = h.Revision;
    event.size = h.Size;
    // The later exits return through this helper, so refused calls are recorded too, with the
    // header fields and the status they ended with.
    auto finish = [&](NDIS_STATUS status) {
        event.status = status;
        ndis::detail::Record(event);
        return status;
    };
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        plat::VerifierReport("irql.passive-only", "NdisMSetMiniportAttributes called at IRQL " +
                                                      std::to_string(KeGetCurrentIrql()));
    }
    // The state is copied under the lock and judged after it is released, so no finding is
    // reported and no event recorded with the lock held.
    ndis::AdapterState state;
    bool haveRegistration, haveGeneral;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        auto &impl = AdapterAccess::Of(adapter);
        state = impl.state;
        haveRegistration = impl.registration.has_value();
        haveGeneral = impl.general.has_value();
    }
    if (state != ndis::AdapterState::Initializing) {
        plat::VerifierReport("ndis.attributes-state", "NdisMSetMiniportAttributes on " + adapter->Name() +
                                                          " outside MiniportInitializeEx (adapter " +
                                                          ndis::AdapterStateName(state) + ")");
        return finish(NDIS_STATUS_FAILURE);
    }
    // Lets a test make this call fail with a status of its choosing. It comes after the state
    // check, so a call made at the wrong time is still reported as such.
    LONG injected = 0;
    if (plat::FaultCallShouldFail("NdisMSetMiniportAttributes", &injected)) {
        return finish(injected);
    }
    // Decides which revisions are accepted: before 6.20 a general or Native 802.11 block must be
    // revision 1, and from 6.20 on it may also be revision 2.
    bool ndis620 = ndis::Version() >= NDIS_RUNTIME_VERSION_620;
    switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES: {
        // The switch has already matched the type, so passing h.Type as the expected one leaves
        // the revision and size as the real test.
        if (!plat::VerifyNdisObjectHeader(&h, h.Type,
                                          {{NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                                            NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1}},
                                          "NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES")) {
            return finish(NDIS_STATUS_INVALID_PARAMETER);
        }
        // Only this block is refused when repeated. A second general or Native 802.11 block within
        // the same initialisation replaces the first.
        if (haveRegistration) {
            plat::VerifierReport("ndis.attributes-order", adapter->Name() + ": registration attributes set twice");
            return finish(NDIS_STATUS_FAILURE);
        }
        const auto &a = MiniportAttributes->RegistrationAttributes;
        // Filled by position, so the order here must follow the field order of
        // RegistrationAttributes.
        ndis::RegistrationAttributes r{a.MiniportAdapterContext, a.AttributeFlags, a.CheckForHangTimeInSeconds,
                                       static_cast<ULONG>(a.InterfaceType)};
        event.registration = r;
        // The guard lives in this case's own braces, so the break releases the lock before finish
        // records the event. The other two cases do the same.
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        AdapterAccess::Of(adapter).registration = r;
        break;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
        bool ok = ndis620 ? plat::VerifyNdisObjectHeader(&h, h.Type,
                                                         {{1, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1},
                                                          {2, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2}},
                                                         "NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES")
                          : plat::VerifyNdisObjectHeader(&h, h.Type,
                                                         {{1, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1}},
                                                         "NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES");
        if (!ok) {
            return finish(NDIS_STATUS_INVALID_PARAMETER);
        }
        // General attributes depend on the registration ones being there already; the flag comes
        // from the snapshot taken at the start of the call.
        if (!haveRegistration) {
            plat::VerifierReport("ndis.attributes-order", adapter->Name() +
                                                              ": general attributes before the registration attributes");
            return finish(NDIS_STATUS_FAILURE);
        }
        // Decoding runs before the lock is taken, as it can report findings. The event and the
        // adapter each get their own copy.
        ndis::GeneralAttributes g = ndis::detail::DecodeGeneral(MiniportAttributes->GeneralAttributes, adapter->Name());
        event.general = g;
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        AdapterAccess::Of(adapter).general = g;
        break;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES: {
        bool ok = ndis620 ? plat::VerifyNdisObjectHeader(&h, h.Type,
                                                         {{1, NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_1},
                                                          {2, NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_2}},
                                                         "NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES")
                          : plat::VerifyNdisObjectHeader(&h, h.Type,
                                                         {{1, NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_1}},
                                                         "NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES");
        if (!ok) {
            return finish(NDIS_STATUS_INVALID_PARAMETER);
        }
        // Needs both earlier blocks. If neither was set, the finding names registration, the one
        // that has to come first.
        if (!haveRegistration || !haveGeneral) {
            plat::VerifierReport("ndis.attributes-order", adapter->Name() +
                                                              ": Native 802.11 attributes before the " +
                                                              (!haveRegistration ? "registration" : "general") +
                                                              " attributes");
            return finish(NDIS_STATUS_FAILURE);
        }
        ndis::Native80211Attributes n = ndis::detail::DecodeNative(MiniportAttributes->Native_802_11_Attributes);
        event.native80211 = n;
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        AdapterAccess::Of(adapter).native80211 = n;
        break;
    }
    default:
        // An unknown type is refused without reading anything beyond the header.
        plat::VerifierReport("ndis.object-header", "NdisMSetMiniportAttributes on " + adapter->Name() +
                                                       ": unknown attribute type " + ndis::detail::Hex(h.Type, 2));
        return finish(NDIS_STATUS_INVALID_PARAMETER);
    }
    return finish(NDIS_STATUS_SUCCESS);
}
