#include "base/fs/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace base::fs {

namespace {

std::optional<std::filesystem::path> absoluteFrom(const Environment& env, const char* name) {
    auto value = env.nonEmptyValue(name);
    if (!value) return std::nullopt;
    std::filesystem::path path(*value);
    // Relative values are invalid by the XDG rules and ignored.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::filesystem::path passwordDatabaseHome() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (result && result->pw_dir && result->pw_dir[0] == '/') return result->pw_dir;
    return "/";
}

std::filesystem::path baseFolder(const Environment& env, const char* variable, const char* fallback) {
    if (auto path = absoluteFrom(env, variable)) return *path;
    return homeDirectory(env) / fallback;
}

}  // namespace

std::filesystem::path homeDirectory(const Environment& env) {
    if (auto home = absoluteFrom(env, "HOME")) return *home;
    return passwordDatabaseHome();
}

std::filesystem::path dataHome(const Environment& env) { return baseFolder(env, "XDG_DATA_HOME", ".local/share"); }

std::filesystem::path stateHome(const Environment& env) { return baseFolder(env, "XDG_STATE_HOME", ".local/state"); }

std::filesystem::path configHome(const Environment& env) { return baseFolder(env, "XDG_CONFIG_HOME", ".config"); }

std::filesystem::path cacheHome(const Environment& env) { return baseFolder(env, "XDG_CACHE_HOME", ".cache"); }

}  // namespace base::fs
