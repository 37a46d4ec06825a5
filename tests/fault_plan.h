// A fault plan over the system-call table: while a plan lives, every entry of zoq_sys goes
// through it, so a test can make the Nth call fail with a chosen errno without knowing which
// calls come before it. Count over all entries or over one; fail once (a transient fault) or
// from then on (a persistent one). The table in force before the plan is what the calls reach
// and what the destructor puts back.
//
//     FaultPlan plan;
//     plan.failAt(3, EIO, FaultPlan::kPersistent);               // the 3rd call of any kind
//     plan.failAt(1, EINVAL, FaultPlan::kOnce, FaultPlan::munmap); // the 1st munmap
//
// Only one plan may exist at a time: the wrappers are plain functions and find it through a
// static pointer.
#ifndef ZOQMAP_FAULT_PLAN_H
#define ZOQMAP_FAULT_PLAN_H

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/linux/syscalls.h"

class FaultPlan {
public:
    // One name per entry of zoq::posix::Syscalls, in its order; kAny counts every entry.
    enum Entry {
#define ZOQ_FAULT_ENTRY(entry, result, params, real) entry,
        ZOQ_POSIX_CALLS(ZOQ_FAULT_ENTRY)
#undef ZOQ_FAULT_ENTRY
            kAny
    };
    static constexpr bool kOnce = false;
    static constexpr bool kPersistent = true;

    // One call that went through the plan: which entry, its address argument where it has one
    // (munmap, madvise, msync, the mmap hint), and whether the plan made it fail. A test can
    // tell from these which regions stayed mapped.
    struct Call {
        Entry entry;
        void* addr;
        bool failed;
    };

    FaultPlan() : m_saved(zoq_sys) {
        if (s_active != nullptr) std::abort(); // two plans would wrap each other
        s_active = this;
        zoq_sys = zoq::posix::Syscalls{
#define ZOQ_FAULT_HOOK(entry, result, params, real) Hook<&zoq::posix::Syscalls::entry, entry>::call,
            ZOQ_POSIX_CALLS(ZOQ_FAULT_HOOK)
#undef ZOQ_FAULT_HOOK
        };
    }
    ~FaultPlan() {
        zoq_sys = m_saved;
        s_active = nullptr;
    }
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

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
    void disarm() {
        m_nth = 0;
    }
    // Counts from zero again, nothing armed.
    void reset() {
        disarm();
        m_counted = 0;
        for (int& n : m_calls)
            n = 0;
        m_log.clear();
    }

    // Calls made since the plan was armed or reset: of one entry, or of all.
    int calls(Entry e = kAny) const {
        return m_calls[e];
    }
    const std::vector<Call>& log() const {
        return m_log;
    }
    bool fired() const {
        return failuresOf(kAny) > 0;
    }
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
            out += name(c.entry);
            if (c.failed) out += '!';
        }
        return out;
    }

    static const char* name(Entry e) {
        static const char* const names[] = {
#define ZOQ_FAULT_NAME(entry, result, params, real) #entry,
            ZOQ_POSIX_CALLS(ZOQ_FAULT_NAME)
#undef ZOQ_FAULT_NAME
                "any"};
        return names[e];
    }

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

    // What a failed call returns: fallocate reports its error as the result and leaves errno
    // alone, mmap returns MAP_FAILED, the rest -1 with errno set.
    template <class R> R failed(Entry e) {
        if constexpr (std::is_pointer_v<R>) {
            errno = m_error;
            return static_cast<R>(MAP_FAILED);
        } else {
            if (e == fallocate) return static_cast<R>(m_error);
            errno = m_error;
            return static_cast<R>(-1);
        }
    }

    template <class Fn> struct Signature;
    template <class R, class... A> struct Signature<R (*)(A...)> {
        template <auto Member, Entry E> static R call(A... args) {
            FaultPlan* plan = s_active;
            void* addr = nullptr;
            if constexpr (sizeof...(A) > 0) {
                using First = std::tuple_element_t<0, std::tuple<A...>>;
                if constexpr (std::is_same_v<First, void*>) addr = std::get<0>(std::tie(args...));
            }
            if (plan->decide(E, addr)) return plan->template failed<R>(E);
            return (plan->m_saved.*Member)(args...);
        }
    };
    template <auto Member, Entry E> struct Hook {
        using Fn = std::remove_reference_t<decltype(std::declval<zoq::posix::Syscalls&>().*Member)>;
        static constexpr Fn call = &Signature<Fn>::template call<Member, E>;
    };

    static inline FaultPlan* s_active = nullptr;

    zoq::posix::Syscalls m_saved;
    int m_nth = 0; // 0: nothing armed
    int m_error = 0;
    bool m_persistent = false;
    Entry m_which = kAny;
    int m_counted = 0;
    int m_calls[kAny + 1] = {};
    std::vector<Call> m_log;
};

// The plan is made from the table's own list, so every entry has its hook.
static_assert(sizeof(zoq::posix::Syscalls) == FaultPlan::kAny * sizeof(void (*)()));

#endif
