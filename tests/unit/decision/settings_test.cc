/*
 * Checks how settings are formed from the command line and the environment, down to the exact
 * bytes printed when parsing ends the program. Most tests go through parse, which turns string
 * lists into the C arrays parseSettings expects and hands back both the outcome and the filled
 * settings. Accepted input is compared with default settings altered by the case; refused input
 * must give status 2, one error line and the usage text. The command line is read first and wins
 * over the environment, which is read only if the command line brought neither an error nor a help
 * request. The number, duration and boolean parsers are then tested directly, since their error
 * texts end up inside those messages.
 */
#include "settings.h"
#include "flags.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace blacklist {
namespace {

// The usage text as operators see it, written out in full.
const char kUsage[] =
    "Usage of ./bin/blacklist:\n"
    "  -cached=true: cache the blacklist\n"
    "  -checksum-secret=\"\": the secret to use when calculating the captcha cookie checksum\n"
    "  -cookie-key=\"\": The human cookie AES-256 key (base64-encoded)\n"
    "  -cookie-name=\"kiv\": the name of the captcha cookie\n"
    "  -cpuprofile=\"\": profile the CPU usage\n"
    "  -ignore-private-ips=true: igore private IPs when building the checksum\n"
    "  -memprofile=\"\": profile the program memory\n"
    "  -pidfile=\"/tmp/kiv.pid\": the PID file to use\n"
    "  -random-sleep=false: sleep randomly while looking up IPs on the blacklist to simulate "
    "timeouts\n"
    "  -redis-address=\"127.0.0.1:6379\": The address of the redis server\n"
    "  -redis-database=0: The redis database to use\n"
    "  -socket=\"\": listen for HTTP requests using a unix domain socket\n"
    "  -timeout=10ms: wait this long for a redis response\n"
    "  -trace=false: trace the decisions the program makes\n"
    "  -version=false: Show the program version\n";

// parseSettings returns the outcome but writes the settings through a reference, so both are kept
// together for the checks.
struct Parsed {
  SettingsOutcome outcome;
  Settings settings;
};

// The pointer arrays borrow the characters of args and env, which outlive the call to
// parseSettings. The first argument is the program name and must match the one in kUsage, because
// the usage heading repeats it.
Parsed parse(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<const char*> argv{"./bin/blacklist"};
  for (const auto& a : args) argv.push_back(a.c_str());
  // The closing null follows the C convention for argv and is not an argument, hence the size() -
  // 1 passed as the count below.
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  for (const auto& e : env) envp.push_back(e.c_str());
  // No count is passed for the environment, so this null is the only mark of its end; without it
  // the reader would run past the array.
  envp.push_back(nullptr);
  Parsed r;
  r.outcome =
      parseSettings(static_cast<int>(argv.size() - 1), argv.data(), envp.data(), r.settings);
  return r;
}

// All fifteen values in one text, so that a failure shows every difference at once.
std::string describe(const Settings& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  // A setting added to Settings must be added here as well, or expectAccepted will not notice when
  // it has the wrong value. The timeout is shown in nanoseconds, so 10ms reads 10000000.
  return "redis-address=" + s.redisAddress + " redis-database=" + std::to_string(s.redisDatabase) +
         " timeout=" + std::to_string(s.timeoutNs) + " checksum-secret=" + s.checksumSecret +
         " cookie-name=" + s.cookieName + " cookie-key=" + s.cookieKey +
         " ignore-private-ips=" + b(s.ignorePrivateIPs) + " cached=" + b(s.cached) +
         " random-sleep=" + b(s.randomSleep) + " memprofile=" + s.memprofile +
         " cpuprofile=" + s.cpuprofile + " version=" + b(s.version) + " trace=" + b(s.trace) +
         " socket=" + s.socket + " pidfile=" + s.pidfile;
}

// One input that must let the program carry on. A null change means that the input leaves the
// defaults as they are.
struct AcceptCase {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::function<void(Settings&)> change;  // applied to the defaults to form the expectation
};

// Accepted means no exit and not a byte on either stream. The whole of the settings is compared,
// not just the field a case is about, so an option that also disturbs another one is caught.
void expectAccepted(const AcceptCase& c) {
  Parsed r = parse(c.args, c.env);
  std::string where = ::testing::PrintToString(c.args) + " env " + ::testing::PrintToString(c.env);
  EXPECT_FALSE(r.outcome.exit) << where;
  EXPECT_EQ(r.outcome.stderrText, "") << where;
  EXPECT_EQ(r.outcome.stdoutText, "") << where;
  Settings want;
  // An empty std::function throws when called, so cases with a null change skip this and compare
  // with the plain defaults.
  if (c.change) c.change(want);
  EXPECT_EQ(describe(r.settings), describe(want)) << where;
}

// Expects the exact text, so a changed default, a new option or a reworded description needs the
// same edit in kUsage, on which the error and help tests rely too.
TEST(SettingsTest, UsageTextListsPrintedDefaultsInNameOrder) {
  EXPECT_EQ(usageText("./bin/blacklist"), kUsage);
}

TEST(SettingsTest, CommandLineGrammar) {
  // What an empty argument means depends on its place: after -cookie-name it is the value and
  // -trace is still read, but where an option is expected it ends the list. Zero is the one
  // duration here without a unit, 1h30m is 5400 seconds or 5'400'000'000'000 ns, and database
  // numbers take base prefixes, so 0x10 is 16 and 010 is 8. Names starting with "test." end the
  // list quietly.
  const AcceptCase cases[] = {
      {{}, {}, nullptr},
      // One or two dashes are the same.
      {{"-trace"}, {}, [](Settings& s) { s.trace = true; }},
      {{"--trace"}, {}, [](Settings& s) { s.trace = true; }},
      // A boolean never takes the next argument: "false" ends the list.
      {{"-trace", "false", "-random-sleep"}, {}, [](Settings& s) { s.trace = true; }},
      {{"-cached=false", "--ignore-private-ips=0", "-random-sleep=T"},
       {},
       [](Settings& s) {
         // The three options use three spellings of a boolean, false, 0 and T, and mix one and two
         // dashes, to show that neither changes the meaning.
         s.cached = false;
         s.ignorePrivateIPs = false;
         s.randomSleep = true;
       }},
      // Three spellings of the same socket path.
      {{"--socket=/run/kiv.sock"}, {}, [](Settings& s) { s.socket = "/run/kiv.sock"; }},
      {{"-socket=/run/kiv.sock"}, {}, [](Settings& s) { s.socket = "/run/kiv.sock"; }},
      {{"-socket", "/run/kiv.sock"}, {}, [](Settings& s) { s.socket = "/run/kiv.sock"; }},
      // Other kinds take the next argument whatever it looks like, an empty one included.
      {{"-cookie-name", "-trace"}, {}, [](Settings& s) { s.cookieName = "-trace"; }},
      {{"-cookie-name", "", "-trace"},
       {},
       [](Settings& s) {
         s.cookieName = "";
         s.trace = true;
       }},
      {{"-cookie-name="}, {}, [](Settings& s) { s.cookieName = ""; }},
      // The first "=" separates name and value.
      {{"-redis-address=a=b"}, {}, [](Settings& s) { s.redisAddress = "a=b"; }},
      {{"-timeout", "0"}, {}, [](Settings& s) { s.timeoutNs = 0; }},
      {{"-timeout=1h30m"}, {}, [](Settings& s) { s.timeoutNs = 5'400'000'000'000; }},
      {{"-redis-database", "0x10"}, {}, [](Settings& s) { s.redisDatabase = 16; }},
      {{"-redis-database", "010"}, {}, [](Settings& s) { s.redisDatabase = 8; }},
      {{"-redis-database=-3"}, {}, [](Settings& s) { s.redisDatabase = -3; }},
      // The last of several values counts.
      {{"-timeout=1s", "--timeout", "2s"}, {}, [](Settings& s) { s.timeoutNs = 2'000'000'000; }},
      // Ends of the option list: the rest is left unread, bad options included.
      {{"--", "-trace"}, {}, nullptr},
      {{"-", "-trace"}, {}, nullptr},
      {{"", "-trace"}, {}, nullptr},
      {{"serve", "-nope"}, {}, nullptr},
      {{"-trace", "--", "-nope"}, {}, [](Settings& s) { s.trace = true; }},
      {{"-test.v", "-trace"}, {}, nullptr},
      {{"-trace", "--test.run=X", "-nope"}, {}, [](Settings& s) { s.trace = true; }},
  };
  for (const auto& c : cases) expectAccepted(c);
}

TEST(SettingsTest, ErrorsPrintOneLineAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // The expected first line of stderr without its newline, which the check adds before the
    // usage.
    std::string line;
  };
  // Messages show the name with one dash however many were typed, so --nope=1 is reported as
  // -nope. Names are case-sensitive, and a bare -test is unknown although names starting with
  // "test." are let through. The two blanks in "for  -trace" belong to the expected text. An empty
  // boolean is refused on the command line, while the environment accepts one.
  const Case cases[] = {
      {{"---trace"}, {}, "bad flag syntax: ---trace"},
      {{"-=x"}, {}, "bad flag syntax: -=x"},
      {{"--=1"}, {}, "bad flag syntax: --=1"},
      {{"-nope"}, {}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, {}, "flag provided but not defined: -nope"},
      {{"-TRACE"}, {}, "flag provided but not defined: -TRACE"},
      {{"-test"}, {}, "flag provided but not defined: -test"},
      {{"-trace=yes"},
       {},
       R"(invalid boolean value "yes" for  -trace: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {{"--cached="},
       {},
       R"(invalid boolean value "" for  -cached: strconv.ParseBool: parsing "": invalid syntax)"},
      {{"-timeout"}, {}, "flag needs an argument: -timeout"},
      {{"-trace", "--socket"}, {}, "flag needs an argument: -socket"},
      {{"-timeout", "5"},
       {},
       R"(invalid value "5" for flag -timeout: time: missing unit in duration "5")"},
      {{"-timeout=5x"},
       {},
       R"(invalid value "5x" for flag -timeout: time: unknown unit "x" in duration "5x")"},
      {{"-redis-database", "abc"},
       {},
       R"(invalid value "abc" for flag -redis-database: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"-redis-database=08"},
       {},
       R"(invalid value "08" for flag -redis-database: strconv.ParseInt: parsing "08": invalid syntax)"},
      // %q escapes the value.
      {{"-timeout=\"\n"},
       {},
       R"(invalid value "\"\n" for flag -timeout: time: invalid duration "\"\n")"},
      // Only the first error counts, and a command-line error comes before the environment.
      {{"-nope", "-timeout=x"}, {}, "flag provided but not defined: -nope"},
      {{"-other"}, {"CACHED=no"}, "flag provided but not defined: -other"},
      {{"-version", "-nope"}, {}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    Parsed r = parse(c.args, c.env);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.outcome.exit) << where;
    EXPECT_EQ(r.outcome.status, 2) << where;
    EXPECT_EQ(r.outcome.stdoutText, "") << where;
    // Comparing the whole of stderr proves that one error is reported and that the usage follows
    // it directly, with nothing before or after.
    EXPECT_EQ(r.outcome.stderrText, c.line + "\n" + kUsage) << where;
  }
}

TEST(SettingsTest, UsageAfterAnErrorShowsDefaultsNotValuesGiven) {
  // The first two options are valid and come before the bad one, so they are already parsed when
  // the error occurs. The usage must still show 10ms and "kiv", which means it cannot be built
  // from the settings being filled.
  Parsed r = parse({"-timeout=1s", "-cookie-name=other", "-redis-database", "abc"});
  EXPECT_EQ(r.outcome.stderrText,
            std::string("invalid value \"abc\" for flag -redis-database: strconv.ParseInt: "
                        "parsing \"abc\": invalid syntax\n") +
                kUsage);
}

TEST(SettingsTest, HelpPrintsTheUsageAlone) {
  // Help is answered as soon as it is reached: an unknown option after it does no harm, a value as
  // in -h=1 is ignored, and an earlier -version does not win.
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"-help"},
      {"--h"},
      {"--help"},
      {"-h=1"},
      {"-trace", "-help", "-nope"},
      {"-version", "-h"},
  };
  for (const auto& args : cases) {
    // CACHED=no would be an error if the environment were read, so passing it here shows that help
    // ends parsing before that point.
    Parsed r = parse(args, {"CACHED=no"});
    std::string where = ::testing::PrintToString(args);
    EXPECT_TRUE(r.outcome.exit) << where;
    // Help shares status 2 with the errors; what sets it apart is that no error line precedes the
    // usage.
    EXPECT_EQ(r.outcome.status, 2) << where;
    EXPECT_EQ(r.outcome.stdoutText, "") << where;
    EXPECT_EQ(r.outcome.stderrText, kUsage) << where;
  }
}

