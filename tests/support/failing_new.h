// A replaced global operator new that fails on demand and counts allocations.
#ifndef ZOQMAP_FAILING_NEW_H
#define ZOQMAP_FAILING_NEW_H

// Allocations that succeed before one throws std::bad_alloc; -1: none fails. One failure
// resets it to -1.
extern int g_alloc_fail_after;
extern long g_alloc_count;

#endif
