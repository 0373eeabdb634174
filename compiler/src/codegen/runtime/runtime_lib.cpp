/*
 * Holds, as C source text, the runtime library that generated programs carry, together with its
 * prototypes and the POSIX feature line it needs. Every public function takes and returns int64_t
 * or double; a text argument is an address held in an int64_t, and every text result is written
 * into the one shared buffer _zk_retbuf, so a result stays valid only until the next call that
 * returns text. For that reason, functions that read an argument while writing a result pass it
 * through _zk_in first, which copies any argument lying in _zk_retbuf to the same offset in
 * _zk_argbuf. Shell and web commands are built in a bounded buffer and are refused rather than cut
 * when they do not fit. _zk_retbuf is only declared extern here, so the program the text is placed
 * in must define it. The text includes only platform headers, so the standard C headers it calls
 * into must already be included before it.
 */
#include "codegen/runtime/runtime_lib.hpp"

namespace codegen::runtime {

// The text is kept as one raw literal per section, joined by the compiler.
const std::string_view RUNTIME_LIB =
R"zkrt(// Zelk v8.0.0 Runtime Library
// All functions return int64_t. String results use _zk_retbuf global.
// String parameters are passed as int64_t (pointer cast) and cast internally.
extern int8_t _zk_retbuf[65536];

// Private helpers (prefix _zk_). Outside Windows the runtime brings the POSIX
// headers it needs; the file must define _POSIX_C_SOURCE before its first include.
#ifdef _WIN32
#include <io.h>
#else
#include <errno.h>
#include <unistd.h>
#include <dirent.h>
#include <termios.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <netdb.h>
#endif

// A text result holds at most this many bytes before its terminating zero.
#define _ZK_MAX ((size_t)65535)

// A text argument: the address held in an int64_t; 0 reads as the empty text.
static const char* _zk_s(int64_t v) { return v ? (const char*)(intptr_t)v : ""; }

// A text argument that lies inside _zk_retbuf (the result of an earlier call) is
// copied aside first, so writing the new result cannot change it while it is read.
static int8_t _zk_argbuf[65537];
static const char* _zk_in(int64_t v) {
    const char* p = _zk_s(v);
    uintptr_t lo = (uintptr_t)_zk_retbuf;
    uintptr_t at = (uintptr_t)p;
    if (at < lo || at >= lo + sizeof _zk_retbuf) return p;
    size_t off = (size_t)(at - lo);
    size_t room = sizeof _zk_retbuf - off;
    const char* end = (const char*)memchr(p, 0, room);
    size_t n = end ? (size_t)(end - p) : room;
    memcpy(_zk_argbuf + off, p, n);
    _zk_argbuf[off + n] = 0;
    return (const char*)(_zk_argbuf + off);
}

// Ends the text result after n bytes (n <= _ZK_MAX) and returns its address.
static int64_t _zk_ret(size_t n) {
    _zk_retbuf[n] = 0;
    return (int64_t)(intptr_t)_zk_retbuf;
}
static int64_t _zk_empty(void) { return _zk_ret(0); }

// The text result made of n bytes of s, cut to _ZK_MAX.
static int64_t _zk_set(const char* s, size_t n) {
    if (n > _ZK_MAX) n = _ZK_MAX;
    memmove(_zk_retbuf, s, n);
    return _zk_ret(n);
}
static int64_t _zk_set_str(const char* s) { return _zk_set(s, strlen(s)); }

// Appends n bytes of s to the text result under construction, within _ZK_MAX;
// returns the bytes now used.
static size_t _zk_put(size_t used, const char* s, size_t n) {
    size_t room = _ZK_MAX - used;
    if (n > room) n = room;
    memcpy((char*)_zk_retbuf + used, s, n);
    return used + n;
}

// Runs a command through the shell and gives the command's status: its exit
// code, 128 plus the signal number when a signal ended it, -1 when it did not run.
static int64_t _zk_system(const char* cmd) {
    fflush(stdout);
    int st = system(cmd);
#ifdef _WIN32
    return st;
#else
    if (st == -1) return -1;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
#endif
}

// Reads at most _ZK_MAX bytes of a command's standard output into the text result.
static int64_t _zk_read_command(const char* cmd) {
    fflush(stdout);
#ifdef _WIN32
    FILE* p = _popen(cmd, "r");
#else
    FILE* p = popen(cmd, "r");
#endif
    if (!p) return _zk_empty();
    size_t n = fread(_zk_retbuf, 1, _ZK_MAX, p);
#ifdef _WIN32
    _pclose(p);
#else
    pclose(p);
#endif
    return _zk_ret(n);
}

// Reads one line of standard input without its line end into buf (cap > 0);
// a longer line is cut and its rest skipped. Returns the bytes stored.
static size_t _zk_read_line(char* buf, size_t cap) {
    size_t n = 0;
    int c;
    fflush(stdout);
    while ((c = getchar()) != EOF && c != '\n') {
        if (n + 1 < cap) buf[n++] = (char)c;
    }
    if (n > 0 && buf[n - 1] == '\r') n--;
    buf[n] = 0;
    return n;
}

// Command lines are built in a buffer of this size and never cut: a command
// that does not fit is not run.
#define _ZK_CMD_CAP 8192

static int _zk_cmd_add(char* cmd, size_t* used, const char* s, size_t n) {
    if (n >= _ZK_CMD_CAP - *used) return -1;
    memcpy(cmd + *used, s, n);
    *used += n;
    cmd[*used] = 0;
    return 0;
}

// Appends arg as one single-quoted argument, so it reaches the command only as
// data. For PowerShell every single quote is doubled, including the typographic
// ones (U+2018 to U+201B) that PowerShell reads as single quotes; for the POSIX
// shell a single quote closes the string, stands escaped and reopens it. An
// argument holding a double quote, a carriage return or a line feed is refused.
static int _zk_cmd_quote(char* cmd, size_t* used, const char* arg, int powershell) {
    const unsigned char* p = (const unsigned char*)arg;
    if (_zk_cmd_add(cmd, used, "'", 1) != 0) return -1;
    for (; *p; p++) {
        if (*p == '"' || *p == '\r' || *p == '\n') return -1;
        if (*p == '\'') {
            const char* q = powershell ? "''" : "'\\''";
            if (_zk_cmd_add(cmd, used, q, strlen(q)) != 0) return -1;
            continue;
        }
        if (powershell && p[0] == 0xE2 && p[1] == 0x80 && p[2] >= 0x98 && p[2] <= 0x9B) {
            if (_zk_cmd_add(cmd, used, (const char*)p, 3) != 0) return -1;
            if (_zk_cmd_add(cmd, used, (const char*)p, 3) != 0) return -1;
            p += 2;
            continue;
        }
        if (_zk_cmd_add(cmd, used, (const char*)p, 1) != 0) return -1;
    }
    return _zk_cmd_add(cmd, used, "'", 1);
}

// The web requests: get, post, download, post with a JSON body. In a form, the
// byte 1 stands for the quoted URL and the byte 2 for the quoted second text.
// A JSON body holds double quotes, which a quoted argument may not: it travels
// in the environment variable _ZK_BODY instead and never enters the command line.
#define _ZK_WEB_GET 0
#define _ZK_WEB_POST 1
#define _ZK_WEB_DOWNLOAD 2
#define _ZK_WEB_POST_JSON 3
#ifdef _WIN32
#define _ZK_PS_HEAD "powershell -NoProfile -NonInteractive -Command \""
static const char* const _zk_web_forms[4] = {
    _ZK_PS_HEAD "(Invoke-WebRequest -UseBasicParsing -Uri \1).Content\"",
    _ZK_PS_HEAD "Invoke-RestMethod -Method Post -Uri \1 -Body \2\"",
    _ZK_PS_HEAD "Invoke-WebRequest -UseBasicParsing -Uri \1 -OutFile \2\"",
    _ZK_PS_HEAD "(Invoke-WebRequest -UseBasicParsing -Method Post -ContentType 'application/json' -Uri \1 -Body $env:_ZK_BODY).Content\"",
};
#define _ZK_QUOTE_POWERSHELL 1
#else
static const char* const _zk_web_forms[4] = {
    "curl -q -s -f -L --url \1",
    "curl -q -s -f -L --data-raw \2 --url \1",
    "curl -q -s -f -L -o \2 --url \1",
    "printf '%s' \"$_ZK_BODY\" | curl -q -s -f -L -H 'Content-Type: application/json' --data-binary @- --url \1",
};
#define _ZK_QUOTE_POWERSHELL 0
#endif

// Builds the command line of a web request into cmd (_ZK_CMD_CAP bytes);
// 0 when built, -1 when an argument is refused or the line would not fit.
static int _zk_web_cmd(char* cmd, int kind, const char* url, const char* second) {
    size_t used = 0;
    const char* f = _zk_web_forms[kind];
    cmd[0] = 0;
    for (; *f; f++) {
        int r;
        if (*f == '\1') r = _zk_cmd_quote(cmd, &used, url, _ZK_QUOTE_POWERSHELL);
        else if (*f == '\2') r = _zk_cmd_quote(cmd, &used, second, _ZK_QUOTE_POWERSHELL);
        else r = _zk_cmd_add(cmd, &used, f, 1);
        if (r != 0) return -1;
    }
    return 0;
}

// A host reaches ping as one argument: letters, digits, ".", "-" and ":" only,
// not empty and not starting with "-" (which ping would read as an option).
static int _zk_host_ok(const char* h) {
    if (!*h || *h == '-') return 0;
    for (; *h; h++) {
        char c = *h;
        int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == ':';
        if (!ok) return 0;
    }
    return 1;
}

// Builds the ping command for one echo request with a two-second time-out.
static int _zk_ping_cmd(char* cmd, const char* host) {
    size_t used = 0;
#ifdef _WIN32
    const char* head = "ping -n 1 -w 2000 ";
    const char* tail = " >nul 2>&1";
#else
    const char* head = "ping -c 1 -W 2 ";
    const char* tail = " >/dev/null 2>&1";
#endif
    cmd[0] = 0;
    if (!_zk_host_ok(host)) return -1;
    if (_zk_cmd_add(cmd, &used, head, strlen(head)) != 0) return -1;
    if (_zk_cmd_add(cmd, &used, host, strlen(host)) != 0) return -1;
    return _zk_cmd_add(cmd, &used, tail, strlen(tail));
}

#ifdef _WIN32
// gethostname and getaddrinfo need the socket library started once.
static void _zk_net_start(void) {
    static int started = 0;
    WSADATA data;
    if (!started && WSAStartup(MAKEWORD(2, 2), &data) == 0) started = 1;
}
#endif

// The local time now; 0 when the C library cannot give it.
static struct tm* _zk_now(void) {
    time_t t = time(NULL);
    return localtime(&t);
}

static int64_t _zk_time_text(const char* format) {
    struct tm* tm = _zk_now();
    if (!tm) return _zk_empty();
    return _zk_ret(strftime((char*)_zk_retbuf, _ZK_MAX + 1, format, tm));
}

// The whole number a text starts with (after white space, with an optional
// sign; 0 when there is none): strtoll, whose result is defined where atoll's
// is not, gives the nearest end of the range to one that lies beyond it.
static int64_t _zk_parse_int(const char* s) { return (int64_t)strtoll(s, NULL, 10); }

// The text of a float: "%g", except that the values without digits are
// written here rather than by the C library, whose forms for them differ.
// A NaN is "nan" whatever its sign bit: the sign depends on how the NaN was
// made (the processor's 0.0 / 0.0 has it, a quotient the C compiler folded
// may not), so the text of one program would change with the optimisation
// level.
static int _zk_float_text(char* out, size_t size, double v) {
    if (v != v) return snprintf(out, size, "nan");
    if (v == INFINITY) return snprintf(out, size, "inf");
    if (v == -INFINITY) return snprintf(out, size, "-inf");
    return snprintf(out, size, "%g", v);
}

// A double to int64_t: NaN gives 0, values beyond the range give its ends.
static int64_t _zk_f2i(double x) {
    if (x != x) return 0;
    if (x >= 9223372036854775807.0) return INT64_MAX;
    if (x <= -9223372036854775807.0 - 1.0) return INT64_MIN;
    return (int64_t)x;
}

)zkrt"
R"zkrt(// --- Print (keep original signatures for backward compat) ---
int64_t _zk_print_str(const int8_t* s) {
    printf("%s", s ? (const char*)s : "");
    return 0;
}
int64_t _zk_print_int(int64_t v) {
    printf("%lld", (long long)v);
    return 0;
}
int64_t _zk_print_float(double v) {
    char text[32];
    _zk_float_text(text, sizeof text, v);
    printf("%s", text);
    return 0;
}
int64_t _zk_print_newline(void) {
    printf("\n");
    return 0;
}

)zkrt"
R"zkrt(// --- File I/O ---
int64_t ReadAllText(int64_t path) {
    FILE* f = fopen(_zk_s(path), "rb");
    if (!f) return _zk_empty();
    size_t n = fread(_zk_retbuf, 1, _ZK_MAX, f);
    fclose(f);
    return _zk_ret(n);
}
int64_t WriteAllText(int64_t path, int64_t data) {
    FILE* f = fopen(_zk_s(path), "wb");
    if (!f) return -1;
    const char* d = _zk_s(data);
    size_t n = fwrite(d, 1, strlen(d), f);
    fclose(f);
    return (int64_t)n;
}
int64_t AppendAllText(int64_t path, int64_t data) {
    FILE* f = fopen(_zk_s(path), "ab");
    if (!f) return -1;
    const char* d = _zk_s(data);
    size_t n = fwrite(d, 1, strlen(d), f);
    fclose(f);
    return (int64_t)n;
}
int64_t FileExists(int64_t path) {
    struct stat st;
    return stat(_zk_s(path), &st) == 0 ? 1 : 0;
}
int64_t FileDelete(int64_t path) { return remove(_zk_s(path)) == 0 ? 0 : -1; }
int64_t FileCopy(int64_t src, int64_t dst) {
    char chunk[8192];
    size_t n;
    FILE* in = fopen(_zk_s(src), "rb");
    if (!in) return -1;
    FILE* out = fopen(_zk_s(dst), "wb");
    if (!out) {
        fclose(in);
        return -1;
    }
    while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) fwrite(chunk, 1, n, out);
    fclose(in);
    fclose(out);
    return 0;
}
int64_t FileMove(int64_t src, int64_t dst) { return rename(_zk_s(src), _zk_s(dst)) == 0 ? 0 : -1; }
int64_t FileSize(int64_t path) {
    struct stat st;
    if (stat(_zk_s(path), &st) != 0) return -1;
    return (int64_t)st.st_size;
}

)zkrt"
R"zkrt(// --- Directory ---
int64_t DirCreate(int64_t path) {
#ifdef _WIN32
    return _mkdir(_zk_s(path)) == 0 ? 0 : -1;
#else
    return mkdir(_zk_s(path), 0777) == 0 ? 0 : -1;
#endif
}
int64_t DirDelete(int64_t path) {
#ifdef _WIN32
    return _rmdir(_zk_s(path)) == 0 ? 0 : -1;
#else
    return rmdir(_zk_s(path)) == 0 ? 0 : -1;
#endif
}
int64_t DirExists(int64_t path) {
    struct stat st;
    if (stat(_zk_s(path), &st) != 0) return 0;
#ifdef _WIN32
    return (st.st_mode & S_IFDIR) ? 1 : 0;
#else
    return S_ISDIR(st.st_mode) ? 1 : 0;
#endif
}
// The names of a folder's entries ("." and ".." left out), one per line in the
// order the system returns them; a name that does not fit is left out.
int64_t DirList(int64_t path) {
    size_t used = 0;
    int first = 1;
#ifdef _WIN32
    char pattern[1024];
    struct _finddata_t entry;
    int written = snprintf(pattern, sizeof pattern, "%s\\*", _zk_s(path));
    // A cut pattern would name another folder, so a path that does not fit lists nothing.
    if (written < 0 || (size_t)written >= sizeof pattern) return _zk_empty();
    intptr_t h = _findfirst(pattern, &entry);
    if (h == -1) return _zk_empty();
    do {
        const char* name = entry.name;
#else
    DIR* dir = opendir(_zk_s(path));
    struct dirent* entry;
    if (!dir) return _zk_empty();
    while ((entry = readdir(dir)) != NULL) {
        const char* name = entry->d_name;
#endif
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!first && used < _ZK_MAX) _zk_retbuf[used++] = '\n';
        first = 0;
        size_t len = strlen(name);
        if (used + len < _ZK_MAX) used = _zk_put(used, name, len);
#ifdef _WIN32
    } while (_findnext(h, &entry) == 0);
    _findclose(h);
#else
    }
    closedir(dir);
