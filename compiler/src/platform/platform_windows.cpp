#ifdef _WIN32

#include "platform/platform.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cwchar>
#include <mutex>

#include "platform/files.hpp"

namespace platform {

std::vector<std::string> compiler_install_dirs() {
  return {
      "C:\\ProgramData\\chocolatey\\lib\\mingw\\tools\\install\\mingw64\\bin",
      "C:\\ProgramData\\chocolatey\\lib\\mingw\\tools\\install\\mingw32\\bin",
      "C:\\msys64\\mingw64\\bin",
      "C:\\msys64\\mingw32\\bin",
      "C:\\MinGW\\bin",
      "C:\\MinGW-w64\\bin",
  };
}

// A write to a closed pipe fails with an error here and signals nothing,
// and a child's end is always waitable.
void start_program() noexcept {}

// Large pages here need a privilege that ordinary users lack, and only
// memory allocated as large pages from the start can have them, so the hint
// has nothing to act on.
void prefer_large_pages(void*, std::size_t) noexcept {}

// The system heap grows and shrinks by its own policy, which has no such
// settings.
void tune_allocator_for_builds() noexcept {}

// Names reach the system as UTF-16 here, not through the C locale.
Utf8Text::Utf8Text() noexcept {}
Utf8Text::~Utf8Text() {}

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

std::optional<std::string> narrow(std::wstring_view wide, bool strict) {
  if (wide.empty()) return std::string();
  DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  int n = WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
  return text;
}

std::optional<std::wstring> get_env_wide(std::string_view name) {
  std::wstring wide_name = widen(name);
  DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
  value.resize(n);
  return value;
}

// Quotes one argument by the rules the C runtime uses to split a command line.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = buffer ? narrow(buffer, false).value_or("") : "";
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  auto wide = get_env_wide(name);
  if (!wide) return std::nullopt;
  return narrow(*wide, false);
}

std::optional<std::string> get_env_utf8(std::string_view name) {
  auto wide = get_env_wide(name);
  if (!wide) return std::nullopt;
  return narrow(*wide, true);
}

namespace {

// The first console event that asked this process to end while a region
// was open, as the signal that stands for it. The console runs its handler
// on a thread of its own, so the region's files are guarded by a lock.
std::atomic<int> pending_signal{0};
std::mutex region_mutex;
std::vector<std::filesystem::path> removal_paths;
std::vector<std::size_t> region_path_starts;

// The number a hang-up has where it is a signal: the console's closing
// stands for it here.
constexpr int hang_up = 1;

// The status a console process ends with when Ctrl-C ends it.
constexpr UINT ended_by_console_event = 0xC000013A;

[[noreturn]] void end_by_signal() {
  {
    std::lock_guard<std::mutex> hold(region_mutex);
    for (const auto& path : removal_paths) DeleteFileW(path.c_str());
  }
  ExitProcess(ended_by_console_event);
}

BOOL WINAPI note_console_event(DWORD event) {
  int signal = 0;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) signal = SIGINT;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) signal = hang_up;
  if (signal == 0) return FALSE;
  int none = 0;
  pending_signal.compare_exchange_strong(none, signal);
  // After a closing event the system ends the process as soon as the
  // handler returns: the handler waits for the main thread, which ends the
  // process once its children are gone, as long as the system allows.
  if (signal == hang_up) Sleep(4500);
  return TRUE;
}

}  // namespace

int interrupted() noexcept { return pending_signal.load(); }

RemovalOnInterrupt remove_on_interrupt(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard<std::mutex> hold(region_mutex);
  if (region_path_starts.empty()) SetConsoleCtrlHandler(note_console_event, TRUE);
  region_path_starts.push_back(removal_paths.size());
  removal_paths.insert(removal_paths.end(), paths.begin(), paths.end());
  return {};
}

