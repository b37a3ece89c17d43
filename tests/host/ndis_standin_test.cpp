// Tests of the NDIS stand-in against the fake miniport: registration forms,
// attribute checks, configuration, status indications, OID and send
// completion rules, and the handler IRQL rule.
#include <ostream>
#include <algorithm>
#include <atomic>

#include "fake_miniport.h"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Matches a whole rule name exactly, and an empty list gives false. Other rules in the list don't
// matter here, unlike the ElementsAre checks in later tests, which pin the complete list and its
// order.
bool Contains(const std::vector<std::string> &rules, const std::string &rule)
{
    return std::find(rules.begin(), rules.end(), rule) != rules.end();
}

// ---- Registration -----------------------------------------------------------

struct RegistrationCase {
    // Given to ndis::SetVersion before registering, so it decides which revisions and sizes count
    // as valid in this case.
    ULONG running;
    UCHAR revision;
    USHORT size;
    // The minor NDIS version the driver claims. Against a running 6.20 the value 20 is accepted;
    // against a running 6.1 the same value is refused.
    UCHAR minor;
    NDIS_STATUS expected;
    // Compared only when registration succeeds, because a refused driver has no kept
    // characteristics to look into.
    bool directKept;
    // Kept apart from the expected status because a failure need not produce a finding: the
    // version mismatch case fails with NDIS_STATUS_BAD_VERSION and reports no header finding.
    bool headerFinding;
};

// Names the case in test listings (the raw bytes would change from run to run).
[[maybe_unused]] void PrintTo(const RegistrationCase &c, std::ostream *os)
{
    *os << "NDIS " << std::hex << c.running << " revision " << unsigned(c.revision);
}

// The fixture already derives from a test class, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second ::testing::Test base.
class RegistrationTest : public NdisTest, public ::testing::WithParamInterface<RegistrationCase> {};

// Follows one registration through four results that must agree: the returned status, the verifier
// finding, the characteristics kept for the driver object and the recorded event.
TEST_P(RegistrationTest, HonoursRevisionSizeAndVersion)
{
    const RegistrationCase &c = GetParam();
    // Has to come before Register, because the same revision and size can be good for one NDIS and
    // bad for another. Revision 2 with 152 bytes passes on 6.20 and fails on 6.0.
    ndis::SetVersion(c.running);
    EXPECT_EQ(Register(c.revision, c.size, c.minor), c.expected);
    EXPECT_EQ(Contains(TakeRules(), "ndis.object-header"), c.headerFinding);
    ndis::MiniportDriver *driver = ndis::DriverForObject(&driverObject_);
    // Checks both directions: success must leave a driver behind for the object, and a refusal
    // must leave none, so a half-registered driver fails the test too.
    ASSERT_EQ(driver != nullptr, c.expected == NDIS_STATUS_SUCCESS);
    if (driver == nullptr) {
        return;
    }
    const auto &kept = ndis::DriverCharacteristics(driver);
    EXPECT_EQ(kept.DirectOidRequestHandler != nullptr, c.directKept);
    EXPECT_EQ(kept.CancelDirectOidRequestHandler != nullptr, c.directKept);
    // Events of all kinds share one log as a variant, so the registrations are picked out by type
    // before they are counted.
    std::vector<ndis::RegistrationEvent> regs;
    for (const auto &r : ndis::Events()) {
        if (auto *e = std::get_if<ndis::RegistrationEvent>(&r.event)) {
            regs.push_back(*e);
        }
    }
    ASSERT_EQ(regs.size(), 1u);
    // The event carries the size the driver declared, so a revision 1 registration shows 136 and
    // not the size of the full structure.
    EXPECT_EQ(regs[0].size, c.size);
    EXPECT_EQ(regs[0].Has("DirectOidRequestHandler"), c.directKept);
}

// The first three rows are accepted and the other four refused. In the last row revision 1 and 136
// bytes are a sound pair for NDIS 6.1, which leaves the minor version 20 as the sole reason for
// the refusal.
INSTANTIATE_TEST_SUITE_P(
    Forms, RegistrationTest,
    ::testing::Values(
        // NDIS 6.20 takes both forms; revision 1 leaves the direct handlers out.
        RegistrationCase{NDIS_RUNTIME_VERSION_620, 2, 152, 20, NDIS_STATUS_SUCCESS, true, false},
        RegistrationCase{NDIS_RUNTIME_VERSION_620, 1, 136, 0, NDIS_STATUS_SUCCESS, false, false},
        RegistrationCase{NDIS_RUNTIME_VERSION_61, 1, 136, 0, NDIS_STATUS_SUCCESS, false, false},
        // NDIS 6.0 knows revision 1 only.
        RegistrationCase{NDIS_RUNTIME_VERSION_60, 2, 152, 0, NDIS_STATUS_BAD_CHARACTERISTICS, false, true},
        // A revision that does not match its size.
        RegistrationCase{NDIS_RUNTIME_VERSION_620, 2, 136, 20, NDIS_STATUS_BAD_CHARACTERISTICS, false, true},
        RegistrationCase{NDIS_RUNTIME_VERSION_620, 1, 152, 0, NDIS_STATUS_BAD_CHARACTERISTICS, false, true},
        // A driver built for a newer NDIS than the running one.
        RegistrationCase{NDIS_RUNTIME_VERSION_61, 1, 136, 20, NDIS_STATUS_BAD_VERSION, false, false}));

// Runs on an adapter that initializes normally, so the refusal of the direct request comes from
// the missing handlers and not from the adapter's state.
TEST_F(NdisTest, RevisionOneRegistrationNeverGetsDirectOids)
{
    ASSERT_EQ(Register(1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1, 0), NDIS_STATUS_SUCCESS);
    ndis::MiniportAdapter adapter(ndis::DriverForObject(&driverObject_), {});
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    // No request type or OID is filled in, since the request is expected to be turned down before
    // a miniport handler looks at it.
    NDIS_OID_REQUEST request{};
    request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    ndis::OidResult r = adapter.Oid(request, true);
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(gFake.directOidCalls, 0);
    EXPECT_TRUE(TakeRules().empty());
}

