/*
 * Runs the whole program on one slashless line and expects "OK1" and status 0.
 */
#include <gtest/gtest.h>

#include "process.h"

namespace {

using testing_support::runProgram;

TEST(FilterTest, MalformedLineAnsweredOK1) {
  auto r = runProgram({"-redis-address", "/nonexistent/redis.sock"}, {}, "1.2.3.4\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK1\n");
}

}  // namespace
