#ifndef _WIN32

#include "platform/platform.hpp"

#include <atomic>
#include <iterator>
#include <mutex>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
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
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/unicode.hpp"
#include "platform/files.hpp"

extern char** environ;

namespace platform {

std::vector<std::string> compiler_install_dirs() { return {}; }

void start_program() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  // With SIGCHLD ignored (a service or a shell may pass that on), the
  // system collects ended children itself and every wait for one fails.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGCHLD, &fallback, nullptr);
}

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

// The signals that ask a process to end: from a terminal (interrupt, quit),
// from a closed terminal or session (hang-up) and from anyone else
// (terminate).
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t ending_signal_count = std::size(ending_signals);

// The first ending signal that arrived while a region was open. The
// handlers only note it, and wake whatever waits on a child through a pipe
// (the signal may reach another thread than the one that waits); the code
// that runs acts on it, so that it can stop what it started and clean up
// with ordinary calls.
std::atomic<int> pending_signal{0};
int wake_pipe[2] = {-1, -1};

extern "C" void note_ending_signal(int signal) {
  int none = 0;
  pending_signal.compare_exchange_strong(none, signal);
  int saved_errno = errno;
  char byte = 0;
  if (wake_pipe[1] >= 0) (void)!write(wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

// The children running in this process's own group, the job a shell made
// of it and of what runs beside it: the terminal's interrupt and quit
// reach them at the same time as this process. Such a signal is theirs to
// act on, as it would be with no tavc in between; this process notes only
// that it came (terminal_signal_seen), and ends by it once the child it
// waits for has ended by it.
std::atomic<int> children_in_job{0};
std::atomic<int> terminal_signal_seen{0};

// Whether the signal was sent by the terminal to its foreground group,
// rather than by a process with kill().
bool from_terminal(const siginfo_t* info) {
  if (info == nullptr) return false;
#ifdef SI_KERNEL
  return info->si_code == SI_KERNEL;
#else
  return info->si_code != SI_USER && info->si_pid == 0;
#endif
}

extern "C" void note_ending_signal_from(int signal, siginfo_t* info, void*) {
  if ((signal == SIGINT || signal == SIGQUIT) && children_in_job.load() > 0 && from_terminal(info)) {
    int none = 0;
    terminal_signal_seen.compare_exchange_strong(none, signal);
    return;
  }
  note_ending_signal(signal);
}

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : ending_signals) sigaddset(&set, signal);
  return set;
}

