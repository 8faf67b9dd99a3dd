// Loaded into QuorvelNativeHost with LD_PRELOAD by the crash tests: counts
// the calls that replace, create, cut or remove a file inside one folder
// and kills the process right after the N-th, the way a crash or a power
// cut would end it between two steps.
//
//   QUORVEL_CRASH_FOLDER  the folder whose files count (absolute path)
//   QUORVEL_CRASH_AFTER   N; 0 or unset counts without killing
//   QUORVEL_CRASH_LOG     a file that gets one line per counted call,
//                         "{n} {operation} {path}"
//   QUORVEL_FAIL_RENAME_ONTO  an absolute path: the first rename onto it
//                         fails with EIO and is not done, the way one
//                         failing rename of a disk would end
//
// The constructor takes these and LD_PRELOAD out of the environment, so
// the children the host starts (the server, afconvert) run without it.
// Being preloaded into a process it knows nothing about, the library keeps
// its plan in plain globals that are set once before main.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char g_folder[PATH_MAX];
size_t g_folder_length = 0;
long g_kill_after = 0;
int g_log_fd = -1;
std::atomic<long> g_count{0};
char g_fail_rename_onto[PATH_MAX];
std::atomic<bool> g_rename_failed{false};

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

std::string descriptor_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string absolute_path(int dirfd, const char* path) {
    if (path == nullptr) return {};
    if (path[0] == '/') return path;
    if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : std::string();
    }
    return descriptor_path(dirfd) + "/" + path;
}

bool inside_folder(const std::string& path) {
    return g_folder_length > 0 && path.size() > g_folder_length &&
           std::memcmp(path.data(), g_folder, g_folder_length) == 0 && path[g_folder_length] == '/';
}

void counted(const char* operation, const std::string& path) {
    const long n = g_count.fetch_add(1) + 1;
    if (g_log_fd >= 0) {
        const std::string line = std::to_string(n) + " " + operation + " " + path + "\n";
        // One write per line, so a kill never leaves half a line.
        (void)!::write(g_log_fd, line.data(), line.size());
    }
    if (n == g_kill_after) ::kill(::getpid(), SIGKILL);
}

// An open that cuts an existing file or makes a new one counts; an open of
// an existing file for reading, writing in place or appending does not.
int counted_open(int dirfd, const char* path, int flags, mode_t mode,
                 int (*call)(int, const char*, int, mode_t)) {
    const std::string full = absolute_path(dirfd, path);
    if (!inside_folder(full) || (flags & (O_CREAT | O_TRUNC)) == 0)
        return call(dirfd, path, flags, mode);
    const bool existed = ::faccessat(dirfd, path, F_OK, 0) == 0;
    const int fd = call(dirfd, path, flags, mode);
    if (fd < 0) return fd;
    if (!existed) {
        counted("create", full);
    } else if ((flags & O_TRUNC) != 0) {
        counted("truncate", full);
    }
    return fd;
}

int call_openat(int dirfd, const char* path, int flags, mode_t mode) {
    static const auto openat_function = real<int (*)(int, const char*, int, ...)>("openat");
    return openat_function(dirfd, path, flags, mode);
}

mode_t mode_argument(int flags, va_list arguments) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

__attribute__((constructor)) void take_crash_plan() {
    if (const char* folder = std::getenv("QUORVEL_CRASH_FOLDER")) {
        const size_t length = std::strlen(folder);
        if (length < sizeof g_folder) {
            std::memcpy(g_folder, folder, length);
            g_folder_length = length;
        }
    }
    if (const char* after = std::getenv("QUORVEL_CRASH_AFTER")) g_kill_after = std::atol(after);
    if (const char* log = std::getenv("QUORVEL_CRASH_LOG")) {
        g_log_fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (const char* onto = std::getenv("QUORVEL_FAIL_RENAME_ONTO")) {
        if (std::strlen(onto) < sizeof g_fail_rename_onto) std::strcpy(g_fail_rename_onto, onto);
    }
    for (const char* name : {"LD_PRELOAD", "QUORVEL_CRASH_FOLDER", "QUORVEL_CRASH_AFTER",
                             "QUORVEL_CRASH_LOG", "QUORVEL_FAIL_RENAME_ONTO"}) {
        ::unsetenv(name);
    }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return counted_open(AT_FDCWD, path, flags, mode, call_openat);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return counted_open(AT_FDCWD, path, flags, mode, call_openat);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return counted_open(dirfd, path, flags, mode, call_openat);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return counted_open(dirfd, path, flags, mode, call_openat);
}

// The checked forms that _FORTIFY_SOURCE builds call when no mode is given.
int __open_2(const char* path, int flags) {
    return counted_open(AT_FDCWD, path, flags, 0, call_openat);
}

int __open64_2(const char* path, int flags) {
    return counted_open(AT_FDCWD, path, flags, 0, call_openat);
}

int creat(const char* path, mode_t mode) {
    return counted_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, call_openat);
}

int creat64(const char* path, mode_t mode) {
    return counted_open(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode, call_openat);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) noexcept {
    static const auto call =
        real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const std::string target = absolute_path(newdirfd, newpath);
    if (g_fail_rename_onto[0] != '\0' && target == g_fail_rename_onto &&
        !g_rename_failed.exchange(true)) {
        errno = EIO;
        return -1;
    }
    const int result = call(olddirfd, oldpath, newdirfd, newpath, flags);
    const std::string source = absolute_path(olddirfd, oldpath);
    if (result == 0 && (inside_folder(target) || inside_folder(source)))
        counted("rename", source + " -> " + target);
    return result;
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) noexcept {
    return renameat2(olddirfd, oldpath, newdirfd, newpath, 0);
}

int rename(const char* oldpath, const char* newpath) noexcept {
    return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
    static const auto call = real<int (*)(int, const char*, int)>("unlinkat");
    const int result = call(dirfd, path, flags);
    const std::string full = absolute_path(dirfd, path);
    if (result == 0 && (flags & AT_REMOVEDIR) == 0 && inside_folder(full)) counted("unlink", full);
    return result;
}

int unlink(const char* path) noexcept { return unlinkat(AT_FDCWD, path, 0); }

int remove(const char* path) noexcept {
    const int result = unlinkat(AT_FDCWD, path, 0);
    return result == 0 ? 0 : unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto call = real<int (*)(int, off_t)>("ftruncate");
    const int result = call(fd, length);
    if (result == 0) {
        const std::string path = descriptor_path(fd);
        if (inside_folder(path)) counted("ftruncate", path);
    }
    return result;
}

int ftruncate64(int fd, off_t length) noexcept { return ftruncate(fd, length); }

int truncate(const char* path, off_t length) noexcept {
    static const auto call = real<int (*)(const char*, off_t)>("truncate");
    const int result = call(path, length);
    const std::string full = absolute_path(AT_FDCWD, path);
    if (result == 0 && inside_folder(full)) counted("truncate", full);
    return result;
}

int truncate64(const char* path, off_t length) noexcept { return truncate(path, length); }

}  // extern "C"
