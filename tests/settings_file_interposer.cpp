// libkelvorasettingsfile.so: gives a program that hosts the module in a test
// a settings file of the test's own in place of the host's. Every open of the
// settings file's exact path, or of its directory, is answered from the
// directory KELVORA_TEST_SETTINGS_DIR names (the file by its own name inside
// it); with that variable unset, both are missing (ENOENT), so the host's own
// file never reaches a test. Every other open goes to the next definition.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define SETTINGS_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

constexpr const char *kSettingsPath = KELVORA_SETTINGS_FILE;
constexpr const char *kDirectoryEnv = "KELVORA_TEST_SETTINGS_DIR";

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);

struct Next {
    OpenFn open, open64;
    OpenatFn openat, openat64;
    OpenFn open_2, open64_2; // __open_2 takes no mode; passing one is harmless
};
Next next_fns;

// Resolved before main, so no open made while resolving comes back here.
__attribute__((constructor)) void resolve_next()
{
    next_fns.open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    next_fns.open64 = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open64"));
    next_fns.openat = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, "openat"));
    next_fns.openat64 = reinterpret_cast<OpenatFn>(dlsym(RTLD_NEXT, "openat64"));
    next_fns.open_2 = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "__open_2"));
    next_fns.open64_2 = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "__open64_2"));
}

size_t directory_length()
{
    return static_cast<size_t>(strrchr(kSettingsPath, '/') - kSettingsPath);
}

bool is_directory_path(const char *path)
{
    const size_t length = directory_length();
    return strncmp(path, kSettingsPath, length) == 0 && path[length] == '\0';
}

// Whether `path` is the settings file or its directory; then `out` is where
// the test keeps it, empty when the test keeps none.
bool redirect(const char *path, char *out, size_t size)
{
    const bool file = strcmp(path, kSettingsPath) == 0;
    if (!file && !is_directory_path(path))
        return false;
    const char *directory = getenv(kDirectoryEnv);
    out[0] = '\0';
    if (directory != nullptr && directory[0] != '\0')
        snprintf(out, size, "%s%s", directory, file ? kSettingsPath + directory_length() : "");
    return true;
}

// The path the open goes to: `path`, the test's own, or null for none.
const char *target(const char *path, char *redirected, size_t size)
{
    if (path == nullptr || !redirect(path, redirected, size))
        return path;
    return redirected[0] != '\0' ? redirected : nullptr;
}

int open_redirected(OpenFn fn, const char *path, int flags, mode_t mode)
{
    char redirected[4096];
    const char *opened = target(path, redirected, sizeof redirected);
    if (opened == nullptr && path != nullptr) {
        errno = ENOENT;
        return -1;
    }
    if (fn != nullptr)
        return fn(opened, flags, mode);
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, opened, flags, mode));
}

// Relative paths are never the settings file's.
int openat_redirected(OpenatFn fn, int dirfd, const char *path, int flags, mode_t mode)
{
    char redirected[4096];
    const char *opened =
        path != nullptr && path[0] == '/' ? target(path, redirected, sizeof redirected) : path;
    if (opened == nullptr && path != nullptr) {
        errno = ENOENT;
        return -1;
    }
    if (fn != nullptr)
        return fn(dirfd, opened, flags, mode);
    return static_cast<int>(syscall(SYS_openat, dirfd, opened, flags, mode));
}

// Whether the caller passed a mode: only with O_CREAT or O_TMPFILE, whose
// bits include O_DIRECTORY's, so it is tested as a whole.
bool needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode argument, when the caller passed one.
#define MODE_ARGUMENT(flags)                                                                       \
    __extension__({                                                                                \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        const mode_t mode = needs_mode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;        \
        va_end(args);                                                                              \
        mode;                                                                                      \
    })

} // namespace

SETTINGS_EXPORT int open(const char *path, int flags, ...)
{
    return open_redirected(next_fns.open, path, flags, MODE_ARGUMENT(flags));
}

SETTINGS_EXPORT int open64(const char *path, int flags, ...)
{
    return open_redirected(next_fns.open64, path, flags, MODE_ARGUMENT(flags));
}

SETTINGS_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    return openat_redirected(next_fns.openat, dirfd, path, flags, MODE_ARGUMENT(flags));
}

SETTINGS_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    return openat_redirected(next_fns.openat64, dirfd, path, flags, MODE_ARGUMENT(flags));
}

SETTINGS_EXPORT int __open_2(const char *path, int flags)
{
    return open_redirected(next_fns.open_2, path, flags, 0);
}

SETTINGS_EXPORT int __open64_2(const char *path, int flags)
{
    return open_redirected(next_fns.open64_2, path, flags, 0);
}
