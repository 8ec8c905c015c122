// The hand-written HTTP/1.0 GET and the sample-line parser behind `status`.
#include "metrics_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "io.h"

namespace blacklistctl {

using blacklist::Error;
using blacklist::Result;
using Clock = std::chrono::steady_clock;

namespace {

// An endpoint's answer is a few hundred lines; anything far larger is not one.
constexpr size_t kMaxAnswer = 8 << 20;

// Closes the descriptor on every way out of a scope; setting fd to -1 hands it on instead. It must
// not be copied, as both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whole seconds are shown as seconds and the rest as milliseconds: 2000 gives "2s", 1500 gives
// "1500ms".
std::string limitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// Finishes a non-blocking connect by the deadline; the error is the step's text.
Result<int> finishConnect(int fd, const sockaddr* sa, socklen_t len, Clock::time_point deadline,
                          std::chrono::milliseconds limit) {
  if (::connect(fd, sa, len) == 0) return fd;
  if (errno != EINPROGRESS && errno != EAGAIN)
    return Error{"connect: " + blacklist::errText(errno)};
  if (!blacklist::waitReady(fd, POLLOUT, deadline))
    return Error{"connect: no connection within " + limitText(limit)};
  int err = 0;
  socklen_t errLen = sizeof err;
  // Writability only says that a pending connect has ended; SO_ERROR tells a refused connection
  // from an established one.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
  if (err != 0) return Error{"connect: " + blacklist::errText(err)};
  return fd;
}

Result<int> connectUnix(const std::string& path, Clock::time_point deadline,
                        std::chrono::milliseconds limit) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below takes the terminating NUL along: a 108-byte
  // sun_path holds at most 107 bytes of path.
  if (path.size() >= sizeof sa.sun_path) return Error{"socket path longer than 107 bytes"};
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return Error{"socket: " + blacklist::errText(errno)};
  Result<int> r =
      finishConnect(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, deadline, limit);
  // The descriptor now belongs to the caller through r; without this the destructor would close it
  // on return.
  if (r) s.fd = -1;
  return r;
}

// host:port, each address the name resolves to in turn. The name lookup itself is the
// system's and is not bound by the deadline; an operator gives an address or a local name.
Result<int> connectTcp(std::string_view address, Clock::time_point deadline,
                       std::chrono::milliseconds limit) {
  // The last colon is the separator, so "[::1]:9100" splits into "[::1]" and "9100". The brackets
  // come off below because getaddrinfo wants the bare address.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size())
    return Error{"not a Unix socket path (no \"/\") nor host:port"};
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return Error{"no host before the port"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0)
    return Error{"resolve " + host + ": " + gai_strerror(e)};
  // Overwritten by each address that fails, so the error after the loop is that of the last one
  // tried.
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd s{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol)};
    if (s.fd < 0) {
      last = "socket: " + blacklist::errText(errno);
      continue;
    }
    // All addresses share one deadline: one that hangs uses up the time of those after it.
    Result<int> r = finishConnect(s.fd, a->ai_addr, a->ai_addrlen, deadline, limit);
    if (r) {
      s.fd = -1;
      ::freeaddrinfo(found);
      return r;
    }
    last = r.error();
  }
  ::freeaddrinfo(found);
  return Error{last};
}

// The cast is needed because isalpha is undefined for negative values, which a plain char above
// 127 can have.
bool nameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool nameChar(char c) { return nameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }
bool blank(char c) { return c == ' ' || c == '\t'; }

// A sample value: a decimal or exponent number, or +Inf, -Inf, Inf, NaN.
std::optional<double> parseValue(std::string_view v) {
  if (v == "+Inf" || v == "Inf") return std::numeric_limits<double>::infinity();
  if (v == "-Inf") return -std::numeric_limits<double>::infinity();
  if (v == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // from_chars accepts a minus sign but no plus sign.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // from_chars stops at the first character it cannot use and also reads spellings such as "inf"
  // and "nan" by itself. Requiring the end of the text refuses "12x", and the last two tests leave
  // the exact spellings above as the only special values.
  if (ec != std::errc{} || end != v.data() + v.size() || std::isnan(d) || std::isinf(d))
    return std::nullopt;
  return d;
}

}  // namespace

