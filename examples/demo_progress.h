// A progress line on stderr, only when stderr is a terminal: bytes done, the total, the rate.
#ifndef ZOQMAP_DEMO_PROGRESS_H
#define ZOQMAP_DEMO_PROGRESS_H

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

class DemoProgress {
public:
    using Clock = std::chrono::steady_clock;

    // `totalBytes` 0: the total is a count of records, `totalRecords`.
    DemoProgress(const char* what, std::int64_t totalBytes, std::int64_t totalRecords)
        : m_what(what), m_total_bytes(totalBytes), m_total_records(totalRecords),
          m_start(Clock::now()), m_tty(::isatty(STDERR_FILENO) != 0) {}
    DemoProgress(const DemoProgress&) = delete;
    DemoProgress& operator=(const DemoProgress&) = delete;
    ~DemoProgress() { clear(); }

    void update(std::int64_t bytes, std::int64_t records) {
        // A clock read costs about as much as a small record's checksum: look rarely.
        if (!m_tty || (++m_calls & 255) != 0) return;
        const auto now = Clock::now();
        if (now - m_start < std::chrono::milliseconds(500) ||
            now - m_last < std::chrono::milliseconds(200))
            return;
        m_last = now;
        m_shown = true;
        const double s = std::chrono::duration<double>(now - m_start).count();
        const double mib = bytes / 1048576.0;
        if (m_total_bytes > 0)
            std::fprintf(stderr, "\r%s %.1f of %.1f MiB, %.0f MB/s   ", m_what, mib,
                         m_total_bytes / 1048576.0, bytes / s / 1e6);
        else
            std::fprintf(stderr, "\r%s %.1f MiB, record %lld of %lld, %.0f MB/s   ", m_what, mib,
                         static_cast<long long>(records), static_cast<long long>(m_total_records),
                         bytes / s / 1e6);
    }
    void clear() {
        if (m_shown) std::fprintf(stderr, "\r%*s\r", 72, "");
        m_shown = false;
    }

private:
    const char* m_what;
    std::int64_t m_total_bytes;
    std::int64_t m_total_records;
    Clock::time_point m_start, m_last{};
    std::uint32_t m_calls = 0;
    bool m_tty;
    bool m_shown = false;
};

#endif
