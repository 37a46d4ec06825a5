// Fault plans over the library's replaceable tables: while a plan lives, every entry of its
// table goes through it, so a test can make the Nth call fail with a chosen error without
// knowing which calls come before it. Count over all entries or over one; fail once (a
// transient fault) or from then on (a persistent one). The table in force before the plan is
// what the calls reach and what the destructor puts back.
//
// OsFaultPlan drives the table of primitives (platform/os_calls.h) that both systems' bodies
// provide, so its cases run on Linux and under Wine alike; the error is a code of the system's
// (platform::kDiskFull, kOutOfMemory, ...). FaultPlan (Linux) drives the Linux body's own
// system-call table, one level lower, with errno values.
//
//     FaultPlan plan;
//     plan.failAt(3, EIO, FaultPlan::kPersistent);               // the 3rd call of any kind
//     plan.failAt(1, EINVAL, FaultPlan::kOnce, FaultPlan::munmap); // the 1st munmap
//     OsFaultPlan views;
//     views.failAt(1, kNoMemory, OsFaultPlan::kOnce, OsFaultPlan::map_view);
//
// Only one plan of each kind may exist at a time: the wrappers are plain functions and find it
// through a static pointer.
#ifndef ZOQMAP_FAULT_PLAN_H
#define ZOQMAP_FAULT_PLAN_H

#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/os_calls.h"
#include "platform/platform.h"
#ifndef _WIN32
#include <sys/mman.h>

#include <cerrno>

#include "platform/linux/syscalls.h"
#endif

// A plan over the table that Table describes: its type, the table in force, one name per
// entry (Entry, ending with kAny, which counts every entry), the hooks made from the table's
// list, and what a failed call of an entry returns.
template <class Table> class BasicFaultPlan : public Table {
public:
    using Calls = typename Table::Calls;
    using Entry = typename Table::Entry;
    static constexpr Entry kAny = Table::kAny;
    static constexpr bool kOnce = false;
    static constexpr bool kPersistent = true;

    // One call that went through the plan: which entry, its address argument where it has one
    // (an unmapping, advice, a flush, the map's hint), and whether the plan made it fail. A
    // test can tell from these which regions stayed mapped.
    struct Call {
        Entry entry;
        void* addr;
        bool failed;
    };

    BasicFaultPlan() : m_saved(Table::table()) {
        if (s_active != nullptr) std::abort(); // two plans would wrap each other
        s_active = this;
        Table::table() = Table::template hooks<BasicFaultPlan>();
    }
    ~BasicFaultPlan() {
        Table::table() = m_saved;
        s_active = nullptr;
    }
    BasicFaultPlan(const BasicFaultPlan&) = delete;
    BasicFaultPlan& operator=(const BasicFaultPlan&) = delete;

    // Arms the plan: counting starts again, and the nth call (from 1) of `which` fails with
    // error, with every later one of `which` too when persistent. Earlier failures are forgotten.
    void failAt(int nth, int error, bool persistent, Entry which = kAny) {
        reset();
        m_nth = nth;
        m_error = error;
        m_persistent = persistent;
        m_which = which;
    }
    // Lets every call through from now on; the counts and the log so far stay readable.
    void disarm() { m_nth = 0; }
    // Counts from zero again, nothing armed.
    void reset() {
        disarm();
        m_counted = 0;
        for (int& n : m_calls)
            n = 0;
        m_log.clear();
    }

    // Calls made since the plan was armed or reset: of one entry, or of all.
    int calls(Entry e = kAny) const { return m_calls[e]; }
    const std::vector<Call>& log() const { return m_log; }
    bool fired() const { return failuresOf(kAny) > 0; }
    int failuresOf(Entry e) const {
        int n = 0;
        for (const Call& c : m_log)
            n += c.failed && (e == kAny || c.entry == e) ? 1 : 0;
        return n;
    }
    // Whether the last call of e at addr failed; false when there was none.
    bool lastFailedAt(Entry e, const void* addr) const {
        for (auto c = m_log.rbegin(); c != m_log.rend(); ++c)
            if (c->entry == e && c->addr == addr) return c->failed;
        return false;
    }
    // The calls seen, in order, the failed ones marked with '!': for failure messages.
    std::string trace() const {
        std::string out;
        for (const Call& c : m_log) {
            if (!out.empty()) out += ' ';
            out += Table::name(c.entry);
            if (c.failed) out += '!';
        }
        return out;
    }

    template <auto Member, Entry E> struct Hook;

private:
    // Decides one call of entry e; true when it must fail.
    bool decide(Entry e, void* addr) {
        ++m_calls[e];
        ++m_calls[kAny];
        bool fail = false;
        if (m_nth > 0 && (m_which == kAny || m_which == e)) {
            ++m_counted;
            fail = m_persistent ? m_counted >= m_nth : m_counted == m_nth;
        }
        m_log.push_back({e, addr, fail});
        return fail;
    }

    template <class Fn> struct Signature;
    template <class R, class... A> struct Signature<R (*)(A...)> {
        template <auto Member, Entry E> static R call(A... args) {
            BasicFaultPlan* plan = s_active;
            // What can't fail (a reference: the traits) is neither counted nor logged.
            if constexpr (std::is_reference_v<R>) {
                return (plan->m_saved.*Member)(args...);
            } else {
                void* addr = nullptr;
                if constexpr (sizeof...(A) > 0) {
                    using First = std::tuple_element_t<0, std::tuple<A...>>;
                    if constexpr (std::is_same_v<First, void*>)
                        addr = std::get<0>(std::tie(args...));
                }
                if (plan->decide(E, addr)) return Table::template failure<R>(E, plan->m_error);
                return (plan->m_saved.*Member)(args...);
            }
        }
    };

    static inline BasicFaultPlan* s_active = nullptr;

    Calls m_saved;
    int m_nth = 0; // 0: nothing armed
    int m_error = 0;
    bool m_persistent = false;
    Entry m_which = kAny;
    int m_counted = 0;
    int m_calls[kAny + 1] = {};
    std::vector<Call> m_log;
};

