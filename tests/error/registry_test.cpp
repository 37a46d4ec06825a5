/*
 * Exercises the process-wide error record from a single thread: direct writes and library raises
 * fill it, then the combined read or the single getters show what was kept. The record is static
 * and outlives each test, so a test first calls clear() or writes values of its own. A combined
 * read consumes the number but leaves site and texts behind. The allocation test arms a failure
 * counter that must be disarmed again, and the closing test checks the site table without touching
 * the record.
 */
#include <cinttypes>
#include <new>
#include <stdexcept>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "failing_new.h"

#include "ACE_Objects.h"
#include "error/raise.h"

using R = ZOQ_ErrorHandler;

namespace {
// Number 0 means nothing pending, so a raise left by an earlier test can't be taken for this
// one's.
void clear() {
    R::ZOQ_SetLastError("", "", 0, 0);
}
} // namespace

TEST(Registry, ReadingClearsOnlyThePendingMark) {
    clear();
    std::string file = "keep", func = "keep";
    // With nothing pending the outputs are not even emptied, which the "keep" values would reveal.
    EXPECT_EQ(R::ZOQ_GetLastError(file, func), 0);
    EXPECT_EQ(file, "keep");
    EXPECT_EQ(func, "keep");

    R::ZOQ_SetLastError("a.cpp", "Op", 176, 6);
    EXPECT_EQ(R::ZOQ_GetLastError(file, func), 6);
    EXPECT_EQ(file, "File: a.cpp Line: 176");
    EXPECT_EQ(func, "Function: Op");
    // Read once: the number is cleared, the rest stays for the getters.
    file = func = "again";
    EXPECT_EQ(R::ZOQ_GetLastError(file, func), 0);
    EXPECT_EQ(file, "again");
    EXPECT_EQ(R::ZOQ_GetErrorNum(), 0);
    EXPECT_EQ(R::ZOQ_GetErrorLine(), 176);
    EXPECT_EQ(R::ZOQ_GetErrorFileName(), "a.cpp");
    EXPECT_EQ(R::ZOQ_GetErrorFunctionName(), "Op");
}

TEST(Registry, LastWriteWinsAndZeroMeansNothingPending) {
    R::ZOQ_SetLastError("1.cpp", "first", 1, 8);
    R::ZOQ_SetLastError("2.cpp", "second", -7, -3);
    std::string file, func;
    // Negative numbers count as pending too; the test for "nothing" is equality with 0.
    EXPECT_EQ(R::ZOQ_GetLastError(file, func), -3);
    EXPECT_EQ(file, "File: 2.cpp Line: -7");
    EXPECT_EQ(func, "Function: second");

    // A write with number 0 still replaces site and texts, though the combined read then reports
    // nothing.
    R::ZOQ_SetLastError("3.cpp", "zero", 42, 0);
    EXPECT_EQ(R::ZOQ_GetLastError(file, func), 0);
    EXPECT_EQ(R::ZOQ_GetErrorFileName(), "3.cpp");
    EXPECT_EQ(R::ZOQ_GetErrorLine(), 42);
}

TEST(Registry, LinesAreCutAt255Characters) {
    struct Case {
        std::size_t textLength;
        std::size_t funcLineLength;
    };
    // "Function: " is 10 characters; 245 more fill the line exactly.
    for (const Case c : {Case{245, 255}, Case{246, 255}, Case{300, 255}, Case{10, 20}}) {
        const std::string text(c.textLength, 'x');
        R::ZOQ_SetLastError(text, text, 1, 1);
        std::string file, func;
        ASSERT_EQ(R::ZOQ_GetLastError(file, func), 1);
        EXPECT_EQ(func.size(), c.funcLineLength) << c.textLength;
        EXPECT_EQ(func, ("Function: " + text).substr(0, 255));
        // The cut falls on the composed line, so the site can be lost: 245 characters of text
        // after "File: " make 251, leaving room for " Lin" alone.
        EXPECT_EQ(file, ("File: " + text + " Line: 1").substr(0, 255));
    }
}

// The function line is stored last and replaces the file line, rather than being appended to it.
TEST(Registry, SameStringForBothOutputsEndsWithTheFunctionLine) {
    R::ZOQ_SetLastError("f.cpp", "g", 3, 4);
    std::string both;
    EXPECT_EQ(R::ZOQ_GetLastError(both, both), 4);
    EXPECT_EQ(both, "Function: g");
}

