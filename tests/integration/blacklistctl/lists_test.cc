// blacklistctl's networks and allowlist against a real redis-server: the four list commands,
// why, import (formats, dry run, feeds, special-use networks) and export.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "redis_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ctlProgramPath;
using testing_support::Process;
using testing_support::RedisServer;

// Runs the blacklistctl program as a child process against a private redis-server, then compares
// its exit status, output and error text with the keys left in Redis. Most runs go through the
// fixture's ctl(), which returns a Ran; tests seed and inspect Redis directly through redis_, so
// the tool is not checked only by its own reports. Block entries are keys under "bl:", allow
// entries under "al:", and a feed's members are a set under "blacklist:feed:". The expected status
// is 2 for a usage error, 1 for a missing file or a Redis error, and 0 otherwise, even when import
// skips lines.
struct Ran {
  int status;
  std::string out, err;
};

// A case-sensitive substring test, for output whose remainder is not pinned, such as the tail
// after "(given as".
bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ListsTest : public ::testing::Test {
 protected:
  // Only SCAN can list, as for the tool's other tests.
  ListsTest() : redis_(RedisServer::Transport::kUnix, {"--rename-command", "KEYS", ""}) {}

  // Runs the tool once to its end. Standard input is closed even when there is no input, because
  // `import -` reads until end of file and would otherwise wait until the 30s limit. Standard
  // error is fetched last, once the process has exited.
  Ran ctl(std::vector<std::string> args, const std::string& input = {}) {
    Process p(ctlProgramPath(), std::move(args), {"REDIS_ADDRESS=" + redis_.address()});
    if (!input.empty()) p.write(input);
    p.closeStdin();
    std::string out = p.readAll(30s);
    int status = p.wait(30s);
    return {status, out, p.stderrAfterExit()};
  }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file, so a child started afterwards reads the whole text. Reusing a name overwrites the
  // earlier file.
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = redis_.dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Counts keys of every kind, feed sets included, and gives the number as text, so callers
  // compare it with strings.
  std::string dbsize() { return redis_.command({"DBSIZE"}); }

  // googletest builds a new fixture for each test, so each one has its own server and no test sees
  // another's keys.
  RedisServer redis_;
};

