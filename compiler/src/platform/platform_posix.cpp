#ifndef _WIN32

#include "platform/platform.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unicode.hpp"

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

// Reads both pipes until both close, so a child that fills one while we
// wait on the other cannot deadlock.
void drain(Pipe& out, Pipe& err, ProcessOutcome& outcome) {
  char buf[65536];
  while (out.read >= 0 || err.read >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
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

}  // namespace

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
  int spawn_error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) return fail(spawn_error);
  close_fd(out.write);
  close_fd(err.write);

  ProcessOutcome outcome;
  drain(out, err, outcome);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return common::Error{std::strerror(errno)};
  }
  if (WIFSIGNALED(status)) {
    outcome.signalled = true;
    outcome.exit_code = 128 + WTERMSIG(status);
  } else {
    outcome.exit_code = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace platform

#endif  // _WIN32