TEST(SettingsTest, Environment) {
  // A variable is named after its option, in capitals and with underscores for dashes. An empty
  // value means true for a boolean, as in TRACE=, and the empty string for a text setting. A
  // variable is not even parsed when its option was given, so TIMEOUT=bad passes next to -timeout
  // 10ms; likewise, of two entries for the same name just the last is parsed.
  const AcceptCase cases[] = {
      {{}, {"TRACE="}, [](Settings& s) { s.trace = true; }},
      {{},
       {"CACHED=false", "RANDOM_SLEEP=1"},
       [](Settings& s) {
         s.cached = false;
         s.randomSleep = true;
       }},
      {{}, {"COOKIE_NAME="}, [](Settings& s) { s.cookieName = ""; }},
      {{}, {"REDIS_ADDRESS=a=b"}, [](Settings& s) { s.redisAddress = "a=b"; }},
      {{},
       {"REDIS_DATABASE=0x10", "TIMEOUT=1.5s"},
       [](Settings& s) {
         // The same parsers serve both sources: 0x10 is 16 as on the command line, and 1.5s is
         // 1'500'000'000 ns.
         s.redisDatabase = 16;
         s.timeoutNs = 1'500'000'000;
       }},
      {{},
       {"SOCKET=/run/kiv.sock", "PIDFILE=/run/kiv.pid", "CHECKSUM_SECRET=s", "COOKIE_KEY=k"},
       [](Settings& s) {
         s.socket = "/run/kiv.sock";
         s.pidfile = "/run/kiv.pid";
         s.checksumSecret = "s";
         s.cookieKey = "k";
       }},
      {{},
       {"IGNORE_PRIVATE_IPS=f", "MEMPROFILE=m", "CPUPROFILE=c"},
       [](Settings& s) {
         s.ignorePrivateIPs = false;
         s.memprofile = "m";
         s.cpuprofile = "c";
       }},
      // The command line wins, also with a value equal to the default.
      {{"-trace=false"}, {"TRACE=1"}, nullptr},
      {{"-timeout", "10ms"}, {"TIMEOUT=bad"}, nullptr},
      // Names match exactly; other variables are not ours.
      {{}, {"trace=1", "Trace=1", "TRACE_=1", "HOME=/root"}, nullptr},
      // The last of several entries counts; entries without "=" or starting with "=" are skipped.
      {{}, {"TRACE=0", "TRACE=1"}, [](Settings& s) { s.trace = true; }},
      {{}, {"TIMEOUT=bad", "TIMEOUT=2s"}, [](Settings& s) { s.timeoutNs = 2'000'000'000; }},
      {{}, {"TRACE=1", "TRACE", "=TRACE=0"}, [](Settings& s) { s.trace = true; }},
      // The environment is read also when the option list ended early.
      {{"serve", "-cached=false"}, {"TRACE=1"}, [](Settings& s) { s.trace = true; }},
      // VERSION is a setting like the others, but never stops the service.
      {{}, {"VERSION=1"}, [](Settings& s) { s.version = true; }},
  };
  for (const auto& c : cases) expectAccepted(c);
}

TEST(SettingsTest, EnvironmentErrors) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  // Messages name the setting in its option spelling without a dash, so CACHED is reported as
  // cached. An empty value is an error for numbers and durations, though not for booleans or
  // texts. A bad last entry fails even after a good one for the same name, and VERSION is checked
  // like the rest although it never prints anything.
  const Case cases[] = {
      {{"CACHED=no"},
       R"(invalid boolean value "no" for environment variable cached: strconv.ParseBool: parsing "no": invalid syntax)"},
      {{"REDIS_DATABASE="},
       R"(invalid value "" for environment variable redis-database: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"TIMEOUT="},
       R"(invalid value "" for environment variable timeout: time: invalid duration "")"},
      {{"TIMEOUT=5"},
       R"(invalid value "5" for environment variable timeout: time: missing unit in duration "5")"},
      {{"VERSION=yes"},
       R"(invalid boolean value "yes" for environment variable version: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {{"TIMEOUT=2s", "TIMEOUT=bad"},
       R"(invalid value "bad" for environment variable timeout: time: invalid duration "bad")"},
  };
  for (const auto& c : cases) {
    Parsed r = parse({}, c.env);
    EXPECT_TRUE(r.outcome.exit) << c.line;
    EXPECT_EQ(r.outcome.status, 2) << c.line;
    EXPECT_EQ(r.outcome.stderrText, c.line + "\n" + kUsage);
  }
}

// Which of the two variables is reported is left open, so the order in which settings are looked
// up may change without breaking this test.
TEST(SettingsTest, TwoBadVariablesGiveOneErrorLine) {
  Parsed r = parse({}, {"TRACE=maybe", "REDIS_DATABASE=x"});
  ASSERT_TRUE(r.outcome.exit);
  EXPECT_EQ(r.outcome.status, 2);
  size_t firstNewline = r.outcome.stderrText.find('\n');
  ASSERT_NE(firstNewline, std::string::npos);
  // Everything after the first newline must be exactly the usage, which rules out a second error
  // line. The assertion above keeps npos + 1 from wrapping round to 0.
  EXPECT_EQ(r.outcome.stderrText.substr(firstNewline + 1), kUsage);
  std::string line = r.outcome.stderrText.substr(0, firstNewline);
  // Either name will do, but one of them has to appear, so that the message points to a variable
  // that is really bad.
  EXPECT_TRUE(line.find("trace") != std::string::npos ||
              line.find("redis-database") != std::string::npos)
      << line;
}

TEST(SettingsTest, VersionFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Whether the version is printed, which is also whether the program is told to exit.
    bool prints;
  };
  // The last -version counts, so a later -version=false cancels the first. VERSION in the
  // environment sets the value but does not print or exit, whether or not the option is given.
  const Case cases[] = {
      {{"-version"}, {}, true},
      {{"--version=true", "-trace"}, {"TRACE=0"}, true},
      {{"-version", "-version=false"}, {}, false},
      {{"-version=false"}, {"VERSION=1"}, false},
      {{}, {"VERSION=t"}, false},
  };
  for (const auto& c : cases) {
    Parsed r = parse(c.args, c.env);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.outcome.exit, c.prints) << where;
    // Status is 0 in both outcomes: printing the version is a success, unlike help and errors,
    // which give 2.
    EXPECT_EQ(r.outcome.status, 0) << where;
    EXPECT_EQ(r.outcome.stdoutText,
              c.prints ? "blacklist version " + std::string(blacklist::kVersion) + "\n" : "")
        << where;
    EXPECT_EQ(r.outcome.stderrText, "") << where;
  }
  // The version waits for the environment to be read without error.
  Parsed bad = parse({"-version"}, {"CACHED=no"});
  EXPECT_EQ(bad.outcome.status, 2);
  // CACHED=no turns the run into an error, and by then nothing may have been written to stdout, so
  // the version must not be printed while the options are still being read.
  EXPECT_EQ(bad.outcome.stdoutText, "");
}

