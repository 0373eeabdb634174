// The install's settings and the download of a package's archive.

#include "pkg/store.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/debug_text.hpp"
#include "common/unicode.hpp"
#include "platform/platform.hpp"

namespace pkg {
namespace fs = std::filesystem;

namespace {

// PowerShell reads the texts between single quotes, where a quote is
// doubled. It takes the typographic single quotes (U+2018 to U+201B) for
// quotes too, so each of them is doubled as well.
std::string powershell_quoted(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    out += text[pos];
    if (text[pos] == '\'') {
      out += '\'';
      continue;
    }
    bool typographic = text.substr(pos, 2) == "\xe2\x80" && pos + 2 < text.size() &&
                       static_cast<unsigned char>(text[pos + 2]) >= 0x98 &&
                       static_cast<unsigned char>(text[pos + 2]) <= 0x9b;
    if (!typographic) continue;
    std::string_view quote = text.substr(pos, 3);
    out.append(quote.substr(1));
    out.append(quote);
    pos += 2;
  }
  return out;
}

// The registry is reached over HTTP or HTTPS, or, for a mirror on disk, as
// a file address; any other text (one that starts with "-" would be read by
// curl as an option) is refused before anything is fetched.
common::Status check_registry_address(std::string_view address) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (std::string_view scheme : {"http://", "https://", "file://"}) {
    if (address.size() > scheme.size() && lower(address.substr(0, scheme.size())) == scheme) return {};
  }
  return common::Error{fmt::format("Invalid registry address '{}': it must start with http://, https:// or file://",
                                   common::shown_text(address))};
}

