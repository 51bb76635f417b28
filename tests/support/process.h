#pragma once
// Child processes for tests: the simulators, brokers and the built binary, started with their
// output captured, waited for with bounded waits, and always ended (by their PID) when the handle
// goes away.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh directory under the system's temporary directory ("<prefix>-XXXXXX"), empty when it
// cannot be made; removed by the caller if it likes.
std::filesystem::path MakeTempDir(std::string_view prefix);

// A MakeTempDir directory removed with everything in it when the value goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) : path_(MakeTempDir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }  // empty when it was not made

 private:
  std::filesystem::path path_;
};

// Paths of the built executables.
std::string BinaryPath();                     // build dir / driver-zavo-alarm
std::string ToolPath(std::string_view name);  // build dir / tools / name

// The first sanitizer report in a process's `output` (up to 4000 characters from its first line),
// or "" when there is none.
std::string SanitizerReport(const std::string& output);

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // KEY=VALUE added to (or replacing in) the test's environment
    std::filesystem::path cwd;      // empty: the test's working directory
    bool echo = false;              // also copy every output line to the test's stderr
  };
  enum class Stream { kOut, kErr, kAll };

  // Starts the program; nullptr (with the reason in *error) when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(Options options, std::string* error = nullptr);
  // Ends the process if it still runs: SIGTERM, then SIGKILL after 5 s.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Waits until an output line (either stream) contains `needle`; returns that line.
  std::optional<std::string> WaitForLine(std::string_view needle,
                                         std::chrono::milliseconds timeout);
  // Waits until `needle` occurs `count` times in the output.
  bool WaitForCount(std::string_view needle, size_t count, std::chrono::milliseconds timeout);
  // Complete lines seen so far.
  std::vector<std::string> Lines(Stream stream = Stream::kAll) const;
  std::string Output(Stream stream = Stream::kAll) const;

  void Signal(int sig);
  // Waits for the process to end; its exit status, or 128 + signal number, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  ChildProcess() = default;
  void readLoop(int outFd, int errFd);

  pid_t pid_ = -1;
  bool echo_ = false;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;  // guards the captured output below
  std::condition_variable changed_;
  std::vector<std::pair<Stream, std::string>> lines_;
  std::string partial_[2];
  bool eof_ = false;
};

}  // namespace testsupport