sigset_t only(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

// Regions, opened by remove_on_interrupt and by every running child, nest;
// the handlers are ours while at least one is open. Threads may each run a
// child at once, so the state below is kept under a lock, which no handler
// takes. The files each region names are kept in fixed buffers.
std::mutex region_lock;
constexpr std::size_t max_removal_paths = 8;
constexpr std::size_t max_removal_path_bytes = 4096;
constexpr std::size_t max_regions = 16;
char removal_paths[max_removal_paths][max_removal_path_bytes];
std::size_t removal_path_count = 0;
std::size_t region_path_starts[max_regions];
std::size_t region_depth = 0;
struct sigaction ending_actions_before[ending_signal_count];
bool ending_handled[ending_signal_count] = {};

void install_ending_handlers() {
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  for (std::size_t i = 0; i < ending_signal_count; ++i) {
    struct sigaction action {};
    action.sa_sigaction = note_ending_signal_from;
    action.sa_flags = SA_SIGINFO;
    // Without SA_RESTART a blocking call returns early, so that whatever
    // waits can see the signal.
    action.sa_mask = ending_signal_set();
    sigaction(ending_signals[i], &action, &ending_actions_before[i]);
    ending_handled[i] = true;
    // A signal the process was told to ignore (started in the background,
    // or under nohup) stays ignored.
    if (ending_actions_before[i].sa_handler == SIG_IGN) {
      sigaction(ending_signals[i], &ending_actions_before[i], nullptr);
      ending_handled[i] = false;
    }
  }
}

void restore_ending_handlers() {
  for (std::size_t i = 0; i < ending_signal_count; ++i) {
    if (ending_handled[i]) sigaction(ending_signals[i], &ending_actions_before[i], nullptr);
    ending_handled[i] = false;
  }
}

// Removes the regions' files and ends the process as the signal ends one.
// A quit ends it without the core dump that its default action writes: the
// process was asked to end, and nothing went wrong in it.
[[noreturn]] void end_by_signal(int signal) {
  for (std::size_t i = 0; i < removal_path_count; ++i) unlink(removal_paths[i]);
  if (signal == SIGQUIT) {
    rlimit no_core{};
    if (getrlimit(RLIMIT_CORE, &no_core) == 0) {
      no_core.rlim_cur = 0;
      setrlimit(RLIMIT_CORE, &no_core);
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t just = only(signal);
  raise(signal);
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  // The ending signals all end a process by default; this is not reached.
  _exit(128 + signal);
}

void open_region(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard<std::mutex> hold(region_lock);
  if (region_depth == 0) install_ending_handlers();
  if (region_depth < max_regions) region_path_starts[region_depth] = removal_path_count;
  ++region_depth;
  for (const auto& path : paths) {
    const std::string& text = path.native();
    if (removal_path_count == max_removal_paths || text.size() >= max_removal_path_bytes) continue;
    std::memcpy(removal_paths[removal_path_count], text.c_str(), text.size() + 1);
    ++removal_path_count;
  }
}

void close_region() noexcept {
  // A signal must not slip in between the look at what arrived and the
  // return of the old handlers: held back, it meets the old ones.
  sigset_t held = ending_signal_set();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &held, &before);
  {
    std::lock_guard<std::mutex> hold(region_lock);
    if (region_depth > 0) {
      --region_depth;
      if (int signal = pending_signal.load(); signal != 0) {
        // The files stay named until the outermost region ends the process.
        if (region_depth == 0) end_by_signal(signal);
      } else {
        if (region_depth < max_regions) removal_path_count = region_path_starts[region_depth];
        if (region_depth == 0) restore_ending_handlers();
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// How long the children get to end on their own once asked, and how long
// they are waited for once killed (a process stuck in the kernel cannot be
// waited for without end).
constexpr auto ending_grace = std::chrono::seconds(2);
constexpr auto last_wait = std::chrono::seconds(5);
// How often a look is taken where nothing tells of a change: at the rest of
// a group once its child has ended, at a child that uses the terminal (for
// its stops), and at any child where the system cannot tell of its end.
constexpr auto group_check_interval = std::chrono::milliseconds(20);
constexpr auto stop_check_interval = std::chrono::milliseconds(50);
constexpr auto end_check_interval = std::chrono::milliseconds(10);

// The group of a running child that does not hold the terminal: a stop
// asked of this process (Ctrl-Z) stops it too, and it goes on when this
// process does.
std::atomic<pid_t> stoppable_group{0};

// Stops this process by the signal, with its default action, until it is
// continued; a stop the system discards (in a group without a shell to
// continue it) returns at once. Only calls that are safe in a signal
// handler.
void stop_like(int signal) {
  struct sigaction fallback {};
  struct sigaction before {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, &before);
  sigset_t just = only(signal);
  sigset_t mask_before;
  pthread_sigmask(SIG_UNBLOCK, &just, &mask_before);
  raise(signal);
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(signal, &before, nullptr);
}

extern "C" void stop_with_children(int) {
  int saved_errno = errno;
  pid_t group = stoppable_group.load();
  if (group > 0) kill(-group, SIGTSTP);
  stop_like(SIGTSTP);
  if (group > 0) kill(-group, SIGCONT);
  errno = saved_errno;
}

// Every end or stop of a child writes here, so that whatever waits on a
// child wakes to collect those handed over to this process as they end.
int child_wake_pipe[2] = {-1, -1};

extern "C" void note_child_change(int) {
  int saved_errno = errno;
  char byte = 0;
  if (child_wake_pipe[1] >= 0) (void)!write(child_wake_pipe[1], &byte, 1);
  errno = saved_errno;
}

// The ids of this process's children as the system lists them (on Linux,
// for each of its threads); empty where the system offers no such list.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
#if defined(__linux__)
  std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(tasks_path.c_str());
  if (tasks == nullptr) return found;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    std::string list_path = tasks_path + "/" + task->d_name + "/children";
    int fd = open(list_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    pid_t id = 0;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        id = id * 10 + (c - '0');
        continue;
      }
      if (id > 0) found.push_back(id);
      id = 0;
    }
    if (id > 0) found.push_back(id);
  }
  closedir(tasks);
#else
  (void)pid;
#endif
  return found;
}

// The children that a run started and waits for, each collected by that
// run alone, and the children the process had before its first run began.
// A child that is neither, in the group of a running child of its own
// group, or in this process's group while a child runs in it, was handed
// over to this process when its parent ended, and is collected as soon as
// it ends. Any other child was started by other code of this process,
// which waits for it itself. Starting a child and collecting the
// handed-over ones exclude each other, so that a child just started is
// never taken for one handed over.
std::mutex family_lock;
std::vector<pid_t> waited_children;
std::vector<pid_t> children_before;
std::vector<pid_t> run_groups;
// Those handed over that still ran when the last run ended.
std::vector<pid_t> still_handed_over;

bool listed(const std::vector<pid_t>& list, pid_t pid) { return std::find(list.begin(), list.end(), pid) != list.end(); }

// The children handed over to this process that have not been collected.
// The caller holds family_lock.
std::vector<pid_t> handed_over_locked() {
  std::vector<pid_t> found = children_of(getpid());
  // One collected elsewhere (with its group) is forgotten before its id
  // can come back as another child's.
  std::erase_if(still_handed_over, [&](pid_t pid) { return !listed(found, pid); });
  std::erase_if(found, [](pid_t pid) {
    if (listed(still_handed_over, pid)) return false;
    if (listed(waited_children, pid) || listed(children_before, pid)) return true;
    pid_t group = getpgid(pid);
    return !(listed(run_groups, group) || (children_in_job.load() > 0 && group == getpgrp()));
  });
  return found;
}

// Collects every child handed over to this process that has ended; gives
// those still running.
std::vector<pid_t> collect_handed_over() {
  std::lock_guard<std::mutex> hold(family_lock);
  std::vector<pid_t> running;
  for (pid_t pid : handed_over_locked()) {
    pid_t ended = waitpid(pid, nullptr, WNOHANG);
    if (ended == 0) running.push_back(pid);
    if (ended == pid) std::erase(still_handed_over, pid);
  }
  return running;
}

// Keeps the handed-over children in the group known as such once the run
// that made them is over, so that they are collected when they end, and
// forgets the group.
void forget_run_group(pid_t group) {
  std::lock_guard<std::mutex> hold(family_lock);
  for (pid_t pid : handed_over_locked()) {
    if (getpgid(pid) == group && !listed(still_handed_over, pid)) still_handed_over.push_back(pid);
  }
  std::erase(run_groups, group);
}

// While a value lives, the group of a run's child of its own group is known
// as the run's.
struct RunGroup {
  explicit RunGroup(pid_t group) : group(group) {}
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;
  ~RunGroup() {
    if (group > 0) forget_run_group(group);
  }
  pid_t group;
};

void forget_waited(pid_t pid) {
  std::lock_guard<std::mutex> hold(family_lock);
  std::erase(waited_children, pid);
}

// The process and everything that descends from it, as far as the system
// lists children.
void add_descendants(pid_t pid, std::vector<pid_t>& into) {
  std::vector<pid_t> pending{pid};
  while (!pending.empty()) {
    pid_t next = pending.back();
    pending.pop_back();
    if (listed(into, next)) continue;
    into.push_back(next);
    for (pid_t child : children_of(next)) pending.push_back(child);
  }
}

// What one run started, for reaching all of it with a signal. A child of
// its own group is reached through the group. A child that stays in this
// process's group (the job of a shell) shares it with the shell's own
// processes, so it is reached one process at a time: the child, all it
// started, and whatever was handed over to this process, with all they
// started.
struct Family {
  pid_t pid = 0;
  bool own_group = true;
  bool child_done = false;
  // The processes already asked to end, each asked once.
  std::vector<pid_t> asked;
};

std::vector<pid_t> members(const Family& family) {
  std::vector<pid_t> found;
  if (!family.child_done) add_descendants(family.pid, found);
  for (pid_t pid : collect_handed_over()) add_descendants(pid, found);
  return found;
}

void signal_family(Family& family, int signal) {
  if (family.own_group) {
    kill(-family.pid, signal);
    return;
  }
  for (pid_t pid : members(family)) kill(pid, signal);
}

// Asks each process once; those that appear later are asked when they do.
void ask_family(Family& family, int signal) {
  if (family.own_group) {
    if (!family.asked.empty()) return;
    family.asked.push_back(family.pid);
    kill(-family.pid, signal);
    kill(-family.pid, SIGCONT);
    return;
  }
  for (pid_t pid : members(family)) {
    if (listed(family.asked, pid)) continue;
    family.asked.push_back(pid);
    kill(pid, signal);
    kill(pid, SIGCONT);
  }
}

// What the process arranges while children run, from the first to start
// to the last to end: it follows Ctrl-Z with the child, and it collects the
// children's own children once their parents are gone, as they end.
std::size_t running_children = 0;
struct sigaction stop_action_before {};
struct sigaction child_action_before {};
bool stop_handled = false;
bool reaper_set = false;

// What one running child needs of its thread: the ending signals and the
// terminal's output stop are held back except while waiting, so that none
// of them arrives between a look and the wait that follows it, and the
// terminal can be handed over from any group.
struct ChildSignals {
  sigset_t wait_mask;
  // The signals whose handlers are ours, and those this process ignores
  // for its own sake (a closed pipe, a file grown past the size limit): the
  // child gets them back at their defaults.
  std::vector<int> defaults{SIGPIPE, SIGXFSZ};

  ChildSignals() {
    {
      std::lock_guard<std::mutex> hold(region_lock);
      if (running_children++ == 0) {
        struct sigaction stop {};
        stop.sa_handler = stop_with_children;
        stop.sa_flags = SA_RESTART;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGTSTP, &stop, &stop_action_before);
        stop_handled = stop_action_before.sa_handler != SIG_IGN;
        if (!stop_handled) sigaction(SIGTSTP, &stop_action_before, nullptr);
        if (child_wake_pipe[0] < 0 && pipe2(child_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
          child_wake_pipe[0] = child_wake_pipe[1] = -1;
        }
        struct sigaction changed {};
        changed.sa_handler = note_child_change;
        changed.sa_flags = SA_RESTART;
        sigemptyset(&changed.sa_mask);
        sigaction(SIGCHLD, &changed, &child_action_before);
        {
          std::lock_guard<std::mutex> family(family_lock);
          children_before = children_of(getpid());
          std::erase_if(children_before, [](pid_t pid) { return listed(still_handed_over, pid); });
        }
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
        int already = 0;
        reaper_set = prctl(PR_GET_CHILD_SUBREAPER, &already) == 0 && already == 0 &&
                     prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#endif
      }
      defaults.push_back(SIGCHLD);
      if (stop_handled) defaults.push_back(SIGTSTP);
      for (std::size_t i = 0; i < ending_signal_count; ++i) {
        if (ending_handled[i]) defaults.push_back(ending_signals[i]);
      }
    }
    sigset_t held = ending_signal_set();
    sigaddset(&held, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &held, &wait_mask);
  }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  ~ChildSignals() {
    pthread_sigmask(SIG_SETMASK, &wait_mask, nullptr);
    std::lock_guard<std::mutex> hold(region_lock);
    if (--running_children != 0) return;
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
    if (reaper_set) prctl(PR_SET_CHILD_SUBREAPER, 0);
    reaper_set = false;
#endif
    // Those handed over and already ended go now; those still running are
    // collected when they end, while a later child runs.
    std::vector<pid_t> left = collect_handed_over();
    {
      std::lock_guard<std::mutex> family(family_lock);
      children_before.clear();
      for (pid_t pid : left) {
        if (!listed(still_handed_over, pid)) still_handed_over.push_back(pid);
      }
    }
    sigaction(SIGCHLD, &child_action_before, nullptr);
    terminal_signal_seen.store(0);
    if (stop_handled) sigaction(SIGTSTP, &stop_action_before, nullptr);
  }
};

// A descriptor that becomes readable when the process ends, where the
// system offers one; -1 elsewhere.
int end_descriptor(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The first standard stream that is on this process's own terminal, or -1:
// input read from a file still leaves the output on the terminal.
int terminal_descriptor() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (isatty(fd) == 1 && tcgetpgrp(fd) >= 0) return fd;
  }
  return -1;
}

// Whether this process's group is the foreground of its terminal, so that
// it may hand the terminal to a child.
bool holds_terminal() {
  int fd = terminal_descriptor();
  return fd >= 0 && tcgetpgrp(fd) == getpgrp();
}

// Whether this process is a job of its own that a shell with job control
// made: it leads its group, which is the terminal's foreground, and nothing
// else is in the group. Only then may its child take the terminal from the
// group: in a script, a Makefile's recipe or a pipeline the group is the
// job of the shell, and the terminal's keys and the terminal itself belong
// to all of it. A pipe on a standard stream means another program of the
// same job; where the system lists its processes, any other member of the
// group is looked for too.
bool job_of_its_own() {
  pid_t group = getpgrp();
  if (group != getpid() || !holds_terminal()) return false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return false;
  }
#if defined(__linux__)
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return true;
  bool alone = true;
  while (dirent* entry = readdir(processes)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid == group) continue;
    std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // After the name in parentheses (which may hold anything): the state,
    // the parent and the group.
    const char* close_paren = std::strrchr(buf, ')');
    char state = 0;
    long parent = 0;
    long its_group = 0;
    if (close_paren == nullptr || std::sscanf(close_paren + 1, " %c %ld %ld", &state, &parent, &its_group) != 3) {
      continue;
    }
    if (its_group == group && state != 'Z') {
      alone = false;
      break;
    }
  }
  closedir(processes);
  return alone;
#else
  return true;
#endif
}