TEST_F(NdisTest, WrongCharacteristicsTypeIsAFinding)
{
    // Revision 2, 152 bytes and minor 20 form a pair that NDIS 6.20 accepts, so the type changed
    // below is the one thing wrong with the header.
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c;
    FakeCharacteristics(&c, 2, 152, 20);
    c.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\fake");
    // Calls the NDIS routine directly because Register takes a revision, a size and a minor
    // version but no object type.
    EXPECT_EQ(NdisMRegisterMiniportDriver(&driverObject_, &path, nullptr, &c, &driverHandle_),
              NDIS_STATUS_BAD_CHARACTERISTICS);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.object-header"));
}

// ---- Routine look-up ---------------------------------------------------------

TEST_F(NdisTest, HiddenRoutineIsNotFound)
{
    NDIS_STRING name = NDIS_STRING_CONST("NdisAcquireRWLockWrite");
    // Looked up once before hiding, so the null afterwards is known to come from HideRoutine and
    // not from a name that was missing all along.
    EXPECT_EQ(NdisGetRoutineAddress(&name), reinterpret_cast<PVOID>(&NdisAcquireRWLockWrite));
    ndis::HideRoutine("NdisAcquireRWLockWrite");
    EXPECT_EQ(NdisGetRoutineAddress(&name), nullptr);
    // Hiding works by single name: a related lock routine must still resolve. The unknown name
    // below gives null just as the hidden one does, so a driver can't tell the two apart.
    NDIS_STRING other = NDIS_STRING_CONST("NdisReleaseRWLock");
    EXPECT_NE(NdisGetRoutineAddress(&other), nullptr);
    NDIS_STRING unknown = NDIS_STRING_CONST("NdisNoSuchRoutine");
    EXPECT_EQ(NdisGetRoutineAddress(&unknown), nullptr);
}

// ---- Attributes ----------------------------------------------------------------

TEST_F(NdisTest, GeneralBeforeRegistrationAttributesIsAFinding)
{
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    // Starts as success so that the final check also fails if the initialize handler never ran.
    NDIS_STATUS general = NDIS_STATUS_SUCCESS;
    // Captures by reference, which holds because the handler runs inside adapter.Initialize()
    // below, while the local is still alive.
    gFake.initialize = [&](NDIS_HANDLE handle) {
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES g{};
        g.GeneralAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 2,
                                      NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2};
        general = NdisMSetMiniportAttributes(handle, &g);
        // Returned whatever the attribute call gave, so the failed Initialize proves nothing about
        // the order rule. The saved status and the finding do that.
        return NDIS_STATUS_FAILURE;
    };
    ndis::MiniportAdapter adapter(ndis::DriverForObject(&driverObject_), {});
    EXPECT_EQ(adapter.Initialize(), NDIS_STATUS_FAILURE);
    EXPECT_NE(general, NDIS_STATUS_SUCCESS);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.attributes-order"));
}

struct HeaderCase {
    ULONG running;
    UCHAR type;
    UCHAR revision;
    USHORT size;
    // One flag drives three expectations: the call's status, the absence of findings, and whether
    // the native 802.11 block is kept.
    bool accepted;
};

// Names the case in test listings (the raw bytes would change from run to run).
[[maybe_unused]] void PrintTo(const HeaderCase &c, std::ostream *os)
{
    *os << "type " << std::hex << unsigned(c.type) << " revision " << unsigned(c.revision) << " size " << std::dec << c.size;
}

// Adds the header cases to the common NDIS fixture, in the same way as the registration cases
// above.
class AttributeHeaderTest : public NdisTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(AttributeHeaderTest, ChecksTypeRevisionAndSizeForTheRunningNdis)
{
    const HeaderCase &c = GetParam();
    ndis::SetVersion(c.running);
    // Revision 1 with minor 0 registers on both versions used in the table, so one registration
    // serves 6.1 and 6.20 and the attribute header stays the only variable.
    ASSERT_EQ(Register(1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1, 0), NDIS_STATUS_SUCCESS);
    // If the handler never reached the call, an accepted row would fail on this status, and a
    // refused row would fail below because no finding was reported.
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    gFake.initialize = [&](NDIS_HANDLE handle) {
        // The defaults go in first because attribute blocks have a required order. Without them a
        // refusal could be about the order and not about the header under test.
        NDIS_STATUS s = FakeSetDefaultAttributes(handle);
        if (s != NDIS_STATUS_SUCCESS) {
            return s;
        }
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES n{};
        // The attributes type is a union whose blocks all begin with the object header, so writing
        // the common Header sets the header of whichever block the type names.
        n.Header = {c.type, c.revision, c.size};
        status = NdisMSetMiniportAttributes(handle, &n);
        return status;
    };
    ndis::MiniportAdapter adapter(ndis::DriverForObject(&driverObject_), {});
    // The result isn't checked here: the handler returns the attribute status, and that is
    // examined directly.
    adapter.Initialize();
    EXPECT_EQ(status == NDIS_STATUS_SUCCESS, c.accepted);
    std::vector<std::string> rules = TakeRules();
    EXPECT_EQ(rules.empty(), c.accepted) << ::testing::PrintToString(rules);
    // Acceptance alone isn't enough for the block to appear: the type must be the native 802.11
    // one as well. A refused block must leave nothing behind.
    EXPECT_EQ(adapter.Native80211().has_value(), c.accepted && c.type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES);
}

