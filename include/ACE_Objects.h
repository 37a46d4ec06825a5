// The process-wide last-error record and the pointer queue.
#ifndef ZOQMAP_ACE_OBJECTS_H
#define ZOQMAP_ACE_OBJECTS_H

#include <string>

#include "zoqmap_export.h"

// The last error of the process, held in static members, and the token the library throws.
// A token carries nothing: constructing one writes the record; whoever catches it reads the
// record through ZOQ_GetLastError or the getters. It is deliberately not a std::exception.
// Threads may raise and read at once: each write and each read holds the record's lock, so a
// read returns one raise's record whole, whichever thread raised last.
class ZOQ_EXPORT ZOQ_ErrorHandler {
public:
    ZOQ_ErrorHandler(const std::string& file, const std::string& func, int line, int error);
    ZOQ_ErrorHandler(const ZOQ_ErrorHandler&) = default;
    ~ZOQ_ErrorHandler();
    ZOQ_ErrorHandler& operator=(const ZOQ_ErrorHandler& other);

    static void ZOQ_SetLastError(const std::string& file, const std::string& func, int line,
                                 int error);
    // Fills "File: %s Line: %d" and "Function: %s" (each at most 255 characters), marks the
    // error as read and returns its number; returns 0 and touches nothing when none is pending.
    static int ZOQ_GetLastError(std::string& fileLine, std::string& funcLine);
    static const std::string ZOQ_GetErrorFileName();
    static const std::string ZOQ_GetErrorFunctionName();
    static int ZOQ_GetErrorLine();
    static int ZOQ_GetErrorNum();

private:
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
    // One released node kept for the next push: a window that goes idle and is claimed again
    // then costs no allocation.
    QueueNode* m_spare;
};

#endif
