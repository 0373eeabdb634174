// The runtime text is checked the way generated programs use it: it is written
// after a generated-style header and a test driver into a C file, compiled with
// the real gcc (C99) and g++ (C++), run, and its printed results compared.

#include "codegen/runtime/runtime_lib.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using codegen::runtime::RUNTIME_LIB;
using codegen::runtime::RUNTIME_POSIX_FEATURES;
using codegen::runtime::RUNTIME_PROTOTYPES;

// The generated file's fixed header with its Windows-only lines inside
// `#ifdef _WIN32`, preceded by the feature line the runtime asks for.
std::string generated_header() {
  // Feature-test macros only take effect when defined before the first system header is included,
  // so the runtime's feature line must come first.
  std::string h(RUNTIME_POSIX_FEATURES);
  // Mirrors the generated program. It has the standard headers, with the Windows ones only under
  // _WIN32. It holds the one definition of _zk_retbuf, which the runtime text only declares
  // extern. It ends with the four print prototypes that RUNTIME_PROTOTYPES leaves out.
  h +=
      "#ifdef _WIN32\n#define WIN32_LEAN_AND_MEAN\n#endif\n"
      "#include <stdio.h>\n#include <stdlib.h>\n#include <stdint.h>\n#include <stdbool.h>\n"
      "#include <stddef.h>\n#include <string.h>\n#include <math.h>\n#include <time.h>\n"
      "#include <ctype.h>\n#include <sys/stat.h>\n"
      "#ifdef _WIN32\n#include <direct.h>\n#include <process.h>\n#include <conio.h>\n"
      "#include <winsock2.h>\n#include <ws2tcpip.h>\n#include <windows.h>\n#endif\n"
      "\n"
      "int8_t _zk_retbuf[65536];\n"
      "\n"
      "int64_t _zk_print_str(const int8_t* s);\n"
      "int64_t _zk_print_int(int64_t v);\n"
      "int64_t _zk_print_float(double v);\n"
      "int64_t _zk_print_newline();\n"
      "\n";
  return h;
}

// Warnings about conversions between integers, floats and pointers are errors.
const char* const kStrictFlags = " -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Werror ";

using test_support::read_file;
using test_support::write_file;