// Size and revision have to match each other as well as the running version. Revision 2 passes
// with 56 bytes on 6.20, fails with 40 on 6.20, and fails with 56 on 6.1.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AttributeHeaderTest,
    ::testing::Values(HeaderCase{NDIS_RUNTIME_VERSION_620, 0xA1, 2, 56, true},
                      HeaderCase{NDIS_RUNTIME_VERSION_620, 0xA1, 1, 40, true},
                      HeaderCase{NDIS_RUNTIME_VERSION_61, 0xA1, 1, 40, true},
                      HeaderCase{NDIS_RUNTIME_VERSION_61, 0xA1, 2, 56, false},   // revision 2 is NDIS 6.20
                      HeaderCase{NDIS_RUNTIME_VERSION_620, 0xA1, 2, 40, false},
                      HeaderCase{NDIS_RUNTIME_VERSION_620, 0xA2, 1, 40, false}));  // not an adapter attribute

struct ExtStaCase {
    const char *name;
    UCHAR revision;
    USHORT size;
    // True expects no finding and a kept station block; false expects a finding and no station
    // block, though the native block around it stays.
    bool recorded;
    size_t mgmtPairs;           // management multicast pairs recorded
};

// Prints the name for the same reason as the cases above: a raw dump would include the bytes of
// the name pointer, which can differ between runs.
[[maybe_unused]] void PrintTo(const ExtStaCase &c, std::ostream *os) { *os << c.name; }

class ExtStaAttributesTest : public NdisTest, public ::testing::WithParamInterface<ExtStaCase> {};

// The extensible-station block is checked by its own revision and size and
// kept with every pair list it carries; the management multicast list only
// from revision 3 on.
TEST_P(ExtStaAttributesTest, KeptWithEveryPairListOfItsRevision)
{
    const ExtStaCase &c = GetParam();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    static DOT11_AUTH_CIPHER_PAIR pairs[5][4];
    for (int l = 0; l < 5; l++) {
        for (int i = 0; i < 4; i++) {
            // Each list gets its own authentication number and each entry its own cipher number,
            // so an entry shows where it came from. Entry 2 of the fifth list, for example, is
            // authentication 5 with cipher 2.
            pairs[l][i] = {DOT11_AUTH_ALGORITHM(l + 1), DOT11_CIPHER_ALGORITHM(i)};
        }
    }
    gFake.initialize = [&](NDIS_HANDLE handle) {
        NDIS_STATUS s = FakeSetDefaultAttributes(handle);
        if (s != NDIS_STATUS_SUCCESS) {
            return s;
        }
        DOT11_EXTSTA_ATTRIBUTES e{};
        e.Header = {NDIS_OBJECT_TYPE_DEFAULT, c.revision, c.size};
        // The four basic lists have the lengths 4, 3, 2 and 1, so a swap between any two of them
        // shows up in the sizes checked below.
        e.uInfraNumSupportedUcastAlgoPairs = 4;
        e.pInfraSupportedUcastAlgoPairs = pairs[0];
        e.uInfraNumSupportedMcastAlgoPairs = 3;
        e.pInfraSupportedMcastAlgoPairs = pairs[1];
        e.uAdhocNumSupportedUcastAlgoPairs = 2;
        e.pAdhocSupportedUcastAlgoPairs = pairs[2];
        e.uAdhocNumSupportedMcastAlgoPairs = 1;
        e.pAdhocSupportedMcastAlgoPairs = pairs[3];
        e.bMFPCapable = TRUE;
        // Filled in for every revision on purpose of the check: revisions 1 and 2 must ignore it
        // and keep 0 pairs, while revision 3 keeps 4. Its length equals that of the first list, so
        // the contents are compared too.
        e.uInfraNumSupportedMcastMgmtAlgoPairs = 4;
        e.pInfraSupportedMcastMgmtAlgoPairs = pairs[4];
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES n{};
        // The outer header is the same sound revision 2 in all cases, which leaves the inner
        // station header as the only source of a finding.
        n.Native_802_11_Attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES,
                                             NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_2,
                                             NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_2};
        n.Native_802_11_Attributes.ExtSTAAttributes = &e;
        return NdisMSetMiniportAttributes(handle, &n);
    };
    ndis::MiniportAdapter adapter(ndis::DriverForObject(&driverObject_), {});
    adapter.Initialize();
    EXPECT_EQ(TakeRules().empty(), c.recorded);
    std::optional<ndis::Native80211Attributes> native = adapter.Native80211();
    // Holds for refused station blocks as well: the outer block is recorded and just its station
    // part is missing.
    ASSERT_TRUE(native.has_value());
    ASSERT_EQ(native->extSta.has_value(), c.recorded);
    if (!c.recorded) {
        return;
    }
    const ndis::Native80211Attributes::ExtSta &x = *native->extSta;
    // The kept header still shows the size the driver gave, for example 128 for revision 1, even
    // though the handler filled in a full structure.
    EXPECT_EQ(x.attributes.Header.Size, c.size);
    EXPECT_EQ(x.infraUcast.size(), 4u);
    EXPECT_EQ(x.infraMcast.size(), 3u);
    EXPECT_EQ(x.adhocUcast.size(), 2u);
    EXPECT_EQ(x.adhocMcast.size(), 1u);
    ASSERT_EQ(x.infraMcastMgmt.size(), c.mgmtPairs);
    for (size_t i = 0; i < c.mgmtPairs; i++) {
        EXPECT_EQ(x.infraMcastMgmt[i].AuthAlgoId, DOT11_AUTH_ALGORITHM(5));
        EXPECT_EQ(x.infraMcastMgmt[i].CipherAlgoId, DOT11_CIPHER_ALGORITHM(i));
    }
    // The raw pointer is cleared in the kept copy even for revision 3, so readers must take the
    // pairs from the copied vectors.
    EXPECT_EQ(x.attributes.pInfraSupportedMcastMgmtAlgoPairs, nullptr);
}

