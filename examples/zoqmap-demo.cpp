// A catalogue host: writes variable-size records through the window cache, closes, reopens
// the file read-only and checks every record.
//
//   zoqmap-demo [--file PATH] [--records N | --size BYTES] [--window-size BYTES]
//               [--window-limit N] [--keep]
// The window size is rounded up to a common multiple of 0x70000.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string file;
    std::int64_t records = -1;
    std::int64_t size = 64LL << 20;
    std::uint32_t windowSize = 0x70000;
    int windowLimit = 3;
    bool keep = false;
};

// Record layout: length of the payload, CRC-32 of the payload, sequence number, payload.
struct Header {
    std::uint32_t length;
    std::uint32_t crc;
    std::uint64_t sequence;
};
constexpr std::int64_t kHeader = sizeof(Header);

std::uint32_t crc32(const unsigned char* data, std::size_t n) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Payload sizes and bytes follow from the sequence number, so reading needs no side data.
std::uint32_t payload_length(std::uint64_t seq) {
    return 16 + static_cast<std::uint32_t>((seq * 2654435761u) % 4081);
}
void fill_payload(std::uint64_t seq, unsigned char* out, std::uint32_t n) {
    std::uint64_t x = seq * 0x9E3779B97F4A7C15ull + 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<unsigned char>(x);
    }
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "zoqmap-demo: %s\n"
                 "usage: zoqmap-demo [--file PATH] [--records N | --size BYTES]\n"
                 "                   [--window-size BYTES] [--window-limit N] [--keep]\n",
                 why);
    std::exit(2);
}

std::int64_t number(const char* flag, const char* text, std::int64_t lo, std::int64_t hi) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        usage((std::string(flag) + " needs a number from " + std::to_string(lo) + " to " +
               std::to_string(hi) + ", not '" + text + "'")
                  .c_str());
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--file") {
            o.file = value();
        } else if (a == "--records") {
            o.records = number("--records", value(), 1, 1LL << 32);
        } else if (a == "--size") {
            o.size = number("--size", value(), 1, 1LL << 40);
        } else if (a == "--window-size") {
            o.windowSize =
                static_cast<std::uint32_t>(number("--window-size", value(), 4096, 1LL << 30));
        } else if (a == "--window-limit") {
            o.windowLimit = static_cast<int>(number("--window-limit", value(), 1, 1 << 20));
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--help" || a == "-h") {
            usage("writes a catalogue, reads it back and verifies it");
        } else {
            usage(("unknown argument '" + a + "'").c_str());
        }
    }
    return o;
}

// A progress line on a terminal, once the run has taken longer than a second.
class Progress {
public:
    Progress(const char* what, std::int64_t total)
        : m_what(what), m_total(total), m_start(Clock::now()), m_tty(::isatty(2) != 0) {}
    void update(std::int64_t done) {
        if (!m_tty || (done & 0xFFF) != 0) return;
        const auto now = Clock::now();
        if (now - m_start < std::chrono::seconds(1) ||
            now - m_last < std::chrono::milliseconds(200))
            return;
        m_last = now;
        m_shown = true;
        std::fprintf(stderr, "\r%s %3d%%", m_what, static_cast<int>(100 * done / m_total));
    }
    ~Progress() {
        if (m_shown) std::fprintf(stderr, "\r%*s\r", 20, "");
    }

private:
    const char* m_what;
    std::int64_t m_total;
    Clock::time_point m_start, m_last{};
    bool m_tty;
    bool m_shown = false;
};

int mappings_of(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() > file.size() &&
            line.compare(line.size() - file.size(), file.size(), file) == 0)
            ++n;
    return n;
}

