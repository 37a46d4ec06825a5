#include "ACE_Objects.h"

#include <cstdio>
#include <new>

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
} // namespace

ZOQ_ErrorHandler::ZOQ_ErrorHandler(const std::string& file, const std::string& func, int line,
                                   int error) {
    ZOQ_SetLastError(file, func, line, error);
}

ZOQ_ErrorHandler::~ZOQ_ErrorHandler() = default;

ZOQ_ErrorHandler& ZOQ_ErrorHandler::operator=(const ZOQ_ErrorHandler&) {
    return *this;
}

void ZOQ_ErrorHandler::ZOQ_SetLastError(const std::string& file, const std::string& func, int line,
                                        int error) {
    // Site and number first, then the texts: a failed copy leaves the new number beside old
    // texts, never a half-written number.
    m_line = line;
    m_error_num = error;
    m_file_name = file;
    m_func_name = func;
}

int ZOQ_ErrorHandler::ZOQ_GetLastError(std::string& fileLine, std::string& funcLine) {
    const int error = m_error_num;
    if (error == 0) return 0;
    char buf[kReportLine];
    std::snprintf(buf, sizeof buf, "File: %s Line: %d", m_file_name.c_str(), m_line);
    fileLine.assign(buf);
    std::snprintf(buf, sizeof buf, "Function: %s", m_func_name.c_str());
    funcLine.assign(buf);
    // Cleared only once both lines are filled, so a bad_alloc above leaves it pending.
    m_error_num = 0;
    return error;
}

const std::string ZOQ_ErrorHandler::ZOQ_GetErrorFileName() {
    return m_file_name;
}
const std::string ZOQ_ErrorHandler::ZOQ_GetErrorFunctionName() {
    return m_func_name;
}
int ZOQ_ErrorHandler::ZOQ_GetErrorLine() {
    return m_line;
}
int ZOQ_ErrorHandler::ZOQ_GetErrorNum() {
    return m_error_num;
}