void end_removal_on_interrupt() noexcept {
  std::unique_lock<std::mutex> hold(region_mutex);
  if (region_path_starts.empty()) return;
  std::size_t start = region_path_starts.back();
  region_path_starts.pop_back();
  if (pending_signal.load() != 0) {
    // The files stay named until the outermost region ends the process.
    if (!region_path_starts.empty()) return;
    hold.unlock();
    end_by_signal();
  }
  removal_paths.resize(start);
  if (region_path_starts.empty()) SetConsoleCtrlHandler(note_console_event, FALSE);
}

// A child's own temporary folder, removed with all it holds when the value
// ends; an empty path when there is none.
struct TemporaryFolder {
  TemporaryFolder() = default;
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Makes a new folder inside the system's temporary folder, under a name
// that CreateDirectory refuses when anyone already took it; none when it
// cannot be made, and the child then uses the shared one.
void make_temporary_folder(TemporaryFolder& folder) {
  std::error_code failed;
  std::filesystem::path base = std::filesystem::temp_directory_path(failed);
  if (failed) return;
  ULONGLONG seed = GetTickCount64() ^ (static_cast<ULONGLONG>(GetCurrentProcessId()) << 32) ^
                   reinterpret_cast<ULONGLONG>(&folder);
  for (int attempt = 0; attempt < 16; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    wchar_t name[32];
    swprintf(name, 32, L"tavc-%08llx", static_cast<unsigned long long>(seed >> 32));
    std::filesystem::path candidate = base / name;
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      folder.path = candidate;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return;
  }
}

common::Result<ProcessOutcome> run_process(const ProcessSpec& child) {
  // While the child runs, a console event that asks this process to end
  // stops the child and all it started before it ends this process; inside
  // a caller's region the caller decides when.
  RemovalOnInterrupt region = remove_on_interrupt({});
  if (interrupted() != 0) return common::Error{"interrupted"};
  std::wstring command_line;
  append_argument(command_line, widen(child.program));
  for (const auto& arg : child.args) append_argument(command_line, widen(arg));

  TemporaryFolder temporary;
  std::vector<std::pair<std::string, std::string>> env = child.env;
  if (child.own_temporary_folder) {
    make_temporary_folder(temporary);
    std::string folder = narrow(temporary.path.native(), true).value_or("");
    if (!folder.empty()) {
      env.emplace_back("TMP", folder);
      env.emplace_back("TEMP", folder);
    }
  }

  // The child's environment block: ours with the overrides replacing same-named entries.
  std::wstring block;
  wchar_t* ours = GetEnvironmentStringsW();
  for (wchar_t* entry = ours; entry && *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      std::wstring wide_name = widen(name);
      if (text.size() > wide_name.size() && _wcsnicmp(text.data(), wide_name.c_str(), wide_name.size()) == 0 &&
          text[wide_name.size()] == L'=')
        replaced = true;
    }
    if (!replaced) block.append(text).push_back(L'\0');
  }
  if (ours) FreeEnvironmentStringsW(ours);
  for (const auto& [name, value] : env) block.append(widen(name + "=" + value)).push_back(L'\0');
  block.push_back(L'\0');

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr, null_handle = nullptr;
  auto make_pipe = [&](HANDLE& read, HANDLE& write) {
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    return true;
  };
  if (child.out == Stream::Capture && !make_pipe(out_read, out_write)) return common::Error{system_error_text(GetLastError())};
  if (child.err == Stream::Capture && !make_pipe(err_read, err_write)) return common::Error{system_error_text(GetLastError())};
  if (child.out == Stream::Discard || child.err == Stream::Discard)
    null_handle = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE null_input = nullptr;
  if (child.no_input)
    null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr);

  auto pick = [&](Stream how, HANDLE pipe_write, DWORD standard) {
    if (how == Stream::Capture) return pipe_write;
    if (how == Stream::Discard) return null_handle;
    return GetStdHandle(standard);
  };
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child.no_input ? null_input : GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = pick(child.out, out_write, STD_OUTPUT_HANDLE);
  startup.hStdError = pick(child.err, err_write, STD_ERROR_HANDLE);

  // Every child is put into a job, which holds everything it starts, so that
  // all of it can be stopped together. A child that must end with us is in
  // a job that kills what it holds once its last handle closes; ours is the
  // only one, and the system closes it when this process ends, however it
  // ends. The child starts suspended so that it cannot run before it is in
  // the job.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job && child.end_with_parent) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  DWORD creation = CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0);

  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, creation, block.data(), nullptr,
                                &startup, &info);
  DWORD start_error = GetLastError();
  for (HANDLE h : {out_write, err_write, null_handle, null_input})
    if (h) CloseHandle(h);
  if (!started) {
    for (HANDLE h : {out_read, err_read, job})
      if (h) CloseHandle(h);
    return common::Error{system_error_text(start_error)};
  }
  if (job) {
    if (!AssignProcessToJobObject(job, info.hProcess)) {
      CloseHandle(job);
      job = nullptr;
    }
    ResumeThread(info.hThread);
  }

  const ULONGLONG deadline =
      child.time_limit ? GetTickCount64() + static_cast<ULONGLONG>(child.time_limit->count()) : 0;
  ProcessOutcome outcome;
  // Kills the child once it has outlived its time limit.
  auto kill_when_late = [&] {
    if (!child.time_limit || outcome.timed_out || GetTickCount64() < deadline) return;
    TerminateProcess(info.hProcess, 1);
    outcome.timed_out = true;
  };

  // The system has no limit on the size of the files a process writes, so
  // the file is watched while the child runs and the child stopped once the
  // file has grown past the limit.
  bool stopped_for_size = false;
  auto stop_when_too_large = [&] {
    if (!child.file_size_limit || stopped_for_size) return;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(child.file_size_limit->first.c_str(), GetFileExInfoStandard, &data)) return;
    std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size <= child.file_size_limit->second) return;
    TerminateProcess(info.hProcess, 1);
    stopped_for_size = true;
  };

  // The console's Ctrl-C and closing reach the child as they reach us: it is
  // given a grace to end on its own, then the job is ended, and what it
  // held is waited for.
  enum class Ending { No, Asked, Forced } ending = Ending::No;
  ULONGLONG ending_since = 0;
  constexpr ULONGLONG ending_grace_ms = 2000;
  constexpr ULONGLONG last_wait_ms = 5000;
  auto stop_when_asked = [&] {
    if (ending == Ending::No && interrupted() != 0) {
      ending = Ending::Asked;
      ending_since = GetTickCount64();
    }
    if (ending == Ending::Asked && GetTickCount64() - ending_since >= ending_grace_ms) {
      if (job) TerminateJobObject(job, ended_by_console_event);
      TerminateProcess(info.hProcess, ended_by_console_event);
      ending = Ending::Forced;
      ending_since = GetTickCount64();
    }
  };
  auto job_empty = [&] {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!job || !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                           nullptr)) {
      return true;
    }
    return accounting.ActiveProcesses == 0;
  };

  // Both pipes are polled in turn so that neither can fill up while the
  // other is being waited on.
  char buf[65536];
  HANDLE pipes[2] = {out_read, err_read};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  ULONGLONG leftovers_ended = 0;
  try {
    while (pipes[0] || pipes[1]) {
      bool progressed = false;
      for (int i = 0; i < 2; ++i) {
        if (!pipes[i]) continue;
        DWORD available = 0;
        if (!PeekNamedPipe(pipes[i], nullptr, 0, nullptr, &available, nullptr)) {
          CloseHandle(pipes[i]);
          pipes[i] = nullptr;
          continue;
        }
        if (available == 0) continue;
        DWORD got = 0;
        if (ReadFile(pipes[i], buf, sizeof buf, &got, nullptr) && got > 0) {
          sinks[i]->append(buf, got);
          progressed = true;
        }
      }
      if (!progressed) Sleep(1);
      kill_when_late();
      stop_when_too_large();
      stop_when_asked();
      // Once asked to end, pipes that something in the job keeps open are
      // not waited on.
      if (ending != Ending::No && WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0) break;
      // Once the child has ended, what it left running in its job that
      // still holds the pipes is ended; what is in them is kept, and pipes
      // that something outside the job holds are given up on.
      if (ending == Ending::No && leftovers_ended == 0 && WaitForSingleObject(info.hProcess, 0) == WAIT_OBJECT_0) {
        if (job) TerminateJobObject(job, 1);
        leftovers_ended = GetTickCount64();
      }
      if (leftovers_ended != 0 && !progressed && GetTickCount64() - leftovers_ended >= last_wait_ms) break;
    }
  } catch (...) {
    // What the child writes is kept whole, so it can use up our memory; the
    // child and all it started must not run on without us.
    if (job) TerminateJobObject(job, 1);
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    for (HANDLE h : {pipes[0], pipes[1], info.hProcess, info.hThread, job})
      if (h) CloseHandle(h);
    throw;
  }

  bool watching = child.time_limit || child.file_size_limit;
  for (;;) {
    bool waiting_on_ending = ending != Ending::No || interrupted() != 0;
    DWORD wait = watching || waiting_on_ending ? 10 : 100;
    if (WaitForSingleObject(info.hProcess, wait) != WAIT_TIMEOUT) break;
    kill_when_late();
    stop_when_too_large();
    stop_when_asked();
  }
  while (ending != Ending::No && !job_empty()) {
    stop_when_asked();
    if (ending == Ending::Forced && GetTickCount64() - ending_since >= last_wait_ms) break;
    Sleep(10);
  }
  for (HANDLE& pipe : pipes) {
    if (pipe) CloseHandle(pipe);
    pipe = nullptr;
  }
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  if (job) CloseHandle(job);
  outcome.exit_code = static_cast<int>(code);
  return outcome;
}

