// Every place the library raises, in one table: the site number, the error number and the
// function text as the error table of docs/errors.md shows them. Call sites name an entry instead
// of repeating three literals; a test compares this table with that one.
#ifndef ZOQMAP_SITES_H
#define ZOQMAP_SITES_H

#include <cinttypes>

namespace zoq {

// Error numbers. The host sees the numbers; the names are for the code.
namespace err {
inline constexpr int kNothingToDo = 6;     // no output asked for, released windows, no owner
inline constexpr int kDiskFull = 8;        // a mapping failed for lack of space
inline constexpr int kMapFailed = 22;      // a mapping failed or was refused for another reason
inline constexpr int kUnmapFailed = 23;    // an unmapping failed or was refused
inline constexpr int kNotOpened = 24;      // Open opened no file
inline constexpr int kPastEnd = 25;        // read-only range past the end of the file
inline constexpr int kNoSize = 26;         // the file's size can't be read
inline constexpr int kWriteBack = 29;      // written data could not be made durable
inline constexpr int kBadRequest = 41;     // alloc with arguments no window can serve
inline constexpr int kNegativeLength = 42; // a truncation to a negative length
inline constexpr int kNoHandle = 43;       // a truncation without a valid handle
// The C interface's own.
inline constexpr int kBadHandle = 44;   // null, destroyed or not one of the library's handles
inline constexpr int kNullPointer = 45; // a pointer the call needs is null
inline constexpr int kNoMemory = 46;    // out of memory
inline constexpr int kInternal = 47;    // an exception the library has no number for
inline constexpr int kSizeField = 48;   // a struct's size field too small for its first fields
} // namespace err

struct Site {
    int site;
    int error; // for the mapping failures: the number unless the disk is full
    // Whether a full disk is reported as such (error 8) instead of the site's number.
    bool reportsDiskFull;
    // Whether a raise here can follow a failed system call, whose error the record then keeps
    // beside the number; every other site is a refusal and records 0.
    bool afterSystemCall;
    const char* text; // the text as documented; formatted sites give their format there
    // For a formatted text, the format the library composes it with (the documented one in
    // this platform's printf form); null for a plain text.
    const char* format;
};

// The column of afterSystemCall, named.
inline constexpr bool kSystemCall = true;
inline constexpr bool kRefusal = false;

// The format column of a plain text.
#define ZOQ_PLAIN nullptr

// X(name, site, error, error 8 when the disk is full, after a system call, documented text,
//   format)
#define ZOQ_SITE_TABLE(X)                                                                          \
    X(GetFileInfoNoOutput, 176, err::kNothingToDo, false, kRefusal,                                \
      "ACE_MemoryMappedFile:: GetFileInfo", ZOQ_PLAIN)                                             \
    X(OpenNoFile, 386, err::kNotOpened, false, kSystemCall,                                        \
      "ERROR:ACE_MemoryMappedFile:: Open(%s: - current file size:%I64d)",                          \
      "ERROR:ACE_MemoryMappedFile:: Open(%s: - current file size:%" PRId64 ")")                    \
    X(OpenEarlierForm, 388, err::kNotOpened, false, kRefusal,                                      \
      "ERROR:ACE_MemoryMappedFile:: Open(%s: - current file size:%I64d)",                          \
      "ERROR:ACE_MemoryMappedFile:: Open(%s: - current file size:%" PRId64 ")")                    \
    X(OpenNoSize, 399, err::kNoSize, false, kSystemCall,                                           \
      "ACE_MemoryMappedFile::LoadFileInfo(%s) : GetLastError() = %d",                              \
      "ACE_MemoryMappedFile::LoadFileInfo(%s) : GetLastError() = %d")                              \
    X(TruncateNegative, 423, err::kNegativeLength, false, kRefusal,                                \
      "ACE_MemoryMappedFile:: FileTruncate", ZOQ_PLAIN)                                            \
    X(TruncateNoHandle, 425, err::kNoHandle, false, kRefusal,                                      \
      "ACE_MemoryMappedFile:: FileTruncate", ZOQ_PLAIN)                                            \
    X(TruncatePastLimit, 426, err::kMapFailed, false, kRefusal,                                    \
      "ACE_MemoryMappedFile:: FileTruncate", ZOQ_PLAIN)                                            \
    X(TruncateHeld, 427, err::kMapFailed, false, kRefusal, "ACE_MemoryMappedFile:: FileTruncate",  \
      ZOQ_PLAIN)                                                                                   \
    X(TruncateUnderWindow, 428, err::kMapFailed, false, kRefusal,                                  \
      "ACE_MemoryMappedFile:: FileTruncate", ZOQ_PLAIN)                                            \
    X(FlushWindows, 451, err::kWriteBack, false, kSystemCall, "ACE_MemoryMappedFile:: Flush",      \
      ZOQ_PLAIN)                                                                                   \
    X(FlushData, 452, err::kWriteBack, false, kSystemCall, "ACE_MemoryMappedFile:: Flush",         \
      ZOQ_PLAIN)                                                                                   \
    X(FlushDirectory, 453, err::kWriteBack, false, kSystemCall, "ACE_MemoryMappedFile:: Flush",    \
      ZOQ_PLAIN)                                                                                   \
    X(ReadOnlyPastEnd, 300, err::kPastEnd, false, kRefusal, "ACE_MemoryMappedFile:: Allocate",     \
      ZOQ_PLAIN)                                                                                   \
    X(ReadOnlyMapFailed, 310, err::kMapFailed, true, kSystemCall,                                  \
      "ACE_MemoryMappedFile:: Allocate", ZOQ_PLAIN)                                                \
    X(AllocateBadRegion, 302, err::kMapFailed, false, kRefusal, "ACE_MemoryMappedFile:: Allocate", \
      ZOQ_PLAIN)                                                                                   \
    X(AllocatePastLimit, 303, err::kMapFailed, false, kRefusal, "ACE_MemoryMappedFile:: Allocate", \
      ZOQ_PLAIN)                                                                                   \
    X(MapFailedNoSize, 261, err::kMapFailed, true, kSystemCall,                                    \
      "ERROR:ACE_MemoryMappedFile::AllocateAndGrow(LoadFileInfo() failed: map %s: "                \
      "offset:%I64d size:%I64d error:%d)",                                                         \
      "ERROR:ACE_MemoryMappedFile::AllocateAndGrow(LoadFileInfo() failed: map %s: "                \
      "offset:%" PRId64 " size:%" PRId64 " error:%d)")                                             \
    X(MapFailed, 261, err::kMapFailed, true, kSystemCall,                                          \
      "ERROR:ACE_MemoryMappedFile:: AllocateAndGrow(map %s:ptr:%p offset:%I64d size:%d - "         \
      "current file size:%I64d error:%d)",                                                         \
      "ERROR:ACE_MemoryMappedFile:: AllocateAndGrow(map %s:ptr:%s offset:%" PRId64 " size:%d - "   \
      "current file size:%" PRId64 " error:%d)")                                                   \
    X(GrowBadRegion, 263, err::kMapFailed, false, kRefusal,                                        \
      "ACE_MemoryMappedFile:: AllocateAndGrow", ZOQ_PLAIN)                                         \
    X(GrowPastLimit, 264, err::kMapFailed, false, kRefusal,                                        \
      "ACE_MemoryMappedFile:: AllocateAndGrow", ZOQ_PLAIN)                                         \
    X(FreeCurrent, 326, err::kUnmapFailed, false, kSystemCall, "MemoryMappedFile:: Free",          \
      ZOQ_PLAIN)                                                                                   \
    X(FreeEarlier, 329, err::kUnmapFailed, false, kSystemCall, "MemoryMappedFile:: Free",          \
      ZOQ_PLAIN)                                                                                   \
    X(FreeBadSize, 330, err::kUnmapFailed, false, kRefusal, "MemoryMappedFile:: Free", ZOQ_PLAIN)  \
    X(WindowAllocNoOwner, 727, err::kNothingToDo, false, kRefusal,                                 \
      "ACE_MemoryMappedFile::MemoryWindow::alloc", ZOQ_PLAIN)                                      \
    X(WindowIsValidNoOwner, 742, err::kNothingToDo, false, kRefusal,                               \
      "ACE_MemoryMappedFile::MemoryWindow::isValid", ZOQ_PLAIN)                                    \
    X(WindowFreeNoOwner, 757, err::kNothingToDo, false, kRefusal,                                  \
      "ACE_MemoryMappedFile::MemoryWindow::free", ZOQ_PLAIN)                                       \
    X(AllocReleased, 835, err::kNothingToDo, false, kRefusal, "ACE_MemoryMappedFile::alloc",       \
      ZOQ_PLAIN)                                                                                   \
    X(AllocNegative, 837, err::kBadRequest, false, kRefusal, "ACE_MemoryMappedFile::alloc",        \
      ZOQ_PLAIN)                                                                                   \
    X(AllocNoWindowSize, 838, err::kBadRequest, false, kRefusal, "ACE_MemoryMappedFile::alloc",    \
      ZOQ_PLAIN)                                                                                   \
    X(AllocWindowTooLong, 839, err::kBadRequest, false, kRefusal, "ACE_MemoryMappedFile::alloc",   \
      ZOQ_PLAIN)                                                                                   \
    X(AllocReadOnlyPastEnd, 840, err::kPastEnd, false, kRefusal, "ACE_MemoryMappedFile::alloc",    \
      ZOQ_PLAIN)                                                                                   \
    X(AllocOverflow, 841, err::kBadRequest, false, kRefusal, "ACE_MemoryMappedFile::alloc",        \
      ZOQ_PLAIN)                                                                                   \
    X(AllocEmptyExact, 842, err::kBadRequest, false, kRefusal, "ACE_MemoryMappedFile::alloc",      \
      ZOQ_PLAIN)                                                                                   \
    X(AllocWindowOverflow, 843, err::kBadRequest, false, kRefusal, "ACE_MemoryMappedFile::alloc",  \
      ZOQ_PLAIN)                                                                                   \
    X(AllocPastLimit, 844, err::kMapFailed, false, kRefusal, "ACE_MemoryMappedFile::alloc",        \
      ZOQ_PLAIN)                                                                                   \
    X(IsValidReleased, 857, err::kNothingToDo, false, kRefusal, "ACE_MemoryMappedFile::isValid",   \
      ZOQ_PLAIN)                                                                                   \
    X(ReadAtBadRequest, 870, err::kBadRequest, false, kRefusal, "ACE_MemoryMappedFile::ReadAt",    \
      ZOQ_PLAIN)                                                                                   \
    X(ReadAtNoFile, 871, err::kNothingToDo, false, kRefusal, "ACE_MemoryMappedFile::ReadAt",       \
      ZOQ_PLAIN)                                                                                   \
    X(ReadAtFailed, 872, err::kMapFailed, false, kSystemCall, "ACE_MemoryMappedFile::ReadAt",      \
      ZOQ_PLAIN)                                                                                   \
    X(WriteAtBadRequest, 875, err::kBadRequest, false, kRefusal, "ACE_MemoryMappedFile::WriteAt",  \
      ZOQ_PLAIN)                                                                                   \
    X(WriteAtNoFile, 876, err::kNothingToDo, false, kRefusal, "ACE_MemoryMappedFile::WriteAt",     \
      ZOQ_PLAIN)                                                                                   \
    X(WriteAtReadOnly, 877, err::kMapFailed, false, kRefusal, "ACE_MemoryMappedFile::WriteAt",     \
      ZOQ_PLAIN)                                                                                   \
    X(WriteAtPastLimit, 878, err::kMapFailed, false, kRefusal, "ACE_MemoryMappedFile::WriteAt",    \
      ZOQ_PLAIN)                                                                                   \
    X(WriteAtFailed, 879, err::kMapFailed, true, kSystemCall, "ACE_MemoryMappedFile::WriteAt",     \
      ZOQ_PLAIN)                                                                                   \
    X(TruncateFileNoFile, 881, err::kNothingToDo, false, kRefusal,                                 \
      "ACE_MemoryMappedFile::TruncateFile", ZOQ_PLAIN)                                             \
    X(TruncateFileReadOnly, 882, err::kMapFailed, false, kRefusal,                                 \
      "ACE_MemoryMappedFile::TruncateFile", ZOQ_PLAIN)                                             \
    X(ReadFileSizeNoFile, 883, err::kNothingToDo, false, kRefusal,                                 \
      "ACE_MemoryMappedFile::ReadFileSize", ZOQ_PLAIN)                                             \
    X(ReadFileSizeFailed, 884, err::kNoSize, false, kSystemCall,                                   \
      "ACE_MemoryMappedFile::ReadFileSize", ZOQ_PLAIN)                                             \
    X(AccessPatternBad, 885, err::kBadRequest, false, kRefusal,                                    \
      "ACE_MemoryMappedFile::SetAccessPattern", ZOQ_PLAIN)                                         \
    X(CBadHandle, 901, err::kBadHandle, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")             \
    X(CNullPointer, 902, err::kNullPointer, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")         \
    X(CNoMemory, 903, err::kNoMemory, false, kSystemCall, "zoqmap:: %s", "zoqmap:: %s")            \
    X(CInternal, 904, err::kInternal, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")               \
    X(CSizeField, 905, err::kSizeField, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")             \
    X(CWindowSize, 906, err::kBadRequest, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")           \
    X(CWindowSettings, 907, err::kBadRequest, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")       \
    X(CValidLength, 908, err::kBadRequest, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")          \
    X(CDataSize, 909, err::kBadRequest, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")             \
    X(CNotUtf8, 910, err::kBadRequest, false, kRefusal, "zoqmap:: %s", "zoqmap:: %s")

namespace site {
#define ZOQ_SITE_ENTRY(name, number, error, eight, call, text, format)                             \
    inline constexpr Site name{number, error, eight, call, text, format};
ZOQ_SITE_TABLE(ZOQ_SITE_ENTRY)
#undef ZOQ_SITE_ENTRY
} // namespace site

// All entries in table order, for the check against the documentation.
#define ZOQ_SITE_LIST(name, number, error, eight, call, text, format) site::name,
inline constexpr Site kAllSites[] = {ZOQ_SITE_TABLE(ZOQ_SITE_LIST)};
#undef ZOQ_SITE_LIST

} // namespace zoq

#endif
