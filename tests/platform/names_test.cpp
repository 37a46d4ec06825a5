// Names the host's locale can't convert: under the C locale (where every process starts, and
// which a library must not change) a non-ASCII name is spelled as UTF-8, the form Linux names
// take by convention; but never where those bytes are the locale's own spelling of another
// name, which would open a file the host did not name.
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

class Names : public TempDir {
protected:
    void TearDown() override {
        std::setlocale(LC_ALL, "C.UTF-8"); // as test_main leaves it for every other test
        if (!m_locpath.empty()) ::unsetenv("LOCPATH");
        TempDir::TearDown();
    }
    // A single-byte locale that reads every byte, built here: true once it is in force.
    bool useLatin1() {
        if (!m_locpath.empty()) return std::setlocale(LC_ALL, "en_US.ISO-8859-1") != nullptr;
        m_locpath = path("locales");
        const std::string cmd =
            "localedef -i en_US -f ISO-8859-1 " + m_locpath + "/en_US.ISO-8859-1 >/dev/null 2>&1";
        if (std::system(("mkdir -p " + m_locpath + " && " + cmd).c_str()) != 0) return false;
        ::setenv("LOCPATH", m_locpath.c_str(), 1);
        return std::setlocale(LC_ALL, "en_US.ISO-8859-1") != nullptr;
    }
    std::string m_locpath;
};

} // namespace

TEST_F(Names, ANameTheLocaleCantSpellIsSpelledAsUtf8WhereNoOtherNameCouldBeMeant) {
    enum class Locale { C, Utf8, Latin1 };
    struct Case {
        const char* what;
        Locale locale;
        wcstring name;
        std::string bytes; // the file it opens; "" when refused
    };
    const Case cases[] = {
        {"C locale, e acute", Locale::C, L"caf\u00e9.db", "caf\xc3\xa9.db"},
        {"C locale, outside the BMP", Locale::C, L"\U0001F600.db", "\xf0\x9f\x98\x80.db"},
        {"C locale, a lone surrogate", Locale::C, wcstring(L"a") + wchar_t(0xD800) + L".db", ""},
        {"C locale, 260 bytes as UTF-8", Locale::C, wcstring(130, L'\u00e9'), ""},
        {"C locale, ASCII", Locale::C, L"plain.db", "plain.db"},
        {"UTF-8 locale, as before", Locale::Utf8, L"caf\u00e9.db", "caf\xc3\xa9.db"},
        {"Latin-1 locale, its own spelling", Locale::Latin1, L"caf\u00e9.db", "caf\xe9.db"},
        // U+65E5 as UTF-8 is E6 97 A5, which Latin-1 reads as three other characters.
        {"Latin-1 locale, a name it can't spell", Locale::Latin1, L"\u65e5.db", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = path(std::to_string(&c - cases));
        ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
        // The file another name's bytes would reach: there to be opened by mistake.
        writeFile(sub + "/\xe6\x97\xa5.db", "not this one");
        if (c.locale == Locale::Latin1) {
            if (!useLatin1()) {
                std::setlocale(LC_ALL, "C.UTF-8");
                std::printf("skipped: no Latin-1 locale could be built\n");
                continue;
            }
        } else {
            ASSERT_NE(std::setlocale(LC_ALL, c.locale == Locale::C ? "C" : "C.UTF-8"), nullptr);
        }
        const wcstring wide = wcstring(sub.begin(), sub.end()) + L"/" + c.name;
        ACE_MemoryMappedFile f(wide, 0x70000);
        if (c.bytes.empty()) {
            EXPECT_RAISES(f.Open(0, 2), 386, 24);
            std::int64_t size = -1;
            EXPECT_EQ(f.GetFileInfo(&size, nullptr), 0);
            EXPECT_EQ(size, 0) << "a file examined by a name the host did not give";
        } else {
            EXPECT_EQ(f.Open(0, 2), 0);
            f.WriteAt(0, "12345", 5);
            f.Close(0);
            EXPECT_EQ(fileLength(sub + "/" + c.bytes), 5);
            std::int64_t size = -1;
            EXPECT_EQ(f.GetFileInfo(&size, nullptr), 0);
            EXPECT_EQ(size, 5) << "GetFileInfo by name reaches the same file";
        }
        std::setlocale(LC_ALL, "C.UTF-8");
        EXPECT_EQ(readFile(sub + "/\xe6\x97\xa5.db"), "not this one");
        // Nothing else was created: the other file and the one opened, if any.
        int entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(sub))
            ++entries;
        EXPECT_EQ(entries, c.bytes.empty() || c.bytes == "\xe6\x97\xa5.db" ? 1 : 2);
    }
}
