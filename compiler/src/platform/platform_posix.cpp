#ifndef _WIN32

#include "platform/platform.hpp"

#include <atomic>
#include <iterator>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unicode.hpp"
#include "platform/files.hpp"

extern char** environ;

namespace platform {

std::vector<std::string> compiler_install_dirs() { return {}; }

void prefer_large_pages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  // The kernel's large pages are 2 MiB on the machines this runs on; the
  // advice only takes effect on whole, aligned ones.
  constexpr std::uintptr_t large_page = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + large_page - 1) & ~(large_page - 1);
  const std::uintptr_t end = (begin + bytes) & ~(large_page - 1);
  if (bytes < large_page || end <= first) return;
  // Only a hint: a kernel without the feature refuses it, and the memory
  // then works as before.
  (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

void tune_allocator_for_builds() noexcept {
#if defined(__GLIBC__)
  // By default a block past 128 KiB gets a mapping of its own, unmapped when
  // freed, and the heap is trimmed whenever 128 KiB lie free at its top: a
  // second build of a large program would fault in most of its memory anew.
  // 32 MiB is the largest threshold the allocator accepts.
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // Small blocks otherwise wait unmerged on lists of their size until a
  // large request sweeps them all; at the end of a build that sweep runs
  // over hundreds of thousands of blocks.
  (void)mallopt(M_MXFAST, 0);
#endif
}

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_env_utf8(std::string_view name) {
  auto value = get_env(name);
  if (!value || !common::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The child's environment: ours, with the overrides replacing same-named entries.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : overrides) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, for poll: -1 (no limit) without one.
int poll_wait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

// Kills the child once it has outlived its deadline; true when it did so.
bool kill_when_late(pid_t pid, const std::optional<Clock::time_point>& deadline, ProcessOutcome& outcome) {
  if (!deadline || outcome.timed_out || Clock::now() < *deadline) return false;
  kill(pid, SIGKILL);
  outcome.timed_out = true;
  return true;
}

// Reads both pipes until both close, so a child that fills one while we
// wait on the other cannot deadlock. A child past its deadline is killed,
// which closes its ends of the pipes.
void drain(pid_t pid, Pipe& out, Pipe& err, const std::optional<Clock::time_point>& deadline,
           ProcessOutcome& outcome) {
  char buf[65536];
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    int ready = poll(fds, count, outcome.timed_out ? -1 : poll_wait(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      kill_when_late(pid, deadline, outcome);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      bool is_out = fds[i].fd == out.read;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_fd(is_out ? out.read : err.read);
        continue;
      }
      (is_out ? outcome.out : outcome.err).append(buf, static_cast<std::size_t>(n));
    }
  }
}

// Waits for the child's end, killing it at the deadline.
bool wait_child(pid_t pid, const std::optional<Clock::time_point>& deadline, ProcessOutcome& outcome, int& status) {
  for (;;) {
    int flags = deadline && !outcome.timed_out ? WNOHANG : 0;
    pid_t ended = waitpid(pid, &status, flags);
    if (ended == pid) return true;
    if (ended < 0 && errno != EINTR) return false;
    if (ended == 0 && !kill_when_late(pid, deadline, outcome)) {
      timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
}

// Where a child must not outlive us the C library's spawn cannot be used:
// the child asks the kernel, between fork and exec, to be killed when its
// parent ends, and sets the limit on the size of the files it writes. Only calls that are safe after a fork run in the child; an
// exec failure travels back through a pipe that the exec closes.
int fork_exec(pid_t& pid, const ProcessSpec& child, const std::string& program, Pipe& out, Pipe& err,
              char* const* argv, char* const* envp) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t parent = getpid();
  pid = fork();
  if (pid < 0) {
    int code = errno;
    close(report[0]);
    close(report[1]);
    return code;
  }
  if (pid == 0) {
    int code = 0;
#if defined(__linux__)
    if (child.end_with_parent) {
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) code = errno;
      // The parent may have ended before the request was made.
      if (code == 0 && getppid() != parent) _exit(127);
    }
#else
    (void)parent;
#endif
    auto route = [&](Stream how, int pipe_write, int target) {
      if (how == Stream::Capture && dup2(pipe_write, target) < 0) return errno;
      if (how != Stream::Discard) return 0;
      int null_fd = open("/dev/null", O_WRONLY);
      if (null_fd < 0 || dup2(null_fd, target) < 0) return errno;
      close(null_fd);
      return 0;
    };
    if (code == 0) code = route(child.out, out.write, STDOUT_FILENO);
    if (code == 0) code = route(child.err, err.write, STDERR_FILENO);
    if (code == 0 && child.file_size_limit) {
      // With the signal ignored, a write past the limit fails with EFBIG
      // instead of killing the child, so it can say what went wrong. The
      // ignored disposition survives the exec; one byte over lets the caller
      // tell a file that reached the limit from one that passed it. A lower
      // limit already in force stays: only a privileged process could raise
      // it.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      // The system compares the limit as a signed size: one past the largest
      // size would read as negative and refuse every write, and no file can
      // pass the largest size anyway.
      std::uint64_t cap = child.file_size_limit->second;
      rlim_t bytes = cap < static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? static_cast<rlim_t>(cap) + 1
                                                                                         : RLIM_INFINITY;
      rlimit limit{};
      if (getrlimit(RLIMIT_FSIZE, &limit) != 0) code = errno;
      limit.rlim_cur = std::min(limit.rlim_cur, bytes);
      limit.rlim_max = std::min(limit.rlim_max, bytes);
      if (code == 0 && (sigaction(SIGXFSZ, &ignore, nullptr) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)) {
        code = errno;
      }
    }
    if (code == 0 && child.no_input) {
      int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) code = errno;
      if (null_fd >= 0) close(null_fd);
    }
    if (code == 0) {
      execvpe(program.c_str(), argv, envp);
      code = errno;
    }
    ssize_t written = write(report[1], &code, sizeof code);
    (void)written;
    _exit(127);
  }
  close(report[1]);
  int code = 0;
  ssize_t n = 0;
  do {
    n = read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return code;
  }
  return 0;
}

}  // namespace

