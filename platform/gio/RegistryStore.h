#pragma once

#include "shared/Registry.h"

#include <string>
#include <vector>

namespace Quillmark::Platform {

// The registry of the current user kept in one text file in the registry editor's export form
// ("[HKEY_CURRENT_USER\Key]" sections, "name"=dword:0000000b lines). Every access holds an
// exclusive lock on a companion ".lock" file, and a change replaces the file by an atomic
// rename, so that two running programs never lose each other's writes or see half a file.
// A change rewrites only the value lines of the key it edits: comments, lines it cannot read
// and keys of other roots stay as written. A file that is not such a text (not UTF-8, or
// without the header line) is moved aside to FILE.damaged, with one line on standard error,
// before the first change.
class TRegistryStore final : public Shared::IRegistry {
public:
    explicit TRegistryStore(std::string filePath);

    // "$XDG_CONFIG_HOME/quillmark/registry.reg" (the user's configuration folder).
    static std::string DefaultPath();

    bool EditKey(std::u16string_view path, bool create,
                 const std::function<void(Shared::TRegistryKey&)>& edit) override;
    std::optional<Shared::TRegistryValue> ReadValue(std::u16string_view path,
                                                    std::u16string_view name) override;

    const std::string& FilePath() const { return FFilePath; }

    struct TKeyEntry {
        std::u16string Path; // below HKEY_CURRENT_USER, without leading or trailing "\"
        Shared::TRegistryKey Key;
    };
    // The keys of the file, exposed for tests. Lines that cannot be read are skipped.
    static std::vector<TKeyEntry> Parse(std::string_view text);

private:
    std::string FFilePath;
};

} // namespace Quillmark::Platform
