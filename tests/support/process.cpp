/*
 * Runs child processes for tests and collects their output. Start prepares the environment, pipes
 * and signal state, spawns the program and gives the read ends to one reader thread. That thread
 * cuts the bytes into lines under mu_ and notifies changed_, on which WaitForLine and WaitForCount
 * sleep. Wait reaps the process and caches its status, which Signal and the destructor consult;
 * status_ is not guarded by mu_, so keep those calls on one thread.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

extern char** environ;

namespace testsupport {

// Binds to port 0 so that the kernel picks a port, reads the number back and releases it. Another
// process may take the port before the caller does; 0 means that none was obtained.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::filesystem::path MakeTempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string BinaryPath() { return std::string(ZAVO_BINARY_DIR) + "/driver-zavo-alarm"; }
std::string ToolPath(std::string_view name) {
  return std::string(ZAVO_BINARY_DIR) + "/tools/" + std::string(name);
}

std::unique_ptr<ChildProcess> ChildProcess::Start(Options options, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<ChildProcess> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (options.argv.empty()) return fail("no program");

  // The child's environment: ours, with the options' entries replacing or adding keys.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    // The whole KEY=VALUE string is stored under its key, so each key ends up once in the child's
    // environment: an inherited HOST=a and an option HOST= leave only HOST=.
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv;
  }
  for (const auto& kv : options.env) {
    const auto eq = kv.find('=');
    envMap[kv.substr(0, eq)] = kv;
  }
  std::vector<std::string> envStrings;
  for (auto& [k, kv] : envMap) envStrings.push_back(kv);
  std::vector<char*> envp;
  // The pointers refer into envStrings, so take them only once that vector is complete; growing it
  // later could move the strings.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original descriptors out of this child and of others started
  // meanwhile; the copies made by dup2 as 1 and 2 stay open. The parent closes its own write ends
  // after the spawn, otherwise the reader would never see end of file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The child gets default signal handling and an empty mask, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // posix_spawn does not search PATH, and the directory change comes before the program is
  // executed, so a relative argv[0] is resolved in the new directory. The error is the return
  // value, not errno.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return fail(std::string("cannot start ") + options.argv[0] + ": " + std::strerror(rc));
  }
  // The constructor is private, so make_unique cannot be used. pid_ and echo_ must be set before
  // the thread starts, because the reader uses them without a lock.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->echo_ = options.echo;
  child->reader_ =
      std::thread([p = child.get(), o = outPipe[0], e = errPipe[0]] { p->readLoop(o, e); });
  return child;
}

void ChildProcess::readLoop(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll ignores. A hang-up is handled by reading too, so
      // bytes left in the pipe are still collected before read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        // Output that ends without a newline still becomes a line at end of file.
        if (!partial_[i].empty()) {
          lines_.emplace_back(i == 0 ? Stream::kOut : Stream::kErr, std::move(partial_[i]));
          partial_[i].clear();
        }
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        std::string& part = partial_[i];
        part.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        // A read may end in mid-line, so the rest waits in partial_: after "ab", a read of "c\nde"
        // yields the line "abc" and keeps "de".
        while ((nl = part.find('\n', start)) != std::string::npos) {
          std::string line = part.substr(start, nl - start);
          if (echo_) std::fprintf(stderr, "[%d] %s\n", pid_, line.c_str());
          lines_.emplace_back(i == 0 ? Stream::kOut : Stream::kErr, std::move(line));
          start = nl + 1;
        }
        part.erase(0, start);
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Set only after the loop, when the last lines are stored, so a waiter that sees it can trust
  // that nothing more will be added.
  eof_ = true;
  changed_.notify_all();
}

std::optional<std::string> ChildProcess::WaitForLine(std::string_view needle,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Lines are only ever appended, so this index lets each wake-up scan just the new ones. It
  // starts at 0, so a line printed before the call matches too, and a repeated call finds the same
  // line again.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].second.find(needle) != std::string::npos) return lines_[seen].second;
    }
    if (eof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have arrived between the last scan and the time-out, so look once more before
      // giving up.
      for (; seen < lines_.size(); ++seen) {
        if (lines_[seen].second.find(needle) != std::string::npos) return lines_[seen].second;
      }
      return std::nullopt;
    }
  }
}

bool ChildProcess::WaitForCount(std::string_view needle, size_t count,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto counted = [&] {
    size_t n = 0;
    for (const auto& l : lines_) {
      // This counts matching lines, so a line that holds the needle twice counts once.
      if (l.second.find(needle) != std::string::npos) ++n;
    }
    return n >= count;
  };
  // End of output stops the wait early, as the count can no longer grow; the final check then
  // decides the result.
  return changed_.wait_for(lock, timeout, [&] { return counted() || eof_; }) && counted();
}

std::vector<std::string> ChildProcess::Lines(Stream stream) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [s, line] : lines_) {
    if (stream == Stream::kAll || s == stream) out.push_back(line);
  }
  return out;
}

std::string ChildProcess::Output(Stream stream) const {
  std::string out;
  // Lines takes mu_ itself, so do not call this with the lock held.
  for (const auto& line : Lines(stream)) out += line + "\n";
  return out;
}

void ChildProcess::Signal(int sig) {
  // After reaping, the system may give the PID to another process, and kill treats 0 and negative
  // numbers as groups of processes; both cases are kept out.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls must answer from the cached status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit status of 3 gives 3, while death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0) return std::nullopt;
    // Checked after waitpid, so a zero time-out still polls once; Running relies on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

ChildProcess::~ChildProcess() {
  if (!status_) {
    Signal(SIGTERM);
    if (!Wait(std::chrono::seconds(5))) {
      Signal(SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }
  // The reader finishes when both pipes reach end of file, hence the process is ended first. After
  // the join the captured output is complete for the check below.
  if (reader_.joinable()) reader_.join();
  // A sanitizer report of the child fails the test that started it, also when the test never
  // looks at the child's output or exit status (the driver ends with _Exit, which skips the
  // sanitizers' own exit status).
  if (const std::string report = SanitizerReport(Output()); !report.empty()) {
    ADD_FAILURE() << "child process " << pid_ << " reported:\n" << report;
  }
}

std::string SanitizerReport(const std::string& output) {
  for (const char* marker :
       {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
        "SUMMARY: UndefinedBehaviorSanitizer", "runtime error:"}) {
    if (const auto at = output.find(marker); at != std::string::npos) {
      // substr stops at the end of the string, so a shorter report is returned whole.
      return output.substr(at, 4000);
    }
  }
  return "";
}

}  // namespace testsupport