namespace {

// What an interrupt must clean up. The handler may only read plain memory and
// make async-signal-safe calls, so the paths are copied into fixed buffers
// before the handler is installed, and the child's id is one atomic word.
constexpr std::size_t max_interrupt_paths = 4;
constexpr std::size_t max_interrupt_path_bytes = 4096;
char interrupt_paths[max_interrupt_paths][max_interrupt_path_bytes];
std::atomic<std::size_t> interrupt_path_count{0};
std::atomic<pid_t> running_child{0};
constexpr int interrupt_signals[] = {SIGINT, SIGTERM};
struct sigaction previous_actions[2];
bool removal_armed = false;

extern "C" void remove_then_end(int signal) {
  // The child could otherwise write one of the files again after it is gone.
  if (pid_t child = running_child.load(); child > 0) {
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::size_t count = interrupt_path_count.load();
  for (std::size_t i = 0; i < count; ++i) unlink(interrupt_paths[i]);
  // The handler was installed to reset itself and not to hold the signal
  // back, so this ends the process as the signal would have.
  raise(signal);
}

}  // namespace

RemovalOnInterrupt remove_on_interrupt(const std::vector<std::filesystem::path>& paths) {
  end_removal_on_interrupt();
  std::size_t count = 0;
  for (const auto& path : paths) {
    const std::string& text = path.native();
    if (count == max_interrupt_paths || text.size() >= max_interrupt_path_bytes) continue;
    std::memcpy(interrupt_paths[count], text.c_str(), text.size() + 1);
    ++count;
  }
  interrupt_path_count.store(count);
  for (std::size_t i = 0; i < std::size(interrupt_signals); ++i) {
    struct sigaction action {};
    action.sa_handler = remove_then_end;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(interrupt_signals[i], &action, &previous_actions[i]);
    // A signal the process was told to ignore (started in the background,
    // or under nohup) stays ignored.
    if (previous_actions[i].sa_handler == SIG_IGN) sigaction(interrupt_signals[i], &previous_actions[i], nullptr);
  }
  removal_armed = true;
  return {};
}

void end_removal_on_interrupt() noexcept {
  if (!removal_armed) return;
  for (std::size_t i = 0; i < std::size(interrupt_signals); ++i) {
    sigaction(interrupt_signals[i], &previous_actions[i], nullptr);
  }
  interrupt_path_count.store(0);
  removal_armed = false;
}

common::Result<ProcessOutcome> run_process(const ProcessSpec& child) {
  Pipe out;
  Pipe err;
  auto open_pipe = [](Pipe& p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    p = {fds[0], fds[1]};
    return true;
  };
  auto fail = [&](int code) -> common::Result<ProcessOutcome> {
    close_fd(out.read);
    close_fd(out.write);
    close_fd(err.read);
    close_fd(err.write);
    return common::Error{std::strerror(code)};
  };
  if (child.out == Stream::Capture && !open_pipe(out)) return fail(errno);
  if (child.err == Stream::Capture && !open_pipe(err)) return fail(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](Stream how, Pipe& p, int target) {
    if (how == Stream::Capture) posix_spawn_file_actions_adddup2(&actions, p.write, target);
    if (how == Stream::Discard) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  };
  route(child.out, out, STDOUT_FILENO);
  route(child.err, err, STDERR_FILENO);
  if (child.no_input) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(child.program);
  argv_texts.insert(argv_texts.end(), child.args.begin(), child.args.end());
  auto argv = c_strings(argv_texts);
  std::vector<std::string> env_texts = child_environment(child.env);
  auto envp = c_strings(env_texts);

  // A bare name is looked up on PATH as the child will see it, so an
  // override of PATH also decides where the program is found.
  std::string program = child.program;
  for (const auto& [name, value] : child.env) {
    if (name != "PATH" || program.find('/') != std::string::npos) continue;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(path_list_separator, start);
      if (end == std::string::npos) end = value.size();
      std::string dir = value.substr(start, end - start);
      std::string candidate = dir + "/" + child.program;
      // An empty entry would mean the current folder: never search it.
      if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
      start = end + 1;
    }
  }

