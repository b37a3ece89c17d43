// Adapter configuration: NdisOpenConfigurationEx over the adapter's
// registry (filled by the host), NdisReadConfiguration with keywords
// compared without case, NdisReadNetworkAddress, NdisCloseConfiguration.
// Every parameter read through a handle lives until the handle is closed.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <set>

#include "ndis/ndis_internal.h"

namespace tavro::ndis {
namespace {

// Lets a driver read its adapter's settings through a configuration handle. Opening creates a
// ConfigurationHandle and enters it in a set of open handles, against which later calls check the
// driver's value before using it. Reads look the keyword up in the adapter's registry, convert the
// value into a Parameter and append that to the handle's list, so the pointer given to the driver
// stays good until NdisCloseConfiguration deletes the handle. Text and bytes are owned by the
// Parameter, and the NDIS structure beside them only points to them.
struct Parameter {
    NDIS_CONFIGURATION_PARAMETER parameter{};
    std::u16string text;
    std::vector<UCHAR> bytes;
};

// The adapter pointer does not keep the adapter alive. The list grows with each successful read,
// even of the same keyword, and shrinks only when the handle is closed.
struct ConfigurationHandle {
    MiniportAdapter *adapter;
    std::list<Parameter> parameters;    // stable addresses
};

// Open handles (guarded by the stand-in lock).
std::set<ConfigurationHandle *> &OpenHandles()
{
    static std::set<ConfigurationHandle *> handles;
    return handles;
}

// Looks the pointer up by value without dereferencing it, so a closed or made-up handle gives a
// finding and nullptr. The lock is released before the finding is reported.
ConfigurationHandle *FromHandle(NDIS_HANDLE handle, const char *call)
{
    auto *h = static_cast<ConfigurationHandle *>(handle);
    bool open;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        open = OpenHandles().count(h) != 0;
    }
    if (!open) {
        plat::VerifierReport("ndis.bad-handle", std::string(call) + ": " + detail::Hex(reinterpret_cast<uintptr_t>(handle), 12) +
                                                    " is not an open configuration handle");
        return nullptr;
    }
    return h;
}

// Accepts the text only if the whole of it is a number that fits 32 bits: "12" passes, while
// "12x", the empty string and "4294967296" fail. On failure *value is left alone.
bool ParseUlong(const std::string &text, int base, ULONG *value)
{
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // The minus sign needs its own test because strtoull accepts it and wraps:
    // "-18446744073709551615" would come out as 1 and pass the range check.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > 0xFFFFFFFFULL || text[0] == '-') {
        return false;
    }
    *value = static_cast<ULONG>(v);
    return true;
}

void CheckPassive(const char *call)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        plat::VerifierReport("irql.passive-only", std::string(call) + " called at IRQL " +
                                                      std::to_string(KeGetCurrentIrql()) + ", not PASSIVE_LEVEL");
    }
}

