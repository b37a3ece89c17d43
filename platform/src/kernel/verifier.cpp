// The verifier: findings (abort on the first, or record them), the objects
// other parts of the stand-in track, NDIS object header checks, and the leak
// check run when a driver module unloads.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "kernel/internal.h"

namespace tavro::plat {

namespace {

// mu guards the findings, the tag list and the tracked objects. mode and findingsChanged are
// atomic so they can be read without it.
struct VerifierState {
    std::mutex mu;
    std::atomic<VerifierMode> mode{VerifierMode::Abort};
    std::vector<Finding> findings;
    std::atomic<uint64_t> findingsChanged{0};  // counts reports and clears
    std::vector<ULONG> allowedTags;
    // By kind; each object's description is made when a report needs it.
    std::map<std::string, std::map<const void *, std::function<std::string()>>, std::less<>> tracked;
};

VerifierState &V()
{
    // Allocated once and never deleted, so reports and untracking still work from destructors that
    // run while the process exits.
    static VerifierState *state = new VerifierState;
    return *state;
}

}  // namespace

void VerifierSetMode(VerifierMode mode) { V().mode.store(mode); }
VerifierMode VerifierGetMode() { return V().mode.load(); }

void VerifierReport(const std::string &rule, const std::string &message)
{
    VerifierState &v = V();
    // In Abort mode the finding goes to stderr and the process ends without touching the list. In
    // the other case the call returns, so code that reports a finding must still have a sensible
    // way to carry on.
    if (v.mode.load() == VerifierMode::Abort) {
        fprintf(stderr, "VERIFIER FINDING [%s]: %s\n", rule.c_str(), message.c_str());
        fflush(stderr);
        abort();
    }
    std::lock_guard<std::mutex> lk(v.mu);
    v.findings.push_back(Finding{rule, message});
    // Clears count as well, so a poller notices a change even when the list has the same length.
    // One finding, a clear and another finding leave the size at 1 but move the counter by two
    // after the first.
    v.findingsChanged++;
}

std::vector<Finding> VerifierFindings()
{
    VerifierState &v = V();
    std::lock_guard<std::mutex> lk(v.mu);
    // Returns a copy made under the lock, so the caller can walk it while other threads add
    // findings.
    return v.findings;
}

uint64_t VerifierFindingsChanged() { return V().findingsChanged.load(); }

void VerifierClear()
{
    VerifierState &v = V();
    std::lock_guard<std::mutex> lk(v.mu);
    v.findings.clear();
    v.findingsChanged++;
}

void VerifierSetAllowedPoolTags(const std::vector<ULONG> &tags)
{
    VerifierState &v = V();
    std::lock_guard<std::mutex> lk(v.mu);
    v.allowedTags = tags;
}

bool kern::PoolTagAllowed(ULONG tag)
{
    VerifierState &v = V();
    std::lock_guard<std::mutex> lk(v.mu);
    // An empty list means no restriction, which is also the state before
    // VerifierSetAllowedPoolTags is called.
    if (v.allowedTags.empty()) {
        return true;
    }
    for (ULONG t : v.allowedTags) {
        if (t == tag) {
            return true;
        }
    }
    return false;
}

void TrackObject(const char *kind, const void *object, const std::string &description)
{
    // The lambda keeps its own copy of the text, because the caller's string may be gone by the
    // time a report asks for it.
    TrackObjectDescribed(kind, object, [description] { return description; });
}

// describe is stored and called later by VerifierCheckUnload with v.mu held. It must therefore not
// track, untrack or report anything itself, since the mutex is not recursive, and what it refers
// to must stay valid until UntrackObject.
void TrackObjectDescribed(const char *kind, const void *object, std::function<std::string()> describe)
{
    VerifierState &v = V();
    std::lock_guard<std::mutex> lk(v.mu);
    // The transparent comparator of the map allows lookup by string_view, so a std::string key is
    // built only for the first object of a kind.
    auto it = v.tracked.find(std::string_view(kind));
    if (it == v.tracked.end()) {
        it = v.tracked.emplace(kind, std::map<const void *, std::function<std::string()>>{}).first;
    }
    // Tracking the same address again under one kind replaces the description and leaves
    // TrackedCount unchanged.
    it->second[object] = std::move(describe);
}

void UntrackObject(const char *kind, const void *object)
{
    VerifierState &v = V();
    std::lock_guard<std::mutex> lk(v.mu);
    auto it = v.tracked.find(std::string_view(kind));
    // An unknown kind or object is ignored. The inner map stays when its last object goes, and
    // then simply counts as 0.
    if (it != v.tracked.end()) {
        it->second.erase(object);
    }
}

size_t TrackedCount(const char *kind)
{
    VerifierState &v = V();
    std::lock_guard<std::mutex> lk(v.mu);
    auto it = v.tracked.find(std::string_view(kind));
    return it == v.tracked.end() ? 0 : it->second.size();
}

// Checks the header's type, then looks for its revision and size as a pair. If (1, 16) and (2, 24)
// are allowed, a header with revision 2 and size 16 fails although each number appears in the
// list. A mismatch or a null header is reported, and false comes back if the report returns.
bool VerifyNdisObjectHeader(const void *header, unsigned type, std::initializer_list<HeaderForm> allowed, const char *what)
{
    std::ostringstream expected;
    expected << "expected type 0x" << std::hex << type << std::dec << " with (revision, size) one of";
    for (const HeaderForm &f : allowed) {
        expected << " (" << f.revision << ", " << f.size << ")";
    }
    if (header == nullptr) {
        VerifierReport("ndis.object-header", std::string(what) + ": no structure (NULL); " + expected.str());
        return false;
    }
    const auto *h = static_cast<const NDIS_OBJECT_HEADER *>(header);
    // Without a matching type the forms are not compared, and the message below shows both the
    // found and the expected values.
    bool ok = h->Type == type;
    if (ok) {
        ok = false;
        for (const HeaderForm &f : allowed) {
            if (h->Revision == f.revision && h->Size == f.size) {
                ok = true;
            }
        }
    }
    if (!ok) {
        std::ostringstream s;
        s << what << ": header type 0x" << std::hex << unsigned(h->Type) << std::dec << ", revision "
          << unsigned(h->Revision) << ", size " << h->Size << "; " << expected.str();
        VerifierReport("ndis.object-header", s.str());
    }
    return ok;
}

void VerifierCheckUnload()
{
    // Findings are gathered first and reported after v.mu is released, because VerifierReport
    // locks the same mutex when it records. In Abort mode only the first one gathered is printed,
    // so the order of these checks decides which leak is seen.
    std::vector<std::pair<std::string, std::string>> found;
    kern::CheckPoolAtUnload(found);
    kern::CheckKernelObjectsAtUnload(found);
    kern::CheckWorkItemsAtUnload(found);
    kern::CheckThreadsAtUnload(found);
    {
        VerifierState &v = V();
        std::lock_guard<std::mutex> lk(v.mu);
        for (const auto &[kind, objects] : v.tracked) {
            for (const auto &[object, describe] : objects) {
                found.emplace_back("leak." + kind,
                                   kind + " " + kern::Ptr(object) + " (" + describe() + ") still alive at unload");
            }
        }
    }
    for (const auto &[rule, message] : found) {
        VerifierReport(rule, message);
    }
}

}  // namespace tavro::plat