common::Result<std::string> read_link_text(const std::filesystem::path& link) {
  std::error_code ec;
  std::filesystem::path text = std::filesystem::read_symlink(link, ec);
  if (ec) return common::Error{ec.message()};
  std::u8string bytes = text.u8string();
  return std::string(bytes.begin(), bytes.end());
}

// Closing the handle releases the lock, and so does the end of the process.
void release_file_lock(std::intptr_t handle) noexcept {
  if (handle != FileLock::no_handle) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

common::Result<FileLock> lock_file(const std::filesystem::path& path,
                                   std::optional<std::chrono::milliseconds> patience) {
  // Others may open, write and delete the file meanwhile: only the lock is
  // exclusive. The handle is not inherited by the children we start. A
  // reparse point (a link) at the path is opened as itself and refused, so
  // nothing is created where it points.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return common::Error{system_error_text(GetLastError())};
  FileLock lock;
  lock.handle = reinterpret_cast<std::intptr_t>(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return common::Error{system_error_text(GetLastError())};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return common::Error{path.string() + " is a symbolic link"};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file) != FILE_TYPE_DISK) {
    return common::Error{path.string() + " is not a regular file"};
  }
  // The whole possible range, waiting until it is free or the patience ends.
  auto deadline = std::chrono::steady_clock::now() + patience.value_or(std::chrono::milliseconds(0));
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (patience ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  for (;;) {
    // A console event that asks the process to end ends the wait too.
    if (interrupted() != 0) return common::Error{"interrupted"};
    OVERLAPPED whole{};
    if (LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole)) return lock;
    DWORD error = GetLastError();
    if (!patience || error != ERROR_LOCK_VIOLATION) return common::Error{system_error_text(error)};
    if (std::chrono::steady_clock::now() >= deadline) return FileLock{};
    Sleep(10);
  }
}

}  // namespace platform

#endif  // _WIN32
