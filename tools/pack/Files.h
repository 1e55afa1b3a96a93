#pragma once

#include "shared/Attachment.h"
#include "tools/pack/ZipWriter.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

// The packer's dealings with the file system: the publication folder, the runtime and
// program images, and outputs that appear whole or not at all.
namespace Quillmark::Tools {

inline constexpr std::string_view kSettingsName = "qm-config";

struct TPublication {
    std::vector<TZipSourceEntry> Entries; // the settings entry first, then by name
    std::uint64_t TotalBytes = 0;
    bool HasSettings = false;
    std::vector<std::string> Warnings; // one line each
};

// Every file under folder, named by its path relative to it with "/" between folders. The
// file at skipPath (an earlier output inside the folder), when given, is left out. Throws
// EPackError for a missing folder, a name that is not UTF-8, anything that is neither a file
// nor a folder, a link to a folder and a link to a file outside the folder.
TPublication CollectPublication(const std::string& folder, const std::string& skipPath = {});

// A file of the folder that is a link to a file outside it: packing it would hand that file
// (any file the author can read) to every reader of the book.
struct TLinkOutOfFolder {
    std::string Name;   // relative to the folder, "/" between folders
    std::string Target; // where the link leads, every link on the way resolved
};

// The links of folder whose target lies outside it; a link that leads nowhere is none.
std::vector<TLinkOutOfFolder> FindLinksOutOfFolder(const std::string& folder);

// The time an entry records for a file modified at modified: its local time, or, when
// SOURCE_DATE_EPOCH is set (reproducible builds), no later than that and in UTC, so that a
// fresh checkout packs to the same bytes on any machine.
TDosTime FileTime(std::time_t modified);

// The whole content of a regular file; throws EPackError naming the path.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path);

// A regular file read in pieces; throws EPackError naming the path.
std::unique_ptr<IByteSource> OpenFileSource(const std::string& path);

// A file mapped read-only; throws EPackError naming the path.
std::unique_ptr<Platform::TMappedFile> MapFile(const std::string& path);

// quillmark-runtime in the folder of the running packer.
std::string DefaultRuntimePath();

// Written to a temporary file beside path, which replaces path on Commit. Until then, and
// when the packer is interrupted, the temporary file is removed and path stays as it was.
class TOutputFile final : public IByteSink {
public:
    explicit TOutputFile(std::string path);
    ~TOutputFile() override;
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    void Write(std::span<const std::uint8_t> bytes) override;
    void Rewrite(std::uint64_t position, std::span<const std::uint8_t> bytes) override;
    // Flushes to disk, sets the mode (executable: runnable by whoever may read it, after the
    // umask) and renames the file into place.
    void Commit(bool executable);
    std::uint64_t Written() const override { return FWritten; }

private:
    std::string FPath;
    std::string FTempPath;
    int FFd = -1;
    std::uint64_t FWritten = 0;
};

} // namespace Quillmark::Tools
