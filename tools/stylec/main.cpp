// Build step: compiles the readable style sources of resources/styles/ (NAME.style with a header
// and a palette, plus families/*.css) into stored style definitions and writes them as a C++
// table for StoredStyles().
#include "shared/StyleDefinition.h"
#include "shared/Text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Quillmark::Shared;

namespace {

const char* const kRequiredKeys[] = {"window_bg",  "window_fg",       "border",        "title_bg",
                                     "title_bg2",  "title_fg",        "button_bg",     "button_bg2",
                                     "button_fg",  "button_hover_bg", "button_border", "base_bg",
                                     "base_fg",    "selected_bg",     "selected_fg",   "menu_bg",
                                     "menu_fg",    "scroll_trough",   "scroll_slider", "accent",
                                     "tooltip_bg", "tooltip_fg",      "radius"};

struct TSource {
    std::string ResourceName;
    std::map<std::string, std::string> Header;
    std::vector<std::pair<std::string, std::string>> Palette;
};

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "quillmark-stylec: %s\n", message.c_str());
    std::exit(1);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Die("cannot read " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

TSource ParseSource(const fs::path& path) {
    TSource source;
    source.ResourceName = path.stem().string();
    std::istringstream lines(ReadAll(path));
    std::string line;
    bool palette = false;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line == "[palette]") {
            palette = true;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            Die(path.string() + ":" + std::to_string(number) + ": expected key = value");
        }
        const auto key = Trim(line.substr(0, eq));
        const auto value = Trim(line.substr(eq + 1));
        if (palette) {
            source.Palette.emplace_back(key, value);
        } else {
            source.Header[key] = value;
        }
    }
    return source;
}

std::string Substitute(std::string css, const TSource& source) {
    for (const auto& [key, value] : source.Palette) {
        const std::string token = "${" + key + "}";
        for (auto at = css.find(token); at != std::string::npos; at = css.find(token, at)) {
            css.replace(at, token.size(), value);
            at += value.size();
        }
    }
    if (const auto left = css.find("${"); left != std::string::npos) {
        Die(source.ResourceName + ": unknown value " + css.substr(left, 24));
    }
    return css;
}

TStyleDefinition Compile(const TSource& source, const fs::path& families) {
    const auto header = [&](const char* key) {
        const auto it = source.Header.find(key);
        return it == source.Header.end() ? std::string() : it->second;
    };
    TStyleDefinition style;
    style.Name = Utf8ToUtf16(header("name"));
    style.Version = Utf8ToUtf16(header("version"));
    style.Author = Utf8ToUtf16(header("author"));
    style.Email = Utf8ToUtf16(header("email"));
    style.Url = Utf8ToUtf16(header("url"));
    if (style.Name.empty() || style.Version != u"1.0") {
        Die(source.ResourceName + ": needs a name and version 1.0");
    }
    for (const char* key : kRequiredKeys) {
        const bool present = std::any_of(source.Palette.begin(), source.Palette.end(),
                                         [&](const auto& entry) { return entry.first == key; });
        if (!present) {
            Die(source.ResourceName + ": palette lacks " + key);
        }
    }
    std::string css = "/* " + header("name") + " */\n";
    for (const auto& [key, value] : source.Palette) {
        style.Palette.emplace_back(Utf8ToUtf16(key), Utf8ToUtf16(value));
        if (value.starts_with('#')) {
            if (!ParseColor(Utf8ToUtf16(value))) {
                Die(source.ResourceName + ": bad colour " + key + " = " + value);
            }
            css += "@define-color qm_" + key + " " + value + ";\n";
        }
    }
    css += Substitute(ReadAll(families / "base.css"), source);
    const auto family = header("family");
    if (!family.empty()) {
        css += Substitute(ReadAll(families / (family + ".css")), source);
    }
    style.Css = Utf8ToUtf16(css);
    return style;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        Die("usage: quillmark-stylec OUTPUT.cpp STYLES_FOLDER");
    }
    const fs::path folder = argv[2];
    std::vector<fs::path> sources;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".style") {
            sources.push_back(entry.path());
        }
    }
    std::sort(sources.begin(), sources.end());

    std::string out = "// Generated from resources/styles/ by quillmark-stylec. Do not edit.\n"
                      "#include \"shared/StylesUtils.h\"\n\n#include <cstdint>\n\nnamespace {\n";
    std::string table;
    std::vector<std::u16string> names;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto source = ParseSource(sources[i]);
        const auto style = Compile(source, folder / "families");
        for (const auto& name : names) {
            if (AsciiEqualsIgnoreCase(name, style.Name)) {
                Die("two styles named " + Utf16ToUtf8(name));
            }
        }
        names.push_back(style.Name);
        const auto bytes = EncodeStyleDefinition(style);
        out += "const std::uint8_t kStyle" + std::to_string(i) + "[] = {";
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            out += (b % 24 == 0 ? "\n    " : "") + std::to_string(bytes[b]) + ",";
        }
        out += "\n};\n";
        table += "    {\"" + source.ResourceName + "\", kStyle" + std::to_string(i) + "},\n";
    }
    out += "const Quillmark::Shared::TStoredStyle kStyles[] = {\n" + table +
           "};\n} // namespace\n\nnamespace Quillmark::Shared {\n\n"
           "std::span<const TStoredStyle> StoredStyles() {\n    return kStyles;\n}\n\n"
           "} // namespace Quillmark::Shared\n";

    const fs::path target = argv[1];
    const fs::path temporary = target.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary);
        file << out;
        if (!file) {
            Die("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, target);
    return 0;
}
