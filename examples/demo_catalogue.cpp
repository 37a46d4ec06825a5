/*
 * Writes and checks a catalogue of records laid end to end, each offset being the previous one
 * plus header and payload. The writer maps a record at the running offset, fills and checksums the
 * payload in place, then adds the header. The checker walks the same offsets and recomputes each
 * length, but compares a payload only with its stored checksum. Both repeat their own work on
 * sampled records and take that time off the phase total.
 */
#include "demo_catalogue.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "demo_progress.h"

namespace {

// Every eighth record is measured (a clock read costs about as much as checksumming a small
// record).
constexpr std::uint64_t kSampleMask = 7;

// The demo's own work on a sampled record, done again once its pages are mapped and cached:
// the first pass also pays the page faults, which belong to the mapping, not to the step.
struct Repeat {
    DemoClock::time_point begin = DemoClock::now();
    DemoClock::time_point last = begin;
    DemoClock::duration lap() {
        const auto now = DemoClock::now();
        const auto d = now - last;
        last = now;
        return d;
    }
};

} // namespace

// The length is 16 to 4096 bytes: sequence 0 gives 16, sequence 1 gives 16 + 2364 = 2380. Writer
// and checker both call this, so a change here makes existing catalogues fail the length check.
std::uint32_t payload_length(std::uint64_t sequence) {
    return 16 + static_cast<std::uint32_t>((sequence * 2654435761u) % 4081);
}

std::int64_t catalogue_bytes(std::int64_t records) {
    // The lengths repeat every 4081 records while the product in payload_length does not wrap,
    // which holds below 2^32 records (the most --records takes).
    constexpr std::int64_t kPeriod = 4081;
    // period sums one whole cycle, rest only its first records % 4081 entries. For 2 records, rest
    // is (16 + 16) + (16 + 2380) = 2428 and no whole cycle is added.
    std::int64_t period = 0, rest = 0;
    for (std::int64_t k = 0; k < kPeriod; ++k) {
        const std::int64_t n = kRecordHeader + payload_length(static_cast<std::uint64_t>(k));
        period += n;
        if (k < records % kPeriod) rest += n;
    }
    return records / kPeriod * period + rest;
}

// Fills exactly n bytes: whole words while 8 bytes fit, then the start of one more word. With n =
// 2380, 297 words cover 2376 bytes and the last 4 come from word(2376), since i counts bytes.
void fill_payload(std::uint64_t sequence, unsigned char* out, std::uint32_t n) {
    // Each 8-byte word is a hash of its own index, so the words don't wait on each other.
    const std::uint64_t seed = sequence * 0x9E3779B97F4A7C15ull;
    const auto word = [seed](std::uint64_t i) {
        std::uint64_t x = (seed + i) * 0xBF58476D1CE4E5B9ull;
        return x ^ (x >> 31);
    };
    std::uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = word(i);
        std::memcpy(out + i, &x, 8);
    }
    if (i < n) {
        const std::uint64_t x = word(i);
        std::memcpy(out + i, &x, n - i);
    }
}

std::uint32_t payload_crc(const unsigned char* data, std::uint32_t n) {
    return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, n));
}

// Scales the sampled time up by bytes: 2 ms for 1 MB out of 8 MB makes 16 ms, or 0.25 of a 64 ms
// phase. The result is 0 if nothing was sampled or no time passed.
double StepSample::share_of(std::int64_t totalBytes, DemoClock::duration total) const {
    const double t = std::chrono::duration<double>(total).count();
    if (bytes == 0 || t <= 0) return 0.0;
    const double estimate = std::chrono::duration<double>(time).count() *
                            (static_cast<double>(totalBytes) / static_cast<double>(bytes));
    return estimate / t;
}

