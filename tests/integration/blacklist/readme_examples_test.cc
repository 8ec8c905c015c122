// The documentation's shell examples, run as written: each block of README.md or docs/*.md marked
// "<!-- example: NAME -->" is handed to bash unchanged, from a folder whose build/ is this build,
// against a private Redis (REDIS_ADDRESS for the programs, and a redis-cli that goes to it), and
// what it prints is compared with the block marked "<!-- output: NAME -->". Blocks that cannot
// run here (root, systemd, real web servers, minutes of benchmarks) say so on their first line,
// "# excerpt", or name the test that runs them ("<!-- run: PATH -->"). The documents' relative
// links must lead somewhere: to a file, and to a heading of it when they name an anchor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "documentation.h"
#include "process.h"
#include "redis_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::RedisServer;
using testing_support::TempDir;

const std::string kRoot = BLACKLIST_SOURCE_DIR;

std::string sourceFile(const std::string& name) {
  return testing_support::readDocument(kRoot, name);
}

struct Block {
  std::string file;     // the document, from the repository's root
  std::string section;  // the "## " heading above it
  std::string mark;     // "example: NAME" or "output: NAME" from the comment line above, or ""
  std::string language;
  std::string text;
};

std::vector<Block> blocksOf(const std::string& file) {
  std::vector<Block> blocks;
  std::istringstream in(sourceFile(file));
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
      open = Block{file, section, "", line.substr(3), ""};
      if (previous.rfind("<!-- ", 0) == 0 && previous.size() > 9) {
        open->mark = previous.substr(5, previous.size() - 9);
      }
    }
    previous = line;
  }
  return blocks;
}

std::vector<Block> documentationBlocks() {
  std::vector<Block> blocks;
  for (const std::string& file : testing_support::documentationFiles(kRoot)) {
    for (Block& b : blocksOf(file)) blocks.push_back(std::move(b));
  }
  return blocks;
}

std::string marked(const std::string& mark) {
  std::vector<Block> found;
  for (const Block& b : documentationBlocks()) {
    if (b.mark == mark) found.push_back(b);
  }
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " documentation blocks marked " << mark;
    return "";
  }
  return found[0].text;
}

// The blocks that the tests below run.
const std::set<std::string> kRun = {"keys", "filter", "encrypted-cookie", "lists"};

// Every shell block is run here, or by the test it names, or says why not. The package test
// runs the install section's block as root, as written.
TEST(ReadmeExamplesTest, EveryShellBlockIsRunOrMarkedAsAnExcerpt) {
  const std::set<std::string> shellLanguages = {"sh", "bash", "shell", "console"};
  int shell = 0;
  for (const Block& b : documentationBlocks()) {
    if (shellLanguages.count(b.language) == 0) continue;
    if (b.file == "README.md" && b.section == "Installing from the package") continue;
    shell++;
    EXPECT_EQ(b.language, "sh") << b.file << ": the walkthrough test reads sh blocks only";
    const bool run = b.mark.rfind("example: ", 0) == 0 && kRun.count(b.mark.substr(9)) > 0;
    const bool runElsewhere = b.mark.rfind("run: ", 0) == 0 &&
                              std::filesystem::is_regular_file(kRoot + "/" + b.mark.substr(5));
    EXPECT_TRUE(run || runElsewhere || b.text.rfind("# excerpt", 0) == 0)
        << b.file << ": block in \"" << b.section << "\" is neither run by a test nor marked "
        << "\"# excerpt\":\n"
        << b.text;
  }
  EXPECT_GT(shell, 0);
}

// GitHub's anchor for a heading: lower case, blanks as dashes, other punctuation dropped; a
// repeated heading gets -1, -2, ...
std::set<std::string> anchorsOf(const std::string& text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  std::istringstream in(text);
  std::string line;
  bool fenced = false;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) fenced = !fenced;
    if (fenced || line.empty() || line[0] != '#') continue;
    const size_t start = line.find_first_not_of('#');
    if (start == std::string::npos || line[start] != ' ') continue;
    std::string anchor;
    for (const char c : line.substr(start + 1)) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) != 0) {
        anchor += static_cast<char>(std::tolower(u));
      } else if (c == ' ' || c == '-') {
        anchor += '-';
      } else if (c == '_' || u >= 0x80) {
        anchor += c;
      }
    }
    const int n = seen[anchor]++;
    anchors.insert(n == 0 ? anchor : anchor + "-" + std::to_string(n));
  }
  return anchors;
}

// The targets of a line's links: "](TARGET)", TARGET without blanks. (No std::regex: GCC 12
// warns inside its own regex code under the sanitizers' flags.)
std::vector<std::string> linkTargets(const std::string& line) {
  std::vector<std::string> targets;
  for (size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 1)) {
    const size_t from = at + 2;
    size_t end = from;
    while (end < line.size() && line[end] != ')' &&
           !std::isspace(static_cast<unsigned char>(line[end]))) {
      end++;
    }
    if (end > from && end < line.size() && line[end] == ')') {
      targets.push_back(line.substr(from, end - from));
    }
  }
  return targets;
}

TEST(ReadmeExamplesTest, RelativeLinksLeadToFilesAndHeadings) {
  int links = 0;
  for (const std::string& file : testing_support::documentationFiles(kRoot)) {
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    std::istringstream in(sourceFile(file));
    std::string line;
    bool fenced = false;
    while (std::getline(in, line)) {
      if (line.rfind("```", 0) == 0) fenced = !fenced;
      if (fenced) continue;
      for (const std::string& target : linkTargets(line)) {
        if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
        links++;
        const size_t hash = target.find('#');
        const std::string path = target.substr(0, hash);
        const std::string linked =
            path.empty() ? file : (dir / path).lexically_normal().generic_string();
        if (linked.rfind("../", 0) == 0 || !std::filesystem::exists(kRoot + "/" + linked)) {
          ADD_FAILURE() << file << ": link to " << target << ": no such file";
          continue;
        }
        if (hash == std::string::npos) continue;
        EXPECT_EQ(anchorsOf(sourceFile(linked)).count(target.substr(hash + 1)), 1u)
            << file << ": link to " << target << ": " << linked << " has no such heading";
      }
    }
  }
  EXPECT_GT(links, 0);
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

// The probe example (in the operations document) runs only on a deployed host; its paths must be
// the shipped unit's socket and the shipped settings file's Redis.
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