// Exit status of a shell command, or -1 when it did not end normally.
int run_shell(const std::string& cmd) {
  // std::system gives -1 when no shell could be started. A command ended by a signal is not
  // WIFEXITED and also yields -1, so callers comparing with 0 or 7 see a failure either way.
  int st = std::system(cmd.c_str());
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// Puts a path in single quotes so the shell passes spaces and most special characters as one word;
// a single quote inside the path is not escaped.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A fresh folder for one test, removed afterwards.
struct TempDir {
  // Empty when the folder could not be made.
  fs::path path;
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs that exact suffix in a writable,
    // NUL-terminated copy, which the vector provides.
    std::string pattern = (fs::temp_directory_path() / "zk_runtime_XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    // ADD_FAILURE records the failure but lets the test go on, so later steps report their own
    // errors.
    if (made == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
    path = made ? fs::path(made) : fs::path();
  }
  // Removes the folder and everything the test or the compiled program wrote into it.
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing from the
    // destructor.
    fs::remove_all(path, ec);
  }
};

// The newline is removed from each line. A final newline adds no empty line, while text after the
// last newline still counts, so "a\nb" and "a\nb\n" both give two lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---------------------------------------------------------------------------
// The text itself

TEST(RuntimeText, OpensWithItsFourLinesAndHoldsTheThirteenSectionsInOrder) {
  const std::string text(RUNTIME_LIB);
  const std::string opening =
      "// Zelk v8.0.0 Runtime Library\n"
      "// All functions return int64_t. String results use _zk_retbuf global.\n"
      "// String parameters are passed as int64_t (pointer cast) and cast internally.\n"
      "extern int8_t _zk_retbuf[65536];\n";
  // Compared byte for byte, so any change to these opening comments or to the buffer declaration
  // must be made here too.
  EXPECT_EQ(text.substr(0, opening.size()), opening);
  const std::vector<std::string> sections = {
      "Print (keep original signatures for backward compat)", "File I/O", "Directory", "Console",
      "System", "Time", "String", "Conversion", "Math", "Memory", "Process", "Network", "Type"};
  std::vector<std::string> found;
  std::vector<std::string> lines = split_lines(text);
  // An index loop, so the line before each heading can be checked.
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    // A heading is "// --- " (7 characters), a name, then " ---" (4 characters). Requiring at
    // least 11 characters keeps the name cut from underflowing. For "// --- Time ---" (15
    // characters) the name is substr(7, 4), "Time".
    if (l.rfind("// --- ", 0) != 0 || l.size() < 11 || l.compare(l.size() - 4, 4, " ---") != 0) continue;
    found.push_back(l.substr(7, l.size() - 11));
    // i > 0 guards lines[i - 1] for a heading on the very first line.
    EXPECT_TRUE(i > 0 && lines[i - 1].empty()) << "section " << found.back() << " is not preceded by an empty line";
  }
  // Compared as vectors, so both the set of section names and their order must match.
  EXPECT_EQ(found, sections);
  ASSERT_FALSE(text.empty());
  // The text must end in a newline so that whatever is appended after it starts on a fresh line.
  EXPECT_EQ(text.back(), '\n');
  // No carriage returns anywhere, so the text has plain Unix line ends.
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Every builtin of the language except Print and PrintLine (which become print
// instructions) must link: the text defines a function of exactly its name.
TEST(RuntimeText, DefinesAFunctionForEveryBuiltinAndAPrototypeForEachDefinition) {
  // Names as the runtime must define them, trailing underscore included (CopyMem_); Print and
  // PrintLine are left out on purpose.
  const std::vector<std::string> builtins = {
      "ReadLine", "ReadInt", "ReadFloat", "ReadAllText", "WriteAllText", "AppendAllText",
      "FileExists", "FileDelete", "FileCopy", "FileMove", "FileSize", "DirCreate", "DirDelete",
      "DirExists", "DirList", "GetCurrentDir", "SetCurrentDir", "ClearScreen", "CursorPos",
      "GetCursorX", "GetCursorY", "SetColor", "ReadKey", "ExitF", "SleepF", "Exec", "ExecOutput",
      "GetEnv", "SetEnv", "GetOS", "GetPID", "GetUserName", "GetHostName", "GetCPUCount",
      "NowUnix", "NowMillis", "NowString", "DateString", "TimeString", "Year", "Month", "Day",
      "Hour", "Minute", "Second", "StringLen", "StringSub", "StringSplit", "StringContains",
      "StringReplace", "StringTrim", "StringTrimLeft", "StringTrimRight", "StringToUpper",
      "StringToLower", "StringStartsWith", "StringEndsWith", "StringAt", "StringPadLeft",
      "StringPadRight", "ToInt", "ToFloat", "ToString", "ParseInt", "ParseFloat", "Format",
      "IntToStr", "FloatToStr", "BoolToStr", "StrToInt", "StrToFloat", "CharCode", "CodeChar",
      "Abs", "AbsF", "Min", "MinF", "Max", "MaxF", "Clamp", "ClampF", "Sin", "Cos", "Tan", "Asin",
      "Acos", "Atan", "Atan2", "Sqrt", "Pow", "Exp", "Log", "Log2", "Log10", "Floor", "Ceil",
      "Round", "Trunc", "Frac", "Sign", "SignF", "Lerp", "Random", "RandomRange", "RandomInt",
      "SeedRandom", "DegToRad", "RadToDeg", "Hypot", "MemoryAddress", "MemorySize", "StackAlloc",
      "StackFree", "CopyMem_", "CompareMemory", "SetMemory", "RunProcess", "KillProcess",
      "ProcessExists", "WaitProcess", "HttpGet", "HttpPost", "HttpGetJson", "HttpPostJson",
      "DownloadFile", "PingHost", "ResolveHost", "TypeOf", "IsInt", "IsFloat", "IsString",
      "IsBool"};
  // The names of the functions declared or defined at the start of a line.
  auto names = [](std::string_view text) {
    std::set<std::string> out;
    for (const std::string& l : split_lines(text)) {
      // Only lines starting with "int64_t " or "double " count. Definitions and prototypes must
      // therefore begin at column zero with one of these return types, and lines such as the
      // extern int8_t buffer are ignored.
      for (std::string ret : {"int64_t ", "double "}) {
        if (l.rfind(ret, 0) != 0) continue;
        size_t open = l.find('(');
        // With no '(' the length is 0, so the name is empty and the line is skipped.
        std::string name = l.substr(ret.size(), open == std::string::npos ? 0 : open - ret.size());
        // Only identifier characters pass. A variable such as "int64_t x = 1;" gives the candidate
        // "x = 1;", which contains spaces, so it is not taken for a function.
        if (!name.empty() && name.find_first_not_of(
                                 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos)
          out.insert(name);
      }
    }
    return out;
  };
  // Collects both definitions and prototypes inside the runtime text, since both begin the same
  // way.
  std::set<std::string> defined = names(RUNTIME_LIB);
  for (const auto& b : builtins) EXPECT_TRUE(defined.count(b)) << "no runtime function for " << b;
  std::set<std::string> expected_protos;
  // The _zk_print_ functions are declared by the generated header itself, so they must be defined
  // by the runtime but are not expected among its prototypes.
  for (const auto& d : defined)
    if (d.rfind("_zk_print_", 0) != 0) expected_protos.insert(d);
  // Set equality: a prototype without a definition fails just as a definition without a prototype
  // does.
  EXPECT_EQ(names(RUNTIME_PROTOTYPES), expected_protos);
}

// ---------------------------------------------------------------------------
// The Windows branch cannot be built here; it is at least compiled (both as C99
// and as C++) against stand-in declarations of exactly the Windows calls it
// makes, with their Windows parameter types, so that a slip in it shows.

const char* const kWindowsStandIns = R"zk(
#ifndef ZK_WINDOWS_STAND_INS
#define ZK_WINDOWS_STAND_INS
typedef unsigned long DWORD;
typedef unsigned short WORD;
typedef int BOOL;
typedef unsigned long long ULONGLONG;
typedef struct { WORD wVersion; WORD wHighVersion; char szDescription[257]; } WSADATA;
#define MAKEWORD(a, b) ((WORD)(((unsigned)(a)) | ((unsigned)(b) << 8)))
int WSAStartup(WORD version, WSADATA* data);
typedef struct { DWORD dwNumberOfProcessors; } SYSTEM_INFO;
void GetSystemInfo(SYSTEM_INFO* info);
ULONGLONG GetTickCount64(void);
void Sleep(DWORD ms);
int _mkdir(const char* path);
int _rmdir(const char* path);
char* _getcwd(char* buf, int size);
int _chdir(const char* path);
int getpid(void);
int _getch(void);
struct _finddata_t { unsigned attrib; long long time_write; unsigned long size; char name[260]; };
intptr_t _findfirst(const char* pattern, struct _finddata_t* entry);
int _findnext(intptr_t handle, struct _finddata_t* entry);
int _findclose(intptr_t handle);
FILE* _popen(const char* cmd, const char* mode);
int _pclose(FILE* f);
int _putenv(const char* setting);
int gethostname(char* name, int size);
struct in_addr { unsigned int s_addr; };
struct sockaddr { unsigned short sa_family; char sa_data[14]; };
struct sockaddr_in { short sin_family; unsigned short sin_port; struct in_addr sin_addr; char sin_zero[8]; };
struct addrinfo { int ai_flags, ai_family, ai_socktype, ai_protocol; size_t ai_addrlen; char* ai_canonname;
                  struct sockaddr* ai_addr; struct addrinfo* ai_next; };
#define AF_INET 2
int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res);
void freeaddrinfo(struct addrinfo* res);
char* inet_ntoa(struct in_addr in);
BOOL GetUserNameA(char* name, DWORD* size);
#define GetUserName GetUserNameA
#ifndef S_IFDIR
#define S_IFDIR 0040000
#endif
#endif
)zk";

// The check fails if the Windows branches of the header and runtime do not compile without any
// warning, as either C99 or C++17, when they see the declarations in kWindowsStandIns in place of
// the system headers.
TEST(RuntimeText, WindowsBranchCompilesAgainstStandInDeclarations) {
  TempDir dir;
  const fs::path inc = dir.path / "include";
  fs::create_directories(inc);
  // Each header name gets the same text. Its include guard makes the second and later inclusions
  // empty, so including several of them declares everything once.
  for (const char* h : {"direct.h", "process.h", "conio.h", "winsock2.h", "ws2tcpip.h", "windows.h", "io.h"})
    write_file(inc / h, kWindowsStandIns);
  const fs::path src = dir.path / "win.c";
  // User code calls GetUserName, which the Windows headers define as a macro.
  write_file(src, generated_header() + std::string(RUNTIME_PROTOTYPES) +
                      "int64_t user(void) { return GetUserName() + GetHostName(); }\n" + std::string(RUNTIME_LIB));
  // "-x c++" makes g++ read the .c file as C++.
  for (std::string compiler : {"gcc -std=c99", "g++ -x c++ -std=c++17"}) {
    SCOPED_TRACE(compiler);
    // Overwritten on each pass, so the text shown on failure belongs to the compiler named in the
    // trace.
    const fs::path diag = dir.path / "compiler.txt";
    // -D_WIN32 selects the Windows branches. -fsyntax-only checks the code without producing
    // output. With kStrictFlags any warning becomes an error.
    EXPECT_EQ(run_shell(compiler + " -D_WIN32 -fsyntax-only -I" + quoted(inc) + kStrictFlags + quoted(src) + " > " +
                        quoted(diag) + " 2>&1"),
              0)
        << read_file(diag);
  }
}

// ---------------------------------------------------------------------------
// The compiled runtime

enum class Kind { Text, Int, Float, SortedLines, Printed };

// One check: C statements to prepare it, then a C expression whose value is
// printed (Printed: a statement that prints by itself), and the expected text.
// T(s) turns a C string into a runtime text argument; texts print with escapes.
struct Case {
  // Ties the printed line back to this case. It must be unique, because results are looked up by
  // label and a repeated label keeps only its last line.
  const char* label;
  // Runs inside the case's own block before the expression, so its declarations stay local to that
  // case.
  const char* setup;
  const char* expr;
  Kind kind;
  // Compared with what follows "label=" on the output line. For Text and SortedLines this is the
  // escaped form zk_show_text prints, so the C++ literal "\\n" stands for a real newline in the
  // result.
  std::string expected;
};

// T goes through intptr_t, the integer type that holds a pointer, so the conversion passes the
// strict flags. zk_show_text prints "(null)" for 0 and escapes backslash, line ends, tab and any
// byte outside 32..126, so each result stays on one output line. %.17g prints enough digits to
// tell any two doubles apart. zk_clear_log removes the log, so FileExists on it reads 0 afterwards
// when no tool ran.
const char* const kDriverHelpers = R"zk(
#define T(s) ((int64_t)(intptr_t)(s))
static char zk_big[100001];
// A text of n copies of c (n at most 100,000), in a buffer of the test's own.
int64_t zk_fill(int n, char c) {
    memset(zk_big, c, (size_t)n);
    zk_big[n] = 0;
    return T(zk_big);
}
void zk_show_text(const char* label, int64_t v) {
    const unsigned char* p = (const unsigned char*)(v ? (const char*)(intptr_t)v : "(null)");
    printf("%s=", label);
    for (; *p; p++) {
        if (*p == '\\') printf("\\\\");
        else if (*p == '\n') printf("\\n");
        else if (*p == '\r') printf("\\r");
        else if (*p == '\t') printf("\\t");
        else if (*p < 32 || *p >= 127) printf("\\x%02x", (unsigned int)*p);
        else putchar(*p);
    }
    putchar('\n');
}
void zk_show_int(const char* label, int64_t v) { printf("%s=%lld\n", label, (long long)v); }
void zk_show_float(const char* label, double v) { printf("%s=%.17g\n", label, v); }
int64_t zk_log(void) { return ReadAllText(T(getenv("ZK_TOOL_LOG"))); }
void zk_clear_log(void) { remove(getenv("ZK_TOOL_LOG")); }
)zk";

// A generated-style function before the runtime, calling runtime functions
// through the prototypes only.
const char* const kUserCode = R"zk(
int64_t user_len(void) { return StringLen((int64_t)(intptr_t)"abc") + (int64_t)Floor(Sqrt(16.0)); }
)zk";

