#include "error/error.hpp"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "common/debug_text.hpp"

namespace error {

namespace {

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view primary_colour = "\x1b[1;34m";
constexpr std::string_view secondary_colour = "\x1b[1;31m";
constexpr std::string_view help_prefix = "  \x1b[1;32m=\x1b[0m ";

// The lines of a source text: split at each line feed, a carriage return just
// before the line feed dropped, and no further empty line after a final line
// feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t feed = text.find('\n', begin);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    std::string_view line = text.substr(begin, feed - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    begin = feed + 1;
  }
  return lines;
}

// " {:>4} | {}\n": the number right-aligned in four places (a wider number
// takes the room it needs), so the bar lines up with the caret line's bar.
// The line is shown with the characters a terminal would act on escaped,
// so that a source file cannot send control sequences to the terminal.
void write_excerpt_line(std::string& out, std::size_t number, std::string_view text) {
  fmt::format_to(std::back_inserter(out), " {:>4} | ", number);
  common::write_shown(out, text);
  out += '\n';
}

// How many places the first `bytes` bytes of `line` take once shown, the
// bytes past its end one place each; escapes take more than their bytes.
std::size_t shown_width(std::string_view line, std::size_t bytes) {
  std::string shown;
  common::write_shown(shown, line.substr(0, std::min(bytes, line.size())));
  return shown.size() + (bytes > line.size() ? bytes - line.size() : 0);
}

// How far the caret line's padding may reach past the end of its line: far
// beyond any column a real position has, while a column read out of a
// message (which can be any number) still cannot make the report write
// unbounded blanks.
constexpr std::size_t caret_column_limit = 10'000;

// The caret line under line `line_text`: column - 1 blanks, up to the limit
// or the line's end, whichever is further.
void write_caret_line(std::string& out, const Span& span, std::string_view line_text) {
  out += "      | ";
  std::size_t past_end = line_text.size() + 1;
  if (span.column > 0) {
    out.append(shown_width(line_text, std::min(span.column, std::max(past_end, caret_column_limit)) - 1), ' ');
  }
  if (span.end_line != span.line || span.end_column == 0) {
    out += "^~~~";
  } else {
    std::size_t stop = std::min(span.end_column, past_end);
    std::size_t carets = 1;
    if (stop > span.column) {
      // Column 0 marks from the line's start, one place more than column 1.
      const std::size_t from = span.column > 0 ? span.column - 1 : 0;
      carets = shown_width(line_text, stop - 1) - shown_width(line_text, from) + (span.column == 0 ? 1 : 0);
    }
    out.append(carets, '^');
  }
  out += '\n';
}

void write_label(std::string& out, const Label& label) {
  std::string_view marker = label.is_primary ? "." : " ";
  std::string_view colour = label.is_primary ? primary_colour : secondary_colour;
  out += "      ";
  out += marker;
  out += ' ';
  out += colour;
  out += ' ';
  out += label.message;
  out += '\n';
  out += "      ";
  out += marker;
  out += ' ';
  out += reset;
  out += '\n';
}

// The location lines of a diagnostic with a span: the arrow line when the
// file's text is unknown, the excerpt with caret line and labels when it is
// known, and nothing when the span's line lies outside the text.
void write_location(std::string& out, const Diagnostics::SourceMap& sources, const Diagnostic& diagnostic,
                    const Span& span) {
  auto found = sources.find(span.file.view());
  if (found == sources.end()) {
    // The file name comes from the user and is shown escaped.
    fmt::format_to(std::back_inserter(out), "  --> {}:{}:{}\n", common::shown_text(span.file.view()), span.line,
                   span.column);
    return;
  }
  std::vector<std::string_view> lines = split_lines(found->second);
  std::size_t line = span.line;
  if (line == 0 || line > lines.size()) return;

  for (std::size_t before = line > 2 ? line - 2 : 1; before < line; ++before) {
    write_excerpt_line(out, before, lines[before - 1]);
  }
  write_excerpt_line(out, line, lines[line - 1]);
  write_caret_line(out, span, lines[line - 1]);
  for (std::size_t after = line + 1; after <= line + 2 && after <= lines.size(); ++after) {
    write_excerpt_line(out, after, lines[after - 1]);
  }
  for (const Label& label : diagnostic.labels) write_label(out, label);
}

