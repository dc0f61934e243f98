#pragma once

#include <cstdint>

namespace quillmarshal {

// The process-wide counter behind every "id" and "xid" a client sends. Ids are drawn by one
// atomic step, in the order sends reach it, shared by all clients and threads: the first id
// of a process is 2, then 3, 4 and so on. The counter is 64 bits wide, so an id is never
// handed out twice in a process and never 0 (which SendRequestEx uses for "not sent").
//
// Threads: any; no lock.
std::int64_t NextRequestID();

// Tests only: makes `lastID` the last id handed out, so the next NextRequestID() returns
// lastID + 1. Lets a test reach large ids without sending billions of messages; it must not
// race with sends.
void SetLastRequestIDForTesting(std::int64_t lastID);

}  // namespace quillmarshal
