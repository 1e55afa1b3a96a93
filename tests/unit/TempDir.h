#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Quillmark::Testing {

// A fresh folder under the temporary folder, removed with everything in it at the end of scope.
class TTempDir {
public:
    explicit TTempDir(std::string_view prefix = "qm-test") {
        // A name nobody holds yet, created by this call alone, as mkdtemp does.
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device seed;
        std::mt19937 random(seed());
        std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = std::string(prefix) + "-";
            for (int i = 0; i < 8; ++i) {
                name += kLetters[pick(random)];
            }
            std::error_code error;
            if (std::filesystem::create_directory(base / name, error)) {
                FPath = base / name;
                std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, error);
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder in " + base.string());
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    ~TTempDir() {
        std::error_code error;
        std::filesystem::remove_all(FPath, error);
    }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

} // namespace Quillmark::Testing
