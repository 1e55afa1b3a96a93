// The Windows program reads its publication from its own RCDATA resource: the packer's writer
// puts an archive into a copy of the probe program, which runs as a child and prints it back.
#include "shared/Passphrase.h"
#include "shared/Text.h"
#include "tools/pack/PeResource.h"
#include "tools/pack/ZipWriter.h"

#include "../unit/TempDir.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Quillmark::Testing::TTempDir;
using Quillmark::Tools::AttachResourceArchive;
using Quillmark::Tools::TVectorSink;
using Quillmark::Tools::TZipSourceEntry;
using TBytes = std::vector<std::uint8_t>;

// Reads the whole file as bytes through an istreambuf_iterator; a file that cannot be opened
// yields an empty vector.
TBytes ReadAll(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), {});
}

// Writes the bytes in binary mode and replaces any earlier content; std::filesystem::path carries
// the wide name, so non-ASCII names reach the system as written.
void WriteAll(const std::wstring& path, const TBytes& bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Builds a zip archive in memory from name/text pairs, in the given order, written with the shared
// ArchivePassphrase; each Load lambda holds its own copy of the text, so it stays valid after this
// loop ends.
TBytes Archive(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<TZipSourceEntry> entries;
    for (const auto& [name, text] : files) {
        TZipSourceEntry entry;
        entry.Name = name;
        entry.Load = [text] { return TBytes(text.begin(), text.end()); };
        entries.push_back(std::move(entry));
    }
    TVectorSink sink;
    Quillmark::Tools::WriteZipArchive(entries, Quillmark::Platform::ArchivePassphrase(), sink);
    return sink.Bytes;
}

// The child's exit code and everything it wrote to standard output.
struct TRun {
    DWORD ExitCode = 0;
    std::string Output;
};

// Runs program with one argument (none when empty) and collects its standard output.
TRun RunProgram(const std::wstring& program, const std::wstring& argument) {
    // bInheritHandle TRUE makes both pipe handles inheritable; the next step takes that back for
    // the read end, so only the write end passes to the child.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    EXPECT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The program path is quoted because the packed copy's name contains a space; the argument is
    // appended unquoted.
    std::wstring commandLine = L"\"" + program + L"\"";
    if (!argument.empty()) {
        commandLine += L" " + argument;
    }
    PROCESS_INFORMATION process{};
    TRun run;
    // bInheritHandles TRUE is what hands writeEnd to the child as its standard output.
    const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    // The parent's copy of the write end is closed at once: while any write handle is open the
    // pipe never reports its end, and the read loop below would hang after the child exits.
    CloseHandle(writeEnd);
    EXPECT_TRUE(started) << "cannot start the probe program";
    if (started) {
        char buffer[4096];
        DWORD count = 0;
        // Output is drained before waiting, so a child that fills the pipe buffer is never left
        // blocked; the loop ends when ReadFile fails or returns zero bytes after the child closes
        // its end.
        while (ReadFile(readEnd, buffer, sizeof buffer, &count, nullptr) && count > 0) {
            run.Output.append(buffer, count);
        }
        // The exit code is read only after the process has ended, once its output is fully
        // collected.
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.ExitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(readEnd);
    return run;
}

class ResourceArchive : public testing::Test {
protected:
    // Path of the built probe under QM_BINARY_DIR, converted to UTF-16 and widened unit by unit,
    // since wchar_t holds one UTF-16 unit on Windows.
    std::wstring Probe() const {
        const std::u16string path =
            Quillmark::Shared::Utf8ToUtf16(QM_BINARY_DIR) + u"/quillmark-archive-probe.exe";
        return std::wstring(path.begin(), path.end());
    }
    // A copy of the probe that carries archive, under a name that is not ASCII.
    std::wstring Program(const TBytes& archive) const {
        // The name holds a space and non-ASCII letters, which the quoting in RunProgram and the
        // wide file APIs must carry intact.
        const std::wstring path = FDir.Path().wstring() + L"\\B\u00fccher \u65e5\u672c.exe";
        // The probe's bytes are read, the archive is attached, and the result is written to the
        // new path; the original probe file is left unchanged.
        WriteAll(path, AttachResourceArchive(ReadAll(Probe()), archive));
        return path;
    }
    // Temporary folder for the packed copies, created with each test fixture.
    TTempDir FDir{"qm-resource"};
};

TEST_F(ResourceArchive, TheProgramReadsTheArchiveFromItsOwnResource) {
    const std::wstring program =
        Program(Archive({{"qm-config", "[Quillmark]\nRootDirName=site\n"},
                         {"site/index.html", "<p>Hello from the resource</p>"},
                         {"site/header.htm", "<h1>Head</h1>"}}));
    // With no argument the probe prints each entry name on its own line, in archive order.
    const TRun list = RunProgram(program, L"");
    EXPECT_EQ(list.ExitCode, 0u);
    EXPECT_EQ(list.Output, "qm-config\nsite/index.html\nsite/header.htm\n");

    const TRun page = RunProgram(program, L"qmp://site/index.html");
    EXPECT_EQ(page.ExitCode, 0u);
    EXPECT_EQ(page.Output, "<p>Hello from the resource</p>");

    // The program's own resources are where Windows finds them, as before.
    EXPECT_EQ(RunProgram(program, L"--own-resource").Output,
              std::string("kept beside the publication", 27));
}

// Packing an already packed program replaces its archive: site/old.html from the first archive
// must be gone from the listing, and index.html reads "second".
TEST_F(ResourceArchive, APackedProgramTakesANewPublicationInPlaceOfItsOld) {
    const TBytes first = AttachResourceArchive(
        ReadAll(Probe()), Archive({{"site/index.html", "first"}, {"site/old.html", "old"}}));
    const std::wstring path = FDir.Path().wstring() + L"\\again.exe";
    WriteAll(path, AttachResourceArchive(first, Archive({{"site/index.html", "second"}})));
    const TRun list = RunProgram(path, L"");
    EXPECT_EQ(list.ExitCode, 0u);
    EXPECT_EQ(list.Output, "site/index.html\n");
    EXPECT_EQ(RunProgram(path, L"qmp://site/index.html").Output, "second");
}

// An attached archive of zero bytes still runs and exits 0, printing nothing.
TEST_F(ResourceArchive, AnArchiveOfLengthZeroEndsTheProgramWithExitCodeZero) {
    const TRun run = RunProgram(Program({}), L"");
    EXPECT_EQ(run.ExitCode, 0u);
    EXPECT_EQ(run.Output, "");
}

// The unmodified probe has no archive resource, so its exit code must be non-zero.
TEST_F(ResourceArchive, AProgramWithoutTheResourceFailsToStart) {
    EXPECT_NE(RunProgram(Probe(), L"").ExitCode, 0u);
}

// Attached bytes that are not a zip archive must also end the program with a non-zero code.
TEST_F(ResourceArchive, AResourceThatIsNoArchiveFailsToStart) {
    const std::string text = "not a zip archive";
    EXPECT_NE(RunProgram(Program(TBytes(text.begin(), text.end())), L"").ExitCode, 0u);
}

} // namespace
