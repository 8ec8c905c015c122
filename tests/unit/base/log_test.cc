// The process logger's held lines: a thread that holds its lines writes them whole, in order and
// with their date prefix when it flushes them (or when they grow large), while the lines of
// other threads still go out at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "log.h"
#include "log_capture.h"
#include "text.h"

namespace {

using blacklist::flushLog;
using blacklist::holdLogLines;
using blacklist::logf;
using blacklist::logLine;
using testing_support::countOf;
using testing_support::LogCapture;

TEST(LogTest, HeldLinesWaitForTheFlushAndKeepTheirOrder) {
  LogCapture log;
  std::thread([&] {
    holdLogLines();
    logLine("held one");
    logf("held %s\n", {"two"});  // ends with its own line feed: none is added
    EXPECT_EQ(log.text(), "");
    std::thread([] { logLine("other thread"); }).join();  // not held: out at once
    EXPECT_EQ(log.withoutDates(), "other thread\n");
    flushLog();
    EXPECT_EQ(log.withoutDates(), "other thread\nheld one\nheld two\n");
    flushLog();  // nothing held: nothing written
    EXPECT_EQ(countOf(log.text(), "\n"), 3u);
  }).join();
  const std::string text = log.text();
  for (size_t start = 0, nl; start < text.size(); start = nl + 1) {
    nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << text;
    EXPECT_TRUE(testing_support::oneDatedLine(text.substr(start, nl - start))) << text;
  }
}

// Lines that pile up are written without waiting for the flush, each one whole; other threads
// writing at the same time never split one, nor have theirs split.
TEST(LogTest, LargeBatchesGoOutWholeBesideOtherThreads) {
  LogCapture log;
  constexpr int kHeld = 20000, kOther = 2000;
  std::thread other([] {
    for (int i = 0; i < kOther; i++) logf("other line %d", {i});
  });
  std::thread([&] {
    holdLogLines();
    for (int i = 0; i < kHeld; i++) logf("timeout received: letting 2001:db8::%d pass\n", {i});
    // A held buffer is bounded: most of these are out before any flush.
    EXPECT_GT(countOf(log.text(), "timeout received"), kHeld / 2);
    flushLog();
  }).join();
  other.join();

  const std::string text = log.text();
  int nextHeld = 0, nextOther = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unfinished last line";
    std::string one = text.substr(start, nl - start);
    ASSERT_TRUE(testing_support::oneDatedLine(one)) << "not a whole line: " << one;
    const std::string body = one.substr(20);
    int n, end = 0;
    if (sscanf(body.c_str(), "timeout received: letting 2001:db8::%d pass%n", &n, &end) == 1 &&
        static_cast<size_t>(end) == body.size()) {
      ASSERT_EQ(n, nextHeld++) << one;
    } else if (sscanf(body.c_str(), "other line %d%n", &n, &end) == 1 &&
               static_cast<size_t>(end) == body.size()) {
      ASSERT_EQ(n, nextOther++) << one;
    } else {
      FAIL() << "not a line of this test: " << one;
    }
    start = nl + 1;
  }
  EXPECT_EQ(nextHeld, kHeld);
  EXPECT_EQ(nextOther, kOther);
}

}  // namespace