void write_diagnostic(std::string& out, const Diagnostics::SourceMap& sources, const Diagnostic& diagnostic) {
  out += level_colour(diagnostic.level);
  if (!diagnostic.code.empty()) {
    out += '[';
    out += diagnostic.code;
    out += "] ";
  }
  out += level_word(diagnostic.level);
  out += reset;
  out += ": ";
  out += diagnostic.message;
  out += '\n';

  if (diagnostic.span) write_location(out, sources, diagnostic, *diagnostic.span);

  if (diagnostic.help) {
    out += help_prefix;
    out += "help: ";
    out += *diagnostic.help;
    out += '\n';
  }
  for (const std::string& suggestion : diagnostic.suggestions) {
    out += help_prefix;
    out += "suggestion: ";
    out += suggestion;
    out += '\n';
  }
}

}  // namespace

std::string_view level_word(DiagnosticLevel level) noexcept {
  switch (level) {
    case DiagnosticLevel::Error:
      return "error";
    case DiagnosticLevel::Warning:
      return "warning";
    case DiagnosticLevel::Note:
      return "note";
    case DiagnosticLevel::Help:
      return "help";
  }
  return "error";
}

std::ostream& operator<<(std::ostream& out, DiagnosticLevel level) { return common::write_display(out, level_word(level)); }

std::string_view level_colour(DiagnosticLevel level) noexcept {
  switch (level) {
    case DiagnosticLevel::Error:
      return "\x1b[1;31m";
    case DiagnosticLevel::Warning:
      return "\x1b[1;33m";
    case DiagnosticLevel::Note:
      return "\x1b[1;34m";
    case DiagnosticLevel::Help:
      return "\x1b[1;32m";
  }
  return "\x1b[1;31m";
}

void Diagnostics::add(DiagnosticLevel level, std::string_view message, std::optional<Span> span) {
  Diagnostic diagnostic;
  diagnostic.message = std::string(message);
  diagnostic.span = std::move(span);
  diagnostic.level = level;
  diagnostics.push_back(std::move(diagnostic));
}

void Diagnostics::add_source(common::ShortString file, std::string text) {
  sources.insert_or_assign(std::move(file), std::move(text));
}

bool Diagnostics::has_errors() const {
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const Diagnostic& diagnostic) { return diagnostic.level == DiagnosticLevel::Error; });
}

std::string Diagnostics::report() const {
  std::string out;
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    if (i > 0) out += '\n';
    write_diagnostic(out, sources, diagnostics[i]);
  }
  return out;
}

void Diagnostics::emit() const { emit(stderr); }

void Diagnostics::emit(std::FILE* stream) const {
  std::string text = report();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void debug_write(std::string& out, const Span& span) {
  common::Record(out, "Span")
      .field("file", span.file)
      .field("line", span.line)
      .field("column", span.column)
      .field("end_line", span.end_line)
      .field("end_column", span.end_column)
      .finish();
}

void debug_write(std::string& out, DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::Error:
      out += "Error";
      return;
    case DiagnosticLevel::Warning:
      out += "Warning";
      return;
    case DiagnosticLevel::Note:
      out += "Note";
      return;
    case DiagnosticLevel::Help:
      out += "Help";
      return;
  }
}

void debug_write(std::string& out, const Label& label) {
  common::Record(out, "Label")
      .field("span", label.span)
      .field("message", label.message)
      .field("is_primary", label.is_primary)
      .finish();
}

void debug_write(std::string& out, const Diagnostic& diagnostic) {
  common::Record(out, "Diagnostic")
      .field("code", diagnostic.code)
      .field("message", diagnostic.message)
      .field("span", diagnostic.span)
      .field("labels", diagnostic.labels)
      .field("suggestions", diagnostic.suggestions)
      .field("help", diagnostic.help)
      .field("level", diagnostic.level)
      .finish();
}

}  // namespace error
