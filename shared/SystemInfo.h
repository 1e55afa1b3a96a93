#pragma once

#include <string>

// What the core asks of the operating system about the user, the machine and this program.
// Folders come back as the system names them, without a trailing delimiter; "" when unknown.
namespace Quillmark::Shared {

// The full path of the running program file.
std::u16string ExecutablePath();
// The user's folder for temporary files (TMPDIR or "/tmp"; GetTempPath on Windows).
std::u16string TemporaryFolder();
std::u16string UserDesktopFolder();
std::u16string UserDocumentsFolder();
// The user's folder for the data of applications.
std::u16string UserAppDataFolder();
// The system's folder for add-on programs.
std::u16string ProgramFilesFolder();
// The account the process runs as.
std::u16string UserName();
std::u16string ComputerName();

} // namespace Quillmark::Shared