// Every form an operator types becomes the one key that the service asks for.
TEST_F(ListsTest, BlockAndAllowEachForm) {
  struct Case {
    std::vector<std::string> args;
    std::string key, line;
  };
  const Case cases[] = {
      {{"block", "203.0.113.0/24"}, "bl:203.0.113.0/24", "listed 203.0.113.0/24 with no expiry"},
      {{"block", "2001:DB8:1:2::/64"},
       "bl:2001:db8:1:2::/64",
       "listed 2001:db8:1:2::/64 (given as 2001:DB8:1:2::/64) with no expiry"},
      {{"block", "::ffff:198.51.100.0/120"},
       "bl:198.51.100.0/24",
       "listed 198.51.100.0/24 (given as ::ffff:198.51.100.0/120)"},
      {{"block", "198.51.100.7/32"}, "bl:198.51.100.7", "listed 198.51.100.7 (given as"},
      {{"block", "-v6-prefix", "48", "2001:db8:5:6::7"},
       "bl:2001:db8:5::/48",
       "listed 2001:db8:5::/48 (given as 2001:db8:5:6::7) with no expiry"},
      {{"block", "-v6-prefix", "48", "192.0.2.7"}, "bl:192.0.2.7", "listed 192.0.2.7 with no"},
      {{"block", "-v6-prefix", "48", "2001:db8:9::/56"}, "bl:2001:db8:9::/56", "listed"},
      {{"allow", "2001:db8:7::/48"}, "al:2001:db8:7::/48", "allowed 2001:db8:7::/48 with no"},
      {{"allow", "::ffff:203.0.113.9"}, "al:203.0.113.9", "allowed 203.0.113.9 (given as"},
      {{"allow", "-v6-prefix", "64", "2001:db8:7:1::9"}, "al:2001:db8:7:1::/64", "allowed"},
  };
  for (const Case& c : cases) {
    Ran r = ctl(c.args);
    ASSERT_EQ(r.status, 0) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(redis_.command({"GET", c.key}), "1") << c.key;
    // PTTL answers -1 for a key without expiry and -2 for a missing key, so this tells the two
    // apart.
    EXPECT_EQ(redis_.command({"PTTL", c.key}), "-1") << c.key;
    EXPECT_TRUE(has(r.out, c.line)) << r.out;
  }
  // Ten cases, ten keys: an extra key written beside the expected one would show here.
  EXPECT_EQ(dbsize(), std::to_string(std::size(cases)));

  Ran r = ctl({"allow", "-for", "1h", "198.51.100.0/24"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "allowed 198.51.100.0/24 for 1h0m0s")) << r.out;
  // One hour is 3,600,000 ms; the bound leaves ten seconds for a slow run. The -1 of a key without
  // expiry fails it too.
  EXPECT_GT(std::stol(redis_.command({"PTTL", "al:198.51.100.0/24"})), 3'590'000);

  // Taking off: the network's own key, in any spelling; an address inside it is another key.
  r = ctl({"unblock", "::ffff:203.0.113.0/120", "203.0.113.5", "-v6-prefix"});
  EXPECT_EQ(r.status, 2);  // flags come before the entries
  r = ctl(
      {"unblock", "-v6-prefix", "48", "::ffff:203.0.113.0/120", "203.0.113.5", "2001:db8:5::1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "unlisted 203.0.113.0/24\n203.0.113.5 was not listed\nunlisted 2001:db8:5::/48\n"
            "The service's default snapshot picks this up within 15s (direct lookups, "
            "-cached=false, at once).\n");
  // Both spellings name one key, so the first removes it and the second finds it gone.
  r = ctl({"disallow", "2001:DB8:7::/48", "2001:db8:7::/48"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "disallowed 2001:db8:7::/48\n2001:db8:7::/48 was not allowed\n")) << r.out;
  EXPECT_EQ(redis_.command({"EXISTS", "bl:203.0.113.0/24"}), "0");
  EXPECT_EQ(redis_.command({"EXISTS", "al:2001:db8:7::/48"}), "0");
}

// One bad argument, and nothing is written: the error names what was meant.
TEST_F(ListsTest, RefusesNetworksWithHostBitsAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"block", "198.51.100.0/24", "203.0.113.7/24"},
       "blacklistctl: 203.0.113.7/24 has host bits set; did you mean 203.0.113.0/24?\n"},
      {{"allow", "2001:db8::1/64"},
       "blacklistctl: 2001:db8::1/64 has host bits set; did you mean 2001:db8::/64?\n"},
      {{"block", "203.0.113.0/33"}, "\"203.0.113.0/33\" is not a network"},
      {{"block", "-v6-prefix", "0", "2001:db8::1"}, "-v6-prefix must be 1 to 128, not 0"},
      {{"allow", "-for", "500us", "203.0.113.7"}, "-for must be at least 1ms"},
  };
  for (const Case& c : cases) {
    Ran r = ctl(c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(has(r.err, c.error)) << r.err;
    EXPECT_TRUE(has(r.err, "-h\" for its usage.")) << r.err;
  }
  EXPECT_EQ(dbsize(), "0");
}

