// The password check must take as long for a near miss as for a far one, and must not reveal the
// password's length: compare the time per typed length across passwords and mismatch places.
#include "runtime/RestrictedForm.h"

#include <benchmark/benchmark.h>

#include <string>

using Quillmark::Runtime::PasswordMatches;

namespace {

// range(0): password length; range(1): where the typed text first differs (-1: nowhere).
void BM_PasswordMatches(benchmark::State& state) {
    const std::u16string password(static_cast<std::size_t>(state.range(0)), u'k');
    std::u16string typed(32, u'k');
    if (state.range(1) >= 0) {
        typed[static_cast<std::size_t>(state.range(1))] = u'x';
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(PasswordMatches(typed, password));
    }
}

} // namespace

BENCHMARK(BM_PasswordMatches)
    ->Args({32, -1})
    ->Args({32, 0})
    ->Args({32, 31})
    ->Args({4, -1})
    ->Args({64, -1})
    ->Args({1024, 0});
BENCHMARK_MAIN();
