// The last raise of the calling thread: the process-wide record's fields as that thread last
// wrote them, for callers that must not read another thread's failure (the C interface).
#ifndef ZOQMAP_THREAD_RECORD_H
#define ZOQMAP_THREAD_RECORD_H

namespace zoq {

struct ThreadRecord {
    int error;
    int line; // the site
    int systemError;
    char function[1024]; // cut at 1023 characters, as formatted texts are
    char file[256];      // cut at 255
};

// This thread's last raise (or host write of the record); all zero before the first. Written
// before the process-wide record, without allocating, so it holds the raise even when copying
// the texts into the process-wide record runs out of memory.
const ThreadRecord& thread_record() noexcept;

} // namespace zoq

#endif
