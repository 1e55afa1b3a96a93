#pragma once

#include "shared/ZipFile.h"

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

// A publication read straight from its folder, as the packer would pack it: every regular file
// below the folder is an entry named by its path relative to the folder with "/" between
// folders. Files are read afresh on every extraction, so that an author's change shows at once.
namespace Quillmark::Platform {

class TFolderArchive final : public IArchive {
public:
    // Throws EZipError when folder is not a readable folder.
    explicit TFolderArchive(std::string folder);

    // Takes in files added, removed or renamed since the last scan. Lookups and extractions may
    // run on other threads meanwhile (the media route serves from one).
    void Rescan();

    const std::string& Folder() const { return FFolder; }
    // Not while another thread rescans.
    const std::vector<std::u16string>& Names() const { return FNames; }

    int FindFile(std::u16string_view name) const override;
    void ExtractToStream(std::u16string_view name, Shared::TStream& target) const override;
    TZipResult TryExtractToStream(std::u16string_view name, Shared::TStream& target) const override;
    TZipResult Extract(int index, Shared::TStream& target) const override;
    std::uint64_t EntrySize(int index) const override;
    // The file is read in pieces from where the reader stands, as the media route asks.
    std::unique_ptr<TZipEntryReader> OpenEntry(int index, TZipResult& result) const override;

private:
    // The file of an entry, or "" when index names none (any more).
    std::string PathOf(int index) const;
    TZipResult ReadInto(const std::string& path, Shared::TStream& target) const;

    std::string FFolder;
    mutable std::shared_mutex FLock;
    std::vector<std::u16string> FNames;
    // ASCII-lowercased name -> index; of names that fold alike, the last in order wins, as in
    // the packed archive, whose entries are sorted by name.
    std::unordered_map<std::u16string, int> FIndex;
};

} // namespace Quillmark::Platform
