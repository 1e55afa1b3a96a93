#pragma once

#include <string>
#include <vector>

// The mistakes in a publication folder that a reader would otherwise meet: a missing start page,
// template references and local addresses that name no file, settings that are misspelled or
// do not parse, a settings text that will be decoded in the wrong encoding.
namespace Quillmark::Tools {

struct TFinding {
    bool Error = false; // else a warning
    std::string File;   // relative to the folder
    int Line = 0;       // 1-based; 0 when the finding concerns the whole file
    std::string Message;
};

// Throws EPackError when folder cannot be read at all.
std::vector<TFinding> CheckPublication(const std::string& folder);

// "FILE:LINE: error: MESSAGE" (or "warning:"); without the severity, "FILE:LINE: MESSAGE".
std::string FormatFinding(const TFinding& finding, bool withSeverity = true);

} // namespace Quillmark::Tools
