#include "easy/easy.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.hpp"

namespace easy {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool ends_with_char(std::string_view text, char c) { return !text.empty() && text.back() == c; }

// The character at byte `pos`, decoded; ASCII, by far the most common, is
// read directly. Bytes that are not valid UTF-8 are one character each and
// never white space.
common::Decoded char_at(std::string_view text, std::size_t pos) {
  auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return {static_cast<char32_t>(byte), 1, true};
  return common::decode_utf8(text, pos);
}

bool is_space(const common::Decoded& d) {
  if (d.code_point < 0x80) return d.code_point == U' ' || (d.code_point >= 0x09 && d.code_point <= 0x0D);
  return d.valid && common::is_white_space(d.code_point);
}

// The length of the white-space character that ends at byte `end`, or 0 when
// the text ends with any other character. A valid UTF-8 sequence starts at a
// byte that is not a continuation byte, so stepping back to it finds the same
// character that reading forward does.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return is_space({static_cast<char32_t>(last), 1, true}) ? 1 : 0;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  common::Decoded d = common::decode_utf8(text, start);
  if (!d.valid || start + d.length != end || !is_space(d)) return 0;
  return d.length;
}

// The text with the Unicode white space at both ends removed.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    common::Decoded d = char_at(text, begin);
    if (!is_space(d)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// A line's indentation: the number of bytes of white space before its first
// other character.
std::size_t indentation(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    common::Decoded d = char_at(line, pos);
    if (!is_space(d)) return pos;
    pos += d.length;
  }
  return pos;
}

// The lines of a text: its pieces between line feeds, a carriage return just
// before a line feed removed, and no empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

// The words of a text, split at Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    common::Decoded d = char_at(text, pos);
    bool space = is_space(d);
    if (space && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += d.length;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::size_t to, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += words[i];
  }
  return out;
}

bool is_name_char(const common::Decoded& d) {
  char32_t c = d.code_point;
  if (c < 0x80) return c == U'_' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return d.valid && common::is_alphanumeric(c);
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// The arguments of a bare-word print, cut by a small machine: runs of words
// become one quoted text, 'single-quoted' texts are quoted, "$name" is a
// variable passed unquoted, and a lone operator between arguments is passed
// on by itself.
std::vector<std::string> split_print_arguments(std::string_view rest) {
  enum class Mode { Between, Run, Variable };
  Mode mode = Mode::Between;
  bool in_quotes = false;
  std::string current;
  std::vector<std::string> args;
  auto flush = [&] {
    if (current.empty()) return;
    args.push_back(quoted(current));
    current.clear();
  };

  std::size_t pos = 0;
  while (pos < rest.size()) {
    common::Decoded d = char_at(rest, pos);
    std::string_view bytes = rest.substr(pos, d.length);
    pos += d.length;
    bool space = is_space(d);
    char32_t c = d.valid ? d.code_point : U'\uFFFD';
    switch (mode) {
      case Mode::Between:
        if (space) {
          if (!current.empty()) current += ' ';
        } else if (c == U'$') {
          flush();
          mode = Mode::Variable;
        } else if (c == U'\'') {
          flush();
          in_quotes = true;
          mode = Mode::Run;
        } else if (c == U'*' || c == U'+' || c == U'-' || c == U'/') {
          flush();
          args.emplace_back(bytes);
        } else {
          current += bytes;
          mode = Mode::Run;
        }
        break;
      case Mode::Run:
        if (c == U'\'' && in_quotes) {
          args.push_back(quoted(current));
          current.clear();
          in_quotes = false;
          mode = Mode::Between;
        } else if (c == U'$' && !in_quotes) {
          args.push_back(quoted(current));
          current.clear();
          mode = Mode::Variable;
        } else {
          current += bytes;
        }
        break;
      case Mode::Variable:
        if (is_name_char(d)) {
          current += bytes;
          break;
        }
        args.push_back(current);
        current.clear();
        if (space) {
          mode = Mode::Between;
        } else if (c == U'\'') {
          in_quotes = true;
          mode = Mode::Run;
        } else {
          current += bytes;
          mode = Mode::Between;
        }
        break;
    }
  }
  if (mode == Mode::Variable) {
    args.push_back(current);  // also when empty: a lone "$" is an empty argument
  } else {
    flush();
  }
  return args;
}

// print_form = ("print" | "println") [ "(" ... | bare arguments ]
// One argument is one call; several become a block of calls, the last one of
// "println" ending the line.
std::string print_form(std::string_view name, std::string_view rest) {
  std::string f(name);
  if (rest.empty()) return f + "()";
  if (rest.front() == '(') return f + std::string(rest);
  std::vector<std::string> args = split_print_arguments(rest);
  if (args.empty()) return f + "()";
  if (args.size() == 1) return f + "(" + args[0] + ")";
  std::string out = "{\n";
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool last_of_println = name == "PrintLine" && i + 1 == args.size();
    out += "        ";
    out += last_of_println ? "PrintLine" : "Print";
    out += "(";
    out += args[i];
    out += ");\n";
  }
  out += "    }";
  return out;
}