double mb_per_s(std::int64_t bytes, Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return s > 0 ? bytes / s / 1e6 : 0.0;
}

} // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    bool temporary = false;
    if (o.file.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/zoqmap-demo-XXXXXX";
        const int fd = ::mkstemp(tmpl.data());
        if (fd < 0) {
            std::perror("zoqmap-demo: temp file");
            return 1;
        }
        ::close(fd);
        o.file = tmpl;
        temporary = true;
    }
    const wcstring path(o.file.begin(), o.file.end());
    int status = 0;
    try {
        // Write.
        std::int64_t records = 0, offset = 0;
        int windows = 0;
        int windowSize = 0;
        const auto writeStart = Clock::now();
        {
            ACE_MemoryMappedFile out(path, o.windowSize);
            // The window becomes the least common multiple of the size asked for and 0x70000.
            out.SetLCMWindowPageSize(o.windowSize, o.windowLimit, 1);
            windowSize = out.GetWindowSize();
            out.Open(0, 2);
            Progress progress("writing", o.records > 0 ? o.records : o.size);
            while (o.records > 0 ? records < o.records : offset < o.size) {
                const std::uint32_t n = payload_length(records);
                auto* p = static_cast<unsigned char*>(out.alloc(kHeader + n, offset, 0));
                fill_payload(records, p + kHeader, n);
                const Header h{n, crc32(p + kHeader, n), static_cast<std::uint64_t>(records)};
                std::memcpy(p, &h, sizeof h);
                out.free(p);
                offset += kHeader + n;
                ++records;
                progress.update(o.records > 0 ? records : offset);
            }
            windows = mappings_of(o.file);
            out.SetFileSize(offset);
            out.Close(0);
        }
        const auto writeTime = Clock::now() - writeStart;

        // Read back through a read-only open.
        std::int64_t checked = 0, bad = 0, at = 0;
        std::int64_t fileSize = 0;
        const auto readStart = Clock::now();
        {
            ACE_MemoryMappedFile in(path, o.windowSize);
            in.Open(0, 0);
            in.GetFileInfo(&fileSize, nullptr);
            Progress progress("reading", fileSize);
            while (at + kHeader <= fileSize) {
                auto* hp = static_cast<unsigned char*>(in.alloc(kHeader, at, 0));
                Header h;
                std::memcpy(&h, hp, sizeof h);
                in.free(hp);
                if (at + kHeader + h.length > fileSize) {
                    ++bad;
                    break;
                }
                auto* p = static_cast<unsigned char*>(in.alloc(kHeader + h.length, at, 0));
                if (h.sequence != static_cast<std::uint64_t>(checked) ||
                    crc32(p + kHeader, h.length) != h.crc)
                    ++bad;
                in.free(p);
                at += kHeader + h.length;
                ++checked;
                progress.update(at);
            }
            in.Close(0);
        }
        const auto readTime = Clock::now() - readStart;
        if (checked != records || at != offset) ++bad;

        std::printf("file           %s%s\n", o.file.c_str(),
                    temporary && !o.keep ? " (removed)" : "");
        std::printf("records        %lld written, %lld read, %lld bad\n",
                    static_cast<long long>(records), static_cast<long long>(checked),
                    static_cast<long long>(bad));
        std::printf("bytes          %lld (file size %lld)\n", static_cast<long long>(offset),
                    static_cast<long long>(fileSize));
        std::printf("windows        %d file mappings at close (window 0x%X, limit %d)\n", windows,
                    windowSize, o.windowLimit);
        std::printf("write          %.0f MB/s\n", mb_per_s(offset, writeTime));
        std::printf("read           %.0f MB/s\n", mb_per_s(offset, readTime));
        if (bad != 0) {
            std::fprintf(stderr, "zoqmap-demo: verification failed: %lld bad records\n",
                         static_cast<long long>(bad));
            status = 1;
        }
    } catch (const ZOQ_ErrorHandler&) {
        std::string fileLine, funcLine;
        const int error = ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine);
        std::fprintf(stderr, "zoqmap-demo: library error %d\n%s\n%s\n", error, fileLine.c_str(),
                     funcLine.c_str());
        status = 1;
    }
    if (temporary && !o.keep) ::unlink(o.file.c_str());
    return status;
}
