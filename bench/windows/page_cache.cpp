// The Linux side of bench/windows/prefetch-wine: under Wine the page cache is the host's, so a
// file is evicted and its residency counted from here.
//
//   page_cache evict FILE      posix_fadvise(POSIX_FADV_DONTNEED) over the whole file
//   page_cache resident FILE   prints the MiB of FILE in memory (mincore)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: page_cache evict|resident FILE\n");
        return 2;
    }
    const int fd = ::open(argv[2], O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    if (std::strcmp(argv[1], "evict") == 0) {
        const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (rc != 0) {
            std::fprintf(stderr, "posix_fadvise: %s\n", std::strerror(rc));
            return 1;
        }
        return 0;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in((size + page - 1) / page);
    if (::mincore(base, size, in.data()) != 0) {
        std::perror("mincore");
        return 1;
    }
    std::size_t pages = 0;
    for (unsigned char c : in)
        pages += c & 1;
    std::printf("%.1f\n", static_cast<double>(pages) * page / (1 << 20));
    return 0;
}