// The accepted pairs are 1 with 128, 2 with 136 and 3 with 152. The refused rows cross these sizes
// or use a revision beyond the last one.
INSTANTIATE_TEST_SUITE_P(
    Revisions, ExtStaAttributesTest,
    ::testing::Values(ExtStaCase{"revision 1", 1, 128, true, 0}, ExtStaCase{"revision 2", 2, 136, true, 0},
                      ExtStaCase{"revision 3", 3, 152, true, 4},
                      ExtStaCase{"revision 3 in the size of 2", 3, 136, false, 0},
                      ExtStaCase{"revision 2 in the size of 3", 2, 152, false, 0},
                      ExtStaCase{"revision 4", 4, 152, false, 0}));

// Covers the general block together with the memory it points to: the OID list and the power
// capabilities are separate locals, so copying the outer block alone would not be enough.
TEST_F(NdisTest, AttributesAreCopiedAtTheCall)
{
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    gFake.initialize = [](NDIS_HANDLE handle) {
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
        // Registration attributes have to precede the general ones. The context set here is what
        // adapter.Context() must give back at the end.
        a.RegistrationAttributes.Header = {0x9E, 1, 32};
        a.RegistrationAttributes.MiniportAdapterContext = &gFake;
        NdisMSetMiniportAttributes(handle, &a);
        NDIS_OID oids[3] = {0x00010101, 0x00010102, 0x00010103};
        NDIS_PM_CAPABILITIES pm{};
        pm.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1};
        pm.MinMagicPacketWakeUp = NdisDeviceStateD2;
        NDIS_MINIPORT_ADAPTER_ATTRIBUTES g{};
        auto &ga = g.GeneralAttributes;
        ga.Header = {0x9F, 2, 224};
        ga.MtuSize = 2318;
        ga.MacAddressLength = 6;
        for (int i = 0; i < 6; i++) {
            ga.CurrentMacAddress[i] = static_cast<UCHAR>(0x10 + i);
        }
        ga.SupportedOidList = oids;
        // The length is in bytes, not entries: three OIDs of four bytes make 12, which must come
        // back as a list of 3.
        ga.SupportedOidListLength = sizeof(oids);
        ga.PowerManagementCapabilitiesEx = &pm;
        NDIS_STATUS s = NdisMSetMiniportAttributes(handle, &g);
        // The blocks may be reused at once.
        std::memset(oids, 0xEE, sizeof(oids));
        // Overwritten after the call but before the handler returns, so a copy put off until the
        // end of initialization would show D3 and fail the D2 check.
        pm.MinMagicPacketWakeUp = NdisDeviceStateD3;
        return s;
    };
    ndis::MiniportAdapter adapter(ndis::DriverForObject(&driverObject_), {});
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    auto g = adapter.General();
    ASSERT_TRUE(g.has_value());
    EXPECT_THAT(g->supportedOids, ElementsAre(0x00010101u, 0x00010102u, 0x00010103u));
    ASSERT_TRUE(g->pmCapabilities.has_value());
    // The older capabilities pointer was left null, and an absent block must read as empty and not
    // as a zeroed one.
    EXPECT_FALSE(g->pnpCapabilities.has_value());
    EXPECT_EQ(g->pmCapabilities->MinMagicPacketWakeUp, NdisDeviceStateD2);
    EXPECT_THAT(g->currentMacAddress, ElementsAre(0x10, 0x11, 0x12, 0x13, 0x14, 0x15));
    EXPECT_EQ(adapter.Context(), &gFake);
    EXPECT_TRUE(TakeRules().empty());
}

// ---- Configuration ------------------------------------------------------------------

class ConfigurationTest : public NdisTest {
protected:
    // Needs an initialized adapter, since the handle comes from gFake. The result goes two ways:
    // the handle is returned and the status is left in openStatus, which the next call overwrites.
    // The caller closes a handle it gets.
    NDIS_HANDLE Open()
    {
        NDIS_CONFIGURATION_OBJECT o{};
        o.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                    NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        o.NdisHandle = gFake.adapterHandle;
        // Starts as null so that a failed open, which the fault test provokes, gives the caller
        // null and not a stray value.
        NDIS_HANDLE h = nullptr;
        openStatus = NdisOpenConfigurationEx(&o, &h);
        return h;
    }
    NDIS_STATUS openStatus = NDIS_STATUS_PENDING;
};

