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

// Carries the PNG or SVG picture at iconPath as the book's icon entry. Throws EPackError for a
// file that is neither.
void AddIcon(TPublication& publication, const std::string& iconPath);

// "png" or "svg" by the picture's first bytes; empty for anything else.
std::string IconFormat(std::span<const std::uint8_t> bytes);

} // namespace Quillmark::Tools
