// A reference model of the window chain and its idle windows, written from the rules of the
// cache rather than from its code: which window serves a request, which are idle, which is
// recycled.
#ifndef ZOQMAP_WINDOW_MODEL_H
#define ZOQMAP_WINDOW_MODEL_H

#include <algorithm>
#include <numeric>
#include <cstdint>
#include <vector>

#include "ACE_MemoryMappedFile.h"

struct ModelWindow {
    std::int64_t offset = 0, size = 0;
    bool mapped = false;
    int refs = 0;
};

struct WindowModel {
    std::vector<ModelWindow> chain{ModelWindow{}};
    std::vector<int> idle; // indices into chain, in release order
    int max = 3;
    std::int64_t ws = 0x70000;
    std::int64_t fileEnd = 0; // a writable file grows to the end of every window it maps
    int recycled = 0;
    bool released = false;

    // The index of the window that serves the request.
    int alloc(std::int64_t offset, std::int64_t size, int flag) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            ModelWindow& w = chain[i];
            if (!w.mapped) return map(static_cast<int>(i), offset, size, i == 0 ? flag : 0);
            if (w.offset <= offset && offset + std::max<std::int64_t>(size, 1) <= w.offset + w.size)
                return claim(static_cast<int>(i));
        }
        if (static_cast<int>(chain.size()) >= max && !idle.empty()) {
            const int i = idle.front();
            idle.erase(idle.begin());
            ++recycled;
            return map(i, offset, size, 0);
        }
        chain.push_back(ModelWindow{});
        return map(static_cast<int>(chain.size()) - 1, offset, size, 0);
    }
    int map(int i, std::int64_t offset, std::int64_t size, int flag) {
        ModelWindow& w = chain[i];
        w.offset = offset - offset % WINDOW_ALIGN;
        const std::int64_t delta = offset - w.offset;
        w.size = flag != 0 ? delta + size : ws * ((delta + size + ws) / ws);
        w.mapped = true;
        w.refs = 0;
        fileEnd = std::max(fileEnd, w.offset + w.size);
        return claim(i);
    }
    int claim(int i) {
        idle.erase(std::remove(idle.begin(), idle.end(), i), idle.end());
        ++chain[i].refs;
        return i;
    }
    void release(int i) {
        ModelWindow& w = chain[i];
        if (w.refs > 0) --w.refs;
        if (w.refs == 0 && std::find(idle.begin(), idle.end(), i) == idle.end()) idle.push_back(i);
    }
    // The window limit is always taken; a window size the cache can't use is not.
    void setLcm(std::int64_t page, int limit, int multiplier) {
        max = limit;
        if (page < 1 || multiplier < 1) return;
        const std::int64_t units = page / std::gcd(page, WINDOW_ALIGN);
        if (units > 0x7FFFFFFF / WINDOW_ALIGN) return;
        const std::int64_t size = std::lcm(page, WINDOW_ALIGN) * multiplier;
        if (size > 0x7FFFFFFF) return;
        ws = size;
    }
    // CloseMap took window i's mapping away: it is empty, and maps again for the next request
    // that reaches it.
    void closeMap(int i) {
        chain[i] = ModelWindow{};
        idle.erase(std::remove(idle.begin(), idle.end(), i), idle.end());
    }
    void releaseAll() {
        chain.clear();
        idle.clear();
        released = true;
    }
};

#endif
