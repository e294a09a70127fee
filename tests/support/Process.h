// Starting the project's programs from tests: run to completion with captured output, or keep
// running in the background until stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitCode = -1;  // -1: killed or timed out
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;               // without the program itself
  std::map<std::string, std::string> env;      // added to (or replacing in) the test's environment
  std::chrono::milliseconds timeout{30000};    // killed after this long
};

// Runs `program` (a path) and waits for it.
ProcessResult runProcess(const std::string& program, const ProcessOptions& options);

// A program running in the background; killed (SIGTERM, then SIGKILL) when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const ProcessOptions& options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends the signal and waits for the exit; returns the exit code (-1 when killed by a signal).
  int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // Everything the program wrote so far to standard output / standard error.
  std::string output() const;
  std::string errors() const;
  // Waits until standard output contains the text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
  bool exited_ = false;
  std::string outPath_;
  std::string errPath_;
};

// A fresh temporary directory, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string binDir();                         // build/bin
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace testsupport