// Makes the group the terminal's foreground. The output stop this would
// bring on a process of another group is held back by the caller.
void give_terminal(pid_t group) {
  int fd = terminal_descriptor();
  if (fd >= 0) (void)tcsetpgrp(fd, group);
}

// Whether the child writes to the terminal where the terminal stops every
// writer outside its foreground ("stty tostop"): in a group of its own it
// would stop at its first message, it or whatever it started, and wait
// for ever. Such a child is lent the terminal as a program of the user's.
bool stops_writing_terminal(const ProcessSpec& child) {
  int fd = terminal_descriptor();
  termios modes{};
  if (fd < 0 || tcgetattr(fd, &modes) != 0 || (modes.c_lflag & TOSTOP) == 0) return false;
  return (child.out == Stream::Inherit && isatty(STDOUT_FILENO) == 1) ||
         (child.err == Stream::Inherit && isatty(STDERR_FILENO) == 1);
}

// A child that uses the terminal stopped: by Ctrl-Z, or for reading or
// writing it while another group held it. This process stops alike, and
// once continued gives the terminal back to the child if it may, and
// continues the child. A stop someone else asked for is theirs to end.
void follow_stop(pid_t pid, int signal, bool& handed) {
  if (handed) {
    give_terminal(getpgrp());
    handed = false;
  }
  if (signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU) return;
  stop_like(signal);
  if (holds_terminal()) {
    give_terminal(pid);
    handed = true;
  }
  kill(-pid, SIGCONT);
}