Result<HttpAnswer> httpGet(std::string_view address, std::string_view path,
                           std::chrono::milliseconds limit) {
  // Fixed once and shared by connecting, sending and reading, so a server that trickles bytes
  // cannot renew its time with each one.
  const Clock::time_point deadline = Clock::now() + limit;
  const bool unix = address.find('/') != std::string_view::npos;
  Result<int> connected = unix ? connectUnix(std::string(address), deadline, limit)
                               : connectTcp(address, deadline, limit);
  if (!connected) return Error{connected.error()};
  Fd s{*connected};

  std::string request = "GET " + std::string(path) + " HTTP/1.0\r\nHost: ";
  // A socket path is not a host name, so the Host header gets a fixed one for it.
  request += unix ? std::string_view("localhost") : address;
  request += "\r\nUser-Agent: blacklistctl\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    if (!blacklist::waitReady(s.fd, POLLOUT, deadline))
      return Error{"send: not accepted within " + limitText(limit)};
    // MSG_NOSIGNAL turns a peer that has closed into an error return; otherwise SIGPIPE could end
    // the program. A short send only moves sent forward, and the loop sends the rest.
    const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{"send: " + blacklist::errText(errno)};
    }
    sent += static_cast<size_t>(n);
  }

  // HTTP/1.0 without keep-alive: the answer ends where the server closes the connection.
  std::string all;
  char buf[16384];
  for (;;) {
    if (!blacklist::waitReady(s.fd, POLLIN, deadline))
      return Error{"no complete answer within " + limitText(limit)};
    const ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n < 0) {
      // Neither is a failure of the connection: the loop waits again, still under the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{"read: " + blacklist::errText(errno)};
    }
    if (n == 0) break;
    all.append(buf, static_cast<size_t>(n));
    // Tested after the append, so the text can pass the limit by at most one buffer before it is
    // refused.
    if (all.size() > kMaxAnswer) return Error{"an answer of more than 8 MiB"};
  }

  // "HTTP/1.x NNN reason", headers, a blank line, the body.
  if (all.rfind("HTTP/1.", 0) != 0 || all.size() < 12 || all[8] != ' ')
    return Error{all.empty() ? "closed without an answer" : "an answer that is not HTTP"};
  int status = 0;
  // In "HTTP/1.0 200 OK" the space is at offset 8 and the code at 9 to 11. The size test above
  // guarantees these bytes, and the parse must use all three, so "20 " is refused.
  auto [end, ec] = std::from_chars(all.data() + 9, all.data() + 12, status);
  if (ec != std::errc{} || end != all.data() + 12) return Error{"an answer that is not HTTP"};
  const size_t head = all.find("\r\n\r\n");
  if (head == std::string::npos) return Error{"an answer cut off in its headers"};
  // A status such as 404 is returned like any other, so the caller has to look at it; the 4 skips
  // the blank line's "\r\n\r\n".
  return HttpAnswer{status, all.substr(head + 4)};
}

