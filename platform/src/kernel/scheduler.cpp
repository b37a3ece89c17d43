// The scheduler of the platform's known threads and the process clock.
// Every platform wait blocks here; in virtual mode the clock moves only when
// every known thread is blocked, jumping to the earliest deadline, and a state
// in which nothing can ever wake is reported as a hang. A run whose clock
// would pass its virtual-time budget is stopped the same way: a thread that
// polls with a time-out keeps the clock jumping, so a deadlock behind it never
// looks like a hang, only like time that passes for ever.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "kernel/internal.h"

namespace tavro::plat::kern {

namespace {

std::atomic<unsigned> gNextProcessor{0};

thread_local PlatThread *tlsSelf = nullptr;
// Record of a thread the platform does not know, made on its first call.
thread_local std::unique_ptr<PlatThread> tlsUnattached;

// Detaches an attached thread that ends without detaching, so that the
// clock does not wait for it forever.
struct AttachGuard {
    std::unique_ptr<PlatThread> record;
    ~AttachGuard()
    {
        if (record) {
            ThreadDetachCurrent();
        }
    }
};
thread_local AttachGuard tlsAttached;

void DefaultHang(const std::string &report)
{
    fprintf(stderr, "%s", report.c_str());
    fflush(stderr);
    abort();
}

void Complete(Kernel &k, Wait *w, Wakeups *deferred = nullptr)
{
    w->done = true;
    k.blocked.remove(w);
    if (w->thread->known) {
        k.running++;
    }
    if (deferred != nullptr) {
        deferred->push_back(w->thread->cv);
    } else {
        w->thread->cv->notify_all();
    }
}

// Completes, as timed out, every wait whose deadline has passed.
void ExpireWaits(Kernel &k, int64_t now)
{
    for (auto it = k.blocked.begin(); it != k.blocked.end();) {
        Wait *w = *it++;
        if (w->deadline <= now) {
            w->status = STATUS_TIMEOUT;
            Complete(k, w);
        }
    }
}

std::string DescribeLocked(Kernel &k)
{
    std::ostringstream s;
    int64_t now = Now();
    for (PlatThread *t : k.known) {
        s << "  " << t->name << ": ";
        if (t->wait == nullptr || t->wait->done) {
            s << "running\n";
            continue;
        }
        s << (t->wait->describe ? t->wait->describe() : std::string("waiting")) << " at "
          << IrqlName(t->wait->irql);
        if (t->wait->deadline == kNoDeadline) {
            s << ", no time-out\n";
        } else {
            s << ", time-out in " << Ms(t->wait->deadline - now) << "\n";
        }
    }
    return s.str();
}

// Why the virtual clock cannot go on: nothing can wake, or the next jump
// would pass the run's time budget.
struct Stall {
    enum Kind { None, Hang, Budget } kind = None;
    std::string report;
};

std::string Seconds(int64_t units)
{
    char buf[48];
    snprintf(buf, sizeof(buf), "%.3f s", double(units) / 1e7);
    return buf;
}

Stall BudgetStall(Kernel &k, int64_t next)
{
    return {Stall::Budget, "virtual-time budget of " + Seconds(k.budget) + " spent: the clock would move to " +
                               Seconds(next) + " since the start; the run is stopped. Waits:\n" + DescribeLocked(k)};
}

// In virtual mode, once no known thread runs: jumps the clock to the earliest
// deadline and wakes what is due, unless nothing can wake or the jump passes
// the budget.
Stall Settle(Kernel &k)
{
    // The thread running a hang handler counts as running.
    if (k.mode != ClockMode::Virtual || k.hangHandlerRunning) {
        return {};
    }
    while (k.running == 0) {
        bool anyKnown = false;
        bool anyWaiting = false;  // a wait other than a service thread's idle one
        int64_t earliest = kNoDeadline;
        for (Wait *w : k.blocked) {
            if (w->thread->known) {
                anyKnown = true;
                anyWaiting = anyWaiting || !w->idle;
                earliest = std::min(earliest, w->deadline);
            }
        }
        if (!anyKnown) {
            return {};
        }
        if (earliest == kNoDeadline) {
            if (!anyWaiting) {
                // Only idle service threads: nothing waits for anything.
                return {};
            }
            return {Stall::Hang, "platform hang: every known thread is blocked in a platform wait and none has a "
                                 "time-out; nothing can ever wake. Waits:\n" +
                                     DescribeLocked(k)};
        }
        if (earliest > k.vnow.load()) {
            if (!k.budgetSpent && earliest > k.budget) {
                return BudgetStall(k, earliest);
            }
            k.vnow.store(earliest);
            k.jumps++;
        }
        ExpireWaits(k, k.vnow.load());
    }
    return {};
}

// Runs the hang handler for a stall; a spent budget is a verifier finding
// first, and is not charged again in this run.
void HandleStall(Lock &lk, const Stall &stall)
{
    Kernel &k = K();
    if (stall.kind == Stall::Budget) {
        k.budgetSpent = true;
    }
    HangHandler handler = k.hang ? k.hang : HangHandler(DefaultHang);
    k.hangHandlerRunning = true;
    lk.unlock();
    if (stall.kind == Stall::Budget) {
        VerifierReport("platform.time-budget", stall.report);
    }
    handler(stall.report);
    lk.lock();
    k.hangHandlerRunning = false;
}

void SettleAndReport(Lock &lk)
{
    Kernel &k = K();
    bool hangReported = false;
    for (;;) {
        Stall stall = Settle(k);
        // Move the clock for what the handler changed; a hang it left in
        // place is not reported twice.
        if (stall.kind == Stall::None || (stall.kind == Stall::Hang && hangReported)) {
            return;
        }
        hangReported = hangReported || stall.kind == Stall::Hang;
        HandleStall(lk, stall);
    }
}

}  // namespace

PlatThread::PlatThread()
{
    obj.Header.Type = ThreadObject;
    obj.Owner = this;
    processor = gNextProcessor.fetch_add(1);
}

Kernel &K()
{
    static Kernel *kernel = new Kernel;
    return *kernel;
}

PlatThread *Self()
{
    if (tlsSelf == nullptr) {
        tlsUnattached = std::make_unique<PlatThread>();
        std::ostringstream name;
        name << "unattached thread " << std::this_thread::get_id();
        tlsUnattached->name = name.str();
        tlsSelf = tlsUnattached.get();
    }
    return tlsSelf;
}

int64_t Now()
{
    Kernel &k = K();
    if (k.mode == ClockMode::Virtual) {
        return k.vnow.load();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - k.realStart).count() /
           100;
}

int64_t DeadlineFrom(const LARGE_INTEGER *timeout)
{
    if (timeout == nullptr) {
        return kNoDeadline;
    }
    if (timeout->QuadPart <= 0) {
        return Now() - timeout->QuadPart;
    }
    return timeout->QuadPart - K().systemTimeAtStart.load();
}

void Kick(Wakeups *deferred)
{
    Kernel &k = K();
    for (auto it = k.blocked.begin(); it != k.blocked.end();) {
        Wait *w = *it++;
        if (w->ready && w->ready(*w)) {
            Complete(k, w, deferred);
        }
    }
}

void Wake(Wakeups &wakeups)
{
    for (const std::shared_ptr<std::condition_variable> &cv : wakeups) {
        cv->notify_all();
    }
    wakeups.clear();
}

NTSTATUS Block(Lock &lk, Wait &w)
{
    Kernel &k = K();
    PlatThread *self = Self();
    w.thread = self;
    w.irql = self->irql;
    w.done = false;
    self->wait = &w;
    k.blocked.push_back(&w);
    if (self->known) {
        k.running--;
    }
    if (w.deadline <= Now() && k.mode == ClockMode::Virtual) {
        w.status = STATUS_TIMEOUT;
        Complete(k, &w);
    }
    SettleAndReport(lk);
    if (k.mode == ClockMode::Real && w.deadline != kNoDeadline) {
        auto until = k.realStart + std::chrono::nanoseconds(w.deadline * 100);
        while (!w.done) {
            if (self->cv->wait_until(lk, until) == std::cv_status::timeout && !w.done) {
                w.status = STATUS_TIMEOUT;
                Complete(k, &w);
            }
        }
    } else {
        self->cv->wait(lk, [&] { return w.done; });
    }
    self->wait = nullptr;
    return w.status;
}

PlatThread *NewKnownThread(const std::string &name)
{
    Kernel &k = K();
    auto *t = new PlatThread;
    t->name = name;
    t->known = true;
    k.known.push_back(t);
    k.running++;
    return t;
}

void ThreadGone(Lock &lk, PlatThread *t)
{
    Kernel &k = K();
    for (auto it = k.known.begin(); it != k.known.end(); ++it) {
        if (*it == t) {
            k.known.erase(it);
            k.running--;
            break;
        }
    }
    t->known = false;
    SettleAndReport(lk);
}

void ClockBurn(int64_t delta)
{
    Kernel &k = K();
    Lock lk(k.mu);
    const int64_t next = k.vnow.load() + delta;
    if (!k.budgetSpent && next > k.budget && !k.hangHandlerRunning) {
        HandleStall(lk, BudgetStall(k, next));
    }
    k.vnow.store(std::max(k.vnow.load(), next));
    ExpireWaits(k, k.vnow.load());
}

void BindCurrentThread(PlatThread *t) { tlsSelf = t; }

}  // namespace tavro::plat::kern

