#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The disk side of the page services: file tests, whole-file reads and the careful writes
// (atomic replacement, exclusive temporary copies). Failures throw Shared::EScriptError with the
// text the page or the user sees. A path holding NUL names nothing: it is not found, never cut.
namespace Quillmark::Runtime {

// A regular file (links followed): folders, devices and pipes do not count.
bool IsRegularFile(std::u16string_view path);
bool IsDirectory(std::u16string_view path);
// Anything at all, links followed.
bool PathExists(std::u16string_view path);

// "Cannot open file "%s". %s" when it cannot be opened or read.
std::vector<std::uint8_t> ReadWholeFile(std::u16string_view path);

// Replaces path as a whole: the bytes go to a new file beside it, which is synced and renamed
// over it, keeping the old file's permissions. A failure leaves the old file as it was and
// throws "Cannot create file "%s". %s". A link is replaced at the file it points to. A file
// that is read-only (no write permission at all, or none for this user) is refused.
void ReplaceFileAtomically(std::u16string_view path, std::span<const std::uint8_t> bytes);

// Whether path lies in folder or below it once both are resolved: "." and ".." segments and
// symbolic links of the part that exists.
bool LiesInFolder(std::u16string_view folder, std::u16string_view path);

// Creates path or empties it, then writes the bytes: for files the user chose to save.
void WriteWholeFile(std::u16string_view path, std::span<const std::uint8_t> bytes);

// Writes bytes to a new file in folder (which ends with a path delimiter) named by 10 random
// letters and extension (with its dot, or empty). The file is created exclusively: an existing file
// or link of that name is never opened, and the name is drawn again, as it is when nameTaken says
// so. Mode 0600, or 0700 for programs. A file that cannot be written completely is removed.
// Returns the new file's path. randomLetters, when given, draws the letters instead of
// TStrUtils::RandomString(10).
std::u16string CreateTemporalCopy(std::u16string_view folder, std::u16string_view extension,
                                  std::span<const std::uint8_t> bytes, bool executable,
                                  const std::function<bool(std::u16string_view)>& nameTaken,
                                  const std::function<std::u16string()>& randomLetters = {});

} // namespace Quillmark::Runtime
