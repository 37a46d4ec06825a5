// The error record's report lines against snprintf of the same formats into the same bound.
#include <cstdio>
#include <string>

#include "ACE_Objects.h"
#include "fuzz_input.h"

// Takes line, error and split point from the first ten bytes and cuts the remaining bytes into a
// file and a function name. The getters are checked before the report is fetched, because fetching
// it resets a nonzero error number.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const int line = static_cast<int>(in.u32());
    const int error = static_cast<int>(in.u32());
    const std::size_t split = in.u16();
    std::string rest;
    while (!in.done())
        rest.push_back(static_cast<char>(in.u8()));
    // Texts stop at a null character when formatted, as %s does.
    const std::string file = rest.substr(0, std::min(split % 600, rest.size()));
    const std::string func = rest.substr(file.size());
    ZOQ_ErrorHandler::ZOQ_SetLastError(file, func, line, error);
    FUZZ_CHECK(ZOQ_ErrorHandler::ZOQ_GetErrorFileName() == file);
    FUZZ_CHECK(ZOQ_ErrorHandler::ZOQ_GetErrorFunctionName() == func);
    FUZZ_CHECK(ZOQ_ErrorHandler::ZOQ_GetErrorLine() == line);
    std::string fileLine = "untouched", funcLine = "untouched";
    const int got = ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine);
    FUZZ_CHECK(got == error);
    if (error == 0) {
        FUZZ_CHECK(fileLine == "untouched" && funcLine == "untouched");
        return 0;
    }
    char expect[256];
    // At most 255 characters fit, six of them the "File: " prefix, so a name of 249 or more pushes
    // the line number out.
    std::snprintf(expect, sizeof expect, "File: %s Line: %d", file.c_str(), line);
    FUZZ_CHECK(fileLine == expect);
    std::snprintf(expect, sizeof expect, "Function: %s", func.c_str());
    FUZZ_CHECK(funcLine == expect);
    FUZZ_CHECK(ZOQ_ErrorHandler::ZOQ_GetErrorNum() == 0);
    FUZZ_CHECK(ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine) == 0);
    return 0;
}