namespace tavro::plat {

using namespace kern;

namespace {

// The clock a run gets when it asks for `asked` (see ClockMode).
ClockMode ChooseClock(ClockMode asked)
{
    if (asked == ClockMode::VirtualOnly) {
        return ClockMode::Virtual;
    }
    const char *env = getenv("TAVRO_CLOCK");
    if (env == nullptr || strcmp(env, "virtual") == 0) {
        return asked;
    }
    if (strcmp(env, "real") == 0) {
        return ClockMode::Real;
    }
    fprintf(stderr, "PlatformStart: TAVRO_CLOCK is '%s'; it must be 'real' or 'virtual'\n", env);
    abort();
}

}  // namespace

void PlatformStart(ClockMode asked, unsigned processorCount)
{
    const ClockMode mode = ChooseClock(asked);
    Kernel &k = K();
    {
        Lock lk(k.mu);
        if (k.started) {
            fprintf(stderr, "PlatformStart: the platform is already started\n");
            abort();
        }
        k.mode = mode;
        k.started = true;
        k.stopping = false;
        k.vnow.store(0);
        k.jumps = 0;
        k.budgetSpent = false;
        k.realStart = std::chrono::steady_clock::now();
        if (mode == ClockMode::Real) {
            timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            k.systemTimeAtStart.store(11644473600LL * 10000000 + ts.tv_sec * 10000000LL + ts.tv_nsec / 100);
        } else {
            k.systemTimeAtStart.store(kVirtualSystemTimeAtStart);
        }
    }
    if (tlsSelf == nullptr || !tlsSelf->known) {
        ThreadAttachCurrent("main");
    }
    SpinLockOrderReset();
    StartDpcAndTimerServices(processorCount == 0 ? 1 : processorCount);
}

void PlatformStop()
{
    SeamClearAll();
    Kernel &k = K();
    Lock lk(k.mu);
    if (!k.started) {
        return;
    }
    k.stopping = true;
    Kick();
    StopWorkers(lk);
    StopDpcAndTimerServices(lk);
    k.started = false;
    k.budget = kDefaultTimeBudget100ns;
}

bool PlatformStarted()
{
    Kernel &k = K();
    Lock lk(k.mu);
    return k.started;
}

ClockMode ClockGetMode()
{
    Kernel &k = K();
    Lock lk(k.mu);
    return k.mode;
}

int64_t ClockElapsed100ns() { return Now(); }

void ClockSetTimeBudget(int64_t budget100ns)
{
    Kernel &k = K();
    Lock lk(k.mu);
    k.budget = budget100ns;
}

int64_t ClockTimeBudget()
{
    Kernel &k = K();
    Lock lk(k.mu);
    return k.budget;
}

uint64_t ClockJumpCount()
{
    Kernel &k = K();
    Lock lk(k.mu);
    return k.jumps;
}

void ThreadAttachCurrent(const std::string &name)
{
    Kernel &k = K();
    if (tlsAttached.record) {
        return;
    }
    Lock lk(k.mu);
    PlatThread *t = NewKnownThread(name);
    tlsAttached.record.reset(t);
    tlsSelf = t;
}

void ThreadDetachCurrent()
{
    Kernel &k = K();
    if (!tlsAttached.record) {
        return;
    }
    Lock lk(k.mu);
    PlatThread *t = tlsAttached.record.get();
    for (auto it = k.known.begin(); it != k.known.end(); ++it) {
        if (*it == t) {
            k.known.erase(it);
            k.running--;
            break;
        }
    }
    t->known = false;
    // A thread that leaves is not a hang; only move the clock for the others.
    Settle(k);
    tlsSelf = tlsUnattached.get();
    lk.unlock();
    tlsAttached.record.reset();
}

struct KnownThread::State {
    std::unique_ptr<PlatThread> record;
    std::thread thread;
    bool finished = false;
};

KnownThread::KnownThread(const std::string &name, std::function<void()> fn)
{
    Kernel &k = K();
    state_ = new State;
    {
        Lock lk(k.mu);
        state_->record.reset(NewKnownThread(name));
    }
    State *st = state_;
    st->thread = std::thread([st, fn = std::move(fn)] {
        BindCurrentThread(st->record.get());
        fn();
        Kernel &kk = K();
        Lock lk(kk.mu);
        st->finished = true;
        Kick();
        BindCurrentThread(nullptr);
        ThreadGone(lk, st->record.get());
    });
}

KnownThread::KnownThread(KnownThread &&other) noexcept : state_(other.state_) { other.state_ = nullptr; }

KnownThread &KnownThread::operator=(KnownThread &&other) noexcept
{
    if (this != &other) {
        if (Joinable()) {
            Join();
        }
        delete state_;
        state_ = other.state_;
        other.state_ = nullptr;
    }
    return *this;
}

KnownThread::~KnownThread()
{
    if (Joinable()) {
        Join();
    }
    delete state_;
}

void KnownThread::Join()
{
    if (!Joinable()) {
        return;
    }
    Kernel &k = K();
    {
        Lock lk(k.mu);
        State *st = state_;
        Wait w;
        w.ready = [st](Wait &) { return st->finished; };
        std::string name = st->record->name;
        w.describe = [name] { return "joining thread '" + name + "'"; };
        if (!w.ready(w)) {
            Block(lk, w);
        }
    }
    state_->thread.join();
}

bool KnownThread::Joinable() const { return state_ != nullptr && state_->thread.joinable(); }

std::string SchedulerDescribeWaits()
{
    Kernel &k = K();
    Lock lk(k.mu);
    return DescribeLocked(k);
}

void SetHangHandler(HangHandler handler)
{
    Kernel &k = K();
    Lock lk(k.mu);
    k.hang = std::move(handler);
}

bool SchedulerWait(const std::string &what, std::function<bool()> ready, int64_t timeout100ns)
{
    Kernel &k = K();
    Lock lk(k.mu);
    if (ready()) {
        return true;
    }
    if (timeout100ns == 0) {
        return false;
    }
    Wait w;
    w.ready = [&ready](Wait &self) {
        if (ready()) {
            self.status = STATUS_WAIT_0;
            return true;
        }
        return false;
    };
    w.describe = [what] { return what; };
    w.deadline = timeout100ns < 0 ? kNoDeadline : Now() + timeout100ns;
    return Block(lk, w) == STATUS_WAIT_0;
}

void SchedulerNotify()
{
    Kernel &k = K();
    Wakeups wakeups;
    {
        Lock lk(k.mu);
        Kick(&wakeups);
    }
    Wake(wakeups);
}

bool SchedulerSpinBriefly(const std::function<bool()> &ready)
{
    if (K().mode != ClockMode::Real) {
        return ready();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    for (;;) {
        for (int i = 0; i < 64; i++) {
            if (ready()) {
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) {
            return ready();
        }
    }
}

}  // namespace tavro::plat
