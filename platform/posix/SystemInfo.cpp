#include "shared/SystemInfo.h"

#include "shared/Attachment.h"
#include "shared/Text.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {

namespace {

std::string EnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// A field of the user database's entry for the user the process runs as; "" when there is none.
std::string OwnAccountField(char* passwd::*field) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->*field != nullptr) {
        return found->*field;
    }
    return {};
}

std::string HomeDir() {
    const std::string home = EnvOrEmpty("HOME");
    return home.empty() ? OwnAccountField(&passwd::pw_dir) : home;
}

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback.
std::string XdgBaseDir(const char* variable, const char* fallback) {
    std::string value = EnvOrEmpty(variable);
    if (!value.empty() && value.front() == '/') {
        return value;
    }
    const std::string home = HomeDir();
    return home.empty() ? std::string() : home + fallback;
}

// The value of XDG_<key>_DIR in the user's user-dirs.dirs, as xdg-user-dirs writes it:
// "$HOME/..." or an absolute path in double quotes.
std::optional<std::string> XdgUserDir(std::string_view key) {
    const std::string config = XdgBaseDir("XDG_CONFIG_HOME", "/.config");
    if (config.empty()) {
        return std::nullopt;
    }
    std::ifstream file(config + "/user-dirs.dirs");
    const std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
    std::optional<std::string> result;
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) {
            continue;
        }
        std::string value;
        bool closed = false;
        for (std::size_t i = start + prefix.size(); i < line.size(); ++i) {
            if (line[i] == '"') {
                closed = true;
                break;
            }
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
            }
            value += line[i];
        }
        if (!closed) {
            continue;
        }
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            const std::string home = HomeDir();
            if (home.empty()) {
                continue;
            }
            value = home + value.substr(5);
        } else if (value.empty() || value.front() != '/') {
            continue;
        }
        result = value; // the last assignment wins, as in a shell
    }
    return result;
}

} // namespace

std::u16string ExecutablePath() {
    return Utf8ToUtf16(Platform::SelfExecutablePath());
}

std::u16string TemporaryFolder() {
    // The rule of g_get_tmp_dir(), read afresh each time rather than cached for the process.
    const std::string dir = EnvOrEmpty("TMPDIR");
    return Utf8ToUtf16(dir.empty() ? std::string("/tmp") : dir);
}

std::u16string UserDesktopFolder() {
    if (const auto dir = XdgUserDir("DESKTOP")) {
        return Utf8ToUtf16(*dir);
    }
    const std::string home = HomeDir();
    return Utf8ToUtf16(home.empty() ? std::string() : home + "/Desktop");
}

std::u16string UserDocumentsFolder() {
    if (const auto dir = XdgUserDir("DOCUMENTS")) {
        return Utf8ToUtf16(*dir);
    }
    // xdg-user-dir answers the home folder for a folder that is not configured.
    return Utf8ToUtf16(HomeDir());
}

std::u16string UserAppDataFolder() {
    return Utf8ToUtf16(XdgBaseDir("XDG_DATA_HOME", "/.local/share"));
}

std::u16string ProgramFilesFolder() {
    return u"/opt";
}

std::u16string UserName() {
    return Utf8ToUtf16(OwnAccountField(&passwd::pw_name));
}

std::u16string ComputerName() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return {};
    }
    return Utf8ToUtf16(buffer.data());
}

} // namespace Quillmark::Shared
