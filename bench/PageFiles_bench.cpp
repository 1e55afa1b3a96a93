// What the safe write of appWriteFile costs against a plain overwrite, and a whole-file read.
#include "runtime/MainForm.h"
#include "runtime/PageFiles.h"
#include "shared/Text.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace Quillmark;

// Scratch folder for one benchmark run, removed with everything in it when the object goes out of
// scope. Path ends with a slash so that callers can append a file name directly; when mkdtemp
// fails, Path stays empty.
struct TFolder {
    TFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX of pattern's own buffer in place, so pattern then holds the
        // created folder's name.
        Path = ::mkdtemp(pattern.data()) != nullptr ? pattern + "/" : std::string();
    }
    ~TFolder() { std::filesystem::remove_all(Path); }
    std::string Path;
};

// Grows the text one 41-unit line at a time until it holds at least bytes UTF-16 units. For 1 <<
// 10 that is 25 lines, or 1,025 units, while the byte count reported uses 1,024.
std::u16string PageText(std::int64_t bytes) {
    std::u16string text;
    while (static_cast<std::int64_t>(text.size()) < bytes) {
        text += u"A line of page text written by a script.\n";
    }
    return text;
}

// The form's program folder is the scratch folder, so the relative name notes.txt lands there.
// Every iteration after the first replaces an existing file.
void BM_WriteFileAtomic(benchmark::State& state) {
    TFolder folder;
    Runtime::TMainFormContext context;
    context.ProgramDir = Shared::Utf8ToUtf16(folder.Path);
    Runtime::TMainForm form(std::move(context));
    const std::u16string text = PageText(state.range(0));
    for (auto _ : state) {
        form.WriteFile(u"notes.txt", text);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WriteFileAtomic)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Baseline: the same size of plain bytes written straight to the full path through WriteWholeFile,
// without the form.
void BM_PlainOverwrite(benchmark::State& state) {
    TFolder folder;
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    const std::u16string path = Shared::Utf8ToUtf16(folder.Path + "notes.txt");
    for (auto _ : state) {
        Runtime::WriteWholeFile(
            path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainOverwrite)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_ReadFile(benchmark::State& state) {
    TFolder folder;
    Runtime::TMainFormContext context;
    context.ProgramDir = Shared::Utf8ToUtf16(folder.Path);
    Runtime::TMainForm form(std::move(context));
    // Written once before timing so that every timed read finds the file.
    form.WriteFile(u"notes.txt", PageText(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(form.ReadFile(u"notes.txt"));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadFile)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
