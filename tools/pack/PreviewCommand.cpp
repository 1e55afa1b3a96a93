// `preview DIR`: the real runtime, reading the publication straight from DIR. The checks run
// first, as for build; the runtime then takes the folder from the environment and reloads the
// page whenever a file below it changes.
#include "tools/pack/BuildSteps.h"
#include "tools/pack/Commands.h"
#include "tools/pack/Files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Quillmark::Tools {

int RunPreviewCommand(int argc, char** argv) {
    const TArguments args = ParseArguments(argc, argv, {{"runtime", {"--runtime"}}});
    if (args.Positional.empty()) {
        throw EUsageError("usage: quillmark-pack preview DIR [--runtime PATH] [-- ARGUMENT...]");
    }
    const std::string folder = args.Positional[0];
    WarnAboutFindings(folder);
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(folder, ec).lexically_normal().string();
    const std::string runtime =
        args.Value("runtime").empty() ? DefaultRuntimePath() : args.Value("runtime");

    // The pages see the runtime's own path and the arguments after DIR.
    std::vector<char*> runtimeArgs{const_cast<char*>(runtime.c_str())};
    for (std::size_t i = 1; i < args.Positional.size(); ++i) {
        runtimeArgs.push_back(const_cast<char*>(args.Positional[i].c_str()));
    }
    runtimeArgs.push_back(nullptr);
    if (::setenv("QUILLMARK_PREVIEW", absolute.c_str(), 1) != 0) {
        throw EPackError(std::string("cannot set the environment: ") + std::strerror(errno));
    }
    ::execv(runtime.c_str(), runtimeArgs.data());
    throw EPackError(runtime + ": " + std::strerror(errno) + " (give the runtime with --runtime)");
}

} // namespace Quillmark::Tools
