#include "RequestID.h"

#include <atomic>

namespace quillmarshal {
namespace {

// The last id handed out. Constant-initialised, so it is ready before any static client.
std::atomic<std::int64_t> sLastRequestID{1};

}  // namespace

std::int64_t NextRequestID() { return sLastRequestID.fetch_add(1) + 1; }

void SetLastRequestIDForTesting(std::int64_t lastID) { sLastRequestID.store(lastID); }

}  // namespace quillmarshal