TEST(SettingsTest, ParseInt64) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;  // the reason, or nullptr when the value parses
  };
  // The prefix picks the base, and a leading 0 alone means octal: 010 is 8 and 08 is refused
  // because 8 is no octal digit. An underscore may stand between digits or right after a prefix,
  // so 0x_1f is 31, but not first, last or doubled. The negative range reaches one further than
  // the positive: -0x8000000000000000 is INT64_MIN, while the same digits without the minus are
  // out of range.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"00", 0, nullptr},
      {"42", 42, nullptr},
      {"+7", 7, nullptr},
      {"-7", -7, nullptr},
      {"0x10", 16, nullptr},
      {"0X1f", 31, nullptr},
      {"0b101", 5, nullptr},
      {"0B1", 1, nullptr},
      {"0o17", 15, nullptr},
      {"0O7", 7, nullptr},
      {"010", 8, nullptr},
      {"-010", -8, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1f", 31, nullptr},
      {"0_7", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"-0x8000000000000000", INT64_MIN, nullptr},
      {"", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {"-", 0, "invalid syntax"},
      {"+-1", 0, "invalid syntax"},
      {"abc", 0, "invalid syntax"},
      {"08", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"0x_", 0, "invalid syntax"},
      {"0b2", 0, "invalid syntax"},
      {"1.0", 0, "invalid syntax"},
      {"1e3", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1 ", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = parseInt64(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      // The error quotes the input as given, sign and prefix included, and parseSettings puts this
      // text after the name of the option or variable.
      EXPECT_EQ(got.error(), std::string("strconv.ParseInt: parsing \"") + c.in + "\": " + c.err)
          << c.in;
    }
  }
}

