// The flag grammar on a table other than the service's: where the list ends, so that a command
// and its own flags can follow, and the environment only when the caller asks for it.
#include "flags.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace blacklist {
namespace {

struct Tool {
  std::string socket = "/run/x.sock";
  int64_t forNs = 0;
  bool verbose = false;
};

constexpr std::array<FlagDef<Tool>, 3> kTool = {
    textFlag("socket", &Tool::socket, "the socket"),
    durationFlag("for", &Tool::forNs, "how long"),
    boolFlag("verbose", &Tool::verbose, "say more"),
};

struct Parsed {
  FlagsResult result;
  Tool tool;
};

Parsed parseTool(std::vector<const char*> args, int first, const char* const* envp) {
  args.insert(args.begin(), "tool");
  Parsed r;
  r.result =
      parseFlags<Tool>(kTool, static_cast<int>(args.size()), args.data(), first, envp, r.tool);
  return r;
}

TEST(FlagsTest, TellsWhereTheListEnded) {
  struct Case {
    std::vector<const char*> args;
    int first;
    int next;
  };
  const Case cases[] = {
      {{}, 1, 1},
      {{"-verbose", "block", "-for", "1h"}, 1, 2},  // the command and its flags stay unread
      {{"-socket", "-verbose", "x"}, 1, 3},         // a value may look like a flag
      {{"-verbose", "--", "-for"}, 1, 3},           // "--" is consumed
      {{"-verbose", "-", "x"}, 1, 2},
      {{"block", "-for=2s", "a"}, 2, 3},  // reading may start after a command
      {{"-test.v"}, 1, 1},
  };
  for (const auto& c : cases) {
    Parsed r = parseTool(c.args, c.first, nullptr);
    EXPECT_TRUE(r.result.ok()) << ::testing::PrintToString(c.args) << r.result.error;
    EXPECT_EQ(r.result.next, c.next) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagsTest, HelpErrorsAndTheMarksOfTheCommandLine) {
  Parsed help = parseTool({"-verbose", "--help", "-nope"}, 1, nullptr);
  EXPECT_EQ(help.result.end, FlagsResult::End::kHelp);

  Parsed bad = parseTool({"-for", "5"}, 1, nullptr);
  EXPECT_EQ(bad.result.end, FlagsResult::End::kError);
  EXPECT_EQ(bad.result.error,
            "invalid value \"5\" for flag -for: time: missing unit in duration \"5\"");

  const char* env[] = {"SOCKET=/env.sock", "VERBOSE=", "FOR=1s", nullptr};
  Parsed withEnv = parseTool({"-for=2s"}, 1, env);
  ASSERT_TRUE(withEnv.result.ok());
  EXPECT_EQ(withEnv.tool.socket, "/env.sock");
  EXPECT_TRUE(withEnv.tool.verbose);
  EXPECT_EQ(withEnv.tool.forNs, 2'000'000'000);  // the command line wins
  EXPECT_TRUE(withEnv.result.commandLineGave("for"));
  EXPECT_FALSE(withEnv.result.commandLineGave("socket"));

  Parsed noEnv = parseTool({}, 1, nullptr);
  EXPECT_EQ(noEnv.tool.socket, "/run/x.sock");
}

TEST(FlagsTest, UsageLinesOfAnyTable) {
  EXPECT_EQ(flagLines<Tool>(kTool),
            "  -for=0s: how long\n"
            "  -socket=\"/run/x.sock\": the socket\n"
            "  -verbose=false: say more\n");
}

}  // namespace
}  // namespace blacklist