template <class Table>
template <auto Member, typename Table::Entry E>
struct BasicFaultPlan<Table>::Hook {
    using Fn = std::remove_reference_t<decltype(std::declval<Calls&>().*Member)>;
    static constexpr Fn call = &Signature<Fn>::template call<Member, E>;
};

#define ZOQ_FAULT_ENTRY(entry, ...) entry,
#define ZOQ_FAULT_NAME(entry, ...) #entry,

// The table of primitives: a failed call returns null, false, Allocation::Failed or -1, with
// the error as the last error.
struct OsTable {
    using Calls = zoq::os::Calls;
    enum Entry { ZOQ_OS_CALLS(ZOQ_FAULT_ENTRY) kAny };
    static Calls& table() { return zoq_os; }
    template <class Plan> static Calls hooks() {
#define ZOQ_FAULT_HOOK(entry, ...) Plan::template Hook<&Calls::entry, entry>::call,
        return Calls{ZOQ_OS_CALLS(ZOQ_FAULT_HOOK)};
#undef ZOQ_FAULT_HOOK
    }
    template <class R> static R failure(Entry, int error) {
        zoq::platform::set_last_error(error);
        if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else if constexpr (std::is_same_v<R, bool>)
            return false;
        else if constexpr (std::is_same_v<R, zoq::platform::Allocation>)
            return zoq::platform::Allocation::Failed;
        else
            return static_cast<R>(-1);
    }
    static const char* name(Entry e) {
        static const char* const names[] = {ZOQ_OS_CALLS(ZOQ_FAULT_NAME) "any"};
        return names[e];
    }
};
using OsFaultPlan = BasicFaultPlan<OsTable>;
// The plan is made from the table's own list, so every entry has its hook.
static_assert(sizeof(zoq::os::Calls) == OsFaultPlan::kAny * sizeof(void (*)()));

#ifndef _WIN32
// The Linux body's system calls: fallocate reports its error as the result and leaves errno
// alone, mmap returns MAP_FAILED, the rest -1 with errno set.
struct PosixTable {
    using Calls = zoq::posix::Syscalls;
    enum Entry { ZOQ_POSIX_CALLS(ZOQ_FAULT_ENTRY) kAny };
    static Calls& table() { return zoq_sys; }
    template <class Plan> static Calls hooks() {
#define ZOQ_FAULT_HOOK(entry, ...) Plan::template Hook<&Calls::entry, entry>::call,
        return Calls{ZOQ_POSIX_CALLS(ZOQ_FAULT_HOOK)};
#undef ZOQ_FAULT_HOOK
    }
    template <class R> static R failure(Entry e, int error) {
        if constexpr (std::is_pointer_v<R>) {
            errno = error;
            return static_cast<R>(MAP_FAILED);
        } else {
            if (e == fallocate) return static_cast<R>(error);
            errno = error;
            return static_cast<R>(-1);
        }
    }
    static const char* name(Entry e) {
        static const char* const names[] = {ZOQ_POSIX_CALLS(ZOQ_FAULT_NAME) "any"};
        return names[e];
    }
};
using FaultPlan = BasicFaultPlan<PosixTable>;
static_assert(sizeof(zoq::posix::Syscalls) == FaultPlan::kAny * sizeof(void (*)()));
#endif

#undef ZOQ_FAULT_ENTRY
#undef ZOQ_FAULT_NAME

#endif