// Converts a registry value to the parameter the driver asked for and keeps
// it with the handle; *Status is NDIS_STATUS_SUCCESS when it converted.
void ReadParameter(const RegistryValue &value, NDIS_PARAMETER_TYPE ParameterType, ConfigurationHandle *h,
                   PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER *ParameterValue)
{
    // Built locally and added to the handle only once the conversion has succeeded. The early
    // returns leave *Status and *ParameterValue untouched, so the caller must preset them to
    // failure.
    Parameter p;
    switch (value.kind) {
    case RegistryValue::Kind::Dword:
        // A number is returned as an integer even if the driver asked for a string, so the driver
        // has to look at the returned type. Only the hexadecimal marking follows the request.
        p.parameter.ParameterType =
            ParameterType == NdisParameterHexInteger ? NdisParameterHexInteger : NdisParameterInteger;
        p.parameter.ParameterData.IntegerData = value.dword;
        break;
    case RegistryValue::Kind::String:
        if (ParameterType == NdisParameterInteger || ParameterType == NdisParameterHexInteger) {
            ULONG v = 0;
            // The requested type chooses the base: the text "10" gives 16 as a hex integer and 10
            // as a plain one.
            if (!ParseUlong(value.text, ParameterType == NdisParameterHexInteger ? 16 : 10, &v)) {
                return;
            }
            p.parameter.ParameterType = ParameterType;
            p.parameter.ParameterData.IntegerData = v;
        } else {
            p.parameter.ParameterType = NdisParameterString;
            p.text = detail::Widen(value.text);
        }
        break;
    case RegistryValue::Kind::MultiString:
        p.parameter.ParameterType = NdisParameterMultiString;
        // Each string brings its own terminator, and the one c_str() adds closes the list. {"ab",
        // "c"} becomes five characters, so Length is 10 bytes and MaximumLength 12.
        for (const std::string &s : value.strings) {
            p.text += detail::Widen(s);
            p.text.push_back(u'\0');
        }
        break;
    case RegistryValue::Kind::Binary:
        // Binary data is handed out only when asked for as binary. The size limit is there because
        // the Length field has 16 bits.
        if (ParameterType != NdisParameterBinary || value.bytes.size() > MAXUSHORT) {
            return;
        }
        p.parameter.ParameterType = NdisParameterBinary;
        p.bytes = value.bytes;
        break;
    }
    h->parameters.push_back(std::move(p));
    // The pointers are set only now, on the stored element: short text lives inside the string
    // object, so moving p into the list would leave an earlier pointer aimed at the local.
    Parameter &kept = h->parameters.back();
    if (kept.parameter.ParameterType == NdisParameterString || kept.parameter.ParameterType == NdisParameterMultiString) {
        kept.parameter.ParameterData.StringData.Buffer = const_cast<PWSTR>(kept.text.c_str());
        kept.parameter.ParameterData.StringData.Length = static_cast<USHORT>(kept.text.size() * sizeof(WCHAR));
        kept.parameter.ParameterData.StringData.MaximumLength =
            static_cast<USHORT>((kept.text.size() + 1) * sizeof(WCHAR));
    } else if (kept.parameter.ParameterType == NdisParameterBinary) {
        kept.parameter.ParameterData.BinaryData.Length = static_cast<USHORT>(kept.bytes.size());
        kept.parameter.ParameterData.BinaryData.Buffer = kept.bytes.data();
    }
    *ParameterValue = &kept.parameter;
    *Status = NDIS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace tavro::ndis

using namespace tavro;

// Returns a new handle that the driver must close. The output is set to null first, so the failure
// paths leave no stale value behind.
extern "C" NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle)
{
    ndis::CheckPassive("NdisOpenConfigurationEx");
    *ConfigurationHandle = nullptr;
    if (ConfigObject == nullptr ||
        !plat::VerifyNdisObjectHeader(&ConfigObject->Header, NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
                                      {{NDIS_CONFIGURATION_OBJECT_REVISION_1, NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1}},
                                      "NDIS_CONFIGURATION_OBJECT")) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(ConfigObject->NdisHandle, "NdisOpenConfigurationEx");
    if (adapter == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (ConfigObject->Flags != 0) {
        plat::VerifierReport("ndis.configuration", "NdisOpenConfigurationEx: a miniport adapter opens its "
                                                   "configuration with Flags 0, not " +
                                                       ndis::detail::Hex(ConfigObject->Flags));
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    LONG injected = 0;
    if (plat::FaultCallShouldFail("NdisOpenConfigurationEx", &injected)) {
        return injected;
    }
    auto *handle = new ndis::ConfigurationHandle{adapter, {}};
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        ndis::OpenHandles().insert(handle);
    }
    // Tracked until NdisCloseConfiguration untracks it, so a handle left open can be reported with
    // this text.
    plat::TrackObject("NDIS configuration handle", handle, "configuration of " + adapter->Name() + " not closed");
    *ConfigurationHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

// Reports its result through *Status, preset to failure and changed only by a successful
// conversion. An event is recorded for a missing keyword and for a failed conversion as well, but
// not for a bad handle or a null keyword.
extern "C" VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER *ParameterValue,
                                      NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                      NDIS_PARAMETER_TYPE ParameterType)
{
    ndis::CheckPassive("NdisReadConfiguration");
    *Status = NDIS_STATUS_FAILURE;
    *ParameterValue = nullptr;
    ndis::ConfigurationHandle *h = ndis::FromHandle(ConfigurationHandle, "NdisReadConfiguration");
    if (h == nullptr || Keyword == nullptr) {
        return;
    }
    ndis::ConfigurationReadEvent read;
    read.keyword = ndis::detail::Narrow(Keyword);
    read.parameterType = ParameterType;
    ndis::RegistryValue value;
    // The adapter can be destroyed while the handle is still open, so it is looked up again before
    // its name and registry are touched.
    if (ndis::AdapterForHandle(h->adapter) == nullptr) {
        return;
    }
    read.adapter = h->adapter->Name();
    if (!ndis::detail::AdapterRegistryLookup(h->adapter, read.keyword, &value)) {
        read.status = NDIS_STATUS_FAILURE;
        ndis::detail::Record(std::move(read));
        return;
    }
    ndis::ReadParameter(value, ParameterType, h, Status, ParameterValue);
    read.status = *Status;
    // The type test looks at the converted parameter, not the requested type, as the two can
    // differ. *ParameterValue is still null after a failure, so the status is tested first.
    if (*Status == NDIS_STATUS_SUCCESS && ((*ParameterValue)->ParameterType == NdisParameterInteger ||
                                           (*ParameterValue)->ParameterType == NdisParameterHexInteger)) {
        read.integer = (*ParameterValue)->ParameterData.IntegerData;
    }
    ndis::detail::Record(std::move(read));
}

// Turns the "NetworkAddress" text into bytes owned by the handle. "00-11-22-AA-BB-CC" becomes 12
// digits and then 6 bytes. A missing, non-string or malformed value returns the preset failure
// with a null address and zero length.
extern "C" VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID *NetworkAddress, PUINT NetworkAddressLength,
                                       NDIS_HANDLE ConfigurationHandle)
{
    ndis::CheckPassive("NdisReadNetworkAddress");
    *Status = NDIS_STATUS_FAILURE;
    *NetworkAddress = nullptr;
    *NetworkAddressLength = 0;
    ndis::ConfigurationHandle *h = ndis::FromHandle(ConfigurationHandle, "NdisReadNetworkAddress");
    ndis::RegistryValue value;
    if (h == nullptr || !ndis::detail::AdapterRegistryLookup(h->adapter, "NetworkAddress", &value) ||
        value.kind != ndis::RegistryValue::Kind::String) {
        return;
    }
    // Hex digits, optionally grouped by '-' or ':'; a whole number of bytes.
    std::vector<UCHAR> bytes;
    std::string digits;
    for (char c : value.text) {
        if (c == '-' || c == ':') {
            continue;
        }
        // The cast is needed because isxdigit is undefined for negative values, which a plain char
        // above 0x7F can have.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return;
        }
        digits.push_back(c);
    }
    // Two digits make one byte, so 11 digits are refused rather than padded.
    if (digits.empty() || digits.size() % 2 != 0) {
        return;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<UCHAR>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    // Only the bytes of this Parameter are used. It goes into the list so that the address lives
    // as long as the handle, like the other values read through it.
    ndis::Parameter p;
    p.bytes = std::move(bytes);
    h->parameters.push_back(std::move(p));
    *NetworkAddress = h->parameters.back().bytes.data();
    *NetworkAddressLength = static_cast<UINT>(h->parameters.back().bytes.size());
    *Status = NDIS_STATUS_SUCCESS;
}

// Ends the life of the handle and of the parameters and addresses read through it, so the driver
// must have copied what it still needs. A second close is normally caught by FromHandle, as the
// handle has left the set.
extern "C" VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle)
{
    ndis::CheckPassive("NdisCloseConfiguration");
    ndis::ConfigurationHandle *h = ndis::FromHandle(ConfigurationHandle, "NdisCloseConfiguration");
    if (h == nullptr) {
        return;
    }
    plat::UntrackObject("NDIS configuration handle", h);
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        // Leaves the set before it is deleted, so that a freed address is not still listed as
        // open.
        ndis::OpenHandles().erase(h);
    }
    delete h;
}
