#ifdef _WIN32

#include "platform/files.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <random>
#include <system_error>
#include <utility>

#include "platform/name_beside.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

common::Error system_error(DWORD code) {
  return common::Error{std::system_category().message(static_cast<int>(code))};
}

// Closes the handle on every way out of a scope.
struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
  DWORD close_checked() {
    BOOL closed = CloseHandle(std::exchange(value, INVALID_HANDLE_VALUE));
    return closed ? 0 : GetLastError();
  }
};

// A name in the path's folder that nothing uses yet; CREATE_NEW fails on
// anything already there, a link included.
common::Result<fs::path> create_beside(const fs::path& path, Handle& file, std::string_view ending = ".tmp") {
  std::random_device random;
  std::size_t longest = longest_name_in(path.parent_path());
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temporary = name_beside(path, random(), ending, longest);
    file.value = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.value != INVALID_HANDLE_VALUE) return temporary;
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return system_error(code);
  }
  return system_error(ERROR_FILE_EXISTS);
}

std::atomic<bool> flushes_on{true};

DWORD write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(written);
  }
  return 0;
}

}  // namespace

// Every file system in use allows names of 255 UTF-16 units.
std::size_t longest_name_in(const fs::path&) { return 255; }

common::Result<std::string> read_regular_file(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.value == INVALID_HANDLE_VALUE) return system_error(GetLastError());
  // A pipe or a console would make the read wait; only a file on disk that
  // is not a folder is read.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.value) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.value, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return common::Error{"not a regular file"};
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.value, buffer, sizeof buffer, &got, nullptr)) return system_error(GetLastError());
    if (got == 0) break;
    text.append(buffer, got);
  }
  return text;
}

common::Status write_new_file(const fs::path& path, std::string_view bytes, Existing existing, Flush flush) {
  Handle file;
  auto temporary = create_beside(path, file);
  if (!temporary) return std::move(temporary).take_error();
  DWORD code = write_all(file.value, bytes);
  if (code == 0 && flush == Flush::Yes && flushing() && !FlushFileBuffers(file.value)) code = GetLastError();
  DWORD closed = file.close_checked();
  if (code == 0) code = closed;
  DWORD flags = existing == Existing::Replace ? MOVEFILE_REPLACE_EXISTING : 0;
  // The move itself is written through to the disk before it returns.
  if (flush == Flush::Yes && flushing()) flags |= MOVEFILE_WRITE_THROUGH;
  if (code == 0 && !MoveFileExW(temporary->c_str(), path.c_str(), flags)) code = GetLastError();
  if (code != 0) {
    DeleteFileW(temporary->c_str());
    return system_error(code);
  }
  // The move was written through; a failure to flush the folder after it is
  // no failure of the write, whose new file every reader now sees.
  if (flush == Flush::Yes) {
    try {
      (void)flush_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
    } catch (const std::bad_alloc&) {
    }
  }
  return {};
}

common::Status flush_file(const fs::path& path) {
  if (!flushing()) return {};
  // Flushing takes a handle that may write; the file is not changed.
  auto open_for_flush = [&] {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  Handle file(open_for_flush());
  DWORD code = file.value == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // A read-only file (as an archive may unpack one) takes no such handle:
  // it is lent the permission for the flush and given its attributes back.
  DWORD attributes = code == ERROR_ACCESS_DENIED ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    file.value = open_for_flush();
    code = file.value == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    SetFileAttributesW(path.c_str(), attributes);
  }
  if (code != 0) return system_error(code);
  if (!FlushFileBuffers(file.value)) return system_error(GetLastError());
  return {};
}

common::Status flush_folder(const fs::path& folder) {
  if (!flushing()) return {};
  Handle opened(CreateFileW(folder.empty() ? L"." : folder.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // A folder that cannot be opened so, or a file system that does not flush
  // one, leaves its names to the file system's log, which NTFS keeps.
  if (opened.value == INVALID_HANDLE_VALUE) return {};
  if (!FlushFileBuffers(opened.value)) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER) return {};
    return system_error(code);
  }
  return {};
}

bool flushing() { return flushes_on.load(std::memory_order_relaxed); }

void set_flushing_for_benchmark(bool on) { flushes_on.store(on, std::memory_order_relaxed); }

common::Status create_empty_file(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.value == INVALID_HANDLE_VALUE) return system_error(GetLastError());
  if (DWORD code = file.close_checked(); code != 0) {
    DeleteFileW(path.c_str());
    return system_error(code);
  }
  return {};
}

common::Result<fs::path> new_file_beside(const fs::path& path, std::string_view ending) {
  Handle file;
  auto temporary = create_beside(path, file, ending);
  if (!temporary) return temporary;
  if (DWORD code = file.close_checked(); code != 0) {
    DeleteFileW(temporary->c_str());
    return system_error(code);
  }
  return temporary;
}

}  // namespace platform

#endif  // _WIN32
