// The main window's page services: files and sounds that pages ask for, and the downloadable
// files that links point to.
#include "runtime/CommandLine.h"
#include "runtime/ContentRetrieval.h"
#include "runtime/MainForm.h"
#include "runtime/PageFiles.h"
#include "shared/Dialogs.h"
#include "shared/FileSystem.h"
#include "shared/MemoryAdvice.h"
#include "shared/StrUtils.h"
#include "shared/SysUtils.h"
#include "shared/TemporalFiles.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"

#include <algorithm>
#include <exception>
#include <new>

namespace Quillmark::Runtime {

namespace {

using Shared::AsciiEqualsIgnoreCase;
using Shared::AsciiLower;
using Shared::EScriptError;
using Shared::TStrUtils;
using Shared::TSysUtils;

// The extension of a name from its last "." on, dot included. "/" is added to the rule's "\"
// and ":" because it separates folders here: an entry "v1.2/readme" has no extension, as on a
// system where both separate.
std::u16string EntryExtension(std::u16string_view name) {
    return ExtractFileExt(name, u"\\:/");
}

// The text after the last "." of a URL, unless "\" or ":" follows it.
std::u16string UrlExtension(std::u16string_view url) {
    const std::u16string extension = ExtractFileExt(url);
    return extension.empty() ? extension : extension.substr(1);
}

// Every occurrence of what, ASCII letter case ignored; an empty what removes nothing.
std::u16string RemoveAllIgnoreCase(std::u16string_view text, std::u16string_view what) {
    if (what.empty()) {
        return std::u16string(text);
    }
    const std::u16string lowerText = AsciiLower(text);
    const std::u16string lowerWhat = AsciiLower(what);
    std::u16string result;
    std::size_t from = 0;
    for (std::size_t at; (at = lowerText.find(lowerWhat, from)) != std::u16string::npos;
         from = at + what.size()) {
        result.append(text.substr(from, at - from));
    }
    result.append(text.substr(from));
    return result;
}

// Each pair taken from the left without overlap becomes one: "////" -> "//", "///" -> "//".
std::u16string CollapseDoubledSlashes(std::u16string_view path) {
    std::u16string result;
    for (std::size_t i = 0; i < path.size(); ++i) {
        result += path[i];
        if (path[i] == u'/' && i + 1 < path.size() && path[i + 1] == u'/') {
            ++i;
        }
    }
    return result;
}

std::u16string ErrorMessage(const std::exception& error) {
    if (const auto* scriptError = dynamic_cast<const EScriptError*>(&error)) {
        return scriptError->Message();
    }
    return Shared::Utf8ToUtf16(error.what());
}

} // namespace

std::u16string TMainForm::ProgramFolderPath(std::u16string_view pagePath) const {
    return FContext.ProgramDir + TStrUtils::RemoveSideSlashes(pagePath);
}

std::u16string TMainForm::LocalFolderPath(std::u16string_view pagePath,
                                          bool (*exists)(std::u16string_view)) const {
    if (!FContext.UserDataDir.empty()) {
        std::u16string userPath = FContext.UserDataDir + TStrUtils::RemoveSideSlashes(pagePath);
        if (exists(userPath)) {
            return userPath;
        }
    }
    return ProgramFolderPath(pagePath);
}

std::u16string TMainForm::ArchiveEntryName(std::u16string_view pagePath) const {
    return FAppRootDir + u"/" + TStrUtils::RemoveSideSlashes(pagePath);
}

bool TMainForm::ArchiveHolds(std::u16string_view entryName) const {
    return FContext.ZipFile != nullptr && FContext.ZipFile->FindFile(entryName) >= 0;
}

std::vector<std::uint8_t> TMainForm::ReadArchiveEntry(std::u16string_view entryName) const {
    Shared::TMemoryStream stream;
    if (FContext.ZipFile == nullptr) {
        return {};
    }
    const Platform::TZipResult result = FContext.ZipFile->TryExtractToStream(entryName, stream);
    if (result != Platform::TZipResult::Ok) {
        // Damaged bytes handed on as if they were the file would be a silent failure.
        const std::string_view reason = Platform::ZipResultText(result);
        throw EScriptError(u"Cannot read \"" + std::u16string(entryName) +
                           u"\" from the publication: " +
                           std::u16string(reason.begin(), reason.end()) + u".");
    }
    return std::move(stream.Storage());
}

std::u16string TMainForm::TemporalDir() const {
    return FTemporalDir.empty() ? TSysUtils::GetTemporalDir() : FTemporalDir;
}

std::u16string TMainForm::MakeTemporalCopy(std::u16string_view entryName,
                                           std::u16string_view extension, bool executable) {
    // The entry is read before the file exists, so that a damaged entry leaves nothing behind.
    const std::vector<std::uint8_t> bytes = ReadArchiveEntry(entryName);
    Shared::TTemporalFiles* temporalFiles = Shared::AppTemporalFiles;
    // The list folds letter case: a name that differs from a listed one only in case would not
    // be listed, and so never deleted.
    const std::u16string copy = CreateTemporalCopy(
        TemporalDir(), extension, bytes, executable, [temporalFiles](std::u16string_view name) {
            return temporalFiles != nullptr && temporalFiles->Contains(name);
        });
    if (temporalFiles != nullptr) {
        temporalFiles->Add(copy);
    }
    return copy;
}

std::u16string TMainForm::ReadFile(std::u16string_view filePath) {
    std::vector<std::uint8_t> bytes;
    if (IsRegularFile(filePath)) {
        bytes = ReadWholeFile(filePath);
    } else if (const std::u16string programPath = LocalFolderPath(filePath, IsRegularFile);
               IsRegularFile(programPath)) {
        bytes = ReadWholeFile(programPath);
    } else if (const std::u16string entry = ArchiveEntryName(filePath); ArchiveHolds(entry)) {
        bytes = ReadArchiveEntry(entry);
    } else {
        return {};
    }
    // A byte-order mark stays: it arrives as U+FEFF.
    std::u16string text;
    text.reserve(bytes.size());
    Shared::AdviseHugePagesInside(text.data(), text.capacity() * sizeof(char16_t));
    Shared::AppendUtf8AsUtf16(
        text, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return text;
}

bool TMainForm::DoFileExists(std::u16string_view filePath) {
    return IsRegularFile(filePath) || IsRegularFile(LocalFolderPath(filePath, IsRegularFile));
}

void TMainForm::WriteFile(std::u16string_view filePath, std::u16string_view contents) {
    // Only an absolute path has a folder part here: a page path written with "/" but not
    // starting at a root names a place below the program's folder, as one without any folder
    // does.
    std::u16string target;
    if (const std::size_t root = Shared::PathRootLength(filePath); root > 0) {
        std::size_t end = filePath.size();
        while (end > root && !Shared::IsPathDelimiter(filePath[end - 1])) {
            --end;
        }
        // The folder without its last delimiter; the root keeps its own.
        if (IsDirectory(filePath.substr(0, end > root ? end - 1 : root))) {
            target = filePath;
        }
    }
    if (target.empty() && !FContext.UserDataDir.empty()) {
        // The per-user folder mirrors the program's: the subfolders that exist there are made
        // here, so that the same page paths work in an installed book as in a portable one.
        target = FContext.UserDataDir + TStrUtils::RemoveSideSlashes(filePath);
        const std::u16string folder = FolderOfPath(TStrUtils::RemoveSideSlashes(filePath));
        if (folder.empty() || IsDirectory(ProgramFolderPath(folder))) {
            // A folder that cannot be made shows as the write's own failure.
            Shared::CreateFolders(FContext.UserDataDir + folder);
        }
    }
    if (target.empty()) {
        target = ProgramFolderPath(filePath);
    }

    // Straight to UTF-8, line by line: page texts can be tens of megabytes.
    const std::u16string_view body = contents.substr(0, contents.find(u'\0'));
    std::string utf8;
    utf8.reserve(body.size() + 5);
    Shared::AdviseHugePagesInside(utf8.data(), utf8.capacity());
    utf8 = "\xEF\xBB\xBF";
    std::size_t lineStart = 0;
    while (lineStart < body.size()) {
        const std::size_t lineEnd = body.find_first_of(u"\r\n", lineStart);
        Shared::AppendUtf16AsUtf8(utf8, body.substr(lineStart, lineEnd - lineStart));
        utf8 += "\r\n";
        if (lineEnd == std::u16string_view::npos) {
            break;
        }
        lineStart = lineEnd + 1;
        if (body[lineEnd] == u'\r' && lineStart < body.size() && body[lineStart] == u'\n') {
            ++lineStart;
        }
    }
    ReplaceFileAtomically(
        target, std::span(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()));
}

bool TMainForm::OpenFile(std::u16string_view filePath) {
    const std::u16string path =
        PathExists(filePath) ? std::u16string(filePath) : LocalFolderPath(filePath, PathExists);
    if (PathExists(path)) {
        TSysUtils::ShellOpen(FContext.Shell, path);
        return true;
    }
    const std::u16string entry = ArchiveEntryName(filePath);
    if (!ArchiveHolds(entry)) {
        return false;
    }
    // Opening a program starts it: a copy of a kind the settings start is made runnable.
    const std::u16string extension = EntryExtension(entry);
    bool program = false;
    for (const std::u16string& item : TStrUtils::ExplodeStrings(u" ", FExecuteExts)) {
        program = program || (!item.empty() && AsciiEqualsIgnoreCase(extension, u"." + item));
    }
    const std::u16string copy = MakeTemporalCopy(entry, extension, program);
    TSysUtils::ShellOpen(FContext.Shell, copy);
    return true;
}

bool TMainForm::OpenFileWith(std::u16string_view execPath, std::u16string_view filePath) {
    const std::u16string program = IsRegularFile(execPath)
                                       ? std::u16string(execPath)
                                       : LocalFolderPath(execPath, IsRegularFile);
    const std::u16string file = IsRegularFile(filePath) ? std::u16string(filePath)
                                                        : LocalFolderPath(filePath, IsRegularFile);
    if (IsRegularFile(program)) {
        // Quoted, so that a path with blanks (or quotes) reaches the program as one argument.
        TSysUtils::ShellExec(FContext.Shell, program, TSysUtils::QuoteArgument(file));
        return true;
    }

    std::u16string fileCopy;
    if (const std::u16string entry = ArchiveEntryName(filePath); ArchiveHolds(entry)) {
        fileCopy = MakeTemporalCopy(entry, EntryExtension(entry), false);
    }
    if (const std::u16string entry = ArchiveEntryName(execPath); ArchiveHolds(entry)) {
        const std::u16string programCopy = MakeTemporalCopy(entry, EntryExtension(entry), true);
        TSysUtils::ShellExec(FContext.Shell, programCopy,
                             fileCopy.empty() ? std::u16string()
                                              : TSysUtils::QuoteArgument(fileCopy));
        return true;
    }
    return !fileCopy.empty();
}

bool TMainForm::PlayWavSound(std::u16string_view wavPath, bool loop) {
    if (IsRegularFile(wavPath)) {
        std::vector<std::uint8_t> bytes = ReadWholeFile(wavPath);
        return PlayLastSound(std::move(bytes), loop);
    }
    const std::u16string entry = ArchiveEntryName(wavPath);
    if (!ArchiveHolds(entry)) {
        return false;
    }
    try {
        std::vector<std::uint8_t> bytes = ReadArchiveEntry(entry);
        return PlayLastSound(std::move(bytes), loop);
    } catch (const std::exception& error) {
        if (FContext.Dialogs != nullptr) {
            FContext.Dialogs->ShowMessage(u"File \"" + std::u16string(wavPath) +
                                              u"\" can't be read. Error message: " +
                                              ErrorMessage(error) + u".",
                                          FAppTitle, Shared::TMessageKind::Plain);
        }
        return false;
    }
}

bool TMainForm::PlayLastSound(std::vector<std::uint8_t> bytes, bool loop) {
    // The player reads FLastSound while it plays: stop it before the bytes change.
    TSysUtils::StopCurrentSound(FContext.SoundPlayer);
    FLastSound->Clear();
    FLastSound->Storage() = std::move(bytes);
    return TSysUtils::PlaySoundFromStream(FContext.SoundPlayer, *FLastSound, loop);
}

bool TMainForm::MayHandleDownload(std::u16string_view url) {
    if (url.size() < 6 || !AsciiEqualsIgnoreCase(url.substr(0, 6), u"qmp://")) {
        return false;
    }
    const std::u16string extension = UrlExtension(url);
    if (extension.empty()) {
        return false;
    }
    for (const std::u16string* list : {&FExtractExts, &FExecuteExts}) {
        for (const std::u16string& item : TStrUtils::ExplodeStrings(u" ", *list)) {
            if (AsciiEqualsIgnoreCase(item, extension)) {
                return true;
            }
        }
    }
    return false;
}

bool TMainForm::HandleDownloableFiles(std::u16string_view url) {
    if (url.size() < 6 || !AsciiEqualsIgnoreCase(url.substr(0, 6), u"qmp://")) {
        return false;
    }
    const Shared::TArrayStrings extractExts = TStrUtils::ExplodeStrings(u" ", FExtractExts);
    const Shared::TArrayStrings executeExts = TStrUtils::ExplodeStrings(u" ", FExecuteExts);
    auto namesNone = [](const Shared::TArrayStrings& list) {
        for (const std::u16string& item : list) {
            if (!item.empty()) {
                return false;
            }
        }
        return true;
    };
    if (namesNone(extractExts) && namesNone(executeExts)) {
        return false;
    }
    const std::u16string extension = UrlExtension(url);
    if (extension.empty()) {
        return false;
    }
    const std::u16string entry = TStrUtils::RemoveSideSlashes(RemoveAllIgnoreCase(url, u"qmp://"));
    // The rule's "\" joins become "/" here: the root folder name goes wherever it stands,
    // the rest is joined to the program's folder, and doubled separators are collapsed.
    const std::u16string diskPath =
        CollapseDoubledSlashes(FContext.ProgramDir + RemoveAllIgnoreCase(entry, FAppRootDir));
    // Removing the name turns a segment such as ".docs." into "..": an address whose disk path
    // leaves the program's folder is refused whole, with nothing started, copied or offered.
    // Books made where names ignore letter case link to SETUP.EXE as often as to setup.exe.
    auto lists = [&extension](const Shared::TArrayStrings& list) {
        return std::any_of(list.begin(), list.end(), [&](const std::u16string& item) {
            return AsciiEqualsIgnoreCase(item, extension);
        });
    };
    if ((lists(extractExts) || lists(executeExts)) &&
        !LiesInFolder(FContext.ProgramDir, diskPath)) {
        return true;
    }
    bool handled = false;

    for (const std::u16string& item : extractExts) {
        if (!AsciiEqualsIgnoreCase(item, extension)) {
            continue;
        }
        handled = true;
        std::u16string filter;
        for (char16_t c : extension) {
            filter += Shared::AsciiUpper(c);
        }
        filter += u"|*." + extension;
        if (!ArchiveHolds(entry) || FContext.Dialogs == nullptr) {
            continue;
        }
        const std::optional<std::u16string> chosen = FContext.Dialogs->SaveFile(filter, extension);
        if (!chosen) {
            continue;
        }
        const std::vector<std::uint8_t> bytes = ReadArchiveEntry(entry);
        WriteWholeFile(*chosen, bytes);
        TSysUtils::ShellOpen(FContext.Shell, *chosen);
    }

    for (const std::u16string& item : executeExts) {
        if (!AsciiEqualsIgnoreCase(item, extension)) {
            continue;
        }
        handled = true;
        if (ArchiveHolds(entry)) {
            TSysUtils::ShellOpen(FContext.Shell, MakeTemporalCopy(entry, u"." + extension, true));
        }
    }

    for (const std::u16string& item : executeExts) {
        if (!AsciiEqualsIgnoreCase(item, extension)) {
            continue;
        }
        handled = true;
        if (IsRegularFile(diskPath)) {
            TSysUtils::ShellOpen(FContext.Shell, diskPath);
        }
    }
    return handled;
}

} // namespace Quillmark::Runtime
