#pragma once

#include "shared/Streams.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {

class IShell;
class ISoundPlayer;

// A file stream that could not be opened, read or written; Message() is the text a user sees.
class EStreamError : public std::runtime_error {
public:
    explicit EStreamError(std::u16string message);
    const std::u16string& Message() const { return FMessage; }

private:
    std::u16string FMessage;
};

// Operating-system helpers. Failures come back as the result (false, "" or "/"), except for
// RemoveUTFBoomFromFile, which throws EStreamError.
//
// The shell and the sound player are passed in: the main window owns them and hands them out
// through TGlobalMainForm::Shell() and SoundPlayer(), so there is no process-wide default to set
// up or to forget, and tests pass doubles. A null shell or player answers false.
class TSysUtils {
public:
    TSysUtils() = delete;

    // Stops the current sound, then plays the stream's whole block whatever its position. The
    // stream stays the source while the sound plays: keep it alive and unchanged until
    // StopCurrentSound or the next sound.
    static bool PlaySoundFromStream(ISoundPlayer* player, const TMemoryStream& stream, bool loop);
    // True also when nothing was playing.
    static bool StopCurrentSound(ISoundPlayer* player);

    static bool ShellOpen(IShell* shell, std::u16string_view path);
    // arguments is a parameter text, split into arguments as a shell would (see QuoteArgument).
    static bool ShellExec(IShell* shell, std::u16string_view path, std::u16string_view arguments);
    // The file manager shows the folder that holds path, with path selected where it can.
    static bool ShellExplore(IShell* shell, std::u16string_view path);
    // Starts a second instance of this program; only when it started is terminate called, so
    // that a failed restart never leaves the user with no program at all.
    static bool RestartApplication(IShell* shell, const std::function<void()>& terminate);
    // The desktops here watch their icon caches themselves.
    static void RefreshSystemIcons() {}

    // $TMPDIR, else "/tmp", with a trailing "/". Creates and checks nothing.
    static std::u16string GetTemporalDir();
    // XDG user folders (desktop, documents), the user's data folder for applications, and the
    // system folder for add-on programs; each with a trailing "/".
    static std::u16string GetUserDesktopDirPath();
    static std::u16string GetUserDocumentsDirPath();
    static std::u16string GetUserAppDataDirPath();
    static std::u16string GetProgramFilesDirPath();
    // The absolute, lexically normalised parent folder with a trailing "/": "/a/b" gives "/a/".
    static std::u16string GetParentDirPath(std::u16string_view path);
    // The target of a symbolic link as an absolute path; "" when the path is not a link.
    static std::u16string GetLnkFilePath(std::u16string_view LnkFilePath);
    // False when a name in the path holds NUL, a control character or one of < > : " | ? *
    // (characters that Windows refuses, so that publications stay portable), or is longer than
    // a file system here accepts. "/" and "\" both separate names.
    static bool IsValidFilePath(std::u16string_view FileName);
    // Size in bytes of the file, or of the first entry matching "*"/"?" in the last name; a
    // folder counts 0; -1 when nothing matches.
    static std::int64_t GetSizeOfFile(std::u16string_view filePath);
    // Drops a leading UTF-8 byte-order mark in place. Throws "Cannot open file "%s". %s" and,
    // for a file of fewer than 3 bytes, "Stream read error".
    static void RemoveUTFBoomFromFile(std::u16string_view filePath);
    // Clears fileList and fills it with the full paths of the entries directly in rootDir:
    // folders first when includeDirs, then everything else, each group in directory order.
    static void GetDirectoryFiles(std::u16string_view rootDir, bool includeDirs,
                                  std::vector<std::u16string>& fileList);
    // The name of the user the process runs as; "Unknown" when it cannot be found.
    static std::u16string GetUserFromWindows();
    // The host name; "" when it cannot be read.
    static std::u16string GetComputerNetName();
    // Synthetic key strokes need the display server; the core has none to talk to.
    static void PressKey(std::uint32_t /*vKey*/) {}
    // The byte-size text of TStrUtils::FormatByteSize with the decimal separator of the
    // process's current numeric locale.
    static std::u16string FormatByteSize(std::int64_t bytes);

    // Quotes text so that a parameter text split as the system's shell would gives it back as
    // one argument.
    static std::u16string QuoteArgument(std::u16string_view text);
};

} // namespace Quillmark::Shared