TEST_F(ConfigurationTest, KeywordsMatchWithoutCaseAndValuesConvert)
{
    // The registry values go in through the options because they have to be in place before the
    // adapter is created and its configuration opened.
    ndis::AdapterOptions options;
    options.registry["ChannelNumber"] = ndis::RegistryValue::String("11");
    options.registry["BeaconPeriod"] = ndis::RegistryValue::String("1f");
    options.registry["PowerSave"] = ndis::RegistryValue::Dword(3);
    options.registry["Ssid"] = ndis::RegistryValue::String("tavro");
    options.registry["Rates"] = ndis::RegistryValue::Multi({"1", "2"});
    InitializedAdapter(options);
    NDIS_HANDLE h = Open();
    ASSERT_EQ(openStatus, NDIS_STATUS_SUCCESS);

    struct Read {
        const char16_t *keyword;
        NDIS_PARAMETER_TYPE type;
        NDIS_STATUS status;
        ULONG integer;
    };
    // The stored text isn't tied to one number base: the requested type decides. "11" reads as 11
    // in decimal but as 0x11, or 17, in hexadecimal, while "1f" converts only as hexadecimal. A
    // stored Dword needs no conversion.
    const Read reads[] = {
        {u"channelnumber", NdisParameterInteger, NDIS_STATUS_SUCCESS, 11},
        {u"CHANNELNUMBER", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, 0x11},
        {u"beaconperiod", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, 0x1f},
        {u"BeaconPeriod", NdisParameterInteger, NDIS_STATUS_FAILURE, 0},  // "1f" is no decimal number
        {u"powersave", NdisParameterInteger, NDIS_STATUS_SUCCESS, 3},
        {u"Missing", NdisParameterInteger, NDIS_STATUS_FAILURE, 0},
    };
    for (const Read &r : reads) {
        NDIS_STRING keyword;
        NdisInitUnicodeString(&keyword, r.keyword);
        // Status and pointer are reset for each read, so a result left by the previous keyword
        // can't pass for this one's.
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        PNDIS_CONFIGURATION_PARAMETER p = nullptr;
        NdisReadConfiguration(&status, &p, h, &keyword, r.type);
        EXPECT_EQ(status, r.status);
        if (r.status == NDIS_STATUS_SUCCESS) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->ParameterData.IntegerData, r.integer);
        } else {
            // A failed read must not hand out a parameter, whether the keyword is missing or its
            // text doesn't convert.
            EXPECT_EQ(p, nullptr);
        }
    }
    NDIS_STRING ssid = NDIS_STRING_CONST("SSID");
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER p;
    NdisReadConfiguration(&status, &p, h, &ssid, NdisParameterString);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->ParameterType, NdisParameterString);
    // Length counts bytes and a UTF-16 unit takes two, so "tavro" has length 10 and gives 5
    // characters. The explicit length avoids relying on a terminator.
    EXPECT_EQ(std::u16string(p->ParameterData.StringData.Buffer, p->ParameterData.StringData.Length / 2), u"tavro");
    NDIS_STRING rates = NDIS_STRING_CONST("rates");
    NdisReadConfiguration(&status, &p, h, &rates, NdisParameterMultiString);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    // Each string of the list keeps its terminator: '1', NUL, '2', NUL are 4 units or 8 bytes, and
    // the length covers no further list terminator. The expected value needs its explicit count of
    // 4, or it would end at the first NUL.
    EXPECT_EQ(std::u16string(p->ParameterData.StringData.Buffer, p->ParameterData.StringData.Length / 2),
              std::u16string(u"1\0002\000", 4));
    NdisCloseConfiguration(h);
    EXPECT_TRUE(TakeRules().empty());
}

TEST_F(ConfigurationTest, OpenCanBeMadeToFail)
{
    InitializedAdapter();
    // Armed after the adapter is initialized, so the next open, the one in this test, is the call
    // that fails.
    plat::FaultFailCall("NdisOpenConfigurationEx", NDIS_STATUS_RESOURCES);
    // Kept as a statement of its own, because openStatus has its new value only once Open has
    // returned.
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(openStatus, NDIS_STATUS_RESOURCES);
    NDIS_HANDLE h = Open();  // the fault fired once
    EXPECT_EQ(openStatus, NDIS_STATUS_SUCCESS);
    NdisCloseConfiguration(h);
    EXPECT_TRUE(TakeRules().empty());
}

TEST_F(ConfigurationTest, HandleLeftOpenIsALeakAndReadAfterCloseAFinding)
{
    InitializedAdapter();
    NDIS_HANDLE h = Open();
    // The tracked count is what makes a forgotten close visible: it is 1 while the handle is open
    // and must fall back to 0 at the close.
    EXPECT_EQ(plat::TrackedCount("NDIS configuration handle"), 1u);
    NdisCloseConfiguration(h);
    EXPECT_EQ(plat::TrackedCount("NDIS configuration handle"), 0u);
    NDIS_STRING k = NDIS_STRING_CONST("x");
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER p;
    // The handle value is still in the variable but no longer names an open configuration. The
    // read has to answer with a failure as well as report the finding.
    NdisReadConfiguration(&status, &p, h, &k, NdisParameterInteger);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.bad-handle"));
}

TEST_F(ConfigurationTest, NetworkAddressOverride)
{
    ndis::AdapterOptions options;
    // The keyword is stored in lower case, so the look-up must ignore case here too. The dashed
    // text is turned into six raw bytes.
    options.registry["networkaddress"] = ndis::RegistryValue::String("02-11-22-33-44-55");
    InitializedAdapter(options);
    NDIS_HANDLE h = Open();
    NDIS_STATUS status;
    PVOID address;
    UINT length;
    NdisReadNetworkAddress(&status, &address, &length, h);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(length, 6u);
    // Compared before the close, because the memory NDIS hands out for the address belongs to the
    // open configuration handle.
    EXPECT_EQ(std::memcmp(address, "\x02\x11\x22\x33\x44\x55", 6), 0);
    NdisCloseConfiguration(h);
}

// ---- Status indications, error log ----------------------------------------------------

TEST_F(NdisTest, StatusIndicationIsCopiedAtOnce)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    // Drops what initialization recorded, so the count of one below speaks for this test's
    // indications alone.
    ndis::ClearEvents();
    UCHAR buffer[4] = {1, 2, 3, 4};
    NDIS_STATUS_INDICATION s{};
    s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    s.SourceHandle = adapter.Handle();
    s.PortNumber = 1;
    s.StatusCode = NDIS_STATUS_LINK_STATE;
    s.StatusBuffer = buffer;
    s.StatusBufferSize = sizeof(buffer);
    NdisMIndicateStatusEx(adapter.Handle(), &s);
    // Wiped as soon as the call returns: the event must still hold 1, 2, 3, 4, which it can't if
    // it kept just the pointer.
    std::memset(buffer, 0, sizeof(buffer));
    s.Header.Revision = 2;  // a malformed header is refused and reported
    NdisMIndicateStatusEx(adapter.Handle(), &s);
    std::vector<ndis::StatusIndicationEvent> got;
    for (const auto &r : ndis::Events()) {
        if (auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event)) {
            got.push_back(*e);
        }
    }
    // Two calls but one event, since the indication with the bad header is not recorded.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].port, 1u);
    EXPECT_EQ(got[0].statusCode, NDIS_STATUS_LINK_STATE);
    EXPECT_THAT(got[0].buffer, ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.object-header"));
}