  pid_t pid = 0;
  // The C library's spawn sets no resource limits either.
  int spawn_error = child.end_with_parent || child.file_size_limit
                        ? fork_exec(pid, child, program, out, err, argv.data(), envp.data())
                        : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) return fail(spawn_error);
  close_fd(out.write);
  close_fd(err.write);
  running_child.store(pid);

  std::optional<Clock::time_point> deadline;
  if (child.time_limit) deadline = Clock::now() + *child.time_limit;
  ProcessOutcome outcome;
  try {
    drain(pid, out, err, deadline, outcome);
  } catch (...) {
    // What the child writes is kept whole, so it can use up our memory; the
    // child must not run on without us.
    kill(pid, SIGKILL);
    close_fd(out.read);
    close_fd(err.read);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    running_child.compare_exchange_strong(pid, 0);
    throw;
  }

  int status = 0;
  bool waited = wait_child(pid, deadline, outcome, status);
  int wait_error = errno;
  pid_t ours = pid;
  running_child.compare_exchange_strong(ours, 0);
  if (!waited) return common::Error{std::strerror(wait_error)};
  if (WIFSIGNALED(status)) {
    outcome.signalled = true;
    outcome.exit_code = 128 + WTERMSIG(status);
  } else {
    outcome.exit_code = WEXITSTATUS(status);
  }
  return outcome;
}

common::Result<std::string> read_link_text(const std::filesystem::path& link) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t n = readlink(link.c_str(), text.data(), text.size());
    if (n < 0) return common::Error{std::strerror(errno)};
    // A text that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The kernel holds the lock for the open file, not for a file on disk, so
// closing the descriptor releases it, and so does the end of the process.
void release_file_lock(std::intptr_t handle) noexcept {
  if (handle != FileLock::no_handle) close(static_cast<int>(handle));
}

common::Result<FileLock> lock_file(const std::filesystem::path& path,
                                   std::optional<std::chrono::milliseconds> patience) {
  // The descriptor is closed on exec, so a child we start never inherits the
  // lock and cannot keep it after we are gone. A link at the path is refused
  // rather than followed (a dangling one would otherwise have its target
  // created), and opening never waits, whatever sits there.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) {
    if (errno == ELOOP) return common::Error{path.string() + " is a symbolic link"};
    return common::Error{std::strerror(errno)};
  }
  FileLock lock;
  lock.handle = fd;
  struct stat info {};
  if (fstat(fd, &info) != 0) return common::Error{std::strerror(errno)};
  if (!S_ISREG(info.st_mode)) return common::Error{path.string() + " is not a regular file"};

  // flock rather than fcntl: its lock belongs to the open file, so two
  // openings in one process exclude each other as two processes do.
  std::optional<Clock::time_point> deadline;
  if (patience) deadline = Clock::now() + *patience;
  for (;;) {
    if (flock(fd, deadline ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return common::Error{std::strerror(errno)};
    if (Clock::now() >= *deadline) return FileLock{};
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace platform

#endif  // _WIN32
