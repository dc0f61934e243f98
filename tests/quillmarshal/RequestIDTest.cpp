#include "RequestID.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Drawn during static initialisation, before any test runs: the first id of this process.
const std::int64_t kFirstID = quillmarshal::NextRequestID();

TEST(RequestIDTest, FirstIDOfAProcessIsTwoAndIDsRiseByOne) {
  EXPECT_EQ(kFirstID, 2);
  const std::int64_t next = quillmarshal::NextRequestID();
  EXPECT_GT(next, kFirstID);
  EXPECT_EQ(quillmarshal::NextRequestID(), next + 1);
}

}  // namespace