TEST_F(NdisTest, ErrorLogValuesAreKeptInOrder)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    // The 3 is the number of values that follow. A zero in the middle shows that the count, not a
    // zero value, ends the list, and 0xFFFFFFFF shows that all 32 bits are kept.
    NdisWriteErrorLogEntry(adapter.Handle(), NDIS_ERROR_CODE_OUT_OF_RESOURCES, 3, 7u, 0u, 0xFFFFFFFFu);
    std::vector<ndis::ErrorLogEvent> got;
    for (const auto &r : ndis::Events()) {
        if (auto *e = std::get_if<ndis::ErrorLogEvent>(&r.event)) {
            got.push_back(*e);
        }
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, NDIS_ERROR_CODE_OUT_OF_RESOURCES);
    EXPECT_THAT(got[0].values, ElementsAre(7u, 0u, 0xFFFFFFFFu));
}

// ---- OID requests -----------------------------------------------------------------

NDIS_OID_REQUEST QueryRequest()
{
    // Zeroed first, so the request has no information buffer and a length of 0. It is returned by
    // value, and the caller's copy must stay alive until the request is completed.
    NDIS_OID_REQUEST r{};
    r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
    r.RequestType = NdisRequestQueryInformation;
    r.DATA.QUERY_INFORMATION.Oid = 0x00010101;
    return r;
}

struct Delayed {
    // Holds all that the timer needs to finish a request later. The timer and DPC are used by
    // address, so the object must stay in place until the DPC has run.
    KTIMER timer;
    KDPC dpc;
    PNDIS_OID_REQUEST request;
    NDIS_STATUS status;
};

VOID CompleteLater(PKDPC, PVOID context, PVOID, PVOID)
{
    // The context is the pointer given to KeInitializeDpc. The request and status must be set
    // before the timer starts, as this routine reads them without further checks.
    auto *d = static_cast<Delayed *>(context);
    NdisMOidRequestComplete(gFake.adapterHandle, d->request, d->status);
}

TEST_F(NdisTest, PendedOidCompletesOnTheVirtualClock)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    Delayed d{};
    gFake.oid = [&](PNDIS_OID_REQUEST request) {
        d.request = request;
        d.status = NDIS_STATUS_SUCCESS;
        // Written while the request is still pending, so the host finds it at completion and
        // reports 4 bytes.
        request->DATA.QUERY_INFORMATION.BytesWritten = 4;
        KeInitializeTimer(&d.timer);
        KeInitializeDpc(&d.dpc, CompleteLater, &d);
        LARGE_INTEGER due;
        // A negative due time is relative and counts units of 100 ns: 5 x 10 x 1000 x 1000 is
        // 50,000,000 units, or 5 s.
        due.QuadPart = -5LL * 10 * 1000 * 1000;  // 5 s
        KeSetTimer(&d.timer, due, &d.dpc);
        return NDIS_STATUS_PENDING;
    };
    NDIS_OID_REQUEST request = QueryRequest();
    int64_t before = plat::ClockElapsed100ns();
    ndis::OidResult r = adapter.Oid(request);
    EXPECT_TRUE(r.completed);
    EXPECT_TRUE(r.pended);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytesWritten, 4u);
    // A lower bound, because the request can't finish before the timer fires but the clock may
    // have moved a little further.
    EXPECT_GE(plat::ClockElapsed100ns() - before, 5LL * 10 * 1000 * 1000);
    EXPECT_TRUE(TakeRules().empty());
}

TEST_F(NdisTest, OidCompletionRulesAreChecked)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    struct Case {
        const char *name;
        std::function<NDIS_STATUS(PNDIS_OID_REQUEST)> handler;
        // The complete expected list, compared in order, so an additional finding fails the case
        // just as a missing one does.
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"completed twice",
         [](PNDIS_OID_REQUEST r) {
             // The first completion is the proper one for a pended request; the second is what the
             // rule reports.
             NdisMOidRequestComplete(gFake.adapterHandle, r, NDIS_STATUS_SUCCESS);
             NdisMOidRequestComplete(gFake.adapterHandle, r, NDIS_STATUS_SUCCESS);
             return NDIS_STATUS_PENDING;
         },
         {"ndis.oid-completed-twice"}},
        {"completed with pending",
         [](PNDIS_OID_REQUEST r) {
             // Pending is not a final status, so it can't be used to finish a request.
             NdisMOidRequestComplete(gFake.adapterHandle, r, NDIS_STATUS_PENDING);
             return NDIS_STATUS_PENDING;
         },
         {"ndis.oid-completed-pending"}},
        {"completed and returned",
         [](PNDIS_OID_REQUEST r) {
             // Returning a final status also completes the request, so together with the explicit
             // call this makes two completions.
             NdisMOidRequestComplete(gFake.adapterHandle, r, NDIS_STATUS_SUCCESS);
             return NDIS_STATUS_SUCCESS;
         },
         {"ndis.oid-completed-twice"}},
        {"through the direct routine",
         [](PNDIS_OID_REQUEST r) {
             // The request arrived through the ordinary path and has to be completed by the
             // ordinary routine.
             NdisMDirectOidRequestComplete(gFake.adapterHandle, r, NDIS_STATUS_SUCCESS);
             return NDIS_STATUS_PENDING;
         },
         {"ndis.oid-complete-routine"}},
        {"sound", [](PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_RECOGNIZED; }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gFake.oid = c.handler;
        NDIS_OID_REQUEST request = QueryRequest();
        // The wait is bounded so that a case whose request doesn't finish can't stall the loop. A
        // request left outstanding would also show up in the next case as an overlap finding.
        adapter.Oid(request, false, 10 * 1000 * 1000);
        EXPECT_EQ(TakeRules(), c.rules);
    }
}

