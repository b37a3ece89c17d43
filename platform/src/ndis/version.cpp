// NDIS version reporting, routine look-up by name, and NDIS string helpers.
#include <atomic>
#include <cstdio>
#include <set>
#include <utility>

#include "ndis/ndis_internal.h"

namespace tavro::ndis {
namespace {

// Reports the NDIS version, finds routines by name and supplies string helpers. The version and
// the set of hidden names are process-wide settings that later calls of NdisGetVersion and
// NdisGetRoutineAddress pick up. A look-up narrows the name, answers null if it is hidden, and
// otherwise scans a fixed table of names and addresses. Hiding a name affects such look-ups only:
// direct calls and addresses already handed out keep working.
std::atomic<ULONG> gVersion{NDIS_RUNTIME_VERSION_620};

// The mutex guards the hidden names. The table of routines needs no lock, as it is constant once
// built.
struct RoutineTable {
    std::mutex mutex;
    std::set<std::string> hidden;
};

RoutineTable &Routines()
{
    // Built on first use, which C++ makes thread-safe, so it is ready even for a call made while
    // other static objects are being set up.
    static RoutineTable table;
    return table;
}

// The routines of the stand-in that NdisGetRoutineAddress can find.
const std::vector<std::pair<const char *, void *>> &RoutineList()
{
    // The text is what a look-up must match in full, case included. A routine without an entry
    // here cannot be found by name, and RoutineNames does not list it.
    static const std::vector<std::pair<const char *, void *>> list = {
        {"NdisAllocateRWLock", reinterpret_cast<void *>(&NdisAllocateRWLock)},
        {"NdisFreeRWLock", reinterpret_cast<void *>(&NdisFreeRWLock)},
        {"NdisAcquireRWLockRead", reinterpret_cast<void *>(&NdisAcquireRWLockRead)},
        {"NdisAcquireRWLockWrite", reinterpret_cast<void *>(&NdisAcquireRWLockWrite)},
        {"NdisReleaseRWLock", reinterpret_cast<void *>(&NdisReleaseRWLock)},
        {"NdisInitializeReadWriteLock", reinterpret_cast<void *>(&NdisInitializeReadWriteLock)},
        {"NdisAcquireReadWriteLock", reinterpret_cast<void *>(&NdisAcquireReadWriteLock)},
        {"NdisReleaseReadWriteLock", reinterpret_cast<void *>(&NdisReleaseReadWriteLock)},
        {"NdisGetVersion", reinterpret_cast<void *>(&NdisGetVersion)},
        {"NdisGetRoutineAddress", reinterpret_cast<void *>(&NdisGetRoutineAddress)},
        {"NdisMRegisterMiniportDriver", reinterpret_cast<void *>(&NdisMRegisterMiniportDriver)},
        {"NdisMDeregisterMiniportDriver", reinterpret_cast<void *>(&NdisMDeregisterMiniportDriver)},
        {"NdisMSetMiniportAttributes", reinterpret_cast<void *>(&NdisMSetMiniportAttributes)},
        {"NdisMGetDeviceProperty", reinterpret_cast<void *>(&NdisMGetDeviceProperty)},
        {"NdisOpenConfigurationEx", reinterpret_cast<void *>(&NdisOpenConfigurationEx)},
        {"NdisReadConfiguration", reinterpret_cast<void *>(&NdisReadConfiguration)},
        {"NdisReadNetworkAddress", reinterpret_cast<void *>(&NdisReadNetworkAddress)},
        {"NdisCloseConfiguration", reinterpret_cast<void *>(&NdisCloseConfiguration)},
        {"NdisWriteErrorLogEntry", reinterpret_cast<void *>(&NdisWriteErrorLogEntry)},
        {"NdisMOidRequestComplete", reinterpret_cast<void *>(&NdisMOidRequestComplete)},
        {"NdisMDirectOidRequestComplete", reinterpret_cast<void *>(&NdisMDirectOidRequestComplete)},
        {"NdisMIndicateStatusEx", reinterpret_cast<void *>(&NdisMIndicateStatusEx)},
        {"NdisMPauseComplete", reinterpret_cast<void *>(&NdisMPauseComplete)},
        {"NdisMRestartComplete", reinterpret_cast<void *>(&NdisMRestartComplete)},
        {"NdisMSendNetBufferListsComplete", reinterpret_cast<void *>(&NdisMSendNetBufferListsComplete)},
        {"NdisMIndicateReceiveNetBufferLists", reinterpret_cast<void *>(&NdisMIndicateReceiveNetBufferLists)},
        {"NdisInitUnicodeString", reinterpret_cast<void *>(&NdisInitUnicodeString)},
        {"NdisEqualString", reinterpret_cast<void *>(&NdisEqualString)},
    };
    return list;
}

char16_t LowerAscii(char16_t c)
{
    // Folds A to Z alone: Q becomes q, while a letter such as U+00C4 passes unchanged.
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

void SetVersion(ULONG version)
{
    gVersion.store(version);
}

ULONG Version()
{
    return gVersion.load();
}

// Takes any name, whether the table has it or not; hiding one twice changes nothing more.
void HideRoutine(const std::string &name)
{
    std::lock_guard<std::mutex> guard(Routines().mutex);
    Routines().hidden.insert(name);
}

void ShowAllRoutines()
{
    std::lock_guard<std::mutex> guard(Routines().mutex);
    Routines().hidden.clear();
}

// Gives the names in table order, hidden ones included.
std::vector<std::string> RoutineNames()
{
    std::vector<std::string> names;
    for (const auto &entry : RoutineList()) {
        names.push_back(entry.first);
    }
    return names;
}

namespace detail {

std::string Narrow(const UNICODE_STRING *s)
{
    std::string out;
    if (s == nullptr || s->Buffer == nullptr) {
        return out;
    }
    // Length counts bytes and no terminator is needed: a Length of 8 gives four 2-byte characters,
    // and an odd last byte is dropped.
    for (USHORT i = 0; i < s->Length / sizeof(WCHAR); i++) {
        char16_t c = s->Buffer[i];
        // Characters outside ASCII become '?'. No name in the routine table contains one, so such
        // a name cannot match by accident.
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::u16string Widen(const std::string &s)
{
    std::u16string out;
    for (char c : s) {
        // Goes through unsigned char because a signed char would be sign-extended: byte 0xE9 would
        // become 0xFFE9, not 0x00E9. Each byte gives one character, with no UTF-8 decoding.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string Hex(uint64_t value, int digits)
{
    // Room enough for 0x and the 16 digits of a full 64-bit value. `digits` is a minimum width:
    // 0x1A2B with 12 gives 0x000000001A2B.
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace detail
}  // namespace tavro::ndis

using namespace tavro;

extern "C" UINT NdisGetVersion(VOID)
{
    return ndis::Version();
}

extern "C" PVOID NdisGetRoutineAddress(PNDIS_STRING NdisRoutineName)
{
    // A call above PASSIVE_LEVEL is reported, and the look-up still goes ahead.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        plat::VerifierReport("irql.passive-only", "NdisGetRoutineAddress called at IRQL " +
                                                      std::to_string(KeGetCurrentIrql()) + ", not PASSIVE_LEVEL");
    }
    // An odd Length cannot be a whole number of 2-byte characters. It is refused here because
    // Narrow would quietly drop the last byte.
    if (NdisRoutineName == nullptr || NdisRoutineName->Buffer == nullptr || (NdisRoutineName->Length % 2) != 0) {
        plat::VerifierReport("ndis.bad-parameter", "NdisGetRoutineAddress: the routine name is not a valid NDIS_STRING");
        return nullptr;
    }
    std::string name = ndis::detail::Narrow(NdisRoutineName);
    {
        std::lock_guard<std::mutex> guard(ndis::Routines().mutex);
        // A hidden routine gives the same null as an unknown one, so the caller cannot tell them
        // apart.
        if (ndis::Routines().hidden.count(name) != 0) {
            return nullptr;
        }
    }
    for (const auto &entry : ndis::RoutineList()) {
        if (name == entry.first) {
            return entry.second;
        }
    }
    return nullptr;
}

extern "C" VOID NdisInitUnicodeString(PNDIS_STRING Destination, PCWSTR Source)
{
    size_t length = 0;
    if (Source != nullptr) {
        while (Source[length] != 0) {
            length++;
        }
    }
    // The characters are not copied, so Source must stay valid for as long as Destination is used.
    Destination->Buffer = const_cast<PWSTR>(Source);
    Destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    // MaximumLength includes the terminator and Length does not: "abc" gives 6 and 8. A null
    // Source gives 0 for both and a null Buffer.
    Destination->MaximumLength = static_cast<USHORT>(Source != nullptr ? (length + 1) * sizeof(WCHAR) : 0);
}

extern "C" BOOLEAN NdisEqualString(PNDIS_STRING String1, PNDIS_STRING String2, BOOLEAN CaseInsensitive)
{
    // Lengths are compared first, so the loop can index both buffers by one length. Folding case
    // does not change a length, so this holds for both kinds of comparison.
    if (String1->Length != String2->Length) {
        return FALSE;
    }
    for (USHORT i = 0; i < String1->Length / sizeof(WCHAR); i++) {
        char16_t a = String1->Buffer[i];
        char16_t b = String2->Buffer[i];
        if (CaseInsensitive) {
            a = ndis::LowerAscii(a);
            b = ndis::LowerAscii(b);
        }
        if (a != b) {
            return FALSE;
        }
    }
    return TRUE;
}
