// A catalogue host: writes variable-size records through the window cache, declares the data
// size, closes, reopens the file read-only and checks every record; or, with --verify, only
// checks a kept catalogue. --help lists the flags and exit codes.
#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include "demo_platform_win32.h"
#else
#include <sys/statvfs.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <limits>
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

// A phase shorter than this is not timed: below it one preemption, or the page faults of the
// first window, can be most of the phase, so a rate or a share read from it means nothing.
constexpr DemoClock::duration kMeasurable = std::chrono::milliseconds(10);

double mb_per_s(std::int64_t bytes, DemoClock::duration d) {
    return bytes / std::chrono::duration<double>(d).count() / 1e6;
}

// Whole MB/s, and two digits below 10 so that a slow rate never reads as 0.
std::string rate_text(double mbs) {
    char text[32];
    std::snprintf(text, sizeof text, mbs >= 10 ? "%.0f MB/s" : "%.2g MB/s", mbs);
    return text;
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

struct Share {
    const char* name;
    double value;
};

// The rate of a whole phase, and of the rest of it (the library, page faults, memory) once
// the demo's own work, estimated from a sample, is taken out; near 100 % that is noise. Shares
// that add up to more than the phase come from a sample that was preempted: it counts for
// every record it stands for, so they are left out rather than printed as a share above 100 %.
std::string speed_text(std::int64_t bytes, DemoClock::duration d,
                       std::initializer_list<Share> shares) {
    char text[160];
    if (d < kMeasurable) {
        std::snprintf(
            text, sizeof text, "not measured: %.2f ms is too short to time (under %lld ms)",
            std::chrono::duration<double, std::milli>(d).count(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(kMeasurable).count()));
        return text;
    }
    const double all = mb_per_s(bytes, d);
    double own = 0;
    std::string parts;
    for (const Share& s : shares) {
        own += s.value;
        parts += (parts.empty() ? "" : ", ") + std::string(s.name) + " " + percent(s.value);
    }
    std::string result = rate_text(all);
    if (own > 1) return result + "; shares not measured: a sample was disturbed";
    result += "; " + parts + " of the time";
    if (own > 0 && own < 0.9) result += "; the rest about " + rate_text(all / (1 - own));
    return result;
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
    std::printf(
        "read speed     %s\n",
        speed_text(v.bytes, v.time, {{"checksum", v.checksum.share_of(v.bytes, v.time)}}).c_str());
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
    if (v.fileSize == 0) {
        std::fprintf(stderr,
                     "zoqmap-demo: verification failed: %s is empty, and an empty file holds no "
                     "catalogue\n",
                     o.verify.c_str());
        return kExitBadRecords;
    }
    return finish_read(v);
}

std::string temporary_directory() {
    const char* tmp = std::getenv("TMPDIR");
#ifdef _WIN32
    if (tmp == nullptr || !*tmp) return windows_temp_directory();
#endif
    return tmp != nullptr && *tmp ? tmp : "/tmp";
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The most the run adds to the disk at once: the data, and the part of a window past its end
// that growth fills with zeros until the close cuts the file to the data.
std::int64_t space_needed(const DemoOptions& o) {
    const std::int64_t data = o.records > 0 ? catalogue_bytes(o.records) : o.size - 1 + kMaxRecord;
    return data + o.window;
}

// Refuses a run that can't fit in the free space of `dir`, before anything is written: a full
// disk takes a lot of writing to reach and fills the disk for everyone else too.
int check_space(const std::string& dir, std::int64_t needed) {
    struct statvfs fs;
    if (::statvfs(dir.c_str(), &fs) != 0) return io_failure("free space of " + dir, errno);
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    const unsigned long long unit = fs.f_frsize != 0 ? fs.f_frsize : 1;
    const auto free =
        static_cast<std::int64_t>(fs.f_bavail > kMax / unit ? kMax : fs.f_bavail * unit);
    if (needed <= free) return -1;
    std::fprintf(stderr,
                 "zoqmap-demo: the run needs up to %lld bytes (the data and one window), but the "
                 "file system of %s has %lld bytes free; --force skips this check\n",
                 static_cast<long long>(needed), dir.c_str(), static_cast<long long>(free));
    return kExitUsage;
}

// A --file must be a regular file: a directory or a device is a mistake in the arguments, and
// so is a name ending in '/', which can only name a directory.
int check_target_type(const std::string& file) {
    struct stat st;
    const bool exists = ::stat(file.c_str(), &st) == 0;
    const bool isDirectory = file.back() == '/' || (exists && S_ISDIR(st.st_mode));
    if (!isDirectory && (!exists || S_ISREG(st.st_mode))) return -1;
    std::fprintf(stderr, "zoqmap-demo: %s %s; --file needs a regular file\n", file.c_str(),
                 isDirectory ? "names a directory" : "is not a regular file");
    return kExitUsage;
}

// A --file in a directory that doesn't exist is a mistake in the arguments, said as such before
// any other check (the free-space check would otherwise fail on that directory).
int check_target_directory(const std::string& file) {
    const std::string dir = directory_of(file);
    struct stat st;
    const char* why = nullptr;
    if (::stat(dir.c_str(), &st) != 0) {
        // Any other failure (no permission, say) is the create's to report.
        if (errno == ENOENT || errno == ENOTDIR) why = "does not exist";
    } else if (!S_ISDIR(st.st_mode)) {
        why = "is not a directory";
    }
    if (why == nullptr) return -1;
    std::fprintf(stderr, "zoqmap-demo: %s: the directory %s %s\n", file.c_str(), dir.c_str(), why);
    return kExitUsage;
}

// Creates the file the demo writes: a fresh temporary one, or --file, which must not exist
// unless --force is given. O_EXCL makes the check and the creation one step.
int create_target(DemoOptions& o, bool& temporary) {
    if (o.file.empty()) {
        std::string tmpl = temporary_directory() + "/zoqmap-demo-XXXXXX";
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

// After a run stopped early: what the kept file holds, read from the file itself, since a
// failed close may have left it longer than the records.
void report_kept(const std::string& why, const std::string& file, const WriteResult& w) {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && st.st_size == w.bytes) {
        std::fprintf(stderr,
                     "zoqmap-demo: %s; %s holds the %lld records written (%lld bytes); check it "
                     "with --verify\n",
                     why.c_str(), file.c_str(), static_cast<long long>(w.records),
                     static_cast<long long>(w.bytes));
        return;
    }
    std::fprintf(stderr,
                 "zoqmap-demo: %s; %s was not cut to the %lld records written (%lld bytes): it "
                 "is %lld bytes long\n",
                 why.c_str(), file.c_str(), static_cast<long long>(w.records),
                 static_cast<long long>(w.bytes), static_cast<long long>(st.st_size));
}

struct WritePhase {
    WriteResult w;
    int windowSize = 0;
    ZOQ_Statistics beforeClose{}, afterClose{};
    bool opened = false; // writing began: a failure from here on leaves records behind
};

// Writes the catalogue and closes the file. Returns -1 to go on to the check, else the exit
// code, with a failure's record printed and the object closed with the records written.
int write_phase(const DemoOptions& o, const wcstring& path, WritePhase& out) {
    try {
        ACE_MemoryMappedFile file(path, static_cast<std::uint32_t>(o.window));
        file.SetLCMWindowPageSize(o.pageSize, o.windowLimit, 1);
        out.windowSize = file.GetWindowSize();
        if (out.windowSize != o.window) {
            std::fprintf(stderr, "zoqmap-demo: the library did not take --window-size %lld\n",
                         static_cast<long long>(o.pageSize));
            return kExitUsage;
        }
        try {
            errno = 0;
            file.Open(0, 2);
            out.opened = true;
            out.w = write_catalogue(file, o.records, o.size, g_stop);
            if (out.w.failed) {
                // A full disk has closed the object already; a refusal left it open, and the
                // destructor closes it with the size declared. What the file then holds is
                // read from the file.
                return library_failure(out.w.savedErrno);
            }
            file.SetFileSize(out.w.bytes);
            file.GetStatistics(&out.beforeClose);
            errno = 0;
            file.Close(0);
            file.GetStatistics(&out.afterClose);
        } catch (const ZOQ_ErrorHandler&) {
            throw DemoLibraryFailure{errno};
        }
    } catch (const DemoLibraryFailure& f) {
        return library_failure(f.savedErrno);
    }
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
    if (!o.file.empty()) {
        const int type = check_target_type(o.file);
        if (type >= 0) return type;
        const int dir = check_target_directory(o.file);
        if (dir >= 0) return dir;
    }
    if (!o.force) {
        const int space = check_space(o.file.empty() ? temporary_directory() : directory_of(o.file),
                                      space_needed(o));
        if (space >= 0) return space;
    }
    const int created = create_target(o, temporary);
    if (created >= 0) return created;
    if (temporary && !widen(o.file, path)) {
        ::unlink(o.file.c_str());
        std::fprintf(stderr, "zoqmap-demo: '%s' can't be converted in the current locale\n",
                     o.file.c_str());
        return kExitUsage;
    }
    const bool removed = temporary && !o.keep;
    const auto removeTemporary = [&] {
        if (removed) ::unlink(o.file.c_str());
    };

    WritePhase wp;
    const int written = write_phase(o, path, wp);
    const WriteResult& w = wp.w;
    if (written >= 0) {
        removeTemporary();
        // As after an interrupt: the records written so far stay, declared and closed.
        if (wp.opened && removed)
            std::fprintf(stderr,
                         "zoqmap-demo: writing failed after %lld records; temporary file "
                         "removed\n",
                         static_cast<long long>(w.records));
        else if (wp.opened)
            report_kept("writing failed", o.file, w);
        return written;
    }
    if (w.interrupted) {
        removeTemporary();
        if (removed)
            std::fprintf(stderr, "zoqmap-demo: interrupted by %s; temporary file removed\n",
                         stop_name());
        else
            report_kept(std::string("interrupted by ") + stop_name(), o.file, w);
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
                     removed ? "; temporary file removed" : "");
        return interrupted_exit();
    }
    if (v.bad == 0 && (v.records != w.records || v.bytes != w.bytes)) {
        v.bad = 1;
        v.firstBadRecord = v.records;
        v.firstBadOffset = v.bytes;
        v.firstBadReason = "the file ends before the data written";
    }

    std::printf("file           %s%s\n", o.file.c_str(), removed ? " (removed)" : "");
    std::printf("records        %lld written, %lld checked, %lld bad\n",
                static_cast<long long>(w.records), static_cast<long long>(v.records),
                static_cast<long long>(v.bad));
    std::printf("bytes          %lld (file size %lld)\n", static_cast<long long>(w.bytes),
                static_cast<long long>(v.fileSize));
    std::printf("write          %s\n", window_text(wp.windowSize, o.windowLimit).c_str());
    print_statistics(wp.beforeClose, wp.afterClose);
    std::printf("read           %s (the read-only geometry)\n",
                window_text(v.window, v.windowLimit).c_str());
    print_statistics(v.beforeClose, v.afterClose);
    std::printf("write speed    %s\n",
                speed_text(w.bytes, w.time,
                           {{"payload", w.payload.share_of(w.bytes, w.time)},
                            {"checksum", w.checksum.share_of(w.bytes, w.time)}})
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
