// The error record must be readable from another module's static initialisers, before any
// code of the library has run. Links the shared library, as a host does.
#include <cstdio>
#include <string>

#include "ACE_Objects.h"

namespace {
struct EarlyReader {
    int error;
    int line;
    bool emptyTexts;
    int pending;
    EarlyReader() {
        error = ZOQ_ErrorHandler::ZOQ_GetErrorNum();
        line = ZOQ_ErrorHandler::ZOQ_GetErrorLine();
        emptyTexts = ZOQ_ErrorHandler::ZOQ_GetErrorFileName().empty() &&
                     ZOQ_ErrorHandler::ZOQ_GetErrorFunctionName().empty();
        std::string a = "a", b = "b";
        pending = ZOQ_ErrorHandler::ZOQ_GetLastError(a, b);
        // A write this early must survive the library's own initialisation.
        ZOQ_ErrorHandler::ZOQ_SetLastError("early.cpp", "early", 7, 3);
    }
};
EarlyReader g_early;
} // namespace

int main() {
    int failed = 0;
    auto check = [&](bool ok, const char* what) {
        std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
        failed += ok ? 0 : 1;
    };
    check(g_early.error == 0 && g_early.line == 0, "number and site are 0 at load");
    check(g_early.emptyTexts, "both texts empty at load");
    check(g_early.pending == 0, "nothing pending at load");
    std::string file, func;
    check(ZOQ_ErrorHandler::ZOQ_GetLastError(file, func) == 3 &&
              file == "File: early.cpp Line: 7" && func == "Function: early",
          "a write from a static initialiser is kept");
    std::printf("%d passed, %d failed\n", 4 - failed, failed);
    return failed == 0 ? 0 : 1;
}
