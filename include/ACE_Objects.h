// The process-wide last-error record and the pointer queue.
#ifndef ZOQMAP_ACE_OBJECTS_H
#define ZOQMAP_ACE_OBJECTS_H

#include <string>

#include "zoqmap_export.h"

// The last error of the process, held in static members, and the token the library throws.
// A token carries nothing: constructing one writes the record; whoever catches it reads the
// record through ZOQ_GetLastError or the getters. It is deliberately not a std::exception.
// Threads may raise and read at once: each write and each read holds the record's lock, so a
// read returns one raise's record whole, whichever thread raised last. A child forked while
// another thread holds the lock gets it free. The record must not be used from a signal
// handler: one that interrupts a hold waits for itself.
//
// Beside the number the record keeps the system's error (an errno value) of the failed call
// behind a raise of the library; 0 after a refusal and after a write by the host.
class ZOQ_EXPORT ZOQ_ErrorHandler {
public:
    // Writes the record with no system error.
    ZOQ_ErrorHandler(const std::string& file, const std::string& func, int line, int error);
    ZOQ_ErrorHandler(const ZOQ_ErrorHandler&) = default;
    ~ZOQ_ErrorHandler();
    ZOQ_ErrorHandler& operator=(const ZOQ_ErrorHandler& other);

    // Writes the record with no system error.
    static void ZOQ_SetLastError(const std::string& file, const std::string& func, int line,
                                 int error);
    // Fills "File: %s Line: %d" and "Function: %s" (each at most 255 characters), marks the
    // error as read and returns its number; returns 0 and touches nothing when none is pending.
    // Only the number is cleared: the getters still return the rest of the record afterwards.
    static int ZOQ_GetLastError(std::string& fileLine, std::string& funcLine);
    // The same, and the system error of the same raise, in one hold of the record; systemError
    // is left alone too when nothing is pending.
    static int ZOQ_GetLastError(std::string& fileLine, std::string& funcLine, int& systemError);
    static const std::string ZOQ_GetErrorFileName();
    static const std::string ZOQ_GetErrorFunctionName();
    static int ZOQ_GetErrorLine();
    static int ZOQ_GetErrorNum();
    // The errno of the failed system call behind the last raise, 0 when it had none.
    static int ZOQ_GetErrorSystemError();

private:
    // The library's own raises, which record the system error too.
    friend struct ZoqRaiseAccess;
    ZOQ_ErrorHandler(const std::string& file, const std::string& func, int line, int error,
                     int systemError);
    static void Store(const std::string& file, const std::string& func, int line, int error,
                      int systemError);

    // Constant-initialised, so the record is readable before any code of the library has run.
    static std::string m_file_name;
    static std::string m_func_name;
    static int m_line;
    static int m_error_num; // 0: nothing pending
};

// A FIFO of untyped pointers with insertion before a value, removal by value and one cursor.
// It owns its nodes, never what the values point to.
class ZOQ_EXPORT ACE_ZOQ_Queue {
public:
    ACE_ZOQ_Queue();
    ~ACE_ZOQ_Queue();
    ACE_ZOQ_Queue(const ACE_ZOQ_Queue&) = delete;
    ACE_ZOQ_Queue& operator=(const ACE_ZOQ_Queue&) = delete;

    int size();
    void push(void* value);
    void* pop(); // null when empty
    // Inserts value in front of the first node holding anchor; a null anchor or an empty
    // queue appends; an anchor that is not stored changes nothing.
    void insert(void* anchor, void* value);
    void remove(void* value); // the first node holding value, if any
    void begin();
    void* next(); // null once past the tail

private:
    struct QueueNode {
        void* m_value;
        QueueNode* m_next;
    };

    QueueNode* make_node(void* value, QueueNode* next);
    // Detaches node (whose predecessor is prev, or null for the head) and releases it.
    void unlink(QueueNode* prev, QueueNode* node);

    QueueNode* m_head;
    QueueNode* m_tail;
    QueueNode* m_cursor;
    int m_count;
    // One released node kept for the next push: a queue that is pushed and popped in turn
    // then costs no allocation.
    QueueNode* m_spare;
};

#endif
