// The README's shell examples, run as written: each block marked "<!-- example: NAME -->" is
// handed to bash unchanged, from a folder whose build/ is this build, against a private Redis
// (REDIS_ADDRESS for the programs, and a redis-cli that goes to it), and what it prints is
// compared with the block marked "<!-- output: NAME -->". Blocks that cannot run here (root,
// systemd, real web servers, minutes of benchmarks) say so on their first line, "# excerpt".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "redis_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::RedisServer;
using testing_support::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sourceFile(const std::string& name) {
  return readFile(std::string(BLACKLIST_SOURCE_DIR) + "/" + name);
}

struct Block {
  std::string section;  // the "## " heading above it
  std::string mark;     // "example: NAME" or "output: NAME" from the comment line above, or ""
  std::string language;
  std::string text;
};

std::vector<Block> readmeBlocks() {
  std::vector<Block> blocks;
  std::istringstream in(sourceFile("README.md"));
  std::string line, section, previous;
  std::optional<Block> open;
  while (std::getline(in, line)) {
    if (open) {
      if (line.rfind("```", 0) == 0) {
        blocks.push_back(*open);
        open.reset();
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (line.rfind("## ", 0) == 0) section = line.substr(3);
    if (line.rfind("```", 0) == 0) {
      open = Block{section, "", line.substr(3), ""};
      if (previous.rfind("<!-- ", 0) == 0 && previous.size() > 9) {
        open->mark = previous.substr(5, previous.size() - 9);
      }
    }
    previous = line;
  }
  return blocks;
}

std::string marked(const std::string& mark) {
  for (const Block& b : readmeBlocks()) {
    if (b.mark == mark) return b.text;
  }
  ADD_FAILURE() << "no README block marked " << mark;
  return "";
}

// The blocks that the tests below run.
const std::set<std::string> kRun = {"keys", "filter", "encrypted-cookie", "lists"};

// Every shell block is run here or says why not; the deployment walkthroughs are all excerpts
// by their nature (root, systemd, real web servers) and are left to the end-to-end tests.
TEST(ReadmeExamplesTest, EveryShellBlockIsRunOrMarkedAsAnExcerpt) {
  int shell = 0;
  for (const Block& b : readmeBlocks()) {
    if (b.language != "sh" || b.section == "Deploying") continue;
    shell++;
    const bool run = b.mark.rfind("example: ", 0) == 0 && kRun.count(b.mark.substr(9)) > 0;
    EXPECT_TRUE(run || b.text.rfind("# excerpt", 0) == 0)
        << "README block in \"" << b.section << "\" is neither run by a test nor marked "
        << "\"# excerpt\":\n"
        << b.text;
  }
  EXPECT_GT(shell, 0);
}

std::string findOnPath(const std::string& name) {
  std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/" + name;
}

// A folder to run examples in, as a reader runs them from the repository's root.
class ReadmeShell {
 public:
  explicit ReadmeShell(const RedisServer& redis) : redis_(redis) {
    const std::string buildDir =
        std::filesystem::path(testing_support::programPath()).parent_path().string();
    std::filesystem::create_directory_symlink(std::filesystem::absolute(buildDir), dir_ / "build");
    std::filesystem::create_directory(dir_ / "bin");
    std::ofstream(dir_ / "bin/redis-cli") << "#!/bin/sh\nexec '" << findOnPath("redis-cli")
                                          << "' -s '" << redis.address() << "' \"$@\"\n";
    chmod((dir_ / "bin/redis-cli").c_str(), 0755);
  }

  struct Ran {
    int status;
    std::string out, err;
  };
  Ran run(const std::string& block) {
    Process p("/bin/bash", {"-c", "set -e; cd '" + dir_.path() + "'\n" + block},
              {"PATH=" + (dir_ / "bin") + ":/usr/local/bin:/usr/bin:/bin",
               "REDIS_ADDRESS=" + redis_.address()});
    p.closeStdin();
    std::string out = p.readAll(30s);
    const int status = p.wait(30s);
    return {status, out, p.stderrAfterExit()};
  }

 private:
  const RedisServer& redis_;
  TempDir dir_;
};

TEST(ReadmeExamplesTest, ListingAndFilterExamplesAnswerAsShown) {
  RedisServer redis;
  ReadmeShell sh(redis);

  ReadmeShell::Ran r = sh.run(marked("example: keys"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(redis.command({"GET", "bl:203.0.113.7"}), "1");
  EXPECT_EQ(redis.command({"GET", "bl:2001:db8::7"}), "1");

  r = sh.run(marked("example: filter"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, marked("output: filter")) << r.err;
}

TEST(ReadmeExamplesTest, ListCommandsExampleAnswersAsShown) {
  RedisServer redis;
  ReadmeShell sh(redis);
  ReadmeShell::Ran r = sh.run(marked("example: lists"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, marked("output: lists")) << r.err;
}

TEST(ReadmeExamplesTest, EncryptedCookieRecipeMakesTheValueShown) {
  RedisServer redis;
  ReadmeShell sh(redis);
  const std::string shown = marked("output: encrypted-cookie");
  const std::string prefix = "Set-Cookie: kiv=";
  ASSERT_EQ(shown.rfind(prefix, 0), 0u) << shown;
  const std::string value = shown.substr(prefix.size(), shown.find(';') - prefix.size());

  ReadmeShell::Ran r = sh.run(marked("example: encrypted-cookie"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, value) << r.err;
}

// The probe example runs only on a deployed host; its paths must be the shipped unit's socket
// and the shipped settings file's Redis.
TEST(ReadmeExamplesTest, ProbeExampleNamesTheShippedPaths) {
  auto valueAfter = [](const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return std::string("(no " + key + ")");
    const size_t start = at + key.size();
    return text.substr(start, text.find_first_of(" \n", start) - start);
  };
  const std::string example = marked("example: probe");
  const std::string unit = sourceFile("deploy/systemd/blacklist.service");
  const std::string settings = sourceFile("deploy/systemd/blacklist.env");
  EXPECT_NE(example.find("blacklistctl probe"), std::string::npos) << example;
  EXPECT_EQ(valueAfter(example, "SOCKET="), valueAfter(unit, " -socket ")) << example;
  EXPECT_EQ(valueAfter(example, "REDIS_ADDRESS="), valueAfter(settings, "\nREDIS_ADDRESS="))
      << example;
}

}  // namespace