namespace tavro::plat::kern {

// Adds the name and IRQL of the calling thread, so it has to be called on the thread that broke
// the rule.
void Report(const std::string &rule, const std::string &message)
{
    PlatThread *t = Self();
    VerifierReport(rule, message + " [thread '" + t->name + "' at " + IrqlName(t->irql) + "]");
}

std::string Symbol(const void *address)
{
    Dl_info info{};
    std::ostringstream s;
    // dladdr can find the module without finding a symbol, which leaves dli_sname null; the raw
    // address is printed then.
    if (address != nullptr && dladdr(address, &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Plain C names do not demangle and give a nonzero status, so they are printed as they
        // are. The free below accepts the null pointer this leaves.
        s << (status == 0 && demangled ? demangled : info.dli_sname);
        // Return addresses lie inside a function, so they normally carry an offset: 0x1010 in a
        // function that starts at 0x1000 prints as +0x10.
        if (address != info.dli_saddr) {
            s << "+0x" << std::hex << (static_cast<const char *>(address) - static_cast<const char *>(info.dli_saddr));
        }
        free(demangled);
    } else {
        s << address;
    }
    return s.str();
}

std::string Where(const void *returnAddress) { return "called from " + Symbol(returnAddress); }

std::string IrqlName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        return "IRQL " + std::to_string(irql);
    }
}

std::string Ptr(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

std::string Ms(int64_t units)
{
    char buf[48];
    // Units are 100 ns, 10000 to the millisecond, so 15000 prints as 1.500 ms.
    snprintf(buf, sizeof(buf), "%.3f ms", double(units) / 10000.0);
    return buf;
}

// Reports a call made above the allowed IRQL but does not stop it; the caller decides whether to
// use the result. The rule name depends on the limit: a PASSIVE_LEVEL limit gives
// irql.passive-only, a higher one irql.too-high.
bool CheckIrql(KIRQL max, const char *call, const void *returnAddress)
{
    KIRQL irql = Self()->irql;
    if (irql <= max) {
        return true;
    }
    Report(max == PASSIVE_LEVEL ? "irql.passive-only" : "irql.too-high",
           std::string(call) + " " + Where(returnAddress) + " at " + IrqlName(irql) + "; allowed up to " +
               IrqlName(max));
    return false;
}

}  // namespace tavro::plat::kern

using namespace tavro::plat::kern;

VOID TavroPlatformPagedCode(PCSTR File, ULONG Line, PCSTR Function)
{
    KIRQL irql = Self()->irql;
    // APC_LEVEL is still allowed, because page faults can be served there but not at
    // DISPATCH_LEVEL or above.
    if (irql > APC_LEVEL) {
        Report("irql.paged-code", std::string("pageable code ") + Function + " (" + File + ":" +
                                      std::to_string(Line) + ") runs at " + IrqlName(irql));
    }
}

// When findings are recorded rather than fatal, this returns and execution goes on past the failed
// assertion.
VOID TavroPlatformAssert(PCSTR Expression, PCSTR File, ULONG Line, PCSTR Function)
{
    Report("assert", std::string("assertion failed: ") + Expression + " in " + Function + " (" + File + ":" +
                         std::to_string(Line) + ")");
}

static ULONG DebugPrint(PCSTR format, va_list args)
{
    // The environment is read once, on the first print, so changing the variable later has no
    // effect.
    static const bool enabled = getenv("TAVRO_DEBUG_PRINT") != nullptr;
    if (enabled) {
        vfprintf(stderr, format, args);
    }
    return 0;
}

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG r = DebugPrint(Format, args);
    va_end(args);
    return r;
}

// ComponentId and Level do not filter anything: output depends on the same switch as DbgPrint.
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG r = DebugPrint(Format, args);
    va_end(args);
    return r;
}
