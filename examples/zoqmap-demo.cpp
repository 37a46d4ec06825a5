// A catalogue host: writes variable-size records through the window cache, declares the data
// size, closes, reopens the file read-only and checks every record; or, with --verify, only
// checks a kept catalogue. --help lists the flags and exit codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "ACE_MemoryMappedFile.h"
#include "ACE_Objects.h"
#include "demo_catalogue.h"
#include "demo_options.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int sig) {
    g_stop = sig; // the loops look at it between records
}

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART; // a system call in the library is resumed, not failed
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int interrupted_exit() {
    return 128 + static_cast<int>(g_stop);
}

const char* stop_name() {
    return g_stop == SIGTERM ? "SIGTERM" : "SIGINT";
}

// File names are converted with the locale, as the library converts them back.
bool widen(const std::string& narrow, wcstring& out) {
    std::mbstate_t state{};
    const char* src = narrow.c_str();
    const std::size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
    if (n == static_cast<std::size_t>(-1)) return false;
    out.assign(n, L'\0');
    src = narrow.c_str();
    state = std::mbstate_t{};
    std::mbsrtowcs(out.data(), &src, n, &state);
    return true;
}

// A failed library call: the library's record, and the system's reason where there is one.
int library_failure(int savedErrno) {
    std::string fileLine, funcLine;
    const int error = ZOQ_ErrorHandler::ZOQ_GetLastError(fileLine, funcLine);
    std::fprintf(stderr, "zoqmap-demo: library error %d\n%s\n%s\n", error, fileLine.c_str(),
                 funcLine.c_str());
    if (savedErrno != 0)
        std::fprintf(stderr, "system error %d: %s\n", savedErrno, std::strerror(savedErrno));
    return kExitError;
}

int io_failure(const std::string& what, int savedErrno) {
    std::fprintf(stderr, "zoqmap-demo: %s: %s\n", what.c_str(), std::strerror(savedErrno));
    return kExitError;
}

double mb_per_s(std::int64_t bytes, DemoClock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return s > 0 ? bytes / s / 1e6 : 0.0;
}

std::string window_text(std::int64_t window, int limit) {
    char text[96];
    std::snprintf(text, sizeof text, "window 0x%llX (%lld KiB), limit %d",
                  static_cast<unsigned long long>(window), static_cast<long long>(window >> 10),
                  limit);
    return text;
}

std::string percent(double share) {
    return std::to_string(static_cast<int>(100 * share + 0.5)) + "%";
}

// The rate of a whole phase, and of the rest of it (the library, page faults, memory) once
// the demo's own work, estimated from a sample, is taken out; near 100 % that is noise.
std::string speed_text(std::int64_t bytes, DemoClock::duration d, double ownShare,
                       const std::string& own) {
    char text[160];
    const double all = mb_per_s(bytes, d);
    if (ownShare > 0 && ownShare < 0.9)
        std::snprintf(text, sizeof text, "%.0f MB/s; %s of the time; the rest about %.0f MB/s", all,
                      own.c_str(), all / (1 - ownShare));
    else
        std::snprintf(text, sizeof text, "%.0f MB/s; %s of the time", all, own.c_str());
    return text;
}

std::string mib(std::int64_t bytes) {
    char text[32];
    if (bytes < (1 << 20))
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
    return text;
}

// What the window cache did in a phase: the chain and the peak as the last record before
// close left them (closing drops the byte counts), and the mappings made and undone up to
// the close.
void print_statistics(const ZOQ_Statistics& before, const ZOQ_Statistics& after) {
    std::printf("  windows      %d in the chain before close: %d in use, %d idle\n", before.windows,
                before.windows_in_use, before.windows_idle);
    std::printf("  mappings     %lld maps, %lld recycles, %lld unmaps; peak %s mapped at once\n",
                static_cast<long long>(after.maps), static_cast<long long>(after.recycles),
                static_cast<long long>(after.unmaps), mib(before.peak_bytes).c_str());
    if (after.grown_bytes > 0)
        std::printf("  growth       %s added to the file by mappings; %lld bytes before close, "
                    "%lld declared\n",
                    mib(after.grown_bytes).c_str(), static_cast<long long>(before.file_size),
                    static_cast<long long>(before.data_size));
}