// Collects the members of the child's group that have ended and came to
// this process when their parent ended.
void collect_ended(pid_t group) {
  while (waitpid(-group, nullptr, WNOHANG) > 0) {
  }
}

bool group_gone(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// Reads what is there without waiting; closes the pipe at its end.
void read_available(Pipe& pipe, std::string& sink) {
  char buf[65536];
  while (pipe.read >= 0) {
    ssize_t n = read(pipe.read, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(pipe.read);
  }
}

void wake_at(std::optional<Clock::time_point>& wake, Clock::time_point at) {
  if (!wake || at < *wake) wake = at;
}

// Whether everything the run started has ended and been collected.
bool family_gone(const Family& family) {
  if (family.own_group) return group_gone(family.pid);
  return family.child_done && collect_handed_over().empty();
}

// Waits for the child, reading both pipes as they fill, so that a child
// that fills one while we wait on the other cannot deadlock. A child past
// its time limit is killed with all it started. Once an ending signal
// arrives, the child and all it started are asked to end by that signal,
// then killed after a grace, and everything is waited for. Once the child
// has ended, whatever it left that still holds the pipes is killed. A child
// of its own group that wants the terminal is followed in its stops, and
// is handed the terminal (`handed` says whether it holds it) as soon as
// this process holds it; a child in this process's group stops and goes on
// with the job, as the terminal and the shell decide. Whatever is handed
// over to this process is collected as soon as it ends. Gives the child's
// status, or the error of waiting.
int wait_for_child(Family& family, const ProcessSpec& child, Pipe& out, Pipe& err, bool wants_terminal,
                   bool& handed, const sigset_t& wait_mask, ProcessOutcome& outcome, int& status) {
  const pid_t pid = family.pid;
  const bool follows_stops = wants_terminal && family.own_group;
  std::optional<Clock::time_point> deadline;
  if (child.time_limit) deadline = Clock::now() + *child.time_limit;
  enum class Ending { No, Asked, Forced } ending = Ending::No;
  Clock::time_point ending_since{};
  std::optional<Clock::time_point> leftovers_killed;
  int ended_fd = end_descriptor(pid);
  for (;;) {
    // Whether some child may have ended since the last look; where no
    // signal tells, every look is taken.
    bool children_changed = child_wake_pipe[0] < 0;
    if (child_wake_pipe[0] >= 0) {
      char drained[64];
      while (read(child_wake_pipe[0], drained, sizeof drained) > 0) children_changed = true;
    }
    if (!family.child_done) {
      int st = 0;
      pid_t ended = waitpid(pid, &st, WNOHANG | (follows_stops ? WUNTRACED : 0));
      if (ended == pid && WIFSTOPPED(st)) {
        follow_stop(pid, WSTOPSIG(st), handed);
        stoppable_group.store(handed ? 0 : pid);
        continue;
      }
      if (ended == pid) {
        family.child_done = true;
        forget_waited(pid);
        status = st;
        stoppable_group.store(0);
        bool by_terminal_key = WIFSIGNALED(st) && (WTERMSIG(st) == SIGINT || WTERMSIG(st) == SIGQUIT);
        if (handed) {
          give_terminal(getpgrp());
          handed = false;
          // The terminal's interrupt or quit went to the child's group
          // alone; without the hand-over it would have reached us too.
          if (by_terminal_key) note_ending_signal(WTERMSIG(st));
        }
        // The terminal's key reached the job, this process included, and
        // ended the child: this process ends by it as well, so that the
        // shell sees the job ended by it. A child that outlived it keeps
        // the run going, as it would without this process.
        if (!family.own_group && by_terminal_key && terminal_signal_seen.load() == WTERMSIG(st)) {
          note_ending_signal(WTERMSIG(st));
        }
      } else if (ended < 0 && errno != EINTR) {
        return errno;
      }
    }
    if (!family.child_done && follows_stops && !handed && pending_signal.load() == 0 && holds_terminal()) {
      // This process got the terminal back after the child started (it was
      // brought to the foreground): the child gets it, and goes on if it
      // stopped for it, whichever of its processes that was.
      give_terminal(pid);
      handed = true;
      stoppable_group.store(0);
      kill(-pid, SIGCONT);
    }

    Clock::time_point now = Clock::now();
    if (int signal = pending_signal.load(); signal != 0 && ending == Ending::No) {
      ending = Ending::Asked;
      ending_since = now;
    }
    if (ending == Ending::Asked && now - ending_since >= ending_grace) {
      ending = Ending::Forced;
      ending_since = now;
    }
    if (ending == Ending::Asked) {
      // Politely first, so that each can remove what it made; a stopped
      // one can only act on it once continued. A quit is passed on as a
      // request to terminate to all but the user's own program: a C
      // compiler removes its temporaries on that, and on a quit it leaves
      // them, and perhaps a core dump too. Those that start later are
      // asked as they appear.
      int signal = pending_signal.load();
      ask_family(family, signal == SIGQUIT && !child.terminal ? SIGTERM : signal);
    } else if (ending == Ending::Forced) {
      signal_family(family, SIGKILL);
    }
    if (deadline && !outcome.timed_out && now >= *deadline) {
      signal_family(family, SIGKILL);
      outcome.timed_out = true;
    }
    if (family.own_group && family.child_done) collect_ended(pid);
    std::vector<pid_t> running_handed_over;
    if (children_changed) running_handed_over = collect_handed_over();
    if (ending != Ending::No) {
      if (family.child_done) {
        if (family_gone(family) || (ending == Ending::Forced && now - ending_since >= last_wait)) break;
      }
    } else if (family.child_done && ((out.read < 0 && err.read < 0) || outcome.timed_out)) {
      // Past the time limit, pipes that something outside the child's
      // group keeps open are not waited on either.
      break;
    } else if (family.child_done) {
      // The child has ended, and what it started and left running may
      // still hold its output open: that would be waited on without end.
      // What is in the pipes is kept; what is left is killed.
      if (!leftovers_killed) {
        read_available(out, outcome.out);
        read_available(err, outcome.err);
        // Pipes that only the child held end with what it wrote.
        if (out.read < 0 && err.read < 0) break;
        leftovers_killed = now;
      }
      signal_family(family, SIGKILL);
      // Pipes that something outside the group holds are given up on.
      if (family_gone(family) || now - *leftovers_killed >= last_wait) break;
    }

    std::optional<Clock::time_point> wake;
    if (deadline && !outcome.timed_out) wake_at(wake, *deadline);
    if (ending == Ending::Asked) wake_at(wake, ending_since + ending_grace);
    if ((ending != Ending::No || leftovers_killed) && (family.child_done || !family.own_group)) {
      wake_at(wake, now + group_check_interval);
    }
    if (!family.child_done && follows_stops) wake_at(wake, now + stop_check_interval);
    if (!family.child_done && ended_fd < 0) wake_at(wake, now + end_check_interval);
    // Where the system cannot tell of a child's end, nor list those handed
    // over, those still running are looked at now and then.
    if (!running_handed_over.empty() && child_wake_pipe[0] < 0) wake_at(wake, now + end_check_interval);
    timespec pause{};
    if (wake) {
      auto left = std::chrono::ceil<std::chrono::nanoseconds>(*wake - now).count();
      if (left < 0) left = 0;
      pause.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      pause.tv_nsec = static_cast<long>(left % 1'000'000'000);
    }
    // The pipes, the child's end, the end of any child and, until it is
    // acted on, an ending signal wake the wait.
    pollfd fds[5];
    nfds_t count = 0;
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    if (!family.child_done && ended_fd >= 0) fds[count++] = {ended_fd, POLLIN, 0};
    if (ending == Ending::No && wake_pipe[0] >= 0) fds[count++] = {wake_pipe[0], POLLIN, 0};
    if (child_wake_pipe[0] >= 0) fds[count++] = {child_wake_pipe[0], POLLIN, 0};
    int ready = ppoll(fds, count, wake ? &pause : nullptr, &wait_mask);
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out.read) read_available(out, outcome.out);
      if (fds[i].fd == err.read) read_available(err, outcome.err);
    }
  }
  if (ended_fd >= 0) close(ended_fd);
  // Whatever the pipes still hold; their writers are gone, or given up on.
  read_available(out, outcome.out);
  read_available(err, outcome.err);
  if (family.child_done && family.own_group) collect_ended(pid);
  collect_handed_over();
  return 0;
}

// While a value lives, a child runs in this process's group (see
// children_in_job).
struct JobMember {
  explicit JobMember(bool member) : member(member) {
    if (member && children_in_job++ == 0) terminal_signal_seen.store(0);
  }
  JobMember(const JobMember&) = delete;
  JobMember& operator=(const JobMember&) = delete;
  ~JobMember() {
    if (!member) return;
    // Those handed over in this group stay known as such once no child
    // runs in it.
    std::lock_guard<std::mutex> hold(family_lock);
    for (pid_t pid : handed_over_locked()) {
      if (getpgid(pid) == getpgrp() && !listed(still_handed_over, pid)) still_handed_over.push_back(pid);
    }
    --children_in_job;
  }
  bool member;
};

// A child's own temporary folder, removed with all it holds when the value
// ends; an empty path when there is none.
struct TemporaryFolder {
  TemporaryFolder() = default;
  TemporaryFolder(TemporaryFolder&& other) noexcept : path(std::exchange(other.path, std::string())) {}
  TemporaryFolder& operator=(TemporaryFolder&& other) noexcept {
    std::swap(path, other.path);
    return *this;
  }
  ~TemporaryFolder() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A new folder, readable by this user alone, inside the system's temporary
// folder (TMPDIR, or /tmp), with a name no other process can have chosen;
// none when it cannot be made, and the child then uses the temporary folder
// everyone uses.
TemporaryFolder make_temporary_folder() {
  auto base = get_env("TMPDIR");
  std::string folder = base && !base->empty() && base->front() == '/' ? *base : std::string("/tmp");
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string pattern = (folder == "/" ? "" : folder) + "/tavc-XXXXXX";
  TemporaryFolder made;
  if (mkdtemp(pattern.data()) != nullptr) made.path = pattern;
  return made;
}

// Where a child must not outlive us, where it must get a limit on the size
// of the files it writes, or where it is handed the terminal, the C
// library's spawn cannot be used: the child does these things itself
// between fork and exec. Only calls that are safe after a fork run in the
// child; an exec failure travels back through a pipe that the exec closes.
int fork_exec(pid_t& pid, const ProcessSpec& child, const std::string& program, Pipe& out, Pipe& err,
              char* const* argv, char* const* envp, bool own_group, bool hand_terminal,
              const ChildSignals& signals) {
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
    if (own_group) setpgid(0, 0);
    // The output stop that this would bring on is still held back.
    if (hand_terminal) give_terminal(getpid());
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
      // Our handlers must not run here: a signal that arrives before the
      // exec then acts as it will after it. A file size limit keeps its
      // ignored SIGXFSZ.
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      for (int signal : signals.defaults) {
        if (signal != SIGXFSZ || !child.file_size_limit) sigaction(signal, &fallback, nullptr);
      }
      sigprocmask(SIG_SETMASK, &signals.wait_mask, nullptr);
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

// The C library's spawn, with the child in a group of its own, its signal
// mask as ours was and our handlers back at their defaults.
int spawn(pid_t& pid, const std::string& program, Pipe& out, Pipe& err, const ProcessSpec& child, char* const* argv,
          char* const* envp, bool own_group, const ChildSignals& signals) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto route = [&](Stream how, Pipe& p, int target) {
    if (how == Stream::Capture) posix_spawn_file_actions_adddup2(&actions, p.write, target);
    if (how == Stream::Discard) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
  };
  route(child.out, out, STDOUT_FILENO);
  route(child.err, err, STDERR_FILENO);
  if (child.no_input) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : signals.defaults) sigaddset(&defaults, signal);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes, flags);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &signals.wait_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  int code = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return code;
}

}  // namespace