// The setting from the environment, its bytes as they are: a value that is
// not UTF-8 is no number either, and is refused like any other.
common::Result<std::uint64_t> setting_from_env(const WholeNumberSetting& setting) {
  std::optional<std::string> value = platform::get_env(setting.variable);
  return read_setting(setting, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// The download's limits for these settings: the timeout, a whole number of
// seconds, lowers every time limit to at most that value, for
// slow-failing tests and impatient users.
DownloadLimits download_limits(std::uint64_t bytes, std::uint64_t timeout_seconds) {
  DownloadLimits limits;
  limits.bytes = bytes;
  int seconds = static_cast<int>(timeout_seconds);
  limits.connect_seconds = std::min(limits.connect_seconds, seconds);
  limits.low_speed_seconds = std::min(limits.low_speed_seconds, seconds);
  limits.total_seconds = std::min(limits.total_seconds, seconds);
  return limits;
}

// A downloader runs no longer than the download may take, with a little
// time to end on its own first, never outlives the install, and cannot make
// the archive much larger than the download may be, whether or not the
// registry announces the length.
platform::ProcessSpec downloader(std::string program, std::vector<std::string> args, const DownloadLimits& limits,
                                 const fs::path& archive) {
  platform::ProcessSpec process{std::move(program), std::move(args), {}, platform::Stream::Capture,
                             platform::Stream::Capture};
  process.no_input = true;
  process.time_limit = std::chrono::seconds(limits.stop_seconds());
  process.end_with_parent = true;
  process.file_size_limit = std::make_pair(archive, limits.bytes);
  return process;
}

// curl's exit status when the announced length is already past its
// --max-filesize.
constexpr int curl_file_too_large = 63;
// curl's exit status, with --fail, when the server answered with an HTTP
// error status; that status is what --write-out prints.
constexpr int curl_http_error = 22;
constexpr std::string_view curl_status_format = "%{http_code}";

// The HTTP status that curl printed, or nothing when it printed none.
std::optional<int> http_status(std::string_view printed) {
  printed = trim_white_space(printed);
  int status = 0;
  auto [end, ec] = std::from_chars(printed.data(), printed.data() + printed.size(), status);
  if (ec != std::errc{} || end != printed.data() + printed.size() || status < 100 || status > 999) return std::nullopt;
  return status;
}

// What a downloader said about its failure: its own error text, or how it
// ended when it said nothing.
std::string failure_reason(std::string_view program, const platform::ProcessOutcome& outcome, int seconds) {
  if (outcome.timed_out) return fmt::format("{} did not finish within {} seconds and was stopped", program, seconds);
  std::string said(trim_white_space(common::lossy_utf8(outcome.err)));
  if (said.empty()) return fmt::format("{} ended with exit status {}", program, outcome.exit_code);
  return fmt::format("{} ended with exit status {}: {}", program, outcome.exit_code, said);
}

}  // namespace

common::Result<InstallLimits> install_limits() {
  std::uint64_t download_bytes = 0;
  std::uint64_t timeout_seconds = 0;
  UnpackLimits unpack;
  const std::pair<const WholeNumberSetting*, std::uint64_t*> reads[] = {{&max_download_bytes, &download_bytes},
                                                                        {&download_timeout, &timeout_seconds},
                                                                        {&max_unpacked_bytes, &unpack.bytes},
                                                                        {&max_unpacked_entries, &unpack.entries}};
  for (auto [setting, into] : reads) {
    common::Result<std::uint64_t> value = setting_from_env(*setting);
    if (!value) return std::move(value).take_error();
    *into = *value;
  }
  return InstallLimits{download_limits(download_bytes, timeout_seconds), unpack};
}

// The registry has no package of that name: it answered 404, or with nothing.
common::Error not_found(std::string_view name, std::string_view address) {
  return common::Error{
      fmt::format("Package '{}' not found at {}", common::shown_text(name), common::shown_text(address))};
}

// Fetches the address into the archive file: curl first, PowerShell when curl
// fails or is missing. The address is taken as it is: brackets and braces
// in it are no patterns of curl's. An HTTP error status from the registry
// is an answer, so no other downloader is tried: "not found" means the
// registry has no such package.
common::Status download(std::string_view name, const std::string& address, const fs::path& archive,
                        const DownloadLimits& limits) {
  auto too_large = [&] {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(archive, ec);
    return !ec && size > limits.bytes;
  };
  auto refuse_size = [&] {
    return common::Error{fmt::format("Download failed: the archive is larger than {} bytes, the limit set by "
                                     "ZK_MAX_DOWNLOAD_BYTES",
                                     limits.bytes)};
  };
  auto seconds = [](int value) { return std::to_string(value); };
  platform::ProcessSpec curl = downloader(
      "curl",
      {"-sSL", "--globoff", "--fail", "--write-out", std::string(curl_status_format), "--connect-timeout",
       seconds(limits.connect_seconds), "--speed-limit", seconds(limits.low_speed_bytes),
       "--speed-time", seconds(limits.low_speed_seconds), "--max-time", seconds(limits.total_seconds),
       "--max-filesize", std::to_string(limits.bytes), "-o", platform::path_argument(archive), "--url", address},
      limits, archive);
  auto fetched = platform::run_process(curl);
  // Another downloader would only fetch the same oversized body again.
  if ((fetched.ok() && fetched->exit_code == curl_file_too_large) || too_large()) return refuse_size();
  if (fetched.ok() && !fetched->signalled && !fetched->timed_out && fetched->exit_code == 0) return {};
  if (fetched.ok() && !fetched->signalled && !fetched->timed_out && fetched->exit_code == curl_http_error) {
    if (std::optional<int> status = http_status(fetched->out)) {
      if (*status == 404) return not_found(name, address);
      return common::Error{
          fmt::format("Download failed: {} answered with HTTP status {}", common::shown_text(address), *status)};
    }
  }

  // PowerShell reads "[", "]", "*" and "?" in a path as a pattern, unless
  // the path is given literally, which -OutFile cannot be everywhere: the
  // archive's folder is entered literally, and the archive's own name has
  // none of them.
  std::string command =
      fmt::format("Set-Location -LiteralPath '{}'; Invoke-WebRequest -Uri '{}' -OutFile '{}' -UseBasicParsing",
                  powershell_quoted(path_text(archive.parent_path())), powershell_quoted(address),
                  powershell_quoted(path_text(archive.filename())));
  auto fallback =
      platform::run_process(downloader("powershell", {"-NoProfile", "-Command", command}, limits, archive));
  if (!fallback.ok()) {
    // When curl ran, its own account of the failure is the one that matters;
    // that PowerShell is missing too says nothing about the registry.
    if (fetched.ok()) return common::Error{"Download failed: " + failure_reason("curl", *fetched, limits.stop_seconds())};
    return common::Error{"Failed to run download command: " + fallback.error()};
  }
  if (too_large()) return refuse_size();
  if (fallback->timed_out) {
    return common::Error{"Download failed: " + failure_reason("powershell", *fallback, limits.stop_seconds())};
  }
  if (fallback->signalled || fallback->exit_code != 0) {
    return common::Error{"Download failed: " + std::string(trim_white_space(common::lossy_utf8(fallback->err)))};
  }
  return {};
}

// Splits a path written in an archive, or a link's text, at the separators
// of the system it is unpacked on: elsewhere a separator of another system

common::Result<std::uint64_t> read_setting(const WholeNumberSetting& setting, std::optional<std::string_view> value) {
  if (!value) return setting.unset;
  auto refuse = [&](const std::string& what) {
    return common::Error{fmt::format("{} must be {}, got '{}'", setting.variable, what, common::shown_text(*value))};
  };
  // Only what reads as one number in every notation is taken: "1k", "4G",
  // "1e3", "-1", "+5" or " 5" each mean something to someone, and none is
  // guessed at.
  if (value->empty() || !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse(fmt::format("a whole number of {}", setting.unit));
  }
  // "010" is ten to some and eight to others.
  if (value->size() > 1 && value->front() == '0') {
    return refuse(fmt::format("a whole number of {} written without leading zeros", setting.unit));
  }
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
  if (ec != std::errc{} || number < setting.least || number > setting.most) {
    return refuse(fmt::format("from {} to {} {}", setting.least, setting.most, setting.unit));
  }
  return number;
}

common::Result<std::string> registry_url() {
  std::optional<std::string> value = platform::get_env("ZK_REGISTRY_URL");
  if (!value) return std::string(REGISTRY_URL);
  // The value is judged as it was given: an address trimmed first could
  // pass for another, or for none.
  auto refuse = [&](std::string_view why) {
    return common::Error{fmt::format("Invalid registry address '{}': {}", common::shown_text(*value), why)};
  };
  if (value->empty()) return refuse("ZK_REGISTRY_URL is set but empty");
  if (!common::is_valid_utf8(*value)) return refuse("ZK_REGISTRY_URL is not valid UTF-8 text");
  if (common::Status ok = check_registry_address(*value); !ok) return std::move(ok).take_error();
  // Trailing slashes go, but never those of the scheme: "file:///" is the
  // root folder, whose packages are at "file:///{name}/...".
  std::size_t scheme_end = value->find("://") + 3;
  while (value->size() > scheme_end && value->back() == '/') value->pop_back();
  return *value;
}

}  // namespace pkg