TEST(SettingsTest, ParseDuration) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;  // the whole error text, or nullptr when the value parses
  };
  // Units may repeat and add up, so 1h1h is two hours. Both code points for the micro sign are
  // accepted. Digits finer than a nanosecond are dropped: 1.0000000001s is exactly one second. A
  // lone 0 needs no unit, but 00 does. The limits are those of int64 nanoseconds, so 3000000h,
  // about 1.08e19 ns, is refused because the maximum is about 9.22e18.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"+0", 0, nullptr},
      {"-0", 0, nullptr},
      {"0s", 0, nullptr},
      {"1ns", 1, nullptr},
      {"1us", 1'000, nullptr},
      {"1\u00b5s", 1'000, nullptr},
      {"1\u03bcs", 1'000, nullptr},
      {"10ms", 10'000'000, nullptr},
      {"250ms", 250'000'000, nullptr},
      {"1.5s", 1'500'000'000, nullptr},
      {".5s", 500'000'000, nullptr},
      {"1.s", 1'000'000'000, nullptr},
      {"1h30m", 5'400'000'000'000, nullptr},
      {"1h1h", 7'200'000'000'000, nullptr},
      {"-1.5h", -5'400'000'000'000, nullptr},
      {"+2m", 120'000'000'000, nullptr},
      {"0.000000001s", 1, nullptr},
      {"1.0000000001s", 1'000'000'000, nullptr},
      {"2562047h47m16.854775807s", INT64_MAX, nullptr},
      {"-2562047h47m16.854775808s", INT64_MIN, nullptr},
      {"9223372036854775807ns", INT64_MAX, nullptr},
      {"", 0, R"(time: invalid duration "")"},
      {"-", 0, R"(time: invalid duration "-")"},
      {"abc", 0, R"(time: invalid duration "abc")"},
      {".s", 0, R"(time: invalid duration ".s")"},
      {"s", 0, R"(time: invalid duration "s")"},
      {"5", 0, R"(time: missing unit in duration "5")"},
      {"00", 0, R"(time: missing unit in duration "00")"},
      {"1s5", 0, R"(time: missing unit in duration "1s5")"},
      {"5x", 0, R"(time: unknown unit "x" in duration "5x")"},
      {"1S", 0, R"(time: unknown unit "S" in duration "1S")"},
      {"5 s", 0, R"(time: unknown unit " s" in duration "5 s")"},
      {"1e3s", 0, R"(time: unknown unit "e" in duration "1e3s")"},
      {"1d", 0, R"(time: unknown unit "d" in duration "1d")"},
      {"2562047h47m16.854775808s", 0, R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"9223372036854775808ns", 0, R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", 0, R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", 0, R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = parseDurationNs(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      // Overflow gives the same "invalid duration" text as malformed input; there is no separate
      // range error as there is in parseInt64.
      EXPECT_EQ(got.error(), c.err) << c.in;
    }
  }
}

TEST(SettingsTest, ParseBool) {
  // These six spellings and the six for false below are matched exactly; mixed case such as tRUE
  // is refused, and so are surrounding blanks.
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> got = parseBool(s);
    ASSERT_TRUE(got) << s;
    EXPECT_TRUE(*got) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> got = parseBool(s);
    ASSERT_TRUE(got) << s;
    EXPECT_FALSE(*got) << s;
  }
  // The empty string is refused here, so the true that TRACE= stands for in the environment does
  // not come from this function.
  for (const char* s : {"", "yes", "no", "tRUE", "on", " true", "2"}) {
    Result<bool> got = parseBool(s);
    ASSERT_FALSE(got) << s;
    EXPECT_EQ(got.error(), std::string("strconv.ParseBool: parsing \"") + s + "\": invalid syntax")
        << s;
  }
}

}  // namespace
}  // namespace blacklist

namespace blacklist {
namespace {

// A stricter reader than parseInt64: base ten throughout, so 007 is 7 and leading zeros never mean
// octal, while prefixes and underscores are refused. Both cover the full int64 range.
TEST(ParseDecimalTest, PlainSignedDecimalsOnly) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    // The start value equals none of the expected results, so a call that reports success without
    // storing a number is caught. What v holds after a failure is not checked.
    int64_t v = 12345;
    bool ok = parseDecimal(text, v);
    EXPECT_EQ(ok, want.has_value()) << text;
    // The expectation above does not stop the test, so want is checked again before it is
    // dereferenced.
    if (ok && want) {
      EXPECT_EQ(v, *want) << text;
    }
  }
}

}  // namespace
}  // namespace blacklist