void report_bad(const VerifyResult& v) {
    std::fprintf(stderr,
                 "zoqmap-demo: verification failed: %lld bad record(s); the first is record "
                 "%lld at offset %lld: %s\n",
                 static_cast<long long>(v.bad), static_cast<long long>(v.firstBadRecord),
                 static_cast<long long>(v.firstBadOffset), v.firstBadReason.c_str());
}

// The read's speed line, then the first bad record if any; the exit code either way.
int finish_read(const VerifyResult& v) {
    const double readCrc = v.checksum.share_of(v.bytes, v.time);
    std::printf("read speed     %s\n",
                speed_text(v.bytes, v.time, readCrc, "checksum " + percent(readCrc)).c_str());
    if (v.bad == 0) return kExitOk;
    report_bad(v);
    return kExitBadRecords;
}

int run_verify(const DemoOptions& o) {
    wcstring path;
    if (!widen(o.verify, path)) {
        std::fprintf(stderr, "zoqmap-demo: '%s' can't be converted in the current locale\n",
                     o.verify.c_str());
        return kExitUsage;
    }
    VerifyResult v;
    try {
        v = verify_catalogue(path, g_stop);
    } catch (const DemoLibraryFailure& f) {
        return library_failure(f.savedErrno);
    }
    if (v.interrupted) {
        std::fprintf(stderr, "zoqmap-demo: interrupted by %s after %lld records\n", stop_name(),
                     static_cast<long long>(v.records));
        return interrupted_exit();
    }
    std::printf("file           %s\n", o.verify.c_str());
    std::printf("records        %lld checked, %lld bad\n", static_cast<long long>(v.records),
                static_cast<long long>(v.bad));
    std::printf("bytes          %lld (file size %lld)\n", static_cast<long long>(v.bytes),
                static_cast<long long>(v.fileSize));
    std::printf("read           %s (the read-only geometry)\n",
                window_text(v.window, v.windowLimit).c_str());
    print_statistics(v.beforeClose, v.afterClose);
    return finish_read(v);
}

// Creates the file the demo writes: a fresh temporary one, or --file, which must not exist
// unless --force is given. O_EXCL makes the check and the creation one step.
int create_target(DemoOptions& o, bool& temporary) {
    if (o.file.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/zoqmap-demo-XXXXXX";
        const int fd = ::mkstemp(tmpl.data());
        if (fd < 0)
            return io_failure("temporary file in " + tmpl.substr(0, tmpl.rfind('/')), errno);
        ::close(fd);
        o.file = tmpl;
        temporary = true;
        return -1;
    }
    if (o.force) return -1; // the library opens or creates it
    const int fd = ::open(o.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) {
            std::fprintf(stderr,
                         "zoqmap-demo: %s exists; it is left alone (--force overwrites it)\n",
                         o.file.c_str());
            return kExitUsage;
        }
        return io_failure(o.file, errno);
    }
    ::close(fd);
    return -1;
}

