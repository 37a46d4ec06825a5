// Reads a fuzzer's bytes as a sequence of small numbers; past the end everything is 0.
#ifndef ZOQMAP_FUZZ_INPUT_H
#define ZOQMAP_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    std::uint8_t u8() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | (std::uint32_t{u16()} << 16)); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// A mismatch against the model: report it and abort, so the fuzzer keeps the reproducer.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "mismatch: %s at %s:%d\n", #cond, __FILE__, __LINE__);            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#endif
