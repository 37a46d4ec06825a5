// The handle table: slots in chunks that are never moved or freed, so a lookup reads a slot
// without a lock. A slot is reused after its handle is destroyed, with the next generation: an
// old handle no longer matches (until the generation wraps, after 2^24 reuses of one slot on a
// 64-bit system, 2^12 on a 32-bit one).
#include "c_api/handles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace {

constexpr unsigned kGenerationBits = sizeof(std::uintptr_t) == 8 ? 24 : 12;
constexpr std::uintptr_t kGenerationMask = (std::uintptr_t{1} << kGenerationBits) - 1;
constexpr std::size_t kChunkSlots = 1024;
// Live handles at most: 4 Mi on a 64-bit system, 1 Mi (what the index's bits hold) on a 32-bit.
constexpr std::size_t kChunks = sizeof(std::uintptr_t) == 8 ? 4096 : 1023;

struct Slot {
    // The live handle's generation; 0 while the slot is free.
    std::atomic<std::uint32_t> generation;
    ACE_MemoryMappedFile* file;
    std::uint32_t last;   // the generation it had last, for the next one
    std::size_t nextFree; // index + 1 of the next free slot, 0 at the end
};

constinit std::atomic<Slot*> g_chunks[kChunks] = {};
// Creates and destroys; lookups go without it.
std::mutex g_lock;                // constexpr-constructed
constinit std::size_t g_free = 0; // index + 1 of the first free slot, 0 when none
constinit std::size_t g_used = 0; // slots handed out at least once

// A child forked while another thread makes or destroys a handle would find the lock held for
// good by a thread it does not have: the fork waits for the table instead, and both sides go on
// with it free, as the error record's lock does.
void hold_table_for_fork() {
    g_lock.lock();
}
void free_table_after_fork() {
    g_lock.unlock();
}
[[maybe_unused]] const bool g_fork_handlers =
    zoq::platform::at_fork(hold_table_for_fork, free_table_after_fork, free_table_after_fork) == 0;

Slot* slot_at(std::size_t index) noexcept {
    if (index >= kChunkSlots * kChunks) return nullptr;
    Slot* chunk = g_chunks[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index % kChunkSlots];
}

// The slot and generation a handle names; false for a value no handle has.
bool decode(zoqmap_file* handle, std::size_t* index, std::uint32_t* generation) noexcept {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    *generation = static_cast<std::uint32_t>(value & kGenerationMask);
    const std::uintptr_t slot = value >> kGenerationBits;
    if (*generation == 0 || slot == 0) return false;
    *index = slot - 1;
    return true;
}

} // namespace

zoqmap_file* zoq::capi::adopt(ACE_MemoryMappedFile* file) noexcept {
    const std::lock_guard hold(g_lock);
    std::size_t index;
    Slot* slot;
    if (g_free != 0) {
        index = g_free - 1;
        slot = slot_at(index);
        g_free = slot->nextFree;
    } else {
        index = g_used;
        if (index >= kChunkSlots * kChunks) return nullptr;
        std::atomic<Slot*>& chunk = g_chunks[index / kChunkSlots];
        if (chunk.load(std::memory_order_relaxed) == nullptr) {
            Slot* made = new (std::nothrow) Slot[kChunkSlots]();
            if (made == nullptr) return nullptr;
            chunk.store(made, std::memory_order_release);
        }
        slot = slot_at(index);
        ++g_used;
    }
    std::uint32_t generation = (slot->last + 1) & kGenerationMask;
    if (generation == 0) generation = 1;
    slot->last = generation;
    slot->file = file;
    slot->nextFree = 0;
    slot->generation.store(generation, std::memory_order_release);
    return reinterpret_cast<zoqmap_file*>(((index + 1) << kGenerationBits) | generation);
}

ACE_MemoryMappedFile* zoq::capi::find(zoqmap_file* handle) noexcept {
    std::size_t index;
    std::uint32_t generation;
    if (!decode(handle, &index, &generation)) return nullptr;
    Slot* slot = slot_at(index);
    if (slot == nullptr || slot->generation.load(std::memory_order_acquire) != generation)
        return nullptr;
    return slot->file;
}

ACE_MemoryMappedFile* zoq::capi::release(zoqmap_file* handle) noexcept {
    std::size_t index;
    std::uint32_t generation;
    if (!decode(handle, &index, &generation)) return nullptr;
    const std::lock_guard hold(g_lock);
    Slot* slot = slot_at(index);
    if (slot == nullptr || slot->generation.load(std::memory_order_relaxed) != generation)
        return nullptr;
    slot->generation.store(0, std::memory_order_release);
    ACE_MemoryMappedFile* file = slot->file;
    slot->file = nullptr;
    slot->nextFree = g_free;
    g_free = index + 1;
    return file;
}
