#pragma once

// Diagnostics: the problems found in source text (lexical, parse and type
// errors), collected during one build and printed afterwards as one coloured
// report, with an excerpt of the source wherever the file's text is known.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/display.hpp"
#include "common/short_string.hpp"

namespace error {

// A range of source text. Lines and columns count from 1; columns count bytes
// from the start of the line. `end_column` is the column just after the last
// byte of the range; 0 means the end is unknown.
struct Span {
  common::ShortString file;  // the name the text is registered under; empty when unknown
  std::size_t line = 0;
  std::size_t column = 0;
  std::size_t end_line = 0;
  std::size_t end_column = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

enum class DiagnosticLevel : std::uint8_t {
  Error = 0,
  Warning = 1,
  Note = 2,
  Help = 3,
};

// The word the report prints for a level: "error", "warning", "note", "help".
// It is also the level's display text, which fmt and streams write.
std::string_view level_word(DiagnosticLevel level) noexcept;
std::ostream& operator<<(std::ostream& out, DiagnosticLevel level);

// The ANSI colour sequence of a level's header.
std::string_view level_colour(DiagnosticLevel level) noexcept;

// A secondary marking of a diagnostic. Its span is kept for users of the
// library; the report prints only the message.
struct Label {
  Span span;
  std::string message;
  bool is_primary = false;

  friend bool operator==(const Label&, const Label&) = default;
};

// One report. Every text is owned by the diagnostic.
struct Diagnostic {
  std::string code;  // empty means no code
  std::string message;
  std::optional<Span> span;
  std::vector<Label> labels;
  std::vector<std::string> suggestions;
  std::optional<std::string> help;
  DiagnosticLevel level = DiagnosticLevel::Error;

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

// The collection for one build: the diagnostics in the order they were added
// and the full text of every registered source file, which the report quotes.
// Created empty by the program, filled by the session and the stages it runs,
// printed after a failure. Nothing is ever removed.
struct Diagnostics {
  using SourceMap = std::unordered_map<common::ShortString, std::string, common::FxHash, std::equal_to<>>;

  std::vector<Diagnostic> diagnostics;
  SourceMap sources;  // read only by exact lookup; its order is never used

  // Appends {no code, a copy of the message, the span, no labels, no
  // suggestions, no help, the level}.
  void add(DiagnosticLevel level, std::string_view message, std::optional<Span> span);

  // Registers the text of a file under `file`, replacing an earlier text
  // registered under the same name.
  void add_source(common::ShortString file, std::string text);

  // Whether any collected diagnostic is an error.
  bool has_errors() const;

  // The report of every collected diagnostic, in insertion order; empty when
  // nothing was collected. The collection is left unchanged.
  std::string report() const;

  // Writes the report to the error stream.
  void emit() const;

  // Writes the report to `stream`.
  void emit(std::FILE* stream) const;
};

// Debug texts, for tests and dumps.
void debug_write(std::string& out, const Span& span);
void debug_write(std::string& out, DiagnosticLevel level);
void debug_write(std::string& out, const Label& label);
void debug_write(std::string& out, const Diagnostic& diagnostic);

}  // namespace error

template <>
struct fmt::formatter<error::DiagnosticLevel> : common::DisplayFormatter<&error::level_word> {};