TEST_F(ListsTest, WhyNamesTheDecidingKeys) {
  redis_.set("bl:203.0.113.0/24", "1");
  // 90000 ms is the 1m30s that the expiry checks below look for.
  redis_.command({"SET", "bl:203.0.113.7", "1", "PX", "90000"});
  redis_.set("bl:2001:db8::/32", "1");
  redis_.set("al:2001:db8:1::/48", "1");
  redis_.set("bl:198.51.100.0/24", "1");
  redis_.set("al:198.51.100.9", "1");
  redis_.set("bl:192.0.2.0/24", "junk-network-key-value");
  redis_.set("bl:10.0.0.0/33", "1");  // no network: matches nothing

  struct Case {
    std::string address;
    std::vector<std::string> lines;  // in this order
  };
  const Case cases[] = {
      {"203.0.113.7",
       {"bl:203.0.113.7 blocks 203.0.113.7 (expires in 1m",
        "bl:203.0.113.0/24 blocks 203.0.113.7 (no expiry)\n", "result: blocked\n"}},
      {"::ffff:203.0.113.8",
       {"bl:203.0.113.0/24 blocks 203.0.113.8 (no expiry)\nresult: blocked\n"}},
      {"2001:db8:1::5",
       {"al:2001:db8:1::/48 allows 2001:db8:1::5 (no expiry)\n",
        "bl:2001:db8::/32 blocks 2001:db8:1::5 (no expiry)\n",
        "result: allowed (an allow wins over any block)\n"}},
      {"198.51.100.9",
       {"al:198.51.100.9 allows", "bl:198.51.100.0/24 blocks", "result: allowed (an allow"}},
      {"198.51.100.10", {"bl:198.51.100.0/24 blocks 198.51.100.10 (no expiry)\nresult: blocked"}},
      {"203.0.114.1", {"result: not listed\n"}},
  };
  for (const Case& c : cases) {
    Ran r = ctl({"why", c.address});
    ASSERT_EQ(r.status, 0) << r.err;
    // Search position: each line found moves it past its own end, so the next must come later in
    // the output. A missing line leaves it where it was, and the remaining lines are still
    // checked.
    size_t at = 0;
    for (const std::string& line : c.lines) {
      const size_t found = r.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.address << ": " << line << "\nin:\n" << r.out;
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_EQ(r.out.find("10.0.0.0/33"), std::string::npos) << r.out;
  }
  // The time left, in whole seconds rounded up: 1m30s, or a second less on a slow machine.
  Ran r = ctl({"why", "203.0.113.7"});
  // For example, 89,400 ms left rounds up to 90 s and prints 1m30s; 88,950 ms rounds up to 89 s
  // and prints 1m29s.
  EXPECT_TRUE(has(r.out, "(expires in 1m30s)") || has(r.out, "(expires in 1m29s)")) << r.out;

  // why takes exactly one address: none, a network, or two addresses are all usage errors.
  EXPECT_EQ(ctl({"why"}).status, 2);
  EXPECT_EQ(ctl({"why", "203.0.113.0/24"}).status, 2);
  EXPECT_EQ(ctl({"why", "203.0.113.7", "198.51.100.9"}).status, 2);
}

// -cookie: the cookie check of `cookie -check`, with the single address as the list.
TEST_F(ListsTest, WhyWithACookie) {
  redis_.set("bl:203.0.113.0/24", "1");
  // Started directly rather than through ctl(), which has no way to pass CHECKSUM_SECRET. The
  // check below gets the same secret, as the cookie is valid only under the one that made it.
  Process mint(ctlProgramPath(), {"cookie", "-addresses", "203.0.113.7"},
               {"REDIS_ADDRESS=" + redis_.address(), "CHECKSUM_SECRET=s3cret"});
  mint.closeStdin();
  std::string value = mint.readAll(30s);
  ASSERT_EQ(mint.wait(30s), 0);
  // Keeps the first line without its newline, so that the value can be passed as an argument.
  value = value.substr(0, value.find('\n'));

  // Here -cookie follows the address, and in the run below it precedes it; why must accept both
  // orders.
  Process good(ctlProgramPath(), {"why", "203.0.113.7", "-cookie", value},
               {"REDIS_ADDRESS=" + redis_.address(), "CHECKSUM_SECRET=s3cret"});
  good.closeStdin();
  const std::string out = good.readAll(30s);
  EXPECT_EQ(good.wait(30s), 0);
  EXPECT_TRUE(has(out,
                  "result: blocked\ncookie: valid: the service accepts this checksum cookie "
                  "for 203.0.113.7 (so the blocked address passes)\n"))
      << out;

  // Made for another address: refused, and why; the command still answered.
  Ran r = ctl({"why", "-cookie", value, "203.0.113.8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "cookie: not valid: wrong secret or wrong address list")) << r.out;
}

constexpr char kMixedList[] =
    "; Spamhaus-style DROP list\n"
    "; Last-Modified: Thu, 01 Jan 2026\n"
    "203.0.113.0/24 ; SBL123456\n"
    "# netset header\n"
    "198.51.100.0/25\n"
    "\n"
    "  192.0.2.7   # a single address, trailing comment\r\n"
    "2001:DB8:AB::/48\n"
    "203.0.113.0/24\n"  // twice: listed once
    "198.51.100.200/25\n"
    "10.1.0.0/16\n"
    "not-an-address\n"
    "::1\n";

TEST_F(ListsTest, ImportReadsEachFormatAndRefusesWhatItMustNot) {
  // One entry of the file is listed beforehand, to give the "already there" count something to
  // count.
  redis_.set("bl:192.0.2.7", "1");
  const std::string path = file("mixed.txt", kMixedList);

  Ran dry = ctl({"import", "-dry-run", path});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "would add 203.0.113.0/24\nwould add 198.51.100.0/25\nwould add 2001:db8:ab::/48\n"
            "dry run: would add 3, already there 1, would remove 0, refused 4; nothing "
            "written\n");
  EXPECT_EQ(dbsize(), "1");

  Ran r = ctl({"import", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "added 3, already there 1, removed 0, refused 4\n")) << r.out;
  // In a /25 the last octet keeps only its top bit, so 200 becomes 128 in the suggestion. Skipped
  // lines are reported here, yet the status stays 0.
  EXPECT_EQ(r.err,
            "line 10: 198.51.100.200/25 has host bits set; did you mean 198.51.100.128/25? "
            "(skipped)\n"
            "line 11: 10.1.0.0/16 overlaps the special-use network 10.0.0.0/8 (skipped; -force "
            "lists it)\n"
            "line 12: \"not-an-address\" is not an IP address (give IPv4 or IPv6, without port, "
            "brackets or zone) (skipped)\n"
            "line 13: ::1 overlaps the special-use network ::1/128 (skipped; -force lists it)\n");
  for (const char* key :
       {"bl:203.0.113.0/24", "bl:198.51.100.0/25", "bl:192.0.2.7", "bl:2001:db8:ab::/48"}) {
    EXPECT_EQ(redis_.command({"GET", key}), "1") << key;
  }
  EXPECT_EQ(dbsize(), "4");

  r = ctl({"import", "-force", "-for", "1h", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "added 2, already there 4, removed 0, refused 2\n")) << r.out;
  EXPECT_EQ(redis_.command({"GET", "bl:10.1.0.0/16"}), "1");
  // The prefix "bl:" followed by the address "::1".
  EXPECT_EQ(redis_.command({"GET", "bl:::1"}), "1");
  // This key had no expiry before; an entry counted as already there still takes the new -for.
  EXPECT_GT(std::stol(redis_.command({"PTTL", "bl:192.0.2.7"})), 3'590'000);

  // Into the allowlist, from standard input.
  r = ctl({"import", "-allow", "-"}, "198.51.100.0/24\n2001:db8::5\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(redis_.command({"GET", "al:198.51.100.0/24"}), "1");
  EXPECT_EQ(redis_.command({"GET", "al:2001:db8::5"}), "1");

  EXPECT_EQ(ctl({"import"}).status, 2);
  EXPECT_EQ(ctl({"import", "-feed", "a b", path}).status, 2);
  r = ctl({"import", redis_.dir() + "/missing.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "missing.txt: No such file")) << r.err;
}

// A feed's import takes away what left the feed, unless another feed still lists it.
TEST_F(ListsTest, ImportKeepsAFeedInStep) {
  ASSERT_EQ(ctl({"import", "-feed", "drop", "-"}, "203.0.113.0/24\n198.51.100.0/24\n192.0.2.0/24\n")
                .status,
            0);
  ASSERT_EQ(ctl({"import", "-feed", "other", "-"}, "192.0.2.0/24\n").status, 0);
  redis_.set("bl:198.51.100.7", "1");  // listed by hand: no feed's business

  Ran dry = ctl({"import", "-feed", "drop", "-dry-run", "-"}, "203.0.113.0/24\n2001:db8::/32\n");
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(has(dry.out, "would add 2001:db8::/32\n")) << dry.out;
  EXPECT_TRUE(has(dry.out, "would remove 198.51.100.0/24\n")) << dry.out;
  EXPECT_TRUE(has(dry.out, "would keep 192.0.2.0/24: the feed other lists it too\n")) << dry.out;
  EXPECT_TRUE(has(dry.out, "dry run: would add 1, already there 1, would remove 1, refused 0"))
      << dry.out;
  // A dry run must leave the feed's own record alone as well as the listed keys, or the real
  // import below would compute a different change.
  EXPECT_EQ(redis_.command({"SCARD", "blacklist:feed:drop"}), "3");
  EXPECT_EQ(redis_.command({"EXISTS", "bl:198.51.100.0/24"}), "1");

  Ran r = ctl({"import", "-feed", "drop", "-"}, "203.0.113.0/24\n2001:db8::/32\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "kept 192.0.2.0/24: the feed other lists it too\n")) << r.out;
  EXPECT_TRUE(has(r.out, "added 1, already there 1, removed 1, refused 0\n")) << r.out;
  EXPECT_EQ(redis_.command({"EXISTS", "bl:198.51.100.0/24"}), "0");
  EXPECT_EQ(redis_.command({"GET", "bl:192.0.2.0/24"}), "1");
  EXPECT_EQ(redis_.command({"GET", "bl:198.51.100.7"}), "1");
  // The key survives, but drop gives up its membership. That leaves other as the only holder,
  // which is why emptying other deletes the key at the end.
  EXPECT_EQ(redis_.command({"SISMEMBER", "blacklist:feed:drop", "bl:192.0.2.0/24"}), "0");
  EXPECT_EQ(redis_.command({"SISMEMBER", "blacklist:feed:drop", "bl:2001:db8::/32"}), "1");
  EXPECT_EQ(redis_.command({"SCARD", "blacklist:feed:drop"}), "2");

  Ran exported = ctl({"export", "-feed", "drop"});
  EXPECT_EQ(exported.out, "203.0.113.0/24\n2001:db8::/32\n");

  // The other feed empties: now nothing keeps its key.
  r = ctl({"import", "-feed", "other", "-"}, "# nothing left\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "removed 1")) << r.out;
  EXPECT_EQ(redis_.command({"EXISTS", "bl:192.0.2.0/24"}), "0");
}

// A reply of Redis's error type stops the import with the reason, rather than miscounting.
TEST_F(ListsTest, ImportStopsAtARedisError) {
  ASSERT_EQ(ctl({"import", "-feed", "a", "-"}, "203.0.113.0/24\n").status, 0);
  // Emptying feed a means asking whether another feed holds its network. Feed b is a string here,
  // so a set command on it gets WRONGTYPE.
  redis_.set("blacklist:feed:b", "not a set");
  Ran r = ctl({"import", "-feed", "a", "-"}, "# empty now\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "blacklistctl: Redis at " + redis_.address() + ": WRONGTYPE")) << r.err;
}

TEST_F(ListsTest, ExportImportRoundTrip) {
  for (const char* key :
       {"bl:203.0.113.7", "bl:203.0.113.0/24", "bl:2001:db8::/32", "bl:2001:db8::7",
        "bl:198.51.100.0/25", "bl:10.0.0.0/8", "bl:junk", "al:192.0.2.0/24", "bl:0.0.0.0/1"}) {
    redis_.set(key, "1");
  }
  Ran first = ctl({"export"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "0.0.0.0/1\n10.0.0.0/8\n198.51.100.0/25\n203.0.113.0/24\n203.0.113.7\n"
            "2001:db8::/32\n2001:db8::7\n");
  // Only bl:junk is counted; the al: key belongs to the other list and is not reported as left
  // out.
  EXPECT_EQ(first.err, "1 keys left out: no address or network (they match nothing)\n");
  EXPECT_EQ(ctl({"export", "-allow"}).out, "192.0.2.0/24\n");

  // `list` shows a network key as it is, not as a key that matches nothing.
  Ran listed = ctl({"list"});
  // The line may stand first or later in the output, so it is matched either after a newline or at
  // the very start.
  EXPECT_TRUE(has(listed.out, "\n2001:db8::/32\tno expiry\n") ||
              listed.out.rfind("2001:db8::/32\tno expiry\n", 0) == 0)
      << listed.out;
  EXPECT_TRUE(has(listed.out, "junk\tno expiry\t(not an address")) << listed.out;
  // A third column carries the note for keys that match nothing, so a /32 network must not have
  // one.
  EXPECT_EQ(listed.out.find("/32\tno expiry\t("), std::string::npos) << listed.out;

  // Without emptying the server, the seven entries would count as already there, not as added.
  redis_.flushAll();
  Ran r = ctl({"import", "-force", "-"}, first.out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "added 7, already there 0, removed 0, refused 0")) << r.out;
  EXPECT_EQ(ctl({"export"}).out, first.out);
}

}  // namespace
