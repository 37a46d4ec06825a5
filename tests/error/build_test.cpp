// What the build puts into the library's reports: the raising source is named relative to the
// source tree, so a report reads the same whichever machine or directory built the library.
#include <string>

#include <gtest/gtest.h>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"

TEST(BuildReport, NamesTheRaisingSourceRelativeToTheSourceTree) {
    ACE_MemoryMappedFile f(L"/nonexistent-dir/zoqmap-build-test", 0x70000);
    ZOQ_ErrorHandler::ZOQ_SetLastError("", "", 0, 0);
    bool thrown = false;
    try {
        f.GetFileInfo(nullptr, nullptr);
    } catch (const ZOQ_ErrorHandler&) {
        thrown = true;
    }
    ASSERT_TRUE(thrown);
    EXPECT_EQ(ZOQ_ErrorHandler::ZOQ_GetErrorFileName(), "src/file/lifecycle.cpp");
    std::string fileLine, funcLine;
    EXPECT_EQ(ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine), 6);
    EXPECT_EQ(fileLine, "File: src/file/lifecycle.cpp Line: 176");
    EXPECT_EQ(funcLine, "Function: ACE_MemoryMappedFile:: GetFileInfo");
}