// Fake "curl" and "ping" that record every argument they receive, so the
// network functions are checked without reaching any network.
const char* const kFakeCurl = R"zk(#!/bin/sh
out=
for a in "$@"; do
  printf '[%s]' "$a" >> "$ZK_TOOL_LOG"
  if [ "$a" = "@-" ]; then printf '<%s>' "$(cat)" >> "$ZK_TOOL_LOG"; fi
  if [ "$last" = "-o" ]; then out="$a"; fi
  last="$a"
done
printf '\n' >> "$ZK_TOOL_LOG"
case "$last" in */missing) exit 22;; esac
if [ -n "$out" ]; then printf 'fake-body' > "$out"; else printf 'fake-body'; fi
exit 0
)zk";
// Logs its arguments and exits 0 only when the last one is 127.0.0.1. PingHost can therefore be
// seen reporting both outcomes: ping_status's 10 means 1 for reached and 0 for not.
const char* const kFakePing = R"zk(#!/bin/sh
for a in "$@"; do printf '[%s]' "$a" >> "$ZK_TOOL_LOG"; last="$a"; done
printf '\n' >> "$ZK_TOOL_LOG"
[ "$last" = "127.0.0.1" ] && exit 0
exit 1
)zk";

// Standard input of the program, read by the input cases in order.
std::string program_input() {
  // The input cases consume this in order. "first line" has its \r\n dropped, then come 42 and
  // 2.5. A 70000-byte line follows: ReadLine returns 65535 bytes of it and discards the rest, so
  // the next ReadLine gives "after". A 600-digit number is one that ReadInt turns into INT64_MAX.
  // A final K without a newline is returned by ReadKey as 75, after which ReadKey gives -1 and
  // ReadLine an empty text.
  return "first line\r\n42\n2.5\n" + std::string(70000, 'z') + "\nafter\n" + std::string(600, '7') + "\nK";
}

