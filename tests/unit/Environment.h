#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace Quillmark::Testing {

// Sets an environment variable, or removes it for nullptr, and puts the old state back at the
// end of scope, so that a failed assertion cannot leak it into later tests.
class TScopedEnv {
public:
    TScopedEnv(const char* name, const char* value) : FName(name) {
        if (const char* old = std::getenv(name)) {
            FOld = old;
        }
        Set(name, value);
    }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;
    ~TScopedEnv() { Set(FName.c_str(), FOld ? FOld->c_str() : nullptr); }

private:
    static void Set(const char* name, const char* value) {
#ifdef _WIN32
        // An empty value removes the variable there.
        ::_putenv_s(name, value != nullptr ? value : "");
#else
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
#endif
    }

    std::string FName;
    std::optional<std::string> FOld;
};

// Compiles de_DE.UTF-8, a locale with a decimal comma, into folder for use through LOCPATH, so
// that the tests need no locale installed system-wide. False when localedef cannot build it.
inline bool CompileGermanLocale(const std::filesystem::path& folder) {
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(folder / "de_DE.UTF-8");
}

} // namespace Quillmark::Testing