// The first label of that name wins. The view points into this sample and must not outlive it.
std::optional<std::string_view> Sample::label(std::string_view key) const {
  for (const auto& [k, v] : labels) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

// One index moves over the name, the optional labels, the value and the optional timestamp, and is
// checked against the size before each read. `up{job="a"} 1 1700` gives the name up, the label job
// with a, and the value 1.
Result<std::optional<Sample>> parseLine(std::string_view line) {
  while (!line.empty() && (blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  // An empty optional counts as success, so parseSamples skips the line instead of stopping.
  if (line.empty() || line.front() == '#') return std::optional<Sample>();

  Sample s;
  size_t i = 0;
  if (!nameStart(line[0])) return Error{"no metric name"};
  while (i < line.size() && nameChar(line[i])) i++;
  s.name = std::string(line.substr(0, i));

  if (i < line.size() && line[i] == '{') {
    i++;
    for (;;) {
      while (i < line.size() && blank(line[i])) i++;
      // Tested at the top of each turn, so both `{}` and a trailing comma as in `{a="1",}` are
      // accepted.
      if (i < line.size() && line[i] == '}') {
        i++;
        break;
      }
      const size_t keyAt = i;
      // Label names follow the rule for metric names, except that a colon is not allowed.
      if (i >= line.size() || !nameStart(line[i]) || line[i] == ':')
        return Error{"a label without a name"};
      while (i < line.size() && nameChar(line[i]) && line[i] != ':') i++;
      std::string key(line.substr(keyAt, i - keyAt));
      if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"')
        return Error{"label " + key + " without =\"value\""};
      i += 2;
      std::string value;
      // Goes character by character up to the first unescaped quote, so a comma, a brace or an
      // escaped quote within the value does not end it.
      for (;;) {
        if (i >= line.size()) return Error{"label " + key + ": unterminated value"};
        const char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          value += c;
          continue;
        }
        if (i >= line.size()) return Error{"label " + key + ": unterminated value"};
        const char e = line[i++];
        if (e == 'n') {
          value += '\n';
        } else if (e == '\\' || e == '"') {
          value += e;
        } else {
          return Error{"label " + key + ": unknown escape \\" + std::string(1, e)};
        }
      }
      s.labels.emplace_back(std::move(key), std::move(value));
      while (i < line.size() && blank(line[i])) i++;
      // Only a comma is consumed here; a closing brace is left for the top of the loop, which ends
      // the set.
      if (i < line.size() && line[i] == ',') {
        i++;
      } else if (i >= line.size() || line[i] != '}') {
        return Error{"labels not closed with }"};
      }
    }
  }

  // A blank must part the value from what precedes it: `up1` is read as a name with no value.
  if (i >= line.size() || !blank(line[i])) return Error{"no value after " + s.name};
  while (i < line.size() && blank(line[i])) i++;
  size_t valueEnd = i;
  while (valueEnd < line.size() && !blank(line[valueEnd])) valueEnd++;
  const std::string_view valueText = line.substr(i, valueEnd - i);
  std::optional<double> v = parseValue(valueText);
  if (!v) return Error{"value \"" + std::string(valueText) + "\" is not a number"};
  s.value = *v;

  // An optional timestamp in milliseconds, then nothing.
  i = valueEnd;
  while (i < line.size() && blank(line[i])) i++;
  if (i < line.size()) {
    // Takes all that is left, so a further word after the timestamp is refused as well. The number
    // is checked but not kept.
    const std::string_view stamp = line.substr(i);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), ms);
    if (ec != std::errc{} || end != stamp.data() + stamp.size())
      return Error{"\"" + std::string(stamp) + "\" after the value is no timestamp"};
  }
  return std::optional<Sample>(std::move(s));
}

// All or nothing: one bad line discards the samples read before it. Comments and blank lines are
// counted too, so the number in the error is the line's place in the text.
Result<std::vector<Sample>> parseSamples(std::string_view text) {
  std::vector<Sample> out;
  size_t number = 0;
  while (!text.empty()) {
    number++;
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a line feed was taken whole above, and the empty view ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    Result<std::optional<Sample>> s = parseLine(line);
    if (!s) return Error{"line " + std::to_string(number) + ": " + s.error()};
    if (*s) out.push_back(std::move(**s));
  }
  return out;
}

// An empty key switches the label test off. With a key, a sample lacking that label never matches,
// even when want is empty, because nullopt equals no string. found tells a sum of zero from no
// match.
Sum sumOf(const std::vector<Sample>& samples, std::string_view name, std::string_view key,
          std::string_view want) {
  Sum sum;
  for (const Sample& s : samples) {
    if (s.name != name) continue;
    if (!key.empty() && s.label(key) != want) continue;
    sum.value += s.value;
    sum.found = true;
  }
  return sum;
}

// The header must open the text, as later lines are not searched. "# window_seconds 60" gives 60;
// a negative number or anything after the number on that line gives nullopt.
std::optional<double> windowSeconds(std::string_view minuteText) {
  constexpr std::string_view kHead = "# window_seconds ";
  if (minuteText.substr(0, kHead.size()) != kHead) return std::nullopt;
  std::string_view rest = minuteText.substr(kHead.size());
  rest = rest.substr(0, rest.find('\n'));
  std::optional<double> v = parseValue(rest);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

}  // namespace blacklistctl
