// `probe`: the health check for monitoring. The canary address is made sure to be listed (and
// when the probe had to list it, the service gets one refresh interval and a little to start
// blocking it); then the running socket service is asked, each time on a fresh connection and
// with one second for the answer, about the canary, which must be "BLOCK", and about an
// unlisted documentation address, which must be "OK". One line says what was found.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ctl.h"
#include "format.h"

namespace blacklistctl {
namespace {

using blacklist::format;
using Clock = std::chrono::steady_clock;

struct ProbeFlags {
  std::string socket;  // empty: the socket setting
  std::string canary = "192.0.2.1";
  int64_t waitNs = 20'000'000'000;  // the service's 15s refresh and a little
};

constexpr std::array<blacklist::FlagDef<ProbeFlags>, 3> kProbeFlags = {
    blacklist::textFlag("socket", &ProbeFlags::socket,
                        "the service's socket (default: the socket setting, SOCKET)"),
    blacklist::textFlag("canary", &ProbeFlags::canary,
                        "an address kept on the blacklist for the probe"),
    blacklist::durationFlag("wait", &ProbeFlags::waitNs,
                            "how long a canary that the probe had to list may take to be "
                            "blocked"),
};

constexpr std::string_view kProbeUsage =
    "Usage: blacklistctl [settings] probe [-socket PATH] [-canary ADDRESS] [-wait DURATION]\n\n"
    "Checks the running socket service: the canary address (listed by the probe when it is\n"
    "missing) must get \"BLOCK\" and an unlisted documentation address \"OK\", each within a\n"
    "second on a fresh connection. Exit status 0 when both hold, else 1 with one line that\n"
    "says what is wrong.\n";

constexpr std::chrono::seconds kAnswerTime{1};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the call that follows reports it
  }
}

enum class Asked { kAnswered, kNoConnection, kNoAnswer };

// Asks the service about one address on a fresh connection; the answer line without its line
// feed goes into answer, a failure's text into error.
Asked ask(const std::string& path, std::string_view ip, std::string& answer, std::string& error) {
  const Clock::time_point deadline = Clock::now() + kAnswerTime;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    error = "socket path too long";
    return Asked::kNoConnection;
  }
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) {
    error = strerror(errno);
    return Asked::kNoConnection;
  }
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
      errno != EINPROGRESS && errno != EAGAIN) {
    error = strerror(errno);
    return Asked::kNoConnection;
  }
  const std::string line = format(R"({"ip":"%s","xff":"","cookies":""})", {ip}) + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    if (!waitFor(s.fd, POLLOUT, deadline)) return Asked::kNoAnswer;
    const ssize_t n = ::send(s.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = strerror(errno);
      return Asked::kNoConnection;
    }
    sent += static_cast<size_t>(n);
  }
  answer.clear();
  char buf[64];
  for (;;) {
    if (!waitFor(s.fd, POLLIN, deadline)) return Asked::kNoAnswer;
    const ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      error = n == 0 ? "the service closed the connection without an answer" : strerror(errno);
      return Asked::kNoAnswer;
    }
    answer.append(buf, static_cast<size_t>(n));
    if (const size_t nl = answer.find('\n'); nl != std::string::npos) {
      answer.resize(nl);
      return Asked::kAnswered;
    }
    if (answer.size() > 16) {
      error = "an answer that is neither OK nor BLOCK";
      return Asked::kNoAnswer;
    }
  }
}

// Whether a key is listed for both ways of lookup: present with the value "1".
bool listed(blacklist::RedisClient& redis, const std::string& address, std::string& error) {
  blacklist::RedisResult r = redis.command({"get", "bl:" + address});
  if (!r.ok()) {
    error = r.error;
    return false;
  }
  return r.reply->type == REDIS_REPLY_STRING && std::string_view(r.reply->str, r.reply->len) == "1";
}

