// The fixture of every test that replaces entries of the tables of system calls: a fresh
// directory, and the tables put back whole after each test, passed or failed, so that no
// replaced call reaches the next test.
#ifndef ZOQMAP_FAULT_FIXTURE_H
#define ZOQMAP_FAULT_FIXTURE_H

#include "test_support.h"
#include "platform/os_calls.h"
#ifndef _WIN32 // the Linux body's own system-call table, below the table of primitives
#include "platform/linux/syscalls.h"
#endif

class FaultFixture : public TempDir {
protected:
    void TearDown() override {
        zoq_os_restore();
#ifndef _WIN32
        zoq_sys_restore();
#endif
        TempDir::TearDown();
    }
};

#endif
