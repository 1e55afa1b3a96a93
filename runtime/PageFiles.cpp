#include "runtime/PageFiles.h"

#include "shared/FileSystem.h"
#include "shared/GlobalMainForm.h"
#include "shared/StrUtils.h"

#include <algorithm>

namespace Quillmark::Runtime {

namespace {

using Shared::EScriptError;
using Shared::TEntryKind;
using Shared::TFile;
using Shared::TOpenMode;
using Shared::TOsError;

// Enough draws that a collision is never the reason for a failure, few enough to end at once
// when something else keeps every name from being created.
constexpr int kNameAttempts = 100;

EScriptError CannotCreate(std::u16string_view path, const TOsError& error) {
    return EScriptError(u"Cannot create file \"" + std::u16string(path) + u"\". " + error.Text);
}

EScriptError CannotOpen(std::u16string_view path, const TOsError& error) {
    return EScriptError(u"Cannot open file \"" + std::u16string(path) + u"\". " + error.Text);
}

// A name holding NUL names no file: the system would see only the part before it.
bool HoldsNul(std::u16string_view path) {
    return path.find(u'\0') != std::u16string_view::npos;
}

std::u16string FolderOf(std::u16string_view path) {
    std::size_t end = path.size();
    while (end > 0 && !Shared::IsPathDelimiter(path[end - 1])) {
        --end;
    }
    return std::u16string(path.substr(0, end));
}

} // namespace

bool IsRegularFile(std::u16string_view path) {
    return Shared::QueryEntry(path).Kind == TEntryKind::File;
}

bool IsDirectory(std::u16string_view path) {
    return Shared::QueryEntry(path).Kind == TEntryKind::Directory;
}

bool PathExists(std::u16string_view path) {
    return Shared::QueryEntry(path).Kind != TEntryKind::Missing;
}

std::vector<std::uint8_t> ReadWholeFile(std::u16string_view path) {
    TOsError error;
    TFile file(path, TOpenMode::Read, error);
    std::vector<std::uint8_t> bytes;
    if (!error) {
        error = file.ReadAll(bytes);
    }
    if (error) {
        throw CannotOpen(path, error);
    }
    return bytes;
}

void ReplaceFileAtomically(std::u16string_view path, std::span<const std::uint8_t> bytes) {
    if (HoldsNul(path)) {
        // Refused by the system before it looks at the disk.
        TOsError error;
        const TFile refused(path, TOpenMode::Read, error);
        throw CannotCreate(path, error);
    }
    std::u16string target(path);
    if (Shared::QueryEntry(path, false).Kind == TEntryKind::Link) {
        // Writing through a link changes the file it points to, not the link.
        if (std::u16string resolved = Shared::ResolveLinks(path); !resolved.empty()) {
            target = std::move(resolved);
        }
    }
    const std::u16string folder = FolderOf(target);
    // Renaming over a file would replace one that may not be written: a read-only file stays,
    // also for a user whom the system lets write anything.
    if (TOsError refused = Shared::CheckWritable(target)) {
        throw CannotCreate(path, refused);
    }

    // The new file gets the rights of any new file of the user; an old file's rights are taken
    // over before a byte goes in.
    std::u16string temporary;
    TOsError error;
    TFile file;
    for (int attempt = 0; attempt < kNameAttempts && !file.IsOpen(); ++attempt) {
        temporary = folder + u".qm-" + Shared::TStrUtils::RandomString(10) + u".tmp";
        file = TFile(temporary, TOpenMode::CreateNew, error);
        if (error && !error.AlreadyExists) {
            throw CannotCreate(path, error);
        }
    }
    if (!file.IsOpen()) {
        throw CannotCreate(path, error);
    }
    auto fail = [&](const TOsError& failure) {
        file.Close();
        Shared::RemoveFile(temporary);
        return CannotCreate(path, failure);
    };
    if (TOsError failure = file.TakeAccessFrom(target)) {
        throw fail(failure);
    }
    if (TOsError failure = file.WriteAll(bytes)) {
        throw fail(failure);
    }
    if (TOsError failure = file.Sync()) {
        throw fail(failure);
    }
    if (TOsError failure = file.Close()) {
        throw fail(failure);
    }
    if (TOsError failure = Shared::ReplaceKeepingAccess(temporary, target)) {
        throw fail(failure);
    }
    Shared::SyncFolder(folder);
}

void WriteWholeFile(std::u16string_view path, std::span<const std::uint8_t> bytes) {
    TOsError error;
    TFile file(path, TOpenMode::Truncate, error);
    if (!error) {
        error = file.WriteAll(bytes);
    }
    if (!error) {
        error = file.Close();
    }
    if (error) {
        throw CannotCreate(path, error);
    }
}

std::u16string CreateTemporalCopy(std::u16string_view folder, std::u16string_view extension,
                                  std::span<const std::uint8_t> bytes, bool executable,
                                  const std::function<bool(std::u16string_view)>& nameTaken,
                                  const std::function<std::u16string()>& randomLetters) {
    const TOpenMode mode =
        executable ? TOpenMode::CreatePrivateExecutable : TOpenMode::CreatePrivate;
    std::u16string path;
    TOsError error;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = std::u16string(folder) +
               (randomLetters ? randomLetters() : Shared::TStrUtils::RandomString(10)) +
               std::u16string(extension);
        if (nameTaken && nameTaken(path)) {
            continue;
        }
        // A file or link that someone put there first is never used.
        TFile file(path, mode, error);
        if (error.AlreadyExists) {
            continue;
        }
        if (error) {
            throw CannotCreate(path, error);
        }
        error = file.WriteAll(bytes);
        if (!error) {
            error = file.Close();
        }
        if (error) {
            // A partial copy is nobody's file and would never be deleted.
            file.Close();
            Shared::RemoveFile(path);
            throw CannotCreate(path, error);
        }
        return path;
    }
    throw CannotCreate(path, error);
}

bool LiesInFolder(std::u16string_view folder, std::u16string_view path) {
    if (HoldsNul(folder) || HoldsNul(path)) {
        return false;
    }
    const std::u16string base = Shared::ResolveExistingPart(folder);
    const std::u16string resolved = Shared::ResolveExistingPart(path);
    if (base.empty() || resolved.empty()) {
        return false;
    }
    // Name by name, so that "/a/bc" is not taken to lie in "/a/b"; doubled delimiters and the
    // folder's trailing one separate nothing.
    auto names = [](std::u16string_view text) {
        std::vector<std::u16string_view> parts;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = at;
            while (end < text.size() && !Shared::IsPathDelimiter(text[end])) {
                ++end;
            }
            if (end > at) {
                parts.push_back(text.substr(at, end - at));
            }
            at = end + 1;
        }
        return parts;
    };
    const std::vector<std::u16string_view> baseNames = names(base);
    const std::vector<std::u16string_view> pathNames = names(resolved);
    return Shared::PathRootLength(base) == Shared::PathRootLength(resolved) &&
           pathNames.size() >= baseNames.size() &&
           std::equal(baseNames.begin(), baseNames.end(), pathNames.begin());
}

} // namespace Quillmark::Runtime