WriteResult write_catalogue(ACE_MemoryMappedFile& out, std::int64_t records, std::int64_t size,
                            const volatile std::sig_atomic_t& stop) {
    WriteResult r;
    DemoProgress progress("writing", records > 0 ? 0 : size, records);
    DemoClock::duration repeats{};
    const auto start = DemoClock::now();
    try {
        out.SetFileSize(0);
        // By size, the loop ends after the record that reaches the limit, so the data can be
        // longer than asked: size 33 writes record 0 (32 bytes) and then record 1, ending at 2428.
        while (records > 0 ? r.records < records : r.bytes < size) {
            if (stop != 0) {
                r.interrupted = true;
                break;
            }
            const auto seq = static_cast<std::uint64_t>(r.records);
            const std::uint32_t n = payload_length(seq);
            errno = 0;
            auto* p = static_cast<unsigned char*>(out.alloc(kRecordHeader + n, r.bytes, 0));
            unsigned char* payload = p + kRecordHeader;
            fill_payload(seq, payload, n);
            const RecordHeader h{n, payload_crc(payload, n), seq};
            // Copied, not written through a RecordHeader pointer: payload lengths need not be
            // multiples of 8, so a record can start unaligned, as record 2 does at offset 2428.
            std::memcpy(p, &h, sizeof h);
            if ((seq & kSampleMask) == 0) {
                Repeat again;
                fill_payload(seq, payload, n);
                r.payload.time += again.lap();
                const std::uint32_t crc = payload_crc(payload, n);
                r.checksum.time += again.lap();
                r.payload.bytes += n;
                r.checksum.bytes += n;
                repeats += DemoClock::now() - again.begin;
                if (crc != h.crc) std::abort(); // the same bytes gave another checksum
            }
            errno = 0;
            out.free(p);
            r.bytes += kRecordHeader + n;
            ++r.records;
            out.SetFileSize(r.bytes);
            progress.update(r.bytes, r.records);
        }
    } catch (const ZOQ_ErrorHandler&) {
        // Reported in the result, not rethrown, so the caller still gets the counts reached before
        // the failure.
        r.failed = true;
        r.savedErrno = errno;
    }
    r.time = DemoClock::now() - start - repeats;
    return r;
}

VerifyResult verify_catalogue(const wcstring& path, const volatile std::sig_atomic_t& stop) {
    VerifyResult r;
    DemoClock::duration repeats{};
    const auto start = DemoClock::now();
    ACE_MemoryMappedFile in(path, 0x70000);
    try {
        errno = 0;
        in.Open(0, 0);
        in.GetFileInfo(&r.fileSize, nullptr);
        r.window = in.GetWindowSize();
        r.windowLimit = in.MaxWindows();
        DemoProgress progress("checking", r.fileSize, 0);
        // Counts every problem but keeps only the first one's place and reason. Call it before
        // r.records and r.bytes move on, or the place would be that of the next record.
        auto bad = [&](const std::string& why) {
            if (r.bad++ == 0) {
                r.firstBadRecord = r.records;
                r.firstBadOffset = r.bytes;
                r.firstBadReason = why;
            }
        };
        while (r.bytes < r.fileSize) {
            if (stop != 0) {
                r.interrupted = true;
                break;
            }
            const auto seq = static_cast<std::uint64_t>(r.records);
            if (r.bytes + kRecordHeader > r.fileSize) {
                bad("a header cut off by the end of the file");
                break;
            }
            errno = 0;
            auto* hp = static_cast<unsigned char*>(in.alloc(kRecordHeader, r.bytes, 0));
            RecordHeader h;
            std::memcpy(&h, hp, sizeof h);
            in.free(hp);
            if (h.sequence != seq) {
                bad("sequence number " + std::to_string(h.sequence) + ", expected " +
                    std::to_string(seq));
                break;
            }
            // Comparing with the computed length bounds h.length to 4096 before it sizes the
            // second mapping and the step to the next record.
            if (h.length != payload_length(seq)) {
                bad("payload length " + std::to_string(h.length) + ", expected " +
                    std::to_string(payload_length(seq)));
                break;
            }
            if (r.bytes + kRecordHeader + h.length > r.fileSize) {
                bad("a payload cut off by the end of the file");
                break;
            }
            errno = 0;
            auto* p = static_cast<unsigned char*>(in.alloc(kRecordHeader + h.length, r.bytes, 0));
            const unsigned char* payload = p + kRecordHeader;
            const std::uint32_t crc = payload_crc(payload, h.length);
            if ((seq & kSampleMask) == 0) {
                Repeat again;
                const std::uint32_t repeated = payload_crc(payload, h.length);
                r.checksum.time += again.lap();
                r.checksum.bytes += h.length;
                repeats += DemoClock::now() - again.begin;
                if (repeated != crc) std::abort(); // a read-only mapping changed under us
            }
            in.free(p);
            // The walk can go on, as the length is already confirmed and the next record's offset
            // is known.
            if (crc != h.crc) bad("checksum mismatch");
            r.bytes += kRecordHeader + h.length;
            ++r.records;
            progress.update(r.bytes, r.records);
        }
        // A stop request or a broken record also leads here, so the file is closed and the
        // statistics are filled in those cases too.
        progress.clear();
        // The file is the user's: declare its own length so closing never cuts it.
        in.SetFileSize(r.fileSize);
        in.GetStatistics(&r.beforeClose);
        errno = 0;
        in.Close(0);
        in.GetStatistics(&r.afterClose);
    } catch (const ZOQ_ErrorHandler&) {
        throw DemoLibraryFailure{errno};
    }
    r.time = DemoClock::now() - start - repeats;
    return r;
}
