#pragma once

#include "tools/pack/Files.h"

#include <string>

// The build command's steps around the archive: the publication's checks as warnings, the
// settings text's byte order mark, and the book's own icon.
namespace Quillmark::Tools {

// Prints what `check` finds, each as a warning; the build goes on.
void WarnAboutFindings(const std::string& folder);

// A settings text that is valid UTF-8 with non-ASCII characters and no byte order mark is
// stored with the UTF-8 mark in front, so that it is not read as Windows-1252; says so in one
// line. Returns whether the mark was added.
bool AddSettingsByteOrderMark(TPublication& publication, const std::string& folder);

// Gives the book its identity (the folder's qm-id, packed as an entry): the folder's own when it
// has one, which must be one (EPackError otherwise); else a new random one, written into the
// folder so that every later edition built from it carries the same, and said so in one line.
// A folder that cannot take the file gets one made from its settings and its files' names and
// sizes (the same for the same folder) and a warning. Returns the identity.
std::string EnsureBookIdentity(TPublication& publication, const std::string& folder);

// 32 hexadecimal digits from the system's random source.
std::string NewBookId();

// Carries the PNG or SVG picture at iconPath as the book's icon entry. Throws EPackError for a
// file that is neither.
void AddIcon(TPublication& publication, const std::string& iconPath);

// "png" or "svg" by the picture's first bytes; empty for anything else.
std::string IconFormat(std::span<const std::uint8_t> bytes);

} // namespace Quillmark::Tools