// Single-quoted texts become double-quoted ones; inside them \' is a plain
// apostrophe and a bare double quote is copied as it is.
std::string quote_pass(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  bool in_double = false;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') in_double = !in_double;
    if (c != '\'' || in_double) {
      out += c;
      ++i;
      continue;
    }
    out += '"';
    ++i;
    while (i < t.size()) {
      char s = t[i];
      if (s == '\\') {
        if (i + 1 < t.size() && t[i + 1] == '\'') {
          out += '\'';
        } else {
          out += '\\';
          if (i + 1 < t.size()) out += t[i + 1];
        }
        i += 2;
        continue;
      }
      ++i;
      if (s == '\'') {
        out += '"';
        break;
      }
      out += s;
    }
  }
  return out;
}

// Outside strings, the "$" before a name is dropped: "$x" is simply x.
std::string sigil_pass(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < t.size()) {
        char s = t[i];
        if (s == '\\') {
          out += t.substr(i, 2);
          i += 2;
          continue;
        }
        out += s;
        ++i;
        if (s == '"') break;
      }
      continue;
    }
    ++i;
    if (c == '$' && i < t.size() && is_name_char(char_at(t, i))) continue;
    out += c;
  }
  return out;
}

// fn_header = "fn" name { param } [ "->" { type_word } ]
// A header already written with parentheses ("fn main()") passes unchanged.
std::string function_header(std::string_view s) {
  std::string_view r = s.substr(3);
  std::vector<std::string_view> words = split_words(r);
  if (words.empty()) return "fn ()";
  std::string_view first = words[0];
  if (first.find('(') != std::string_view::npos && ends_with_char(first, ')')) return std::string(s);

  // A header without a name ("fn -> Int") keeps its return type and gets an
  // empty name, so the parser reports the missing name.
  std::size_t name_end = 1;
  std::string name(first);
  if (first == "->") {
    name.clear();
    name_end = 0;
  }
  std::size_t arrow = words.size();
  for (std::size_t i = name_end; i < words.size(); ++i) {
    if (words[i] == "->") {
      arrow = i;
      break;
    }
  }
  std::string params = join(words, name_end, arrow, ", ");
  std::string result = "Function " + name + "(" + params + ")";
  if (arrow + 1 >= words.size()) return result;
  return result + " -> " + join(words, arrow + 1, words.size(), " ");
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// number = [ "+" | "-" ] ( "inf" | "infinity" | "nan"
//                        | digits [ "." [ digits ] ] [ exponent ] | "." digits [ exponent ] )
// exponent = ( "e" | "E" ) [ "+" | "-" ] digits
// Every signed integer, in range or not, reads as such a number too.
bool reads_as_number(std::string_view w) {
  std::size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  std::string_view body = w.substr(i);
  if (ascii_equal_ignoring_case(body, "inf") || ascii_equal_ignoring_case(body, "infinity") ||
      ascii_equal_ignoring_case(body, "nan")) {
    return true;
  }
  std::size_t digits = 0;
  while (i < w.size() && is_ascii_digit(w[i])) ++i, ++digits;
  if (i < w.size() && w[i] == '.') {
    ++i;
    while (i < w.size() && is_ascii_digit(w[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < w.size() && is_ascii_digit(w[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == w.size();
}

// An argument word of an implicit call stays as written when it is already a
// value or an expression; any other word is a bare text and gets quoted.
bool keeps_word(std::string_view w) {
  if (w.empty()) return true;
  char first = w.front();
  if (first == '"' || first == '$' || first == '\'') return true;
  if (w == "true" || w == "false") return true;
  if (w.find_first_of("!&()*+-/<=>|") != std::string_view::npos) return true;
  return reads_as_number(w);
}

}  // namespace

bool looks_like_call(std::string_view line) {
  std::string_view t = trim(line);
  if (t.find(' ') == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 15> statement_prefixes = {
      "var ", "let ", "const ", "return ", "if ",     "while ",  "loop ", "for ",
      "else", "fn ",  "entity ", "system ", "actor ", "view ", "state "};
  for (std::string_view prefix : statement_prefixes) {
    if (starts_with(t, prefix)) return false;
  }
  if (t.find(" = ") != std::string_view::npos) return false;
  // The first word starts the line, and t begins with no white space.
  char first = t.front();
  if (first == '"' || first == '\'' || is_ascii_digit(first)) return false;
  return true;
}

std::string process_implicit_call(std::string_view line) {
  std::vector<std::string_view> words = split_words(trim(line));
  if (words.size() < 2) return std::string(line);
  std::string out(words[0]);
  out += '(';
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (i > 1) out += ", ";
    if (keeps_word(words[i])) {
      out += words[i];
    } else {
      out += quoted(words[i]);
    }
  }
  out += ')';
  return out;
}

std::string process_line(std::string_view line) {
  std::string_view t = trim(line);
  if (t == "println") return "PrintLine()";
  if (t == "print") return "Print(\"\")";
  if (starts_with(t, "println ")) return print_form("PrintLine", trim(t.substr(7)));
  if (starts_with(t, "print ")) return print_form("Print", trim(t.substr(6)));

  std::string s = sigil_pass(quote_pass(t));
  std::string_view v = s;
  if (starts_with(v, "fn ")) return function_header(v);
  if (starts_with(v, "if ")) return "if (" + std::string(v.substr(3)) + ")";
  if (v == "else") return "else";
  if (starts_with(v, "loop ")) return "Loop(" + std::string(trim(v.substr(5))) + ")";
  if (starts_with(v, "for ")) {
    std::string_view r = trim(v.substr(4));
    if (starts_with(r, "(")) return s;
    return "for (" + std::string(r) + ")";
  }
  if (v == "return") return "Return ";
  if (starts_with(v, "return ")) return "Return " + std::string(v.substr(7));
  if (starts_with(v, "while ")) return "while (" + std::string(v.substr(6)) + ")";
  if (starts_with(v, "else if ")) return "else if (" + std::string(v.substr(8)) + ")";
  if (looks_like_call(v)) return process_implicit_call(v);
  return s;
}

namespace {

// Lines that open a block; the block closes when a later line is indented no
// deeper than this one.
bool opens_block(std::string_view t) {
  static constexpr std::array<std::string_view, 12> block_prefixes = {
      "fn ",    "if ", "for ",   "while ", "loop ",   "else if ",
      "actor ", "on ", "view ",  "state ", "entity ", "system "};
  for (std::string_view prefix : block_prefixes) {
    if (starts_with(t, prefix)) return true;
  }
  return false;
}

bool is_blank_or_comment(std::string_view line) {
  std::string_view t = trim(line);
  return t.empty() || starts_with(t, "//");
}

void append_closing_brace(std::string& out, std::size_t indent) {
  out.append(indent, ' ');
  out += "}\n";
}

// Blocks and statements: braces from the indentation, ";" after statements.
std::string blocks_and_statements(std::string_view source) {
  std::string out;
  out.reserve(source.size() + source.size() / 5);
  std::vector<std::size_t> open{0};
  for (std::string_view line : split_lines(source)) {
    std::string_view t = trim(line);
    if (t.empty() || starts_with(t, "//")) {
      out += line;
      out += '\n';
      continue;
    }
    std::size_t n = indentation(line);
    while (open.size() > 1 && open.back() >= n) {
      append_closing_brace(out, open.back());
      open.pop_back();
    }
    std::string c = process_line(t);
    out.append(n, ' ');
    if (opens_block(t)) {
      out += c;
      out += " {\n";
      open.push_back(n);
      continue;
    }
    if (starts_with(t, "else") && !starts_with(t, "else if")) {
      // «else:» and «elsewhere = 1» alike open the else branch.
      out += "else {\n";
      open.push_back(n);
      continue;
    }
    out += c;
    if (c.empty() || !(ends_with_char(c, ';') || ends_with_char(c, '{') || ends_with_char(c, '}'))) out += ';';
    out += '\n';
  }
  while (open.size() > 1) {
    append_closing_brace(out, open.back());
    open.pop_back();
  }
  return out;
}

// A function written "fn main" becomes the program's top-level statements,
// one indentation step to the left.
std::string unwrap_main(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_main = false;
  std::size_t main_indent = 0;
  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim(line);
    if (t == "Function main() {") {
      in_main = true;
      main_indent = indentation(line);
      continue;
    }
    if (in_main && t == "}" && indentation(line) == main_indent) {
      in_main = false;
      continue;
    }
    if (in_main && starts_with(line, "    ")) line.remove_prefix(4);
    out += line;
    out += '\n';
  }
  return out;
}

// Wraps the statements into "Program Main { ... }" unless the text already
// starts a program.
std::string wrap_program(std::string text) {
  std::string_view t = trim(text);
  if (starts_with(t, "Program ") || starts_with(t, "program ")) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 2 + 32);
  out += "Program Main {\n";
  for (std::string_view line : split_lines(text)) {
    if (!is_blank_or_comment(line)) out += "    ";
    out += line;
    out += '\n';
  }
  out += "}\n";
  return out;
}

}  // namespace

std::string transpile(std::string_view source) {
  return wrap_program(unwrap_main(blocks_and_statements(source)));
}

}  // namespace easy
