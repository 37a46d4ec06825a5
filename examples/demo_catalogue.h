// The catalogue's record format, and writing and checking a catalogue through the library.
//
// Each record is a 16-byte header (payload length, CRC-32 of the payload, sequence number,
// little-endian as the host stores them) and the payload. Lengths and bytes follow from the
// sequence number, so a catalogue can be checked without any side data.
#ifndef ZOQMAP_DEMO_CATALOGUE_H
#define ZOQMAP_DEMO_CATALOGUE_H

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

#include "ACE_MemoryMappedFile.h"

using DemoClock = std::chrono::steady_clock;

// A library call failed: the library's record holds the details; errno is kept as it was then,
// before closing the file object could change it.
struct DemoLibraryFailure {
    int savedErrno;
};

struct RecordHeader {
    std::uint32_t length;
    std::uint32_t crc;
    std::uint64_t sequence;
};
inline constexpr std::int64_t kRecordHeader = sizeof(RecordHeader);

std::uint32_t payload_length(std::uint64_t sequence);
// The longest record: its header and the longest payload.
inline constexpr std::int64_t kMaxRecord = kRecordHeader + 16 + 4080;
// The bytes of the first `records` records, headers included.
std::int64_t catalogue_bytes(std::int64_t records);
void fill_payload(std::uint64_t sequence, unsigned char* out, std::uint32_t n);
std::uint32_t payload_crc(const unsigned char* data, std::uint32_t n);

// The time one step of the demo's own takes, measured on a sample of the records; its share
// of a phase is an estimate. A phase's time leaves the measuring out.
struct StepSample {
    DemoClock::duration time{};
    std::int64_t bytes = 0;
    double share_of(std::int64_t totalBytes, DemoClock::duration total) const;
};

struct WriteResult {
    std::int64_t records = 0; // complete ones
    std::int64_t bytes = 0;
    DemoClock::duration time{};
    StepSample payload, checksum;
    bool interrupted = false;
    bool failed = false; // a library call raised; the record holds the details
    int savedErrno = 0;
};

// Appends records from offset 0 until `records` are written (if non-zero) or `size` bytes are
// reached, `stop` is set or a library call fails. The data size is declared after each record,
// so that a failure which closes the object (a full disk) still cuts the file to the complete
// records; closing the object otherwise is left to the caller.
WriteResult write_catalogue(ACE_MemoryMappedFile& out, std::int64_t records, std::int64_t size,
                            const volatile std::sig_atomic_t& stop);

struct VerifyResult {
    std::int64_t records = 0; // checked, good or bad
    std::int64_t bad = 0;
    std::int64_t bytes = 0; // up to the end of the last record read
    std::int64_t fileSize = 0;
    std::int64_t firstBadRecord = -1;
    std::int64_t firstBadOffset = -1;
    std::string firstBadReason;
    DemoClock::duration time{};
    StepSample checksum;
    int window = 0; // the read-only geometry the library chose
    int windowLimit = 0;
    ZOQ_Statistics beforeClose{}, afterClose{};
    bool interrupted = false;
};

// Opens `path` read-only and checks every record: sequence, length, checksum, and that the
// last one ends at the end of the file. A bad length or sequence ends the walk, a bad
// checksum does not.
// Throws DemoLibraryFailure.
VerifyResult verify_catalogue(const wcstring& path, const volatile std::sig_atomic_t& stop);

#endif