#endif
    return _zk_ret(used);
}
int64_t GetCurrentDir(void) {
#ifdef _WIN32
    return (int64_t)(intptr_t)_getcwd((char*)_zk_retbuf, (int)_ZK_MAX);
#else
    return (int64_t)(intptr_t)getcwd((char*)_zk_retbuf, _ZK_MAX);
#endif
}
int64_t SetCurrentDir(int64_t path) {
#ifdef _WIN32
    return _chdir(_zk_s(path)) == 0 ? 0 : -1;
#else
    return chdir(_zk_s(path)) == 0 ? 0 : -1;
#endif
}

)zkrt"
R"zkrt(// --- Console ---
int64_t ClearScreen(void) {
#ifdef _WIN32
    _zk_system("cls");
#else
    _zk_system("clear");
#endif
    return 0;
}
int64_t CursorPos(int64_t x, int64_t y) {
    printf("\x1b[%lld;%lldH", (long long)y, (long long)x);
    return 0;
}
int64_t GetCursorX(void) { return 0; }
int64_t GetCursorY(void) { return 0; }
int64_t SetColor(int64_t c) {
    printf("\x1b[%lldm", (long long)c);
    return 0;
}
// One key, not echoed, waiting for it; -1 at the end of the input.
int64_t ReadKey(void) {
#ifdef _WIN32
    return _getch();
#else
    struct termios saved, raw;
    int c;
    fflush(stdout);
    if (tcgetattr(0, &saved) != 0) {
        c = getchar();
        return c == EOF ? -1 : c;
    }
    raw = saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    c = getchar();
    tcsetattr(0, TCSANOW, &saved);
    return c == EOF ? -1 : c;
#endif
}
// Builtins of the language without a function of their own name above.
int64_t ReadLine(void) { return _zk_ret(_zk_read_line((char*)_zk_retbuf, _ZK_MAX + 1)); }
int64_t ReadInt(void) {
    char line[512];
    _zk_read_line(line, sizeof line);
    return _zk_parse_int(line);
}
double ReadFloat(void) {
    char line[512];
    _zk_read_line(line, sizeof line);
    return atof(line);
}

)zkrt"
R"zkrt(// --- System ---
int64_t ExitF(int64_t code) {
    exit((int)code);
}
int64_t SleepF(int64_t ms) {
    if (ms <= 0) return 0;
#ifdef _WIN32
    Sleep((DWORD)ms);
#else
    struct timespec want, left;
    want.tv_sec = (time_t)(ms / 1000);
    want.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
#endif
    return 0;
}
int64_t Exec(int64_t cmd) { return _zk_system(_zk_s(cmd)); }
int64_t ExecOutput(int64_t cmd) { return _zk_read_command(_zk_s(cmd)); }
int64_t GetEnv(int64_t name) {
    const char* v = getenv(_zk_s(name));
    if (!v) return _zk_empty();
    return _zk_set_str(v);
}
int64_t SetEnv_(int64_t name, int64_t val) {
    char setting[2048];
    snprintf(setting, sizeof setting, "%s=%s", _zk_s(name), _zk_s(val));
#ifdef _WIN32
    return _putenv(setting) == 0 ? 0 : -1;
#else
    // As on Windows: the name ends at the first "=", and an empty value removes the variable.
    char* eq = strchr(setting, '=');
    if (!eq || eq == setting) return -1;
    *eq = 0;
    if (eq[1] == 0) return unsetenv(setting) == 0 ? 0 : -1;
    return setenv(setting, eq + 1, 1) == 0 ? 0 : -1;
#endif
}
int64_t GetOS(void) {
#ifdef _WIN32
    return _zk_set_str("Windows");
#else
    struct utsname u;
    if (uname(&u) != 0) return _zk_empty();
    return _zk_set_str(u.sysname);
#endif
}
int64_t GetPID(void) { return (int64_t)getpid(); }
int64_t GetUserName_(void) {
    const char* v = getenv("USERNAME");
    if (!v) v = getenv("USER");
    if (!v) v = "unknown";
    return _zk_set_str(v);
}
int64_t GetHostName_(void) {
#ifdef _WIN32
    _zk_net_start();
    if (gethostname((char*)_zk_retbuf, (int)_ZK_MAX) != 0) return _zk_empty();
#else
    if (gethostname((char*)_zk_retbuf, _ZK_MAX) != 0) return _zk_empty();
#endif
    _zk_retbuf[_ZK_MAX] = 0;
    return (int64_t)(intptr_t)_zk_retbuf;
}
int64_t GetCPUCount(void) {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return (int64_t)info.dwNumberOfProcessors;
#else
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int64_t)n : 1;
#endif
}
// Builtins of the language without a function of their own name above.
#ifdef _WIN32
#undef GetUserName
#undef GetHostName
#endif
int64_t SetEnv(int64_t name, int64_t val) { return SetEnv_(name, val); }
int64_t GetUserName(void) { return GetUserName_(); }
int64_t GetHostName(void) { return GetHostName_(); }

)zkrt"
R"zkrt(// --- Time ---
int64_t NowUnix(void) { return (int64_t)time(NULL); }
int64_t NowMillis(void) {
#ifdef _WIN32
    return (int64_t)GetTickCount64();
#else
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return (int64_t)ts.tv_sec * 1000 + (int64_t)(ts.tv_nsec / 1000000);
#endif
}
int64_t NowString_(void) { return _zk_time_text("%Y-%m-%d %H:%M:%S"); }
int64_t DateString_(void) { return _zk_time_text("%Y-%m-%d"); }
int64_t TimeString_(void) { return _zk_time_text("%H:%M:%S"); }
int64_t Year(void) {
    struct tm* tm = _zk_now();
    return tm ? (int64_t)tm->tm_year + 1900 : 0;
}
int64_t Month(void) {
    struct tm* tm = _zk_now();
    return tm ? (int64_t)tm->tm_mon + 1 : 0;
}
int64_t Day(void) {
    struct tm* tm = _zk_now();
    return tm ? (int64_t)tm->tm_mday : 0;
}
int64_t Hour(void) {
    struct tm* tm = _zk_now();
    return tm ? (int64_t)tm->tm_hour : 0;
}
int64_t Minute(void) {
    struct tm* tm = _zk_now();
    return tm ? (int64_t)tm->tm_min : 0;
}
int64_t Second(void) {
    struct tm* tm = _zk_now();
    return tm ? (int64_t)tm->tm_sec : 0;
}
// Builtins of the language without a function of their own name above.
int64_t NowString(void) { return NowString_(); }
int64_t DateString(void) { return DateString_(); }
int64_t TimeString(void) { return TimeString_(); }

)zkrt"
R"zkrt(// --- String ---
int64_t StringLen(int64_t s) { return (int64_t)strlen(_zk_s(s)); }
// A negative length gives the empty text.
int64_t StringSub(int64_t s, int64_t start, int64_t len) {
    const char* t = _zk_in(s);
    size_t n = strlen(t);
    size_t from = start <= 0 ? 0 : (uint64_t)start < n ? (size_t)start : n;
    size_t rest = n - from;
    if (len <= 0) return _zk_empty();
    return _zk_set(t + from, (uint64_t)len < rest ? (size_t)len : rest);
}
// An empty delimiter separates nothing: the text comes back whole.
int64_t StringSplit(int64_t s, int64_t delim) {
    const char* t = _zk_in(s);
    const char* d = _zk_in(delim);
    size_t dl = strlen(d);
    size_t used = 0;
    const char* hit;
    if (dl == 0) return _zk_set_str(t);
    while ((hit = strstr(t, d)) != NULL) {
        used = _zk_put(used, t, (size_t)(hit - t));
        t = hit + dl;
        if (*t) used = _zk_put(used, "\n", 1);
    }
    used = _zk_put(used, t, strlen(t));
    return _zk_ret(used);
}
int64_t StringContains(int64_t s, int64_t pat) { return strstr(_zk_s(s), _zk_s(pat)) ? 1 : 0; }
// An empty from text matches nothing: the text comes back unchanged.
int64_t StringReplace(int64_t s, int64_t from, int64_t to) {
    const char* t = _zk_in(s);
    const char* f = _zk_in(from);
    const char* r = _zk_in(to);
    size_t fl = strlen(f), rl = strlen(r);
    size_t used = 0;
    const char* hit;
    if (fl == 0) return _zk_set_str(t);
    while ((hit = strstr(t, f)) != NULL) {
        used = _zk_put(used, t, (size_t)(hit - t));
        used = _zk_put(used, r, rl);
        t = hit + fl;
    }
    used = _zk_put(used, t, strlen(t));
    return _zk_ret(used);
}
static int _zk_white(char c) { return (unsigned char)c <= 32; }
int64_t StringTrim(int64_t s) {
    const char* t = _zk_in(s);
    size_t n;
    while (*t && _zk_white(*t)) t++;
    n = strlen(t);
    while (n > 0 && _zk_white(t[n - 1])) n--;
    return _zk_set(t, n);
}
int64_t StringTrimLeft(int64_t s) {
    const char* t = _zk_in(s);
    while (*t && _zk_white(*t)) t++;
    return _zk_set_str(t);
}
int64_t StringTrimRight(int64_t s) {
    const char* t = _zk_in(s);
    size_t n = strlen(t);
    while (n > 0 && _zk_white(t[n - 1])) n--;
    return _zk_set(t, n);
}
int64_t StringToUpper(int64_t s) {
    const char* t = _zk_in(s);
    size_t n = 0;
    for (; t[n] && n < _ZK_MAX; n++) _zk_retbuf[n] = (int8_t)toupper((unsigned char)t[n]);
    return _zk_ret(n);
}
int64_t StringToLower(int64_t s) {
    const char* t = _zk_in(s);
    size_t n = 0;
    for (; t[n] && n < _ZK_MAX; n++) _zk_retbuf[n] = (int8_t)tolower((unsigned char)t[n]);
    return _zk_ret(n);
}
int64_t StringStartsWith(int64_t s, int64_t prefix) {
    const char* t = _zk_s(s);
    const char* p = _zk_s(prefix);
    size_t tl = strlen(t), pl = strlen(p);
    return pl <= tl && memcmp(t, p, pl) == 0 ? 1 : 0;
}
int64_t StringEndsWith(int64_t s, int64_t suffix) {
    const char* t = _zk_s(s);
    const char* x = _zk_s(suffix);
    size_t tl = strlen(t), xl = strlen(x);
    return xl <= tl && memcmp(t + tl - xl, x, xl) == 0 ? 1 : 0;
}
int64_t StringAt(int64_t s, int64_t idx) {
    if (idx < 0) return _zk_empty();
    return StringSub(s, idx, 1);
}
// An empty pad text has nothing to pad with: s comes back unchanged.
int64_t StringPadLeft(int64_t s, int64_t total, int64_t pad) {
    const char* t = _zk_in(s);
    const char* p = _zk_in(pad);
    size_t tl = strlen(t), pl = strlen(p), used = 0, i = 0;
    if (total <= (int64_t)tl || pl == 0) return _zk_set(t, tl);
    for (int64_t k = total - (int64_t)tl; k > 0 && used < _ZK_MAX; k--) {
        _zk_retbuf[used++] = (int8_t)p[i];
        i = (i + 1) % pl;
    }
    used = _zk_put(used, t, tl);
    return _zk_ret(used);
}
int64_t StringPadRight(int64_t s, int64_t total, int64_t pad) {
    const char* t = _zk_in(s);
    const char* p = _zk_in(pad);
    size_t tl = strlen(t), pl = strlen(p), used, i = 0;
    used = _zk_put(0, t, tl);
    if (total <= (int64_t)tl || pl == 0) return _zk_ret(used);
    for (int64_t k = total - (int64_t)tl; k > 0 && used < _ZK_MAX; k--) {
        _zk_retbuf[used++] = (int8_t)p[i];
        i = (i + 1) % pl;
    }
    return _zk_ret(used);
}

)zkrt"
R"zkrt(// --- Conversion ---
int64_t ParseInt(int64_t s) { return _zk_parse_int(_zk_s(s)); }
double ParseFloat_(int64_t s) { return atof(_zk_s(s)); }
int64_t IntToStr(int64_t v) {
    snprintf((char*)_zk_retbuf, _ZK_MAX, "%lld", (long long)v);
    return (int64_t)(intptr_t)_zk_retbuf;
}
int64_t BoolToStr(int64_t v) { return _zk_set_str(v ? "true" : "false"); }
int64_t StrToInt(int64_t s) { return _zk_parse_int(_zk_s(s)); }
double StrToFloat_(int64_t s) { return atof(_zk_s(s)); }
int64_t CharCode(int64_t s) {
    unsigned char c = (unsigned char)_zk_s(s)[0];
    return c >= 128 ? (int64_t)c - 256 : (int64_t)c;
}
int64_t CodeChar(int64_t c) {
    _zk_retbuf[0] = (int8_t)(uint8_t)(c & 0xFF);
    return _zk_ret(1);
}
// Builtins of the language without a function of their own name above.
int64_t ToInt(int64_t v) { return v; }
double ToFloat(double v) { return v; }
int64_t ToString(int64_t s) { return s; }
double ParseFloat(int64_t s) { return ParseFloat_(s); }
// Every "{}" in the format is replaced by the argument.
int64_t Format(int64_t format, int64_t arg) { return StringReplace(format, (int64_t)(intptr_t) "{}", arg); }
// A float in the form the print function gives it.
int64_t FloatToStr(double v) {
    _zk_float_text((char*)_zk_retbuf, _ZK_MAX, v);
    return (int64_t)(intptr_t)_zk_retbuf;
}
double StrToFloat(int64_t s) { return StrToFloat_(s); }

)zkrt"
R"zkrt(// --- Math ---
// The smallest int64_t has no positive counterpart: its Abs is the largest.
int64_t Abs(int64_t x) {
    if (x == INT64_MIN) return INT64_MAX;
    return x >= 0 ? x : -x;
}
double AbsF(double x) { return fabs(x); }
int64_t Min(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t Max(int64_t a, int64_t b) { return a > b ? a : b; }
double MinF(double a, double b) { return a < b ? a : b; }
double MaxF(double a, double b) { return a > b ? a : b; }
int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
double ClampF(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
double Sin(double x) { return sin(x); }
double Cos(double x) { return cos(x); }
double Tan(double x) { return tan(x); }
double Asin(double x) { return asin(x); }
double Acos(double x) { return acos(x); }
double Atan(double x) { return atan(x); }
double Atan2(double y, double x) { return atan2(y, x); }
double Sqrt(double x) { return sqrt(x); }
double Pow(double x, double y) { return pow(x, y); }
double Exp(double x) { return exp(x); }
double Log(double x) { return log(x); }
double Log2(double x) { return log2(x); }
double Log10(double x) { return log10(x); }
int64_t Floor(double x) { return _zk_f2i(floor(x)); }
int64_t Ceil(double x) { return _zk_f2i(ceil(x)); }
int64_t Round(double x) { return _zk_f2i(round(x)); }
int64_t Trunc(double x) { return _zk_f2i(trunc(x)); }
double Frac(double x) { return x - trunc(x); }
int64_t Sign(int64_t x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }
double SignF(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }
double Lerp(double a, double b, double t) { return a + (b - a) * t; }
double RandomF(void) { return (double)rand() / (double)RAND_MAX; }
double RandomRangeF(double min, double max) { return min + RandomF() * (max - min); }
// RandomF can give 1.0, which would land one past max: the result stays in range.
int64_t RandomInt(int64_t min, int64_t max) {
    int64_t off = _zk_f2i(RandomF() * ((double)max - (double)min + 1.0));
    int64_t r;
    if (off > 0 && min > INT64_MAX - off) r = INT64_MAX;
    else if (off < 0 && min < INT64_MIN - off) r = INT64_MIN;
    else r = min + off;
    if (min <= max && r > max) r = max;
    return r;
}
int64_t SeedRandom(int64_t seed) {
    srand((unsigned int)(uint32_t)seed);
    return 0;
}
double DegToRad(double d) { return d * 3.141592653589793 / 180.0; }
double RadToDeg(double r) { return r * 180.0 / 3.141592653589793; }
// The C library scales, so a sum of squares beyond the double range still
// gives the finite length.
double Hypot(double x, double y) { return hypot(x, y); }
// Builtins of the language without a function of their own name above.
double Random(void) { return RandomF(); }
double RandomRange(double min, double max) { return RandomRangeF(min, max); }

)zkrt"
R"zkrt(// --- Memory ---
// A size or count below 0 is taken as 0.
// An address is the program's business: it reaches the C library through a
// volatile copy, which the compiler cannot see through, so that a constant
// address inlined here (a small one looks to it like a null pointer's
// neighbour) does not draw warnings about the runtime's own lines.
static void* _zk_address(int64_t a) {
    volatile intptr_t v = (intptr_t)a;
    return (void*)v;
}
int64_t MemoryAddress(int64_t p) { return p; }
int64_t MemorySize(void) { return 0; }
int64_t StackAlloc(int64_t size) {
    if (size < 0) return 0;
    return (int64_t)(intptr_t)malloc((size_t)size);
}
int64_t StackFree(int64_t ptr) {
    free(_zk_address(ptr));
    return 0;
}
int64_t CopyMem_(int64_t dst, int64_t src, int64_t n) {
    if (n > 0) memmove(_zk_address(dst), _zk_address(src), (size_t)n);
    return 0;
}
int64_t CompareMemory(int64_t a, int64_t b, int64_t n) {
    if (n <= 0) return 1;
    return memcmp(_zk_address(a), _zk_address(b), (size_t)n) == 0 ? 1 : 0;
}
int64_t SetMemory(int64_t ptr, int64_t val, int64_t n) {
    if (n > 0) memset(_zk_address(ptr), (int)(val & 0xFF), (size_t)n);
    return 0;
}

)zkrt"
R"zkrt(// --- Process ---
// The path in double quotes, a space, the arguments; a command line that does not
// fit in 4,096 bytes is not run (-1), since a cut one would be another command.
int64_t RunProcess(int64_t path, int64_t args) {
    char cmd[4096];
    int n = snprintf(cmd, sizeof cmd, "\"%s\" %s", _zk_s(path), _zk_s(args));
    if (n < 0 || (size_t)n >= sizeof cmd) return -1;
    return _zk_system(cmd);
}
int64_t KillProcess(int64_t pid) {
    (void)pid;
    return 0;
}
int64_t ProcessExists(int64_t pid) {
    (void)pid;
    return 0;
}
int64_t WaitProcess(int64_t pid) {
    (void)pid;
    return 0;
}

)zkrt"
R"zkrt(// --- Network ---
// URL, body and path reach the download tool only as quoted data; a refused
// argument runs nothing and gives the failure result.
int64_t HttpGet(int64_t url) {
    char cmd[_ZK_CMD_CAP];
    if (_zk_web_cmd(cmd, _ZK_WEB_GET, _zk_s(url), "") != 0) return _zk_empty();
    return _zk_read_command(cmd);
}
int64_t HttpPost(int64_t url, int64_t data) {
    char cmd[_ZK_CMD_CAP];
    if (_zk_web_cmd(cmd, _ZK_WEB_POST, _zk_s(url), _zk_s(data)) != 0) return _zk_empty();
    return _zk_read_command(cmd);
}
int64_t DownloadFile(int64_t url, int64_t path) {
    char cmd[_ZK_CMD_CAP];
    if (_zk_web_cmd(cmd, _ZK_WEB_DOWNLOAD, _zk_s(url), _zk_s(path)) != 0) return -1;
    return _zk_system(cmd);
}
int64_t PingHost(int64_t host) {
    char cmd[_ZK_CMD_CAP];
    if (_zk_ping_cmd(cmd, _zk_s(host)) != 0) return 0;
    return _zk_system(cmd) == 0 ? 1 : 0;
}
int64_t ResolveHost(int64_t host) {
    struct addrinfo hints;
    struct addrinfo* found = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
#ifdef _WIN32
    _zk_net_start();
#endif
    if (getaddrinfo(_zk_s(host), NULL, &hints, &found) != 0 || !found) return _zk_empty();
    struct sockaddr_in addr;
    memcpy(&addr, found->ai_addr, sizeof addr);
    freeaddrinfo(found);
    return _zk_set_str(inet_ntoa(addr.sin_addr));
}
// Builtins of the language without a function of their own name above.
// HttpGetJson gives the body text as HttpGet does; HttpPostJson sends the body as JSON.
int64_t HttpGetJson(int64_t url) { return HttpGet(url); }
int64_t HttpPostJson(int64_t url, int64_t data) {
    char cmd[_ZK_CMD_CAP];
    int64_t result;
    if (_zk_web_cmd(cmd, _ZK_WEB_POST_JSON, _zk_s(url), "") != 0) return _zk_empty();
#ifdef _WIN32
    const char* body = _zk_s(data);
    char* setting = (char*)malloc(strlen(body) + 10);
    if (!setting) return _zk_empty();
    memcpy(setting, "_ZK_BODY=", 9);
    memcpy(setting + 9, body, strlen(body) + 1);
    int set = _putenv(setting);
    free(setting);
    if (set != 0) return _zk_empty();
    result = _zk_read_command(cmd);
    _putenv("_ZK_BODY=");
#else
    if (setenv("_ZK_BODY", _zk_s(data), 1) != 0) return _zk_empty();
    result = _zk_read_command(cmd);
    unsetenv("_ZK_BODY");
#endif
    return result;
}

)zkrt"
R"zkrt(// --- Type ---
int64_t IsInt(int64_t v) {
    (void)v;
    return 1;
}
int64_t IsFloat(double v) {
    (void)v;
    return 1;
}
int64_t IsString(int64_t s) { return s != 0 ? 1 : 0; }
int64_t IsBool(int64_t v) {
    (void)v;
    return 1;
}
// Builtins of the language without a function of their own name above.
// TypeOf takes only an Int, so its answer is always the name of that type.
int64_t TypeOf(int64_t v) {
    (void)v;
    return _zk_set_str("Int");
}
)zkrt";

