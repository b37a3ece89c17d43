// Control interface of the platform stand-in, for the test host, the
// simulators and the tests. The driver never includes this header.
//
// The stand-in keeps one process-wide platform: one clock, one scheduler of
// the threads it knows, one verifier, one pool ledger.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "../ntdef.h"

namespace tavro::plat {

// ---- Start and stop -------------------------------------------------------

// Virtual is the tests' default; the environment may turn it into Real:
// TAVRO_CLOCK=real runs every run that asks for Virtual on the real clock
// (CI runs the concurrency suites on both clocks), TAVRO_CLOCK=virtual or no
// TAVRO_CLOCK leaves it virtual. A run whose assertions hold only on the
// virtual clock (exact durations, hang and budget reports) asks for
// VirtualOnly, which the environment does not change; ClockGetMode reports
// it as Virtual.
enum class ClockMode { Real, Virtual, VirtualOnly };

// Starts the platform: chooses the clock, attaches the calling thread as a
// known thread named "main", starts the virtual processors (DPCs) and the
// timer service. Called once per process before any platform call. An
// unknown TAVRO_CLOCK value stops the process with a message.
void PlatformStart(ClockMode mode, unsigned processorCount = 4);
// Stops the services started by PlatformStart. Every driver thread, work item,
// timer and DPC must be gone (VerifierCheckUnload reports those that are not).
void PlatformStop();
bool PlatformStarted();

// ---- Clock ----------------------------------------------------------------

ClockMode ClockGetMode();
// Time since PlatformStart in 100 ns units (what KeQueryInterruptTime adds to
// its fixed start value).
int64_t ClockElapsed100ns();
// Virtual mode: the number of times the clock jumped to a deadline.
uint64_t ClockJumpCount();
// Virtual mode: the run's budget of virtual time, counted from PlatformStart.
// When every known thread waits and the clock would move past it, the run is
// stopped: a "platform.time-budget" finding names each thread's wait, then
// the hang handler runs with the same report (by default it aborts). A thread
// that polls with a time-out keeps the clock moving, so without a budget a
// deadlock behind it would pass virtual time for ever. A run that needs more
// (ageing, inactivity, long traffic) sets its own, before or after
// PlatformStart; PlatformStop restores the default.
constexpr int64_t kDefaultTimeBudget100ns = 300LL * 10000000;  // 300 virtual seconds
void ClockSetTimeBudget(int64_t budget100ns);
int64_t ClockTimeBudget();

// ---- Threads the platform knows -------------------------------------------

// A thread that calls into the driver or waits in platform waits and was not
// made by the platform (host threads, simulator threads) attaches itself, so
// that the virtual clock does not move while it runs. Detach before it ends
// (a thread that ends attached is detached then). A known thread blocks only
// in platform waits (KeWaitFor..., NdisWaitEvent, SchedulerWait, Join...):
// blocked anywhere else it still counts as running and holds the clock.
void ThreadAttachCurrent(const std::string &name);
void ThreadDetachCurrent();
// Starts a known thread at PASSIVE_LEVEL running fn; Join waits for it from
// a known thread (the wait counts as a platform wait).
class KnownThread {
public:
    KnownThread() = default;
    KnownThread(const std::string &name, std::function<void()> fn);
    KnownThread(KnownThread &&other) noexcept;
    KnownThread &operator=(KnownThread &&other) noexcept;
    KnownThread(const KnownThread &) = delete;
    KnownThread &operator=(const KnownThread &) = delete;
    ~KnownThread();  // joins when still joinable
    void Join();
    bool Joinable() const;

private:
    struct State;
    State *state_ = nullptr;
};

// Runs fn on the calling thread once the next spin lock that thread
// acquires (any of the platform's acquire calls) is free again, once; null
// clears it. The framework's continuous reader uses it to start the next
// read's completion only once this one has taken and released its first
// lock, so that the next one does not spin on that lock while fn runs.
void ThreadOnNextSpinLock(std::function<void()> fn);

// Runs atEntry on the processor that runs an NDIS timer object's routine,
// at the entry of every run of `routine` (the TimerFunction the object was
// allocated with), before the routine is called; the run counts as running
// (a cancel no longer removes it). atEntry may block in SchedulerWait to
// hold the routine at its entry. A null atEntry clears the hook.
void TimerOnRoutineEntry(const void *routine, std::function<void()> atEntry);

// ---- Seams (tests only) ------------------------------------------------------
// A seam parks a thread at a named point of the stand-in so that a test can
// run something else in the window and then let the thread go on. The points
// are platform calls, reached on entry before the call does anything:
//   "NdisTimerFunction"      an NDIS timer's callback is about to run
//                            (object: the NDIS_TIMER_CHARACTERISTICS it
//                            was allocated with: tag, function, context)
//   "NdisMIndicateStatusEx"  a status indication (object: the
//                            NDIS_STATUS_INDICATION)
//   "NdisAcquireRWLockRead", "NdisAcquireRWLockWrite", "NdisReleaseRWLock"
//                            (object: the lock)
//   "WdfRequestSend"         a request is sent to an I/O target (object:
//                            the WDFIOTARGET)
//   "NdisMNetPnPEvent"       a port activation or deactivation (object: the
//                            NET_PNP_EVENT_NOTIFICATION)
// SeamArm parks the first thread that reaches `point` with an object the
// filter accepts (no filter: any), once; the thread waits in a platform wait
// (the virtual clock moves on without it) until SeamRelease. The driver names
// no seam: it only calls the platform as it always does.
using SeamFilter = std::function<bool(const void *object)>;
void SeamArm(const std::string &point, SeamFilter filter = nullptr);
// Waits on the platform clock until a thread is parked at `point`; false
// when the time-out (100 ns units, negative: none) passed first.
bool SeamWaitParked(const std::string &point, int64_t timeout100ns = -1);
// Lets the thread parked at `point` go on (or, when none has come yet,
// disarms the seam).
void SeamRelease(const std::string &point);
// Releases every parked thread and disarms every seam (PlatformStop does it).
void SeamClearAll();
// Called by the stand-in at each named point.
void SeamReach(const char *point, const void *object);

// What every known thread waits on now, one line a thread; used in hang
// reports and for debugging.
std::string SchedulerDescribeWaits();

// A platform wait for the stand-ins' own threads (host, simulators): blocks
// until ready() returns true or the time-out passes (100 ns units on the
// platform clock; negative waits forever, 0 polls). ready() runs under the
// scheduler's lock: it must be quick and make no platform call (it may take
// the caller's own lock). After changing what a ready() reads, call
// SchedulerNotify(). Returns true when ready.
bool SchedulerWait(const std::string &what, std::function<bool()> ready, int64_t timeout100ns = -1);
void SchedulerNotify();
// On the real clock, polls ready() for a few tens of microseconds before a
// service thread that ran out of work blocks, so that a hand-off between two
// busy threads costs no sleep and wake-up; on the virtual clock it only asks
// once. ready() runs without any lock and must read only atomics. Returns
// true when ready.
bool SchedulerSpinBriefly(const std::function<bool()> &ready);

// Virtual mode: called when every known thread is blocked in a platform wait
// and none has a deadline: nothing can ever wake; and when the clock would
// pass the run's time budget (after the finding). It runs on the thread that
// blocked last; it may signal something to break the deadlock (a hang it
// leaves in place is not reported again, and a spent budget does not stop
// the clock again). The default prints the report (each thread's wait) to
// stderr and aborts the process.
using HangHandler = std::function<void(const std::string &report)>;
void SetHangHandler(HangHandler handler);

// ---- Verifier ---------------------------------------------------------------

struct Finding {
    std::string rule;     // short rule name, e.g. "irql.wait-at-dispatch"
    std::string message;  // what broke, where, with which object
};

enum class VerifierMode {
    Abort,   // print the finding and abort the process (the default in tests)
    Record   // keep the finding; the caller reads and clears them
};

void VerifierSetMode(VerifierMode mode);
VerifierMode VerifierGetMode();
// Reports a violation. In Abort mode it does not return.
void VerifierReport(const std::string &rule, const std::string &message);
std::vector<Finding> VerifierFindings();
// Grows with every finding reported and every clear: a reader that saw the
// same value has seen every finding there is.
uint64_t VerifierFindingsChanged();
void VerifierClear();
// The pool tags the driver may use; an allocation with another tag is a
// finding. Empty (the default) allows every tag.
void VerifierSetAllowedPoolTags(const std::vector<ULONG> &tags);
// Run when a driver module has unloaded: every pool block, timer object,
// queued DPC, work item, system thread or other tracked object still alive
// is reported as a leak, with its tag or kind.
void VerifierCheckUnload();

// Other parts of the stand-in (NDIS pools, WDF objects, ...) register the
// objects they hand out, so that the unload check covers them too.
void TrackObject(const char *kind, const void *object, const std::string &description);
// The same for objects handed out frame after frame: describe runs only when
// a report names the object.
void TrackObjectDescribed(const char *kind, const void *object, std::function<std::string()> describe);
void UntrackObject(const char *kind, const void *object);
size_t TrackedCount(const char *kind);

// Checks an NDIS object header the driver wrote or handed over: the type
// must be `type` and (revision, size) one of the allowed pairs. Reports a
// "ndis.object-header" finding naming `what` and returns false otherwise.
struct HeaderForm {
    unsigned revision;
    unsigned size;
};
bool VerifyNdisObjectHeader(const void *header, unsigned type, std::initializer_list<HeaderForm> allowed, const char *what);

// ---- Pool ledger and fault injection -----------------------------------------

struct PoolTagStats {
    uint64_t allocations = 0;   // successful allocations with this tag
    uint64_t frees = 0;
    uint64_t liveBlocks = 0;
    uint64_t liveBytes = 0;
    uint64_t peakBlocks = 0;    // most blocks and bytes live at once
    uint64_t peakBytes = 0;
};
std::map<ULONG, PoolTagStats> PoolLedger();
// Successful and failed allocations made so far through any pool call.
uint64_t PoolAllocationCount();
// The nth allocation from now fails (1 = the next one). 0 clears it.
void FaultFailNthAllocation(uint64_t n);
// Every allocation with this tag fails until FaultClear.
void FaultFailTag(ULONG tag);
void FaultClear();
// A named platform call fails: the next `count` calls of `call` (the
// platform's name, e.g. "WdfDeviceMiniportCreate", "NdisOpenConfigurationEx")
// return `status` instead of doing their work. Cleared by FaultClear.
void FaultFailCall(const std::string &call, LONG status, unsigned count = 1);
// Used by the stand-in's own calls: true (with the status to return) when
// the call is to fail now.
bool FaultCallShouldFail(const std::string &call, LONG *status);
// The same for a call named by a literal; without any call fault armed it
// returns false at once, for calls on hot paths (a cipher call per frame).
bool FaultCallShouldFail(const char *call, LONG *status);

// Tag as it reads ("QemM" for the driver's 'MmeQ' constant).
std::string PoolTagName(ULONG tag);

}  // namespace tavro::plat
