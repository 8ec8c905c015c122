// Runs the built program as a child process for integration tests: arguments and environment
// given in full, standard input written by the test, standard output read line by line with a
// deadline, standard error collected in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The path of the program under test.
std::string programPath();
// The path of the operator's tool, blacklistctl.
std::string ctlProgramPath();

class Process {
 public:
  // argv[0] is set to the program path when args does not start with it. env entries are
  // "NAME=value"; the child gets exactly these (plus nothing else).
  // descriptorLimit, when above 0, is the child's RLIMIT_NOFILE, soft and hard, from its start.
  Process(const std::string& program, std::vector<std::string> args,
          std::vector<std::string> env = {}, int descriptorLimit = 0);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of data to the child's standard input; false when the pipe is closed.
  bool write(const std::string& data);
  void closeStdin();
  // Closes the test's end of the child's standard output: the child's next write fails.
  void closeStdout();

  // Reads one line of standard output (without its line feed) within the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads standard output until it ends (within the timeout).
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits for the child to exit; returns its exit status, 128+signal for a signal, or -1 on
  // time-out (the child is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill(int sig);

  // Standard error so far, and a wait until it contains a text.
  std::string stderrText();
  // All of standard error, once the child has exited and the pipe has closed.
  std::string stderrAfterExit();
  bool waitForStderr(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string outBuf_;
  std::mutex errMu_;
  std::string errBuf_;
  std::thread errReader_;
};

// Runs the program to completion with the given input; returns {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult runProgram(std::vector<std::string> args, std::vector<std::string> env = {},
                     const std::string& input = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testing_support