// Declares each public function of RUNTIME_LIB with the same parameter and result types, so code
// placed before the library text can call them. The static _zk_ helpers are left out. A function
// added to the library needs a matching line here; a double result such as ReadFloat's must stay
// double, or the caller would read the result from the wrong place. The two #undef lines repeat
// the library's own: Windows headers define GetUserName and GetHostName as macros, which would
// otherwise rename these declarations.
const std::string_view RUNTIME_PROTOTYPES =
R"zkrt(#ifdef _WIN32
#undef GetUserName
#undef GetHostName
#endif
int64_t ReadAllText(int64_t);
int64_t WriteAllText(int64_t, int64_t);
int64_t AppendAllText(int64_t, int64_t);
int64_t FileExists(int64_t);
int64_t FileDelete(int64_t);
int64_t FileCopy(int64_t, int64_t);
int64_t FileMove(int64_t, int64_t);
int64_t FileSize(int64_t);
int64_t DirCreate(int64_t);
int64_t DirDelete(int64_t);
int64_t DirExists(int64_t);
int64_t DirList(int64_t);
int64_t GetCurrentDir(void);
int64_t SetCurrentDir(int64_t);
int64_t ClearScreen(void);
int64_t CursorPos(int64_t, int64_t);
int64_t GetCursorX(void);
int64_t GetCursorY(void);
int64_t SetColor(int64_t);
int64_t ReadKey(void);
int64_t ReadLine(void);
int64_t ReadInt(void);
double ReadFloat(void);
int64_t ExitF(int64_t);
int64_t SleepF(int64_t);
int64_t Exec(int64_t);
int64_t ExecOutput(int64_t);
int64_t GetEnv(int64_t);
int64_t SetEnv_(int64_t, int64_t);
int64_t GetOS(void);
int64_t GetPID(void);
int64_t GetUserName_(void);
int64_t GetHostName_(void);
int64_t GetCPUCount(void);
int64_t SetEnv(int64_t, int64_t);
int64_t GetUserName(void);
int64_t GetHostName(void);
int64_t NowUnix(void);
int64_t NowMillis(void);
int64_t NowString_(void);
int64_t DateString_(void);
int64_t TimeString_(void);
int64_t Year(void);
int64_t Month(void);
int64_t Day(void);
int64_t Hour(void);
int64_t Minute(void);
int64_t Second(void);
int64_t NowString(void);
int64_t DateString(void);
int64_t TimeString(void);
int64_t StringLen(int64_t);
int64_t StringSub(int64_t, int64_t, int64_t);
int64_t StringSplit(int64_t, int64_t);
int64_t StringContains(int64_t, int64_t);
int64_t StringReplace(int64_t, int64_t, int64_t);
int64_t StringTrim(int64_t);
int64_t StringTrimLeft(int64_t);
int64_t StringTrimRight(int64_t);
int64_t StringToUpper(int64_t);
int64_t StringToLower(int64_t);
int64_t StringStartsWith(int64_t, int64_t);
int64_t StringEndsWith(int64_t, int64_t);
int64_t StringAt(int64_t, int64_t);
int64_t StringPadLeft(int64_t, int64_t, int64_t);
int64_t StringPadRight(int64_t, int64_t, int64_t);
int64_t ParseInt(int64_t);
double ParseFloat_(int64_t);
int64_t IntToStr(int64_t);
int64_t BoolToStr(int64_t);
int64_t StrToInt(int64_t);
double StrToFloat_(int64_t);
int64_t CharCode(int64_t);
int64_t CodeChar(int64_t);
int64_t ToInt(int64_t);
double ToFloat(double);
int64_t ToString(int64_t);
double ParseFloat(int64_t);
int64_t Format(int64_t, int64_t);
int64_t FloatToStr(double);
double StrToFloat(int64_t);
int64_t Abs(int64_t);
double AbsF(double);
int64_t Min(int64_t, int64_t);
int64_t Max(int64_t, int64_t);
double MinF(double, double);
double MaxF(double, double);
int64_t Clamp(int64_t, int64_t, int64_t);
double ClampF(double, double, double);
double Sin(double);
double Cos(double);
double Tan(double);
double Asin(double);
double Acos(double);
double Atan(double);
double Atan2(double, double);
double Sqrt(double);
double Pow(double, double);
double Exp(double);
double Log(double);
double Log2(double);
double Log10(double);
int64_t Floor(double);
int64_t Ceil(double);
int64_t Round(double);
int64_t Trunc(double);
double Frac(double);
int64_t Sign(int64_t);
double SignF(double);
double Lerp(double, double, double);
double RandomF(void);
double RandomRangeF(double, double);
int64_t RandomInt(int64_t, int64_t);
int64_t SeedRandom(int64_t);
double DegToRad(double);
double RadToDeg(double);
double Hypot(double, double);
double Random(void);
double RandomRange(double, double);
int64_t MemoryAddress(int64_t);
int64_t MemorySize(void);
int64_t StackAlloc(int64_t);
int64_t StackFree(int64_t);
int64_t CopyMem_(int64_t, int64_t, int64_t);
int64_t CompareMemory(int64_t, int64_t, int64_t);
int64_t SetMemory(int64_t, int64_t, int64_t);
int64_t RunProcess(int64_t, int64_t);
int64_t KillProcess(int64_t);
int64_t ProcessExists(int64_t);
int64_t WaitProcess(int64_t);
int64_t HttpGet(int64_t);
int64_t HttpPost(int64_t, int64_t);
int64_t DownloadFile(int64_t, int64_t);
int64_t PingHost(int64_t);
int64_t ResolveHost(int64_t);
int64_t HttpGetJson(int64_t);
int64_t HttpPostJson(int64_t, int64_t);
int64_t IsInt(int64_t);
int64_t IsFloat(double);
int64_t IsString(int64_t);
int64_t IsBool(int64_t);
int64_t TypeOf(int64_t);
)zkrt";

// Defines _POSIX_C_SOURCE as 200809L, the POSIX.1-2008 level, outside Windows only. The library's
// own comment requires this text to come before the generated file's first include: the value only
// takes effect if it is set before any system header is read. When the compiler runs in a strict
// standard C mode, this is what makes declarations the library uses, such as popen, setenv,
// nanosleep and clock_gettime, visible.
const std::string_view RUNTIME_POSIX_FEATURES =
    "#ifndef _WIN32\n"
    "#define _POSIX_C_SOURCE 200809L\n"
    "#endif\n";

}  // namespace codegen::runtime
