// The listener opener of every server: where-strings that open a listener a client can reach,
// and the ones refused, with the error text each server logs and whatever was at the path left
// as it was.
#include "listen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace blacklist {
namespace {

using testing_support::TempDir;

// A Unix socket file at path with nobody listening, as a killed server leaves it.
void leaveSocketFile(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  close(fd);
}

// Connects a client to the listener and accepts it: proof that fd listens where it says.
void expectReachable(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  int client = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&local), len), 0) << strerror(errno);
  int accepted = -1;
  for (int i = 0; i < 100 && accepted < 0; i++) {  // non-blocking: the connection may lag
    accepted = accept(fd, nullptr, nullptr);
    if (accepted < 0) usleep(10'000);
  }
  EXPECT_GE(accepted, 0) << strerror(errno);
  if (accepted >= 0) close(accepted);
  close(client);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenListener, OpensEveryFormOfAddress) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  leaveSocketFile(dir / "stale.sock");
  const std::string cases[] = {
      "127.0.0.1:0",      "[::1]:0", "localhost:0",
      dir / "new.sock",    // nothing at the path yet
      dir / "stale.sock",  // a socket file of an earlier run, replaced
  };
  for (const std::string& where : cases) {
    SCOPED_TRACE(where);
    Result<int> fd = openListener(where);
    ASSERT_TRUE(fd.ok()) << fd.error();
    // Every server's loops accept without blocking, and no child inherits the listener.
    EXPECT_TRUE(fcntl(*fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    expectReachable(*fd);
    close(*fd);
  }
}

TEST(OpenListener, RefusesWithTheErrorAndLeavesThePathAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::create_directory(dir / "dir");
  std::ofstream(dir / "plain") << "not ours";
  leaveSocketFile(dir / "target.sock");
  std::filesystem::create_symlink(dir / "target.sock", dir / "link");
  // A TCP port that is taken.
  Result<int> taken = openListener("127.0.0.1:0");
  ASSERT_TRUE(taken.ok()) << taken.error();
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(*taken, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  const std::string tooLong = dir / std::string(120, 's');

  struct Case {
    std::string where, error;  // error: the exact text, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"nohost", "want host:port or a socket path: nohost"},
      {":8080", "want host:port or a socket path: :8080"},
      {"127.0.0.1:", "want host:port or a socket path: 127.0.0.1:"},
      {"::1:8080", "want host:port or a socket path: ::1:8080"},  // which colon starts the port?
      {"127.0.0.1:http", "resolve 127.0.0.1:http: "},             // ports are numbers
      {busy, "bind " + busy + ": Address already in use"},
      {dir / "dir", "remove " + dir / "dir" + ": Is a directory"},
      {dir / "plain", "remove " + dir / "plain" + ": not a socket"},
      {dir / "link", "remove " + dir / "link" + ": not a socket"},  // even one to a socket
      {dir / "none/x.sock", "bind " + dir / "none/x.sock" + ": No such file or directory"},
      {tooLong, "bind " + tooLong + ": socket path longer than 107 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Result<int> fd = openListener(c.where);
    ASSERT_FALSE(fd.ok());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(fd.error().starts_with(c.error)) << fd.error();
    } else {
      EXPECT_EQ(fd.error(), c.error);
    }
  }
  close(*taken);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "dir"));
  EXPECT_EQ(readFile(dir / "plain"), "not ours");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_TRUE(std::filesystem::is_socket(dir / "target.sock"));
}

// The socket service takes its path as a path, also without a "/", and removes an old socket
// itself before it opens the store, so that its log keeps the order of the steps.
TEST(ListenUnix, TakesAnyPathButNeedsItFree) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Result<int> fd = listenUnix("relative.sock");
  std::filesystem::current_path(before);
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_TRUE(std::filesystem::is_socket(dir / "relative.sock"));
  close(*fd);

  Result<int> again = listenUnix(dir / "relative.sock");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "bind " + dir / "relative.sock" + ": Address already in use");
  ASSERT_TRUE(removeOldSocket(dir / "relative.sock").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "relative.sock"));
  EXPECT_TRUE(removeOldSocket(dir / "relative.sock").ok()) << "nothing there is fine too";
  again = listenUnix(dir / "relative.sock");
  ASSERT_TRUE(again.ok()) << again.error();
  close(*again);
}

}  // namespace
}  // namespace blacklist
