// What the object knows of its file, read where it is needed: the length and time from the
// open descriptor, and the name as the system's calls will read it. Open, the queries and a
// failed mapping's report all start from these.
#include <cstdint>

#include "ACE_MemoryMappedFile.h"
#include "error/sites.h"
#include "file/core.h"
#include "file/exact_names.h"
#include "platform/platform.h"

using zoq::file::Core;

int Core::LoadFileInfo() {
    if (!FileOpen()) return 0;
    std::uint32_t high = 0;
    int error = 0;
    const std::uint32_t low = zoq::platform::file_size(m_open.handle, &high, &error);
    if (low == 0xFFFFFFFFu && error != 0) {
        zoq::platform::set_last_error(error);
        return zoq::err::kNoSize;
    }
    m_open.file_time = zoq::platform::file_write_time(m_open.handle);
    m_open.file_size = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    return 0;
}

bool Core::NarrowPath(zoq::platform::Name& out) const {
    // A name given as the system's bytes (through the C interface) is used as it is.
    if (const int exact = zoq::exact_name(m_self, out); exact >= 0) return exact == 1;
    // Converted at each use, in the locale in force then, as the system's calls will read it.
    return zoq::platform::narrow(m_path, out);
}