bool present(blacklist::RedisClient& redis, const std::string& address, std::string& error) {
  blacklist::RedisResult r = redis.command({"exists", "bl:" + address});
  if (!r.ok()) {
    error = r.error;
    return true;
  }
  return r.reply->integer > 0;
}

}  // namespace

int probeCommand(Context& ctx, int argc, const char* const* argv) {
  ProbeFlags f;
  int next = 0;
  if (int s = commandFlags<ProbeFlags>(ctx, kProbeFlags, kProbeUsage, argc, argv, f, next);
      s >= 0) {
    return s;
  }
  if (next < argc) {
    return ctx.usageError(format("unexpected argument %q", {argv[next]}), "probe");
  }
  const std::string path = f.socket.empty() ? ctx.settings.socket : f.socket;
  if (path.empty()) {
    return ctx.usageError("no socket to probe: give -socket PATH or set SOCKET", "probe");
  }
  const std::string canary = canonicalAddress(f.canary);
  if (canary.empty()) {
    return ctx.usageError(format("-canary %q is not an IP address", {f.canary}), "probe");
  }

  auto redis = redisClient(ctx);
  std::string error;
  // The unlisted address: a documentation address other than the canary that no key lists.
  std::string control;
  for (const char* candidate : {"192.0.2.2", "198.51.100.2", "203.0.113.2"}) {
    if (candidate == canary) continue;
    const bool taken = present(*redis, candidate, error);
    if (!error.empty())
      return ctx.failure("probe failed: Redis at " + ctx.settings.redisAddress + ": " + error);
    if (!taken) {
      control = candidate;
      break;
    }
  }
  if (control.empty()) {
    return ctx.failure(
        "probe failed: 192.0.2.2, 198.51.100.2 and 203.0.113.2 are all listed; "
        "unblock one of them so that the probe has an unlisted address");
  }

  const bool wasListed = listed(*redis, canary, error);
  if (!error.empty()) {
    return ctx.failure("probe failed: Redis at " + ctx.settings.redisAddress + ": " + error);
  }
  if (!wasListed) {
    blacklist::RedisResult set = redis->command({"set", "bl:" + canary, "1"});
    if (!set.ok()) {
      return ctx.failure("probe failed: cannot list the canary in Redis at " +
                         ctx.settings.redisAddress + ": " + set.error);
    }
  }

  // A canary listed just now is blocked once the service's snapshot has been refreshed.
  const Clock::time_point giveUp =
      Clock::now() + (wasListed ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(f.waitNs));
  std::string answer;
  for (;;) {
    switch (ask(path, canary, answer, error)) {
      case Asked::kNoConnection:
        return ctx.failure(
            format("probe failed: cannot connect to the service at %s: %s "
                   "(is it running?)",
                   {path, error}));
      case Asked::kNoAnswer:
        return ctx.failure(
            format("probe failed: the service at %s did not answer within 1s%s "
                   "(hung?)",
                   {path, error.empty() ? "" : ": " + error}));
      case Asked::kAnswered:
        break;
    }
    if (answer == "BLOCK" || Clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (answer != "BLOCK") {
    return ctx.failure(
        format("probe failed: the service at %s answers %q for the listed canary "
               "%s: it no longer blocks (can it read Redis?)",
               {path, answer, canary}));
  }

  switch (ask(path, control, answer, error)) {
    case Asked::kNoConnection:
      return ctx.failure(
          format("probe failed: cannot connect to the service at %s: %s", {path, error}));
    case Asked::kNoAnswer:
      return ctx.failure(
          format("probe failed: the service at %s did not answer within 1s (hung?)", {path}));
    case Asked::kAnswered:
      break;
  }
  if (answer != "OK") {
    return ctx.failure(
        format("probe failed: the service at %s answers %q for %s, which is "
               "not listed",
               {path, answer, control}));
  }
  ctx.say(
      format("ok: the service at %s blocks the canary %s and passes %s", {path, canary, control}));
  return kOK;
}

}  // namespace blacklistctl
