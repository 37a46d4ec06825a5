// The pointer queue against a std::list of values and a cursor, every operation compared.
#include <cstdint>
#include <iterator>
#include <list>

#include "ACE_Objects.h"
#include "fuzz_input.h"

namespace {
// Replays the input bytes as queue operations on both the pointer queue and a list model, and
// aborts at the first difference in a returned value or size. The cursor mirrors the queue's own
// iteration, so edits made halfway through a walk are tested too. What is left at the end is
// drained and compared in order.
void* value(std::uint8_t v) {
    // Only eight pointers exist, so duplicates are common: 1 and 9 give the same one, and 8 gives
    // null.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v % 8));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    ACE_ZOQ_Queue q;
    std::list<void*> model;
    auto cursor = model.end(); // end: no iteration, or run past the tail
    // Takes the model node at it out, moving the cursor on as the queue does.
    auto erase = [&](std::list<void*>::iterator it) {
        // Erasing invalidates only the erased node's iterator, so the cursor must step off it
        // first.
        if (cursor == it) ++cursor;
        model.erase(it);
    };
    while (!in.done()) {
        const std::uint8_t op = in.u8() % 7;
        switch (op) {
        case 0: {
            void* v = value(in.u8());
            q.push(v);
            model.push_back(v);
            break;
        }
        case 1: {
            void* got = q.pop();
            // Null alone does not prove the queue empty, since null can also be a stored value.
            if (model.empty()) {
                FUZZ_CHECK(got == nullptr);
            } else {
                FUZZ_CHECK(got == model.front());
                erase(model.begin());
            }
            break;
        }
        case 2: {
            const std::uint8_t a = in.u8();
            void* anchor = (a & 0x80) ? nullptr : value(a);
            void* v = value(in.u8());
            q.insert(anchor, v);
            if (model.empty() || anchor == nullptr) {
                model.push_back(v);
            } else {
                // Inserts before the first match only, and an absent anchor inserts nothing. A
                // cursor on the anchor stays there, so the new value is not visited.
                for (auto it = model.begin(); it != model.end(); ++it) {
                    if (*it == anchor) {
                        model.insert(it, v);
                        break;
                    }
                }
            }
            break;
        }
        case 3: {
            void* v = value(in.u8());
            q.remove(v);
            for (auto it = model.begin(); it != model.end(); ++it) {
                if (*it == v) {
                    erase(it);
                    break;
                }
            }
            break;
        }
        case 4:
            q.begin();
            cursor = model.begin();
            break;
        case 5: {
            void* got = q.next();
            // Also holds before any begin.
            if (cursor == model.end()) {
                FUZZ_CHECK(got == nullptr);
            } else {
                FUZZ_CHECK(got == *cursor);
                ++cursor;
            }
            break;
        }
        case 6:
            FUZZ_CHECK(q.size() == static_cast<int>(model.size()));
            break;
        }
    }
    FUZZ_CHECK(q.size() == static_cast<int>(model.size()));
    for (void* v : model)
        FUZZ_CHECK(q.pop() == v);
    FUZZ_CHECK(q.pop() == nullptr);
    return 0;
}
