/*
 * Starts a child with its three standard streams on pipes and gives the test deadlines for reading
 * them and for its exit. A background thread drains standard error into errBuf_ under errMu_, so a
 * talkative child does not block on that pipe. Standard output is read only when the test asks,
 * through outBuf_, which readLine() and readAll() share. wait() records the status once and sets
 * reaped_, which later calls to wait() and kill() check first.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "eventually.h"

namespace testing_support {

std::string programPath() {
#ifdef BLACKLIST_BINARY
  return BLACKLIST_BINARY;
#else
  return "build/blacklist";
#endif
}

std::string ctlProgramPath() {
#ifdef BLACKLISTCTL_BINARY
  return BLACKLISTCTL_BINARY;
#else
  return "build/blacklistctl";
#endif
}

Process::Process(const std::string& program, std::vector<std::string> args,
                 std::vector<std::string> env, int descriptorLimit) {
  signal(SIGPIPE, SIG_IGN);  // a child that exits early must not kill the test
  if (args.empty() || args[0] != program) args.insert(args.begin(), program);
  int pin[2], pout[2], perr[2];
  // The child keeps only the copies that dup2 makes on 0, 1 and 2, since dup2 clears
  // close-on-exec. If it inherited the write end of its own input, closeStdin() would not give it
  // an end of file.
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The sanitizers' settings reach the child too, so that a report there fails the test.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  // Taken only after the last push_back to env: growing the vector may move the strings and leave
  // these pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = 0;
  if (descriptorLimit <= 0) {
    rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  } else {
    // posix_spawn cannot set a limit: fork, and only async-signal-safe calls in the child.
    const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(pin[0], 0) < 0 || dup2(pout[1], 1) < 0 || dup2(perr[1], 2) < 0 ||
          setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        _exit(127);
      }
      execve(program.c_str(), argv.data(), envp.data());
      // A failed exec on this path does not make the constructor throw, because fork itself
      // succeeded. It shows up as exit status 127 from wait().
      _exit(127);
    }
    rc = pid_ < 0 ? errno : 0;
  }
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copies of the child's ends. While it held the write ends, out_ and
  // err_ would not reach end of file, and readAll() and the reader thread would keep waiting.
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  in_ = pin[1];
  out_ = pout[0];
  err_ = perr[0];
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  errReader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(errMu_);
      errBuf_.append(buf, static_cast<size_t>(n));
    }
  });
}

Process::~Process() {
  // The child has to be gone before the join below, because the reader thread ends only when the
  // write end of standard error is closed.
  if (!reaped_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (errReader_.joinable()) errReader_.join();
  // Closed after the join, so that the thread cannot read from a descriptor number that has been
  // closed or reused.
  close(err_);
}

// A pipe may take only part of the data, so the loop goes on from where the last write ended. With
// SIGPIPE ignored, a child that closed its input gives an EPIPE error here, returned as false.
bool Process::write(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(in_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void Process::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Process::closeStdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// The buffer is searched before the deadline is checked, so a line that has already arrived is
// returned even with a zero timeout. If "a\nb" arrives, the call returns "a" and keeps "b". An
// unfinished line at time-out or end of file yields nullopt but stays in outBuf_ for a later call.
std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    outBuf_.append(buf, static_cast<size_t>(n));
  }
}

// Begins with whatever readLine() left in outBuf_ and empties it. On a time-out it returns what
// has arrived so far, and the result does not tell this from a normal end of output.
std::string Process::readAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    outBuf_.append(buf, static_cast<size_t>(n));
  }
  std::string all;
  all.swap(outBuf_);
  return all;
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // A blocking wait is fine here because SIGKILL cannot be caught or ignored; it also leaves
      // no zombie.
      waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::kill(int sig) {
  // Once the child is reaped, the kernel may give its PID to another process, which must not get
  // the signal.
  if (!reaped_) ::kill(pid_, sig);
}

std::string Process::stderrText() {
  std::lock_guard<std::mutex> l(errMu_);
  return errBuf_;
}

// The join waits without a limit for standard error to close, so call it after wait() or once the
// child is known to be ending.
std::string Process::stderrAfterExit() {
  if (errReader_.joinable()) errReader_.join();
  return stderrText();
}

bool Process::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return stderrText().find(needle) != std::string::npos; }, timeout);
}

// The order matters: closing standard input lets a program that reads to its end finish, and
// standard output is drained before wait() so that a full pipe does not keep the child from
// exiting. The timeout applies to reading and to waiting separately, so a call can take about
// twice that long.
RunResult runProgram(std::vector<std::string> args, std::vector<std::string> env,
                     const std::string& input, std::chrono::milliseconds timeout) {
  Process p(programPath(), std::move(args), std::move(env));
  p.write(input);
  p.closeStdin();
  std::string out = p.readAll(timeout);
  int status = p.wait(timeout);
  return {status, out, p.stderrAfterExit()};
}

}  // namespace testing_support