// The host hears a status indication on the indicating thread, before the
// call returns, and may answer it with a direct OID request from inside it,
// at the indication's IRQL (here a DPC's).
TEST_F(NdisTest, StatusIndicationReachesTheHostSynchronouslyAndADirectOidMayRunInside)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    // Shared with the DPC through its context pointer. It lives on this stack, so the test must
    // not leave before the DPC has signalled the event.
    struct Ctx {
        NDIS_HANDLE handle;
        KEVENT done;
        bool answeredInside = false;
    } ctx{adapter.Handle(), {}};
    KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
    // Steps from 0 to 1 while the listener is issuing its request and to 2 once it has been
    // answered. The miniport's handler succeeds at 1 alone, so a request served at another time
    // fails.
    std::atomic<int> insideIndication{0};
    gFake.oid = [&insideIndication](PNDIS_OID_REQUEST) {
        return insideIndication.load() == 1 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    };
    ndis::SetEventListener([&adapter, &insideIndication](const ndis::EventRecord &r) {
        const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event);
        // The listener hears records of every kind, and anything but the link state indication is
        // ignored.
        if (e == nullptr || e->statusCode != NDIS_STATUS_LINK_STATE) {
            return;
        }
        insideIndication = 1;
        NDIS_OID_REQUEST request = QueryRequest();
        // Goes through the direct path because ordinary OID requests are made at PASSIVE_LEVEL,
        // while this code runs at the DPC's IRQL.
        EXPECT_EQ(adapter.Oid(request, true).status, NDIS_STATUS_SUCCESS);
        insideIndication = 2;
    });
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
        auto *c = static_cast<Ctx *>(context);
        NDIS_STATUS_INDICATION s{};
        s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                    NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
        s.SourceHandle = c->handle;
        s.StatusCode = NDIS_STATUS_LINK_STATE;
        NdisMIndicateStatusEx(c->handle, &s);
        // Read straight after the indication returns and before the event is set, so a listener
        // called later or on another thread would not have been counted yet.
        c->answeredInside = gFake.directOidCalls == 1;
        KeSetEvent(&c->done, 0, FALSE);
    }, &ctx);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeWaitForSingleObject(&ctx.done, Executive, KernelMode, FALSE, nullptr);
    // The listener refers to locals of this test, so it is removed before they go out of scope.
    ndis::SetEventListener(nullptr);
    EXPECT_TRUE(ctx.answeredInside);
    EXPECT_EQ(insideIndication.load(), 2);
    EXPECT_THAT(TakeRules(), ElementsAre());
}