int interrupted() noexcept { return pending_signal.load(); }

Utf8Text::Utf8Text() noexcept {
  // The names the C libraries know a UTF-8 locale by; the first is built
  // into recent ones and needs nothing installed.
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) continue;
    locale_ = utf8;
    before_ = uselocale(utf8);
    return;
  }
}

Utf8Text::~Utf8Text() {
  if (locale_ == nullptr) return;
  uselocale(static_cast<locale_t>(before_));
  freelocale(static_cast<locale_t>(locale_));
}

RemovalOnInterrupt remove_on_interrupt(const std::vector<std::filesystem::path>& paths) {
  open_region(paths);
  return {};
}

void end_removal_on_interrupt() noexcept { close_region(); }

common::Result<ProcessOutcome> run_process(const ProcessSpec& child) {
  // While the child runs, an ending signal stops it and all it started
  // before it ends this process; inside a caller's region the caller
  // decides when.
  RemovalOnInterrupt region = remove_on_interrupt({});
  if (interrupted() != 0) return common::Error{"interrupted"};
  ChildSignals signals;

  Pipe out;
  Pipe err;
  auto open_pipe = [](Pipe& p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    p = {fds[0], fds[1]};
    // Read only when poll says so, and never waited on once the child's
    // group is given up on.
    return fcntl(p.read, F_SETFL, O_NONBLOCK) == 0;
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

  std::vector<std::string> argv_texts;
  argv_texts.push_back(child.program);
  argv_texts.insert(argv_texts.end(), child.args.begin(), child.args.end());
  auto argv = c_strings(argv_texts);
  TemporaryFolder temporary;
  std::vector<std::pair<std::string, std::string>> env = child.env;
  if (child.own_temporary_folder) {
    temporary = make_temporary_folder();
    if (!temporary.path.empty()) env.emplace_back("TMPDIR", temporary.path);
  }
  std::vector<std::string> env_texts = child_environment(env);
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

  // The child runs in a group of its own, so that a signal can reach it and
  // everything it starts, and nothing else. One that may use the terminal,
  // or must to write to it, is made the terminal's foreground while it
  // runs when this process is a job of its own; anywhere else it stays in
  // this process's group, the shell's job, where the terminal's keys reach
  // it and the rest of the job alike.
  bool wants_terminal = child.terminal || stops_writing_terminal(child);
  bool hand_terminal = wants_terminal && job_of_its_own();
  Family family;
  family.own_group = !wants_terminal || hand_terminal;
  JobMember in_job(!family.own_group);
  pid_t pid = 0;
  int spawn_error = 0;
  {
    std::lock_guard<std::mutex> hold(family_lock);
    spawn_error = child.end_with_parent || child.file_size_limit || hand_terminal
                      ? fork_exec(pid, child, program, out, err, argv.data(), envp.data(), family.own_group,
                                  hand_terminal, signals)
                      : spawn(pid, program, out, err, child, argv.data(), envp.data(), family.own_group, signals);
    if (spawn_error == 0) waited_children.push_back(pid);
    if (spawn_error == 0 && family.own_group) run_groups.push_back(pid);
  }
  if (spawn_error != 0) return fail(spawn_error);
  RunGroup group(family.own_group ? pid : 0);
  family.pid = pid;
  // Both sides set the group, so that it is in place whichever runs first.
  if (family.own_group) setpgid(pid, pid);
  if (hand_terminal) give_terminal(pid);
  stoppable_group.store(family.own_group && !hand_terminal ? pid : 0);
  close_fd(out.write);
  close_fd(err.write);

  ProcessOutcome outcome;
  int status = 0;
  int wait_error = 0;
  bool handed = hand_terminal;
  try {
    wait_error = wait_for_child(family, child, out, err, wants_terminal, handed, signals.wait_mask, outcome, status);
  } catch (...) {
    // What the child writes is kept whole, so it can use up our memory; the
    // child and all it started must not run on without us.
    signal_family(family, SIGKILL);
    close_fd(out.read);
    close_fd(err.read);
    if (!family.child_done) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      forget_waited(pid);
    }
    if (family.own_group) collect_ended(pid);
    collect_handed_over();
    stoppable_group.store(0);
    if (handed) give_terminal(getpgrp());
    throw;
  }
  if (!family.child_done) forget_waited(pid);
  stoppable_group.store(0);
  // A child given up on while it held the terminal does not keep it.
  if (handed) give_terminal(getpgrp());
  close_fd(out.read);
  close_fd(err.read);
  if (wait_error != 0) return common::Error{std::strerror(wait_error)};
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
    // A signal that asks the process to end ends the wait too.
    if (interrupted() != 0) return common::Error{"interrupted"};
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