TEST(Registry, TokenIsNotAStdExceptionAndCatchAllStillSeesTheRecord) {
    clear();
    bool caughtAsStd = false;
    try {
        try {
            ZOQ_RAISE(zoq::site::GetFileInfoNoOutput);
        } catch (const std::exception&) {
            caughtAsStd = true;
        }
    } catch (...) {
    }
    EXPECT_FALSE(caughtAsStd);
    std::string file, func;
    EXPECT_EQ(R::ZOQ_GetLastError(file, func), 6);
    EXPECT_EQ(func, "Function: ACE_MemoryMappedFile:: GetFileInfo");
    // The line reported is the site's fixed number, 176, while the file name is that of the source
    // holding the raise.
    EXPECT_NE(file.find("registry_test.cpp Line: 176"), std::string::npos) << file;
}

TEST(Registry, CopyingATokenWritesNothing) {
    R token("t.cpp", "made", 5, 9);
    // This write differs from the token in every field, so a copy or assignment that recorded
    // itself would show as "made" and 9.
    R::ZOQ_SetLastError("other.cpp", "other", 6, 10);
    R copy(token);
    copy = token;
    EXPECT_EQ(R::ZOQ_GetErrorFunctionName(), "other");
    EXPECT_EQ(R::ZOQ_GetErrorNum(), 10);
}

TEST(Registry, FormattedRaiseIsCutAt1023Characters) {
    const std::string longText(2000, 'n');
    try {
        // The site's own format, with a name longer than any message.
        ZOQ_RAISE_FMT(zoq::site::MapFailed, zoq::err::kMapFailed, longText.c_str(), "0",
                      std::int64_t{0}, std::int32_t{0}, std::int64_t{0}, 0);
    } catch (const ZOQ_ErrorHandler&) {
    }
    const std::string prefix = "ERROR:ACE_MemoryMappedFile:: AllocateAndGrow(map ";
    EXPECT_EQ(R::ZOQ_GetErrorFunctionName().size(), 1023u);
    // The prefix takes 49 characters, leaving 974 of the name; the getter returns them all, since
    // the 255 limit applies to report lines.
    EXPECT_EQ(R::ZOQ_GetErrorFunctionName(), prefix + longText.substr(0, 1023 - prefix.size()));
}

TEST(Registry, FailedCopyLeavesNewNumberBesideOldTexts) {
    const std::string file(5000, 'F'), func(5000, 'G'); // longer than any earlier text
    struct Case {
        // Allocations let through before one throws: 0 stops the file text's copy, 1 stops the
        // function text's.
        int allocationsBeforeFailure;
        bool newFileText;
    };
    // Site and number first, then the file text, then the function text: the function text
    // stays the old one whichever copy fails.
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        R::ZOQ_SetLastError("old.cpp", "old", 1, 1);
        g_alloc_fail_after = c.allocationsBeforeFailure;
        EXPECT_THROW(R::ZOQ_SetLastError(file, func, 77, 23), std::bad_alloc);
        // Disarmed before the checks, which allocate strings themselves.
        g_alloc_fail_after = -1;
        EXPECT_EQ(R::ZOQ_GetErrorLine(), 77);
        EXPECT_EQ(R::ZOQ_GetErrorNum(), 23);
        EXPECT_EQ(R::ZOQ_GetErrorFileName(), c.newFileText ? file : "old.cpp");
        EXPECT_EQ(R::ZOQ_GetErrorFunctionName(), "old");
    }

    // A failure while filling the second output leaves the error pending.
    R::ZOQ_SetLastError("f.cpp", std::string(100, 'h'), 2, 5);
    std::string fileLine, funcLine;
    // The 19-character file line gets stored, then the 110-character function line fails before
    // the number is cleared, so a retry can still report 5.
    g_alloc_fail_after = 1;
    EXPECT_THROW(R::ZOQ_GetLastError(fileLine, funcLine), std::bad_alloc);
    EXPECT_EQ(R::ZOQ_GetErrorNum(), 5);
    EXPECT_EQ(fileLine, "File: f.cpp Line: 2");
    g_alloc_fail_after = -1;
    EXPECT_EQ(R::ZOQ_GetLastError(fileLine, funcLine), 5);
}

// A formatted site composes its text with the format in its own row: in this platform's printf
// form, the documented text exactly (%I64d is a 64-bit decimal, %p the pointer rendered as text).
TEST(SiteTable, EachFormatIsItsDocumentedTextInThisPlatformsForm) {
    const auto replaced = [](std::string s, const std::string& from, const std::string& to) {
        // The search resumes after the inserted text; where both forms are equal, resuming at the
        // same place would never end.
        for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
        return s;
    };
    for (const zoq::Site& entry : zoq::kAllSites) {
        SCOPED_TRACE(entry.site);
        const std::string text = entry.text;
        // A null format marks a fixed text, which therefore must hold no conversion.
        if (entry.format == nullptr) {
            EXPECT_EQ(text.find('%'), std::string::npos) << "a formatted text without a format";
            continue;
        }
        EXPECT_EQ(replaced(replaced(text, "%I64d", "%" PRId64), "%p", "%s"), entry.format);
    }
}
