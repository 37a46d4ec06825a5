// The error record: the last error of the process, written and read under one lock.
#include "ACE_Objects.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "error/thread_record.h"
#include "platform/platform.h"
#include "platform/record_lock.h"

// The texts are constant-initialised wherever the standard library's string allows it (g++,
// which builds the library); the fuzzing build with clang 14 falls back to dynamic
// initialisation of the two empty strings.
#if !defined(__clang__)
#define ZOQ_CONSTINIT_STRING constinit
#else
#define ZOQ_CONSTINIT_STRING
#endif
ZOQ_CONSTINIT_STRING std::string ZOQ_ErrorHandler::m_file_name;
ZOQ_CONSTINIT_STRING std::string ZOQ_ErrorHandler::m_func_name;
constinit int ZOQ_ErrorHandler::m_line = 0;
constinit int ZOQ_ErrorHandler::m_error_num = 0;

namespace {
// Report lines are composed in a fixed buffer: 255 characters and the terminator.
constexpr std::size_t kReportLine = 256;

// Serialises every read and write of the record: threads with file objects of their own raise
// at the same time, and two string copies into one record would corrupt the heap. The lock is
// constant-initialised and its destructor is trivial, so the record stays usable from other
// modules' static initialisers and destructors.
constinit zoq::platform::RecordLock g_record_lock;

// The system error of the last raise, kept beside the number and written with it. Not a member:
// the class keeps its four data members.
constinit int g_system_error = 0;

// Trivial, so a thread's copy needs no constructor or destructor of its own.
constinit thread_local zoq::ThreadRecord t_record{};

template <std::size_t N> void copy_text(char (&to)[N], const std::string& from) noexcept {
    const std::size_t n = from.size() < N - 1 ? from.size() : N - 1;
    from.copy(to, n);
    to[n] = '\0';
}

// fork() copies the lock as it is. Held across the fork, it is free in the parent afterwards
// and in the child, whose only thread is the one that held it here, instead of being held for
// good by a thread the child does not have. Taken before the run-time locks its allocator, so
// a thread that allocates under the record's lock finishes first.
void hold_record_for_fork() {
    g_record_lock.lock();
}
void free_record_after_fork() {
    g_record_lock.unlock();
}
// Registered once, when the library is loaded. Should registering fail (no memory), the record
// still works; only a child forked during a hold would then wait.
[[maybe_unused]] const bool g_fork_handlers =
    zoq::platform::at_fork(hold_record_for_fork, free_record_after_fork, free_record_after_fork) ==
    0;
} // namespace

ZOQ_ErrorHandler::ZOQ_ErrorHandler(const std::string& file, const std::string& func, int line,
                                   int error) {
    Store(file, func, line, error, 0);
}

ZOQ_ErrorHandler::ZOQ_ErrorHandler(const std::string& file, const std::string& func, int line,
                                   int error, int systemError) {
    Store(file, func, line, error, systemError);
}

ZOQ_ErrorHandler::~ZOQ_ErrorHandler() = default;

ZOQ_ErrorHandler& ZOQ_ErrorHandler::operator=(const ZOQ_ErrorHandler&) {
    return *this;
}

void ZOQ_ErrorHandler::ZOQ_SetLastError(const std::string& file, const std::string& func, int line,
                                        int error) {
    Store(file, func, line, error, 0);
}

void ZOQ_ErrorHandler::Store(const std::string& file, const std::string& func, int line, int error,
                             int systemError) {
    t_record.error = error;
    t_record.line = line;
    t_record.systemError = systemError;
    copy_text(t_record.function, func);
    copy_text(t_record.file, file);
    // The texts are copied before the lock is taken and swapped in under it, so nothing
    // allocates while it is held; the old texts are freed after it is released. A null text
    // keeps the record's earlier one.
    const auto store = [&](std::string* fileText, std::string* funcText) {
        const std::lock_guard hold(g_record_lock);
        m_line = line;
        m_error_num = error;
        g_system_error = systemError;
        if (fileText != nullptr) m_file_name.swap(*fileText);
        if (funcText != nullptr) m_func_name.swap(*funcText);
    };
    // Site and number (with its system error) first, then the file text, then the function
    // text: a failed copy leaves the new number beside old texts, never a half-written number.
    std::string fileCopy, funcCopy;
    bool fileCopied = false;
    try {
        fileCopy = file;
        fileCopied = true;
        funcCopy = func;
    } catch (...) {
        store(fileCopied ? &fileCopy : nullptr, nullptr);
        throw;
    }
    store(&fileCopy, &funcCopy);
}

const zoq::ThreadRecord& zoq::thread_record() noexcept {
    return t_record;
}

int ZOQ_ErrorHandler::ZOQ_GetLastError(std::string& fileLine, std::string& funcLine) {
    int systemError = 0;
    return ZOQ_GetLastError(fileLine, funcLine, systemError);
}

int ZOQ_ErrorHandler::ZOQ_GetLastError(std::string& fileLine, std::string& funcLine,
                                       int& systemError) {
    // One hold for the whole read: both lines and the system error come from one raise, and the
    // number cleared is the one that was read.
    const std::lock_guard hold(g_record_lock);
    const int error = m_error_num;
    if (error == 0) return 0;
    char buf[kReportLine];
    std::snprintf(buf, sizeof buf, "File: %s Line: %d", m_file_name.c_str(), m_line);
    fileLine.assign(buf);
    std::snprintf(buf, sizeof buf, "Function: %s", m_func_name.c_str());
    funcLine.assign(buf);
    systemError = g_system_error;
    // Cleared only once both lines are filled, so a bad_alloc above leaves it pending.
    m_error_num = 0;
    return error;
}

// Each getter copies under the lock; a reader never sees a text while a raise replaces it.
const std::string ZOQ_ErrorHandler::ZOQ_GetErrorFileName() {
    const std::lock_guard hold(g_record_lock);
    return m_file_name;
}
const std::string ZOQ_ErrorHandler::ZOQ_GetErrorFunctionName() {
    const std::lock_guard hold(g_record_lock);
    return m_func_name;
}
int ZOQ_ErrorHandler::ZOQ_GetErrorLine() {
    const std::lock_guard hold(g_record_lock);
    return m_line;
}
int ZOQ_ErrorHandler::ZOQ_GetErrorNum() {
    const std::lock_guard hold(g_record_lock);
    return m_error_num;
}
int ZOQ_ErrorHandler::ZOQ_GetErrorSystemError() {
    const std::lock_guard hold(g_record_lock);
    return g_system_error;
}