// The cases run in this order in one process, sharing standard input, the working folder, the
// environment and _zk_retbuf. The file cases create, grow, copy, move and delete f.txt, g.txt and
// m.txt in sequence. current_dir enters d and current_dir_back leaves it. Several network cases
// read the log left by the case before. This list is built twice, for the program and for the
// check, so it must not vary between calls.
std::vector<Case> cases() {
  // 65535 is the longest text any call is expected to return, one less than the 65536 bytes of
  // _zk_retbuf to leave room for the terminator. pad_left_at_limit pads to 65536, so 65534 dashes
  // and "ab" are cut to end in "--a". The command buffer has a similar limit: "curl -q -s -f -L
  // --url ''" is 25 characters, so 8166 URL bytes plus the terminator fill exactly 8192, and 8167
  // are refused.
  const std::string max = "65535";
  // Worked totals: now_string's 1910 is a 19-character NowString times 100 plus a 10-character
  // DateString, and time_string's 837 adds an 8-character TimeString. read_70000_bytes expects
  // 65535 * 1000 plus the code at index 65534, 'a' + 65534 % 26 = 111. In
  // replace_cut_mid_replacement, 65533 'x' and "123" make 65536 bytes cut to 65535, so from 65532
  // the text is "x12". Finally, 3000 'v' are cut to 2039 after "ZK_LONG=" within 2047.
  return {
      // Print.
      {"print_float_2", "", R"~(_zk_print_float(2.0))~", Kind::Printed, "2"},
      {"print_float_tenth", "", R"~(_zk_print_float(0.1))~", Kind::Printed, "0.1"},
      // A NaN prints the same whatever its sign bit: the processor's 0.0 / 0.0
      // has it set, the C library's NAN has not.
      {"print_float_nan_of_either_sign", "volatile double z = 0.0; const int8_t* sp = (const int8_t*)\" \";",
       R"~((_zk_print_float(z / z), _zk_print_str(sp), _zk_print_float(-(z / z)), _zk_print_str(sp),
            _zk_print_float(NAN), _zk_print_str(sp), _zk_print_float(-NAN)))~",
       Kind::Printed, "nan nan nan nan"},
      {"print_float_infinities_and_zeros", "const int8_t* sp = (const int8_t*)\" \";",
       R"~((_zk_print_float(INFINITY), _zk_print_str(sp), _zk_print_float(-INFINITY), _zk_print_str(sp),
            _zk_print_float(-0.0), _zk_print_str(sp), _zk_print_float(1e300 * 1e300)))~",
       Kind::Printed, "inf -inf -0 inf"},
      {"print_int", "", R"~(_zk_print_int(-9223372036854775807LL - 1))~", Kind::Printed,
       "-9223372036854775808"},
      {"print_str", "", R"~(_zk_print_str((const int8_t*)"a b"))~", Kind::Printed, "a b"},
      {"user_code", "", R"~(user_len())~", Kind::Int, "7"},

      // Input.
      {"read_line", "", R"~(ReadLine())~", Kind::Text, "first line"},
      {"read_int", "", R"~(ReadInt())~", Kind::Int, "42"},
      {"read_float", "", R"~(ReadFloat())~", Kind::Float, "2.5"},
      {"read_long_line_cut", "", R"~(StringLen(ReadLine()))~", Kind::Int, max},
      {"read_line_after_long", "", R"~(ReadLine())~", Kind::Text, "after"},
      {"read_int_long_line", "", R"~(ReadInt())~", Kind::Int, "9223372036854775807"},
      {"read_key", "", R"~(ReadKey())~", Kind::Int, "75"},
      {"read_key_at_end", "", R"~(ReadKey())~", Kind::Int, "-1"},
      {"read_line_at_end", "", R"~(ReadLine())~", Kind::Text, ""},

      // File I/O.
      {"write_count", "", R"~(WriteAllText(T("f.txt"), T("hello")))~", Kind::Int, "5"},
      {"append_count", "", R"~(AppendAllText(T("f.txt"), T(" world")))~", Kind::Int, "6"},
      {"read_back", "", R"~(ReadAllText(T("f.txt")))~", Kind::Text, "hello world"},
      {"read_missing", "", R"~(ReadAllText(T("missing.txt")))~", Kind::Text, ""},
      {"write_into_missing_folder", "", R"~(WriteAllText(T("no/such/f.txt"), T("x")))~", Kind::Int, "-1"},
      {"file_exists", "", R"~(FileExists(T("f.txt")) * 10 + FileExists(T("missing.txt")))~", Kind::Int, "10"},
      {"file_size", "", R"~(FileSize(T("f.txt")))~", Kind::Int, "11"},
      {"file_size_missing", "", R"~(FileSize(T("missing.txt")))~", Kind::Int, "-1"},
      {"file_copy", "", R"~((FileCopy(T("f.txt"), T("g.txt")), ReadAllText(T("g.txt"))))~", Kind::Text,
       "hello world"},
      {"file_copy_missing", "", R"~(FileCopy(T("missing.txt"), T("h.txt")) * 10 + FileExists(T("h.txt")))~",
       Kind::Int, "-10"},
      {"file_move", "", R"~(FileMove(T("g.txt"), T("m.txt")) * 10 + FileExists(T("g.txt")) + FileExists(T("m.txt")))~",
       Kind::Int, "1"},
      {"file_delete", "", R"~(FileDelete(T("m.txt")) * 10 + FileExists(T("m.txt")))~", Kind::Int, "0"},
      {"file_delete_missing", "", R"~(FileDelete(T("m.txt")))~", Kind::Int, "-1"},
      {"read_70000_bytes",
       "{ FILE* f = fopen(\"big.txt\", \"wb\"); int i; for (i = 0; i < 70000; i++) fputc('a' + i % 26, f); fclose(f); }",
       R"~(StringLen(ReadAllText(T("big.txt"))) * 1000 + CharCode(StringAt(ReadAllText(T("big.txt")), 65534)))~",
       Kind::Int, "65535" + std::to_string(int('a') + 65534 % 26)},

      {"file_copy_past_chunk", "", R"~(FileCopy(T("big.txt"), T("big2.txt")) * 100000 + FileSize(T("big2.txt")))~",
       Kind::Int, "70000"},

      // Directory.
      {"dir_create", "", R"~(DirCreate(T("d")) * 10 + DirCreate(T("d")))~", Kind::Int, "-1"},
      {"dir_exists", "", R"~(DirExists(T("d")) * 100 + DirExists(T("f.txt")) * 10 + DirExists(T("nope")))~",
       Kind::Int, "100"},
      {"dir_list", R"~(WriteAllText(T("d/b"), T("")); WriteAllText(T("d/a"), T("")); DirCreate(T("d/c"));)~",
       R"~(DirList(T("d")))~", Kind::SortedLines, "a\\nb\\nc"},
      {"dir_list_missing", "", R"~(DirList(T("nope")))~", Kind::Text, ""},
      {"dir_delete_full", "", R"~(DirDelete(T("d")))~", Kind::Int, "-1"},
      {"dir_delete_empty", "", R"~(DirDelete(T("d/c")) * 10 + DirExists(T("d/c")))~", Kind::Int, "0"},
      {"current_dir", "", R"~((SetCurrentDir(T("d")), StringEndsWith(GetCurrentDir(), T("/d"))))~", Kind::Int, "1"},
      {"current_dir_back", "", R"~(SetCurrentDir(T("..")) * 10 + FileExists(T("f.txt")))~", Kind::Int, "1"},
      {"set_current_dir_missing", "", R"~(SetCurrentDir(T("nope")))~", Kind::Int, "-1"},

      // Console.
      {"cursor_pos", "", R"~(CursorPos(3, 5))~", Kind::Printed, "\x1b[5;3H"},
      {"set_color", "", R"~(SetColor(31))~", Kind::Printed, "\x1b[31m"},
      {"cursor_xy", "", R"~(GetCursorX() + GetCursorY())~", Kind::Int, "0"},

      // System.
      {"exec_status", "", R"~(Exec(T("exit 3")))~", Kind::Int, "3"},
      {"exec_output", "", R"~(ExecOutput(T("printf 'a\\nb'")))~", Kind::Text, "a\\nb"},
      {"exec_output_cut", "", R"~(StringLen(ExecOutput(T("head -c 70000 /dev/zero | tr '\\0' x"))))~", Kind::Int, max},
      {"env_long_value_cut", "", R"~((setenv("ZK_BIG", (const char*)(intptr_t)zk_fill(70000, 'e'), 1), StringLen(GetEnv(T("ZK_BIG")))))~",
       Kind::Int, max},
      {"env_absent", "", R"~(GetEnv(T("ZK_SURELY_ABSENT")))~", Kind::Text, ""},
      {"env_set", "", R"~((SetEnv_(T("ZK_A"), T("x=y")), GetEnv(T("ZK_A"))))~", Kind::Text, "x=y"},
      {"env_set_builtin_name", "", R"~((SetEnv(T("ZK_B"), T("v")), GetEnv(T("ZK_B"))))~", Kind::Text, "v"},
      {"env_set_empty_removes", "", R"~(SetEnv_(T("ZK_A"), T("")) * 10 + (getenv("ZK_A") == NULL))~", Kind::Int, "1"},
      {"env_set_no_name", "", R"~(SetEnv_(T(""), T("v")))~", Kind::Int, "-1"},
      {"env_setting_cut_at_2047", "", R"~((SetEnv_(T("ZK_LONG"), zk_fill(3000, 'v')), StringLen(GetEnv(T("ZK_LONG")))))~",
       Kind::Int, "2039"},
      {"os", "", R"~(GetOS())~", Kind::Text, "Linux"},
      {"pid", "", R"~(GetPID() == (int64_t)getpid())~", Kind::Int, "1"},
      {"user_name", "", R"~((setenv("USERNAME", "zelk", 1), GetUserName_()))~", Kind::Text, "zelk"},
      {"user_name_from_user", "", R"~((unsetenv("USERNAME"), setenv("USER", "u2", 1), GetUserName()))~", Kind::Text, "u2"},
      {"user_name_unknown", "", R"~((unsetenv("USER"), GetUserName_()))~", Kind::Text, "unknown"},
      {"host_name", "", R"~(StringLen(GetHostName()) > 0 && GetHostName_() == T(_zk_retbuf))~", Kind::Int, "1"},
      {"cpu_count", "", R"~(GetCPUCount() >= 1)~", Kind::Int, "1"},
      {"sleep", "int64_t t0 = NowMillis(); SleepF(30);", R"~(NowMillis() - t0 >= 30)~", Kind::Int, "1"},
      {"sleep_negative", "int64_t t0 = NowMillis(); SleepF(-5000);", R"~(NowMillis() - t0 < 1000)~", Kind::Int, "1"},

      // Time.
      {"year", "", R"~(Year() >= 2024 && Month() >= 1 && Month() <= 12 && Day() >= 1 && Day() <= 31)~", Kind::Int, "1"},
      {"clock", "", R"~(Hour() <= 23 && Minute() <= 59 && Second() <= 60 && NowUnix() > 1700000000)~", Kind::Int, "1"},
      {"now_string", "", R"~(StringLen(NowString_()) * 100 + StringLen(DateString()) )~", Kind::Int, "1910"},
      {"time_string", "", R"~(StringLen(TimeString_()) * 100 + StringLen(NowString()) + StringLen(DateString_()) + StringLen(TimeString()))~",
       Kind::Int, "837"},
      {"date_string_form", "", R"~((DateString_(), StringSub(T(_zk_retbuf), 4, 1)))~", Kind::Text, "-"},

      // String: the documented edge cases first.
      {"sub", "", R"~(StringSub(T("hello"), 1, 3))~", Kind::Text, "ell"},
      {"sub_negative_start", "", R"~(StringSub(T("hello"), -4, 2))~", Kind::Text, "he"},
      {"sub_start_at_end", "", R"~(StringSub(T("hello"), 5, 2))~", Kind::Text, ""},
      {"sub_len_past_end", "", R"~(StringSub(T("hello"), 3, 100))~", Kind::Text, "lo"},
      {"sub_negative_len", "", R"~(StringSub(T("hello"), 1, -2))~", Kind::Text, ""},
      {"sub_huge_start", "", R"~(StringSub(T("12"), 4611686018427387904LL, 6))~", Kind::Text, ""},
      {"sub_largest_start", "", R"~(StringSub(T("12"), INT64_MAX, INT64_MAX))~", Kind::Text, ""},
      {"sub_huge_len", "", R"~(StringLen(StringSub(zk_fill(70000, 'q'), 0, 9223372036854775807LL)))~", Kind::Int, max},
      {"split", "", R"~(StringSplit(T("a,b,c"), T(",")))~", Kind::Text, "a\\nb\\nc"},
      {"split_empty_piece", "", R"~(StringSplit(T("a,,b"), T(",")))~", Kind::Text, "a\\n\\nb"},
      {"split_delim_at_end", "", R"~(StringSplit(T("a,"), T(",")))~", Kind::Text, "a"},
      {"split_delim_at_start", "", R"~(StringSplit(T(",a"), T(",")))~", Kind::Text, "\\na"},
      {"split_no_delim", "", R"~(StringSplit(T("abc"), T(";")))~", Kind::Text, "abc"},
      {"split_long_delim", "", R"~(StringSplit(T("a<>b<><>c"), T("<>")))~", Kind::Text, "a\\nb\\n\\nc"},
      {"split_empty_delim", "", R"~(StringSplit(T("a,b"), T("")))~", Kind::Text, "a,b"},
      {"split_cut", "", R"~(StringLen(StringSplit(zk_fill(70000, ','), T(","))))~", Kind::Int, max},
      {"contains", "", R"~(StringContains(T("hello"), T("ll")) * 10 + StringContains(T("hello"), T("lx")))~", Kind::Int, "10"},
      {"replace", "", R"~(StringReplace(T("aaa"), T("aa"), T("b")))~", Kind::Text, "ba"},
      {"replace_grow", "", R"~(StringReplace(T("a.b.c"), T("."), T("--")))~", Kind::Text, "a--b--c"},
      {"replace_empty_from", "", R"~(StringReplace(T("abc"), T(""), T("x")))~", Kind::Text, "abc"},
      {"replace_cut", "", R"~(StringLen(StringReplace(zk_fill(40000, 'a'), T("a"), T("bb"))))~", Kind::Int, max},
      {"replace_cut_mid_replacement", "",
       R"~(StringSub(StringReplace(StringPadLeft(T("a"), 65534, T("x")), T("a"), T("123")), 65532, 9))~", Kind::Text,
       "x12"},
      {"trim", "", R"~(StringTrim(T(" \t a b \n")))~", Kind::Text, "a b"},
      {"trim_all_white", "", R"~(StringTrim(T("  \t")))~", Kind::Text, ""},
      {"trim_left", "", R"~(StringTrimLeft(T("\x01 x ")))~", Kind::Text, "x "},
      {"trim_right", "", R"~(StringTrimRight(T(" x \x7f ")))~", Kind::Text, " x \\x7f"},
      {"trim_right_empty", "", R"~(StringTrimRight(T("")))~", Kind::Text, ""},
      {"trim_cut", "", R"~(StringLen(StringTrim(zk_fill(70000, 'x'))))~", Kind::Int, max},
      {"upper_lower", "", R"~((StringToUpper(T("aZ9\xc8")), StringToLower(T(_zk_retbuf))))~", Kind::Text, "az9\\xc8"},
      {"upper", "", R"~(StringToUpper(T("mixed Case")))~", Kind::Text, "MIXED CASE"},
      {"upper_cut", "", R"~(StringLen(StringToUpper(zk_fill(70000, 'x'))))~", Kind::Int, max},
      {"starts_with", "",
       R"~(StringStartsWith(T("abc"), T("ab")) * 100 + StringStartsWith(T("abc"), T("")) * 10 + StringStartsWith(T("ab"), T("abc")))~",
       Kind::Int, "110"},
      {"ends_with", "",
       R"~(StringEndsWith(T("abc"), T("bc")) * 100 + StringEndsWith(T("abc"), T("")) * 10 + StringEndsWith(T("c"), T("bc")))~",
       Kind::Int, "110"},
      {"at", "", R"~(StringAt(T("abc"), 2))~", Kind::Text, "c"},
      {"at_negative", "", R"~(StringAt(T("abc"), -1))~", Kind::Text, ""},
      {"at_past_end", "", R"~(StringAt(T("abc"), 3))~", Kind::Text, ""},
      {"at_largest", "", R"~(StringAt(T("abc"), INT64_MAX))~", Kind::Text, ""},
      {"at_smallest", "", R"~(StringAt(T("abc"), INT64_MIN))~", Kind::Text, ""},
      {"pad_left", "", R"~(StringPadLeft(T("7"), 4, T("0")))~", Kind::Text, "0007"},
      {"pad_left_cyclic", "", R"~(StringPadLeft(T("ab"), 7, T("xyz")))~", Kind::Text, "xyzxyab"},
      {"pad_left_short_total", "", R"~(StringPadLeft(T("abc"), 2, T("x")))~", Kind::Text, "abc"},
      {"pad_left_empty_pad", "", R"~(StringPadLeft(T("ab"), 5, T("")))~", Kind::Text, "ab"},
      {"pad_left_at_limit", "", R"~(StringSub(StringPadLeft(T("ab"), 65536, T("-")), 65532, 9))~", Kind::Text, "--a"},
      {"pad_left_huge", "", R"~(StringLen(StringPadLeft(T("ab"), 9223372036854775807LL, T("-"))))~", Kind::Int, max},
      {"pad_right", "", R"~(StringPadRight(T("ab"), 7, T("xyz")))~", Kind::Text, "abxyzxy"},
      {"pad_right_empty_pad", "", R"~(StringPadRight(T("ab"), 5, T("")))~", Kind::Text, "ab"},
      {"pad_right_cut", "", R"~(StringLen(StringPadRight(zk_fill(70000, 'x'), 80000, T("-"))))~", Kind::Int, max},

      // A text result passed straight into the next call is read before it is overwritten.
      {"chain_pad", "", R"~(StringPadLeft(StringSub(T("abc"), 0, 3), 6, T("xy")))~", Kind::Text, "xyxabc"},
      {"chain_replace", "", R"~(StringReplace(IntToStr(12121), T("1"), T("<1>")))~", Kind::Text, "<1>2<1>2<1>"},
      {"chain_split", "", R"~(StringSplit(StringTrim(T("  a,b ")), T(",")))~", Kind::Text, "a\\nb"},
      {"chain_pad_right", "", R"~(StringPadRight(T("ab"), 5, StringSub(T("xyz"), 1, 2)))~", Kind::Text, "abyzy"},
      {"shared_buffer_overwritten", "int64_t first = IntToStr(42); BoolToStr(0);", R"~(first)~", Kind::Text, "false"},

      // Conversion.
      {"parse_int", "", R"~(ParseInt(T("  -42x")) + StrToInt(T("8")))~", Kind::Int, "-34"},
      {"parse_int_beyond_the_range", "",
       R"~(ParseInt(T("-99999999999999999999")) == INT64_MIN && StrToInt(T("99999999999999999999")) == INT64_MAX)~",
       Kind::Int, "1"},
      {"parse_float", "", R"~(ParseFloat_(T("2.5e1")) + StrToFloat_(T("0.5")) + ParseFloat(T("1")) + StrToFloat(T("x")))~",
       Kind::Float, "26.5"},
      {"int_to_str", "", R"~(IntToStr(-9223372036854775807LL - 1))~", Kind::Text, "-9223372036854775808"},
      {"bool_to_str", "", R"~((BoolToStr(5), StringPadRight(T(_zk_retbuf), 0, T(""))))~", Kind::Text, "true"},
      {"bool_to_str_false", "", R"~(BoolToStr(0))~", Kind::Text, "false"},
      {"char_code_200", "", R"~(CharCode(T("\xc8z")))~", Kind::Int, "-56"},
      {"char_code_empty", "", R"~(CharCode(T("")))~", Kind::Int, "0"},
      {"code_char_low_bits", "", R"~(CodeChar(0x141))~", Kind::Text, "A"},
      {"code_char_back", "", R"~(CharCode(CodeChar(200)))~", Kind::Int, "-56"},
      {"to_int_float_string", "", R"~(ToInt(5) + (int64_t)ToFloat(2.0) + StringLen(ToString(T("abc"))))~", Kind::Int, "10"},
      {"format", "", R"~(Format(T("{} and {}!"), IntToStr(7)))~", Kind::Text, "7 and 7!"},
      {"format_without_holes", "", R"~(Format(T("plain"), T("x")))~", Kind::Text, "plain"},
      {"float_to_str", "", R"~((FloatToStr(2.0), StringReplace(T(_zk_retbuf), T(""), T(""))))~", Kind::Text, "2"},
      {"float_to_str_tenth", "", R"~(FloatToStr(-0.1))~", Kind::Text, "-0.1"},
      {"float_to_str_non_finite", "volatile double z = 0.0; char t[64];",
       R"~((snprintf(t, sizeof t, "%s", (const char*)(intptr_t)FloatToStr(z / z)),
            strcat(t, (const char*)(intptr_t)FloatToStr(-NAN)), strcat(t, (const char*)(intptr_t)FloatToStr(-(z / z))),
            strcat(t, (const char*)(intptr_t)FloatToStr(-INFINITY)), strcat(t, (const char*)(intptr_t)FloatToStr(-0.0)),
            T(t)))~",
       Kind::Text, "nannannan-inf-0"},

      // Math.
      {"abs", "", R"~(Abs(-5) + Abs(5))~", Kind::Int, "10"},
      {"abs_smallest", "", R"~(Abs(-9223372036854775807LL - 1))~", Kind::Int, "9223372036854775807"},
      {"min_max_clamp", "", R"~(Min(3, -2) * 1000 + Max(3, -2) * 100 + Clamp(15, 0, 9) * 10 + Clamp(-4, 0, 9))~",
       Kind::Int, "-1610"},
      {"min_max_f", "", R"~(MinF(1.5, -2.0) + MaxF(1.5, -2.0) * 10 + ClampF(7.5, 0.0, 2.5) * 100)~", Kind::Float, "263"},
      {"round_half_up", "", R"~(Round(2.5))~", Kind::Int, "3"},
      {"round_half_down", "", R"~(Round(-2.5))~", Kind::Int, "-3"},
      {"floor_ceil_trunc", "", R"~(Floor(-1.5) * 100 + Ceil(1.2) * 10 + Trunc(-1.7))~", Kind::Int, "-181"},
      {"round_out_of_range", "", R"~(Round(1e300) == INT64_MAX && Floor(-1e300) == INT64_MIN && Trunc(NAN) == 0)~",
       Kind::Int, "1"},
      {"frac", "", R"~(Frac(-1.25))~", Kind::Float, "-0.25"},
      {"sign", "", R"~(Sign(-9) * 100 + Sign(0) * 10 + Sign(4))~", Kind::Int, "-99"},
      {"sign_f", "", R"~(SignF(-0.5) * 100 + SignF(0.0) * 10 + SignF(3.0))~", Kind::Float, "-99"},
      {"lerp", "", R"~(Lerp(0.0, 10.0, 0.25))~", Kind::Float, "2.5"},
      {"hypot_pow_sqrt", "", R"~(Hypot(3.0, 4.0) * 100 + Pow(2.0, 3.0) * 10 + Sqrt(9.0))~", Kind::Float, "583"},
      {"logs", "", R"~(Log2(8.0) * 100 + Log10(1000.0) * 10 + Log(1.0) + Exp(0.0))~", Kind::Float, "331"},
      {"trig", "", R"~(Atan2(1.0, 1.0) * 4)~", Kind::Float, "3.1415926535897931"},
      {"deg_rad", "",
       R"~(AbsF(RadToDeg(DegToRad(90.0)) - 90.0) < 1e-9 && AbsF(DegToRad(180.0) - 3.141592653589793) < 1e-15 && AbsF(-2.0) == 2.0)~",
       Kind::Int, "1"},
      {"random_int_in_range",
       "int ok = 1, i; int seen[7] = {0}; SeedRandom(11); for (i = 0; i < 5000; i++) { int64_t r = RandomInt(1, 6); "
       "if (r < 1 || r > 6) ok = 0; else seen[r] = 1; }",
       R"~(ok && seen[1] && seen[6])~", Kind::Int, "1"},
      {"random_int_edges", "", R"~(RandomInt(5, 5) == 5 && RandomInt(INT64_MAX - 1, INT64_MAX) >= INT64_MAX - 1)~",
       Kind::Int, "1"},
      {"random_seeded_repeats", "int64_t a, b; SeedRandom(5); a = RandomInt(0, 1000000); SeedRandom(5); b = RandomInt(0, 1000000);",
       R"~(a == b)~", Kind::Int, "1"},
      {"random_f_range", "int ok = 1, i; for (i = 0; i < 1000; i++) { double r = Random(); double q = RandomRange(2.0, 3.0); "
       "if (r < 0.0 || r > 1.0 || q < 2.0 || q > 3.0) ok = 0; }",
       R"~(ok)~", Kind::Int, "1"},

      // Memory.
      {"memory",
       "int64_t r, p = StackAlloc(16), q = StackAlloc(16); SetMemory(p, 0x141, 16); SetMemory(q, 'A', 16); "
       "r = CompareMemory(p, q, 16) * 10 + (((char*)(intptr_t)p)[15] == 'A'); StackFree(p); StackFree(q);",
       R"~(r)~", Kind::Int, "11"},
      {"copy_overlapping", "char b[8] = \"abcdef\"; CopyMem_(T(b + 1), T(b), 4);", R"~(T(b))~", Kind::Text, "aabcdf"},
      {"memory_negative_counts", "char b[4] = \"xyz\"; CopyMem_(T(b), T(b + 1), -1); SetMemory(T(b), 'q', -3);",
       R"~(StringLen(T(b)) * 10 + CompareMemory(T(b), T("abc"), -2))~", Kind::Int, "31"},
      {"memory_misc", "", R"~(MemoryAddress(77) + MemorySize() + StackAlloc(-1))~", Kind::Int, "77"},

      // Process.
      {"run_process", "", R"~(RunProcess(T("sh"), T("-c 'exit 4'")))~", Kind::Int, "4"},
      {"run_process_too_long", "zk_clear_log();",
       R"~(RunProcess(T("sh"), T(StringPadRight(T("-c 'echo x >> \"$ZK_TOOL_LOG\"' "), 5000, T(" ")))) * 10 + FileExists(T(getenv("ZK_TOOL_LOG"))))~",
       Kind::Int, "-10"},
      {"process_stubs", "", R"~(KillProcess(1) + ProcessExists(1) + WaitProcess(1))~", Kind::Int, "0"},

      // Network: command lines as built.
      {"web_get_line", "char cmd[8192]; _zk_web_cmd(cmd, _ZK_WEB_GET, \"http://127.0.0.1:9/a'b\", \"\");", R"~(T(cmd))~",
       Kind::Text, "curl -q -s -f -L --url 'http://127.0.0.1:9/a'\\\\''b'"},
      {"web_post_line", "char cmd[8192]; _zk_web_cmd(cmd, _ZK_WEB_POST, \"http://h/\", \"x=$(id)\");", R"~(T(cmd))~",
       Kind::Text, "curl -q -s -f -L --data-raw 'x=$(id)' --url 'http://h/'"},
      {"web_download_line", "char cmd[8192]; _zk_web_cmd(cmd, _ZK_WEB_DOWNLOAD, \"http://h/f\", \"-o x; rm\");",
       R"~(T(cmd))~", Kind::Text, "curl -q -s -f -L -o '-o x; rm' --url 'http://h/f'"},
      {"web_refuses_double_quote", "char cmd[8192];", R"~(_zk_web_cmd(cmd, _ZK_WEB_GET, "http://h/\"", ""))~", Kind::Int,
       "-1"},
      {"web_refuses_line_ends", "char cmd[8192];",
       R"~(_zk_web_cmd(cmd, _ZK_WEB_GET, "http://h/\n", "") * 10 + _zk_web_cmd(cmd, _ZK_WEB_POST, "http://h/", "a\rb"))~",
       Kind::Int, "-11"},
      {"web_refuses_too_long", "char cmd[8192];",
       R"~(_zk_web_cmd(cmd, _ZK_WEB_GET, (const char*)(intptr_t)zk_fill(8167, 'a'), "") * 10 + _zk_web_cmd(cmd, _ZK_WEB_GET, (const char*)(intptr_t)zk_fill(8166, 'a'), ""))~",
       Kind::Int, "-10"},
      {"powershell_quoting", "char cmd[8192]; size_t used = 0; _zk_cmd_quote(cmd, &used, \"a'b\xe2\x80\x99" "c$x\", 1);",
       R"~(T(cmd))~", Kind::Text, "'a''b\\xe2\\x80\\x99\\xe2\\x80\\x99c$x'"},
      {"powershell_refuses", "char cmd[8192]; size_t used = 0;", R"~(_zk_cmd_quote(cmd, &used, "a\"b", 1))~", Kind::Int, "-1"},
      {"ping_line", "char cmd[8192]; _zk_ping_cmd(cmd, \"host-1.example:80\");", R"~(T(cmd))~", Kind::Text,
       "ping -c 1 -W 2 host-1.example:80 >/dev/null 2>&1"},
      {"ping_refusals", "char cmd[8192];",
       R"~(_zk_ping_cmd(cmd, "a;b") + _zk_ping_cmd(cmd, "-f") + _zk_ping_cmd(cmd, "") + _zk_ping_cmd(cmd, "a b") + _zk_ping_cmd(cmd, "a$b"))~",
       Kind::Int, "-5"},

      // Network: what the tools really receive (fake curl and ping on PATH).
      {"http_get", "zk_clear_log();", R"~(HttpGet(T("http://127.0.0.1:9/a'b c")))~", Kind::Text, "fake-body"},
      {"http_get_args", "", R"~(zk_log())~", Kind::Text, "[-q][-s][-f][-L][--url][http://127.0.0.1:9/a'b c]\\n"},
      {"http_get_double_quote", "zk_clear_log();", R"~(HttpGet(T("http://127.0.0.1:9/\"; id")))~", Kind::Text, ""},
      {"http_get_double_quote_ran_nothing", "", R"~(FileExists(T(getenv("ZK_TOOL_LOG"))))~", Kind::Int, "0"},
      {"http_get_json", "zk_clear_log();", R"~((HttpGetJson(T("http://127.0.0.1:9/j")), zk_log()))~", Kind::Text,
       "[-q][-s][-f][-L][--url][http://127.0.0.1:9/j]\\n"},
      {"http_post", "zk_clear_log();", R"~((HttpPost(T("http://127.0.0.1:9/p"), T("a='1' `id` $HOME")), zk_log()))~",
       Kind::Text, "[-q][-s][-f][-L][--data-raw][a='1' `id` $HOME][--url][http://127.0.0.1:9/p]\\n"},
      {"http_post_refused", "zk_clear_log();",
       R"~(StringLen(HttpPost(T("http://127.0.0.1:9/p"), T("{\"a\":1}"))) * 10 + FileExists(T(getenv("ZK_TOOL_LOG"))))~",
       Kind::Int, "0"},
      {"http_post_json", "zk_clear_log();",
       R"~((HttpPostJson(T("http://127.0.0.1:9/p"), T("{\"a\": \"it's\"} $(id)")), zk_log()))~", Kind::Text,
       "[-q][-s][-f][-L][-H][Content-Type: application/json][--data-binary][@-]<{\"a\": \"it's\"} $(id)>[--url][http://127.0.0.1:9/p]\\n"},
      {"http_post_json_leaves_no_variable", "", R"~(getenv("_ZK_BODY") == NULL)~", Kind::Int, "1"},
      {"download", "zk_clear_log();", R"~(DownloadFile(T("http://127.0.0.1:9/f"), T("-out file")))~", Kind::Int, "0"},
      {"download_args", "", R"~(zk_log())~", Kind::Text, "[-q][-s][-f][-L][-o][-out file][--url][http://127.0.0.1:9/f]\\n"},
      {"download_wrote", "", R"~(ReadAllText(T("-out file")))~", Kind::Text, "fake-body"},
      {"download_status", "", R"~(DownloadFile(T("http://127.0.0.1:9/missing"), T("x")))~", Kind::Int, "22"},
      {"download_refused", "zk_clear_log();",
       R"~(DownloadFile(T("http://127.0.0.1:9/f"), T("a\nb")) * 10 + FileExists(T(getenv("ZK_TOOL_LOG"))))~", Kind::Int,
       "-10"},
      {"http_get_too_long", "zk_clear_log();",
       R"~(StringLen(HttpGet(zk_fill(9000, 'a'))) * 10 + FileExists(T(getenv("ZK_TOOL_LOG"))))~", Kind::Int, "0"},
      {"ping", "zk_clear_log();", R"~((PingHost(T("127.0.0.1")), PingHost(T("10.0.0.1")), zk_log()))~", Kind::Text,
       "[-c][1][-W][2][127.0.0.1]\\n[-c][1][-W][2][10.0.0.1]\\n"},
      {"ping_status", "", R"~(PingHost(T("127.0.0.1")) * 10 + PingHost(T("10.0.0.1")))~", Kind::Int, "10"},
      {"ping_refused", "zk_clear_log();",
       R"~(PingHost(T("127.0.0.1;id")) + PingHost(T("-c9")) + FileExists(T(getenv("ZK_TOOL_LOG"))))~", Kind::Int, "0"},
      {"ping_too_long", "zk_clear_log();",
       R"~(PingHost(zk_fill(9000, 'a')) + FileExists(T(getenv("ZK_TOOL_LOG"))))~", Kind::Int, "0"},
      {"resolve_numeric", "", R"~(ResolveHost(T("127.0.0.1")))~", Kind::Text, "127.0.0.1"},
      {"resolve_localhost", "", R"~(ResolveHost(T("localhost")))~", Kind::Text, "127.0.0.1"},

      // Type.
      {"type_queries", "", R"~(IsInt(5) * 1000 + IsFloat(0.5) * 100 + IsString(T("")) * 10 + IsString(0) + IsBool(0))~",
       Kind::Int, "1111"},
      {"type_of", "", R"~(TypeOf(5))~", Kind::Text, "Int"},

      // A text argument of 0 reads as the empty text.
      {"null_texts", "", R"~(StringLen(0) + StringLen(StringTrim(0)) + StringContains(0, 0))~", Kind::Int, "1"},
  };
}

// Text and SortedLines print the same way; the sorting happens only when results are compared. Int
// and Float cast the expression, so comparisons and sums print as numbers.
std::string case_statement(const Case& c) {
  std::string label = "\"" + std::string(c.label) + "\"";
  std::string body;
  switch (c.kind) {
    case Kind::Text:
    case Kind::SortedLines:
      body = "zk_show_text(" + label + ", " + c.expr + ");";
      break;
    case Kind::Int:
      body = "zk_show_int(" + label + ", (int64_t)(" + c.expr + "));";
      break;
    case Kind::Float:
      body = "zk_show_float(" + label + ", (double)(" + c.expr + "));";
      break;
    case Kind::Printed:
      // The label and '=' go out first, then the expression prints its own text. Its value is
      // discarded by the void cast.
      body = "printf(\"%s=\", " + label + "); (void)(" + c.expr + "); printf(\"\\n\");";
      break;
  }
  // The braces keep each setup's declarations (cmd, t0, b) local, so cases can reuse names. fflush
  // puts the line in out.txt before the next case starts any child process on the same standard
  // output.
  return "    { " + std::string(c.setup) + " " + body + " fflush(stdout); }\n";
}

// The whole test program: header, prototypes, a user function, the runtime,
// the driver. It ends with ExitF, whose low 32 bits become the exit status.
std::string test_program() {
  std::string src = generated_header();
  // The prototypes precede kUserCode, so user_len compiles against declarations alone, as
  // generated code does; its 7 is StringLen("abc") plus Floor(Sqrt(16.0)).
  src += RUNTIME_PROTOTYPES;
  src += kUserCode;
  src += RUNTIME_LIB;
  src += kDriverHelpers;
  src += "int main(void) {\n";
  // One block per case inside main, in list order.
  for (const Case& c : cases()) src += case_statement(c);
  // The low 32 bits of 0x100000007 are 7, the exit status the run expects.
  src += "    ExitF(0x100000007LL);\n    return 0;\n}\n";
  return src;
}

// Reorders the lines of a DirList result, so the comparison does not depend on the order in which
// the folder returns its entries. It splits on the two-character escape zk_show_text prints, not
// on a real newline: "c\\nb\\na" becomes "a\\nb\\nc". A text without the escape stays as one part.
std::string sorted_lines(const std::string& escaped) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = escaped.find("\\n", start);
    parts.push_back(escaped.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    // Skips both characters of the escape.
    start = at + 2;
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "\\n" : "") + parts[i];
  return out;
}

// One build configuration; its name labels the test instance and its printed parameter.
struct Compiler {
  const char* name;
  std::string command;  // compiler and flags; the source and output follow
};

std::vector<Compiler> compilers() {
  // Three builds: C99 with link-time optimisation, C++17, and C99 with address and
  // undefined-behaviour checks. Because of -fno-sanitize-recover=all, the first report ends the
  // program, so the exit status and err.txt reveal it.
  return {
      {"gcc_c99", std::string("gcc -std=c99 -O2 -flto") + kStrictFlags},
      {"gxx_cpp", std::string("g++ -std=c++17 -O2") + kStrictFlags},
      {"gcc_c99_sanitized",
       std::string("gcc -std=c99 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all") + kStrictFlags},
  };
}

// googletest finds PrintTo through argument-dependent lookup in this namespace and prints just the
// build name instead of the struct's raw bytes.
void PrintTo(const Compiler& c, std::ostream* os) { *os << c.name; }

class RuntimeProgram : public testing::TestWithParam<Compiler> {};

TEST_P(RuntimeProgram, CompilesCleanlyAndMeetsEveryContract) {
  TempDir dir;
  const fs::path src = dir.path / "prog.exe.c";  // g++ reads a ".c" file as C++, as the C backend uses it
  const fs::path exe = dir.path / "prog.exe";
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  write_file(src, test_program());
  // The fake curl logs each argument in brackets. When an argument is "@-", it also logs its
  // standard input in angle brackets. It writes "fake-body" to the file named after -o, or to
  // standard output if there is none, and exits 22 when the last argument ends in /missing.
  write_file(bin / "curl", kFakeCurl);
  write_file(bin / "ping", kFakePing);
  // Read, write and execute for the owner, enough for the shell to run the scripts.
  fs::permissions(bin / "curl", fs::perms::owner_all);
  fs::permissions(bin / "ping", fs::perms::owner_all);
  write_file(dir.path / "input.txt", program_input());

  const fs::path diag = dir.path / "compiler.txt";
  // -lm follows the source so the linker can resolve the math calls it needs.
  int built = run_shell(GetParam().command + quoted(src) + " -o " + quoted(exe) + " -lm > " + quoted(diag) + " 2>&1");
  ASSERT_EQ(built, 0) << read_file(diag);
  // A clean build must also be silent; any diagnostic text fails the test.
  EXPECT_EQ(read_file(diag), "");

  const char* path_env = std::getenv("PATH");
  // The program runs in the temporary folder, so relative names like f.txt land there. bin comes
  // first on PATH so the fake curl and ping win over installed ones, while the rest of PATH still
  // finds sh, head and tr. detect_leaks=0 turns off only leak reports.
  std::string run = "cd " + quoted(dir.path) + " && ZK_TOOL_LOG=" + quoted(dir.path / "tool.log") +
                    " ASAN_OPTIONS=detect_leaks=0 PATH=" + quoted(bin) + ":'" + (path_env ? path_env : "") +
                    "' ./prog.exe < input.txt > out.txt 2> err.txt";
  // 7 is the low 32 bits of the value main passes to ExitF.
  EXPECT_EQ(run_shell(run), 7) << "ExitF keeps the low 32 bits of its code";
  // Sanitizer reports go to standard error, so it must stay empty.
  EXPECT_EQ(read_file(dir.path / "err.txt"), "");

  std::map<std::string, std::string> got;
  std::istringstream out(read_file(dir.path / "out.txt"));
  // Each line is split at its first '=', so values may hold '=' (env_set's "x=y"). Lines without
  // one, such as raw printed text, are ignored.
  for (std::string line; std::getline(out, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    auto it = got.find(c.label);
    // A missing label means the program stopped before that case or its line was malformed.
    if (it == got.end()) {
      ADD_FAILURE() << "no result printed for " << c.label;
      continue;
    }
    // Only the printed side is sorted, so a SortedLines expectation must already be in order.
    if (c.kind == Kind::SortedLines) {
      EXPECT_EQ(sorted_lines(it->second), c.expected);
    } else {
      EXPECT_EQ(it->second, c.expected);
    }
  }
}

// Each instance is named after Compiler::name, for example
// Compilers/RuntimeProgram.CompilesCleanlyAndMeetsEveryContract/gcc_c99.
INSTANTIATE_TEST_SUITE_P(Compilers, RuntimeProgram, testing::ValuesIn(compilers()),
                         [](const testing::TestParamInfo<Compiler>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The web functions against a server on 127.0.0.1 started by the test, with
// the real curl: the command lines are accepted and the data arrives intact.

// Answers each request with "served <method> <path> <body>", or 404 for the
// path /missing, and records every request it received.
class LoopbackServer {
 public:
  // Construction starts listening and launches the serving thread; destruction stops both. port()
  // is 0 when the setup failed.
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick any free port; getsockname then reads which one was chosen.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // On any failure the thread is never started and port_ stays 0, which the test checks before
    // running the program.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once fd_ and port_ are set; the mutex and request list are already constructed
    // by then.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    if (fd_ >= 0) {
      // shutdown wakes the accept that serve is blocked in. accept then fails, serve returns, and
      // the join below can finish.
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
    }
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, since serve appends from its own thread.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    // Handles one connection at a time, to completion, so requests are recorded in the order they
    // arrive.
    for (;;) {
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      // A 5-second receive timeout keeps a stalled client from blocking the loop forever. recv
      // then fails and the partial request is used.
      timeval timeout{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string request = read_request(client);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      // The request line "POST /post HTTP/1.1" yields method POST and path /post, the text between
      // the first and the last space.
      std::string first = request.substr(0, request.find("\r\n"));
      std::string method = first.substr(0, first.find(' '));
      std::string path = first.substr(method.size() + 1, first.rfind(' ') - method.size() - 1);
      // For a GET the body is empty, which is why the expected GET replies end in a space after
      // the path.
      std::string body = request.substr(request.find("\r\n\r\n") + 4);
      std::string reply;
      if (path == "/missing") {
        reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        std::string content = "served " + method + " " + path + " " + body;
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                "\r\nConnection: close\r\n\r\n" + content;
      }
      (void)!send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(client);
    }
  }
  // The head up to the empty line and as many body bytes as Content-Length says.
  static std::string read_request(int client) {
    std::string data;
    char chunk[4096];
    size_t need = std::string::npos;
    for (;;) {
      size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos && need == std::string::npos) {
        // For a head ending at offset 100 with "Content-Length: 9", need = 104 + 9 = 113 bytes.
        need = head_end + 4;
        size_t at = data.find("Content-Length: ");
        // at < head_end keeps a match in the body from counting. stoul reads the digits and stops
        // at the "\r".
        if (at != std::string::npos && at < head_end) need += std::stoul(data.substr(at + 16));
      }
      // need stays npos until the blank line has arrived, so this only returns once the head is
      // complete.
      if (need != std::string::npos && data.size() >= need) return data;
      ssize_t n = recv(client, chunk, sizeof chunk, 0);
      // 0 means the peer closed and a negative value means an error or timeout; in both cases
      // whatever arrived is returned.
      if (n <= 0) return data;
      data.append(chunk, static_cast<size_t>(n));
    }
  }

  // -1 until the socket exists; the destructor only shuts down a valid descriptor.
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, which the serving thread appends to and requests() copies.
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The URLs are built with Format, whose "{}" takes the base address. The quote in /a'b and the
// quotes in the bodies must reach the server unchanged. HttpGet on /missing prints an empty text,
// since its command line carries -f and the server answers 404.
const char* const kWebDriver = R"zk(
int main(void) {
    char base[64];
    snprintf(base, sizeof base, "http://127.0.0.1:%s", getenv("ZK_PORT"));
    zk_show_text("get", HttpGet(Format(T("{}/a'b"), T(base))));
    zk_show_text("post", HttpPost(Format(T("{}/post"), T(base)), T("x=1&y='2'")));
    zk_show_text("post_json", HttpPostJson(Format(T("{}/json"), T(base)), T("{\"k\": \"it's\"}")));
    zk_show_int("download", DownloadFile(Format(T("{}/file"), T(base)), T("got.txt")));
    zk_show_text("downloaded", ReadAllText(T("got.txt")));
    zk_show_text("missing", HttpGet(Format(T("{}/missing"), T(base))));
    return 0;
}
)zk";

TEST(RuntimeWeb, TalksToALoopbackServerThroughTheRealCurl) {
  // Skips rather than fails when no real curl is available.
  if (run_shell("command -v curl > /dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  TempDir dir;
  const fs::path src = dir.path / "web.c";
  write_file(src, generated_header() + std::string(RUNTIME_LIB) + kDriverHelpers + kWebDriver);
  const fs::path diag = dir.path / "compiler.txt";
  // This build leaves RUNTIME_PROTOTYPES out; the driver comes after the runtime definitions, so
  // none are needed.
  ASSERT_EQ(run_shell("gcc -std=c99" + std::string(kStrictFlags) + quoted(src) + " -o " + quoted(dir.path / "web") +
                      " -lm > " + quoted(diag) + " 2>&1"),
            0)
      << read_file(diag);

  // Started after the build so its thread only runs while the program does.
  LoopbackServer server;
  ASSERT_NE(server.port(), 0);
  // Proxies from the environment must not carry loopback requests elsewhere.
  std::string run = "cd " + quoted(dir.path) +
                    " && env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY"
                    " no_proxy='*' NO_PROXY='*' ZK_PORT=" +
                    std::to_string(server.port()) + " ./web > out.txt 2> err.txt";
  // A nonzero status shows the program's standard error in the failure message.
  ASSERT_EQ(run_shell(run), 0) << read_file(dir.path / "err.txt");
  EXPECT_EQ(read_file(dir.path / "out.txt"),
            "get=served GET /a'b \n"
            "post=served POST /post x=1&y='2'\n"
            "post_json=served POST /json {\"k\": \"it's\"}\n"
            "download=0\n"
            "downloaded=served GET /file \n"
            "missing=\n");
  std::vector<std::string> requests = server.requests();
  // Five requests, in the driver's order: get, post, post_json, the download and missing. The
  // server finishes each before accepting the next, so the indexes are stable.
  ASSERT_EQ(requests.size(), 5u);
  // The plain post arrives as form data, while the JSON post carries the JSON content type it sets
  // itself.
  EXPECT_NE(requests[1].find("Content-Type: application/x-www-form-urlencoded"), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find("Content-Type: application/json"), std::string::npos) << requests[2];
}

}  // namespace