int run_demo(DemoOptions& o) {
    bool temporary = false;
    wcstring path;
    if (!o.file.empty() && !widen(o.file, path)) {
        std::fprintf(stderr, "zoqmap-demo: '%s' can't be converted in the current locale\n",
                     o.file.c_str());
        return kExitUsage;
    }
    const int created = create_target(o, temporary);
    if (created >= 0) return created;
    if (temporary && !widen(o.file, path)) {
        ::unlink(o.file.c_str());
        std::fprintf(stderr, "zoqmap-demo: '%s' can't be converted in the current locale\n",
                     o.file.c_str());
        return kExitUsage;
    }
    const auto removeTemporary = [&] {
        if (temporary && !o.keep) ::unlink(o.file.c_str());
    };

    WriteResult w;
    int windowSize = 0;
    ZOQ_Statistics beforeClose{}, afterClose{};
    try {
        ACE_MemoryMappedFile out(path, static_cast<std::uint32_t>(o.window));
        out.SetLCMWindowPageSize(o.pageSize, o.windowLimit, 1);
        windowSize = out.GetWindowSize();
        if (windowSize != o.window) {
            removeTemporary();
            std::fprintf(stderr, "zoqmap-demo: the library did not take --window-size %lld\n",
                         static_cast<long long>(o.pageSize));
            return kExitUsage;
        }
        try {
            errno = 0;
            out.Open(0, 2);
            w = write_catalogue(out, o.records, o.size, g_stop);
            out.SetFileSize(w.bytes);
            out.GetStatistics(&beforeClose);
            errno = 0;
            out.Close(0);
            out.GetStatistics(&afterClose);
        } catch (const ZOQ_ErrorHandler&) {
            throw DemoLibraryFailure{errno};
        }
    } catch (const DemoLibraryFailure& f) {
        removeTemporary();
        return library_failure(f.savedErrno);
    }
    if (w.interrupted) {
        removeTemporary();
        if (temporary && !o.keep)
            std::fprintf(stderr, "zoqmap-demo: interrupted by %s; temporary file removed\n",
                         stop_name());
        else
            std::fprintf(stderr,
                         "zoqmap-demo: interrupted by %s; %s holds the %lld records written "
                         "(%lld bytes); check it with --verify\n",
                         stop_name(), o.file.c_str(), static_cast<long long>(w.records),
                         static_cast<long long>(w.bytes));
        return interrupted_exit();
    }

    VerifyResult v;
    try {
        v = verify_catalogue(path, g_stop);
    } catch (const DemoLibraryFailure& f) {
        removeTemporary();
        return library_failure(f.savedErrno);
    }
    removeTemporary();
    if (v.interrupted) {
        std::fprintf(stderr, "zoqmap-demo: interrupted by %s while checking%s\n", stop_name(),
                     temporary && !o.keep ? "; temporary file removed" : "");
        return interrupted_exit();
    }
    if (v.bad == 0 && (v.records != w.records || v.bytes != w.bytes)) {
        v.bad = 1;
        v.firstBadRecord = v.records;
        v.firstBadOffset = v.bytes;
        v.firstBadReason = "the file ends before the data written";
    }

    std::printf("file           %s%s\n", o.file.c_str(), temporary && !o.keep ? " (removed)" : "");
    std::printf("records        %lld written, %lld checked, %lld bad\n",
                static_cast<long long>(w.records), static_cast<long long>(v.records),
                static_cast<long long>(v.bad));
    std::printf("bytes          %lld (file size %lld)\n", static_cast<long long>(w.bytes),
                static_cast<long long>(v.fileSize));
    std::printf("write          %s\n", window_text(windowSize, o.windowLimit).c_str());
    print_statistics(beforeClose, afterClose);
    std::printf("read           %s (the read-only geometry)\n",
                window_text(v.window, v.windowLimit).c_str());
    print_statistics(v.beforeClose, v.afterClose);
    const double payload = w.payload.share_of(w.bytes, w.time);
    const double writeCrc = w.checksum.share_of(w.bytes, w.time);
    std::printf("write speed    %s\n",
                speed_text(w.bytes, w.time, payload + writeCrc,
                           "payload " + percent(payload) + ", checksum " + percent(writeCrc))
                    .c_str());
    return finish_read(v);
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    DemoOptions o;
    const int parsed = parse_demo_options(argc, argv, o);
    if (parsed >= 0) return parsed;
    // Before any file exists, so no signal can leave one behind.
    install_stop_handlers();
    return o.verify.empty() ? run_demo(o) : run_verify(o);
}
