// The fixture of every test that replaces entries of the system-call table: a fresh directory,
// and the table put back whole after each test, passed or failed, so that no replaced call
// reaches the next test.
#ifndef ZOQMAP_FAULT_FIXTURE_H
#define ZOQMAP_FAULT_FIXTURE_H

#include "test_support.h"
#ifndef _WIN32 // the replaceable table is the POSIX body's
#include "platform/posix/syscalls.h"
#endif

class FaultFixture : public TempDir {
protected:
    void TearDown() override {
#ifndef _WIN32
        zoq_sys_restore();
#endif
        TempDir::TearDown();
    }
};

#endif
