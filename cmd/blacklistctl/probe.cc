// `probe`: the health check for monitoring. The running socket service is asked, each time on a
// fresh connection and with one second for the answer, about an unlisted documentation address,
// which must be "OK", and about the canary, which must be "BLOCK". One line says what was found.
//
// The service blocks a newly listed key only once its snapshot has been refreshed (every 15s),
// so the probe judges the canary only once it has been listed for -wait. That allowance lives
// in Redis, as the key "blacklistctl:probe:" and the canary, expiring when it runs out: a probe
// cut short while it waits leaves it behind, and the next probe keeps waiting out the rest
// instead of taking the fresh canary for a service that no longer blocks. A probe that fails
// takes away the canary it listed itself, and it lists nothing before the service has answered.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "ctl.h"
#include "format.h"
#include "io.h"
#include "keys.h"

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
                            "how long the service may take to block a canary after it is "
                            "listed"),
};

constexpr std::string_view kProbeUsage =
    "Usage: blacklistctl [settings] probe [-socket PATH] [-canary ADDRESS] [-wait DURATION]\n\n"
    "Checks the running socket service: an unlisted documentation address must get \"OK\"\n"
    "and the canary address (listed by the probe when it is missing) \"BLOCK\", each within a\n"
    "second on a fresh connection. A canary listed less than -wait ago may still pass: the\n"
    "probe asks again until it is blocked or has been listed that long. Exit status 0 when both\n"
    "hold, else 1 with one line that says what is wrong.\n";

// Present, with the time to live left, while a canary listed by a probe may still be missing
// from the service's snapshot. Outside the blacklist's keys, so that it is never an entry itself.
std::string allowanceKey(std::string_view canary) {
  return "blacklistctl:probe:" + std::string(canary);
}

constexpr std::chrono::seconds kAnswerTime{1};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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
    if (!blacklist::waitReady(s.fd, POLLOUT, deadline)) return Asked::kNoAnswer;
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
    if (!blacklist::waitReady(s.fd, POLLIN, deadline)) return Asked::kNoAnswer;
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
  if (f.waitNs < 0) return ctx.usageError("-wait must not be negative", "probe");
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
  auto redisFailure = [&](std::string_view what) {
    return ctx.failure("probe failed: " + std::string(what) + "Redis at " +
                       ctx.settings.redisAddress + ": " + error);
  };
  // The unlisted address: a documentation address other than the canary that no key lists.
  std::string control;
  for (const char* candidate : {"192.0.2.2", "198.51.100.2", "203.0.113.2"}) {
    if (candidate == canary) continue;
    blacklist::Result<bool> taken = blacklist::hasKey(*redis, candidate);
    if (!taken) {
      error = taken.error();
      return redisFailure("");
    }
    if (!*taken) {
      control = candidate;
      break;
    }
  }
  if (control.empty()) {
    return ctx.failure(
        "probe failed: 192.0.2.2, 198.51.100.2 and 203.0.113.2 are all listed; "
        "unblock one of them so that the probe has an unlisted address");
  }

  // One question to the service; on a failure, the line to exit with.
  std::string answer;
  auto askFailed = [&](const std::string& ip) -> std::optional<int> {
    switch (ask(path, ip, answer, error)) {
      case Asked::kNoConnection:
        return ctx.failure(
            format("probe failed: cannot connect to the service at %s: %s (is it running?)",
                   {path, error}));
      case Asked::kNoAnswer:
        return ctx.failure(
            format("probe failed: the service at %s did not answer within 1s%s "
                   "(hung?)",
                   {path, error.empty() ? "" : ": " + error}));
      case Asked::kAnswered:
        break;
    }
    return std::nullopt;
  };

  // The unlisted address first: a service that is down, hung or blocking everyone is found
  // before anything is written to Redis.
  if (std::optional<int> failed = askFailed(control)) return *failed;
  if (answer != "OK") {
    return ctx.failure(
        format("probe failed: the service at %s answers %q for %s, which is "
               "not listed",
               {path, answer, control}));
  }

  blacklist::Result<bool> listed = blacklist::isListed(*redis, canary);
  if (!listed) {
    error = listed.error();
    return redisFailure("");
  }
  const bool wasListed = *listed;
  std::chrono::milliseconds allowance{0};
  if (wasListed) {
    blacklist::RedisResult left = redis->command({"pttl", allowanceKey(canary)});
    if (!left.ok()) {
      error = left.error;
      return redisFailure("");
    }
    allowance = std::chrono::milliseconds(std::max<long long>(left.reply->integer, 0));
  } else {
    // The allowance before the canary, so that the canary never stands without it.
    allowance =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(f.waitNs));
    if (allowance.count() > 0) {
      blacklist::RedisResult set = redis->command(
          {"set", allowanceKey(canary), "1", "px", std::to_string(allowance.count())});
      if (!set.ok()) {
        error = set.error;
        return redisFailure("cannot list the canary in ");
      }
    }
    if (blacklist::Status s = blacklist::blockAddress(*redis, canary, std::chrono::milliseconds(0));
        !s) {
      error = s.error();
      return redisFailure("cannot list the canary in ");
    }
  }
  // A canary that this probe listed goes again when the probe fails, so that nothing it
  // wrote outlives a failure; one that was there before stays.
  auto unlistOnFailure = [&](int status) {
    if (!wasListed) {
      // Best effort, as the probe fails anyway: what cannot be taken away expires or stays
      // for the next probe, which finds the canary listed.
      (void)blacklist::unblockAddress(*redis, canary);
      redis->command({"del", allowanceKey(canary)});
    }
    return status;
  };

  const Clock::time_point giveUp = Clock::now() + allowance;
  for (;;) {
    if (std::optional<int> failed = askFailed(canary)) return unlistOnFailure(*failed);
    if (answer == "BLOCK" || Clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (answer != "BLOCK") {
    return unlistOnFailure(
        ctx.failure(format("probe failed: the service at %s answers %q for the listed canary "
                           "%s: it no longer blocks (can it read Redis?)",
                           {path, answer, canary})));
  }
  ctx.say(
      format("ok: the service at %s blocks the canary %s and passes %s", {path, canary, control}));
  return kOK;
}

}  // namespace blacklistctl
