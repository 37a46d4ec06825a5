// A host written against the safe C++ layer: appends fixed-size records to a catalogue file,
// each through a guard, then reopens the file read only and checks them.
//
//   pin_host [PATH] [RECORDS]
// Exit status 0 when every record reads back, 1 on a library error, 2 on a bad argument.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "zoqmap/pin.h"

namespace {

constexpr std::int64_t kRecord = 512;

void fill(std::span<std::byte> out, std::int64_t seq) {
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::byte>((seq * 31 + static_cast<std::int64_t>(i)) & 0xFF);
}

bool matches(std::span<const std::byte> in, std::int64_t seq) {
    for (std::size_t i = 0; i < in.size(); ++i)
        if (in[i] != static_cast<std::byte>((seq * 31 + static_cast<std::int64_t>(i)) & 0xFF))
            return false;
    return true;
}

void write_catalogue(const wcstring& path, std::int64_t records) {
    ACE_MemoryMappedFile file(path, 0x70000);
    zoqmap::translate([&] {
        zoqmap::open(file, zoqmap::open_mode::read_write_create);
        for (std::int64_t seq = 0; seq < records; ++seq) {
            // Freed at the end of each pass, also when something below throws.
            zoqmap::pin record(file, kRecord, seq * kRecord);
            fill(record.bytes(), seq);
        }
        file.SetFileSize(records * kRecord);
        file.Close(0);
    });
}

std::int64_t check_catalogue(const wcstring& path, std::int64_t records) {
    ACE_MemoryMappedFile file(path, 0x70000);
    return zoqmap::translate([&] {
        zoqmap::open(file, zoqmap::open_mode::read_only);
        std::int64_t bad = 0;
        for (std::int64_t seq = 0; seq < records; ++seq) {
            const zoqmap::pin record(file, kRecord, seq * kRecord);
            if (!matches(record.bytes(), seq)) ++bad;
        }
        file.Close(0);
        return bad;
    });
}

} // namespace

int main(int argc, char** argv) {
    const std::string narrow = argc > 1 ? argv[1] : "/tmp/zoqmap-pin-host.bin";
    const std::int64_t records = argc > 2 ? std::strtoll(argv[2], nullptr, 10) : 100000;
    if (records < 1) {
        std::fprintf(stderr, "pin_host: RECORDS must be a positive number\n");
        return 2;
    }
    // The library converts the name back in the current locale, so it is widened in it too.
    std::setlocale(LC_ALL, "");
    wcstring path(narrow.size() + 1, L'\0');
    const std::size_t n = std::mbstowcs(path.data(), narrow.c_str(), path.size());
    if (n == static_cast<std::size_t>(-1)) {
        std::fprintf(stderr, "pin_host: PATH is not valid in the current locale\n");
        return 2;
    }
    path.resize(n);
    try {
        write_catalogue(path, records);
        const std::int64_t bad = check_catalogue(path, records);
        std::printf("%lld records of %lld bytes in %s, %lld bad\n", static_cast<long long>(records),
                    static_cast<long long>(kRecord), narrow.c_str(), static_cast<long long>(bad));
        return bad == 0 ? 0 : 1;
    } catch (const zoqmap::error& e) {
        // The record as a value: where it was raised and, for a failed system call, why.
        const zoqmap::error_record& r = e.record();
        std::fprintf(stderr, "pin_host: error %d (%s) at site %d in %s\n  %s\n", r.error,
                     e.code().message().c_str(), r.site, r.file.c_str(), r.function.c_str());
        if (r.system_errno != 0)
            std::fprintf(stderr, "  system: %s (errno %d)\n", r.system_text.c_str(),
                         r.system_errno);
        if (e.code() == std::errc::no_space_on_device)
            std::fprintf(stderr, "  free some space and run again\n");
        return 1;
    }
}