// Takes one lost request through its whole life: the wait runs out, a new request is refused, a
// late completion is accepted, and the adapter then takes requests again.
TEST_F(NdisTest, OidNeverCompletedIsReportedAfterTheWait)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    gFake.oid = [](PNDIS_OID_REQUEST) { return NDIS_STATUS_PENDING; };
    NDIS_OID_REQUEST request = QueryRequest();
    ndis::OidResult r = adapter.Oid(request, false, 30LL * 10 * 1000 * 1000);
    EXPECT_FALSE(r.completed);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.not-completed"));
    // Still outstanding for NDIS: the next ordinary request waits for it.
    NDIS_OID_REQUEST next = QueryRequest();
    // Giving up the wait does not release the request. The miniport still owns it, so a second
    // ordinary request is an overlap.
    EXPECT_EQ(adapter.Oid(next).status, NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.oid-overlap"));
    // Names the first request by its address, so that local has to outlive the wait that was given
    // up.
    NdisMOidRequestComplete(adapter.Handle(), &request, NDIS_STATUS_SUCCESS);  // late, still accepted once
    EXPECT_TRUE(TakeRules().empty());
    // With the hook removed the fake gives its default answer, which shows that the refused
    // request itself can be issued again.
    gFake.oid = nullptr;
    EXPECT_EQ(adapter.Oid(next).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(TakeRules().empty());
}

TEST_F(NdisTest, OneOrdinaryOidAtATimeCompletedFromAnyThread)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    constexpr NDIS_OID kHeldOid = 0x00010101;
    PNDIS_OID_REQUEST held = nullptr;
    int handlerCalls = 0;  // either handler
    KEVENT issued;
    KeInitializeEvent(&issued, NotificationEvent, FALSE);
    gFake.oid = [&](PNDIS_OID_REQUEST r) {
        handlerCalls++;
        // Just the held OID is left pending. Others finish at once, so the direct request and the
        // later retry need no completion call.
        if (r->DATA.QUERY_INFORMATION.Oid != kHeldOid) {
            return NDIS_STATUS_SUCCESS;
        }
        // Stored before the event is set, so the test thread finds a valid pointer once its wait
        // ends.
        held = r;
        KeSetEvent(&issued, 0, FALSE);
        return NDIS_STATUS_PENDING;
    };
    NDIS_OID_REQUEST first = QueryRequest();
    ndis::OidResult firstResult;
    plat::KnownThread requester("requester", [&] { firstResult = adapter.Oid(first); });
    // Makes sure the first request is inside the miniport before the second is issued. Otherwise
    // the two could arrive in the other order and no overlap would be seen.
    KeWaitForSingleObject(&issued, Executive, KernelMode, FALSE, nullptr);

    NDIS_OID_REQUEST second = QueryRequest();
    second.DATA.QUERY_INFORMATION.Oid = 0x00010102;
    ndis::OidResult refused = adapter.Oid(second);
    EXPECT_TRUE(refused.completed);
    EXPECT_EQ(refused.status, NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.oid-overlap"));
    EXPECT_EQ(handlerCalls, 1);  // the refused request never reached the miniport
    gFake.directOidCalls = 0;
    // The same request that was just refused passes on the direct path, which the one-at-a-time
    // rule doesn't cover, while the first is still held.
    ndis::OidResult direct = adapter.Oid(second, true);
    EXPECT_EQ(direct.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(gFake.directOidCalls, 1);

    // Completed on this thread, not the one waiting for it.
    NdisMOidRequestComplete(adapter.Handle(), held, NDIS_STATUS_SUCCESS);
    // The result is written by the requester's thread, so it may be read only after the join.
    requester.Join();
    EXPECT_TRUE(firstResult.completed);
    EXPECT_EQ(firstResult.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter.Oid(second).status, NDIS_STATUS_SUCCESS);
    // The held request, the direct one and the retried second one make 3; the refused attempt adds
    // nothing.
    EXPECT_EQ(handlerCalls, 3);
    EXPECT_TRUE(TakeRules().empty());
}

// ---- Sends, receives and handler IRQL ------------------------------------------------------

struct Nbl {
    // One list with one buffer, one MDL and eight bytes, all inside the object. The members point
    // at each other, so a copy would still point into the original; use it in place and keep it
    // alive while the adapter holds it.
    NET_BUFFER_LIST nbl{};
    NET_BUFFER nb{};
    MDL mdl{};
    UCHAR data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Nbl()
    {
        // Marks the memory as already having a system address, so the MDL helpers use
        // MappedSystemVa as it stands and map nothing.
        mdl.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
        mdl.MappedSystemVa = data;
        mdl.ByteCount = sizeof(data);
        // Both pointers name the same MDL and the offsets stay 0, so the data starts at its first
        // byte and runs for all 8.
        nb.MdlChain = nb.CurrentMdl = &mdl;
        nb.DataLength = sizeof(data);
        nbl.FirstNetBuffer = &nb;
    }
};

TEST_F(NdisTest, SendCompletedTwiceIsAFinding)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    Nbl a, b;
    // Sends two lists as one chain, so the clean result below covers completion of more than the
    // head.
    NET_BUFFER_LIST_NEXT_NBL(&a.nbl) = &b.nbl;
    adapter.Send(&a.nbl, 0, 0, true);
    // Both must be finished before the extra completion, or that call could count as the first one
    // for the second list.
    EXPECT_TRUE(adapter.WaitSendsComplete());
    EXPECT_TRUE(TakeRules().empty());
    // Completion follows the chain, so the link is cleared to make the repeated call name this one
    // list.
    NET_BUFFER_LIST_NEXT_NBL(&b.nbl) = nullptr;
    NdisMSendNetBufferListsComplete(adapter.Handle(), &b.nbl, 0);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.send-completed-twice"));
}

TEST_F(NdisTest, ReceiveWhilePausedIsAFindingAndHeldNblsAreReturned)
{
    // Initialized but not yet restarted, and an adapter in that state is still paused.
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    Nbl a;
    // With receive flags of 0 the protocols may keep the list until they return it, so it must
    // stay valid until the pause below.
    NdisMIndicateReceiveNetBufferLists(adapter.Handle(), &a.nbl, 0, 1, 0);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.receive-while-paused"));
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    Nbl b;
    NdisMIndicateReceiveNetBufferLists(adapter.Handle(), &b.nbl, 0, 1, 0);
    EXPECT_TRUE(TakeRules().empty());
    // The list indicated while paused counts as held too: the finding reports the mistake but
    // doesn't drop the data.
    EXPECT_EQ(adapter.HeldReceives(), 2u);
    ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);  // gives back what the protocols held
    EXPECT_EQ(adapter.HeldReceives(), 0u);
    // Both lists come back in a single call to the return handler, so the count is 1 and not 2.
    EXPECT_EQ(gFake.returnCalls, 1);
}

TEST_F(NdisTest, ReceiveEventsCarryTheBytesUnlessTheHostDeclinesThem)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    ndis::ClearEvents();
    Nbl a, b, c;
    NdisMIndicateReceiveNetBufferLists(adapter.Handle(), &a.nbl, 0, 1, 0);
    // Switched off for the middle indication alone and on again for the third, which shows that
    // the setting takes effect per call and leaves no lasting trace.
    ndis::SetReceiveDataRecorded(false);
    NdisMIndicateReceiveNetBufferLists(adapter.Handle(), &b.nbl, 0, 1, 0);
    ndis::SetReceiveDataRecorded(true);
    NdisMIndicateReceiveNetBufferLists(adapter.Handle(), &c.nbl, 0, 1, 0);
    std::vector<std::vector<UCHAR>> data;
    for (const ndis::EventRecord &r : ndis::Events()) {
        if (const auto *e = std::get_if<ndis::ReceiveEvent>(&r.event)) {
            data.push_back(e->data);
        }
    }
    const std::vector<UCHAR> bytes(a.data, a.data + sizeof(a.data));
    // The middle receive still has its event, in its place, but with no bytes. Declining the data
    // doesn't hide the receive.
    EXPECT_THAT(data, ElementsAre(bytes, IsEmpty(), bytes));
    EXPECT_TRUE(TakeRules().empty());
    ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);  // gives the three back
    EXPECT_EQ(adapter.HeldReceives(), 0u);
}

TEST_F(NdisTest, HandlerReturningAtRaisedIrqlIsAFinding)
{
    ndis::MiniportAdapter &adapter = InitializedAdapter();
    gFake.restart = [] {
        KIRQL old;
        // Raised and deliberately never lowered, so the handler comes back at DISPATCH_LEVEL while
        // its status still says success.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return NDIS_STATUS_SUCCESS;
    };
    EXPECT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.handler-irql"));
    // Without this reset the rest of the thread's work would run at the raised level and one
    // faulty handler would upset later checks.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);  // put back for the caller
}

}  // namespace
}  // namespace tavro::test
