/*
 * Maps a file extension to a content type by a linear, case-insensitive scan of a fixed table;
 * both lookups funnel into ContentTypeOfName, the address form first cutting off any query or
 * fragment.
 */
#include "shared/ContentTypes.h"

#include "shared/Text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace Quillmark::Shared {

namespace {

// Scripts carry no charset: a book's scripts are decoded as its pages are, as before.
constexpr std::array<std::pair<std::u16string_view, std::string_view>, 42> kTypes = {{
    {u"wasm", "application/wasm"}, {u"js", "text/javascript"},
    {u"mjs", "text/javascript"},   {u"cjs", "text/javascript"},
    {u"css", "text/css"},          {u"json", "application/json"},
    {u"map", "application/json"},  {u"webmanifest", "application/manifest+json"},
    {u"svg", "image/svg+xml"},     {u"woff", "font/woff"},
    {u"woff2", "font/woff2"},      {u"ttf", "font/ttf"},
    {u"otf", "font/otf"},          {u"eot", "application/vnd.ms-fontobject"},
    {u"png", "image/png"},         {u"apng", "image/apng"},
    {u"jpg", "image/jpeg"},        {u"jpeg", "image/jpeg"},
    {u"jpe", "image/jpeg"},        {u"gif", "image/gif"},
    {u"webp", "image/webp"},       {u"avif", "image/avif"},
    {u"bmp", "image/bmp"},         {u"ico", "image/x-icon"},
    {u"cur", "image/x-icon"},      {u"tif", "image/tiff"},
    {u"tiff", "image/tiff"},       {u"mp3", "audio/mpeg"},
    {u"wav", "audio/wav"},         {u"ogg", "audio/ogg"},
    {u"oga", "audio/ogg"},         {u"opus", "audio/ogg"},
    {u"flac", "audio/flac"},       {u"m4a", "audio/mp4"},
    {u"aac", "audio/aac"},         {u"weba", "audio/webm"},
    {u"mp4", "video/mp4"},         {u"m4v", "video/mp4"},
    {u"webm", "video/webm"},       {u"ogv", "video/ogg"},
    {u"mov", "video/quicktime"},   {u"pdf", "application/pdf"},
}};

} // namespace

std::optional<std::string_view> ContentTypeOfName(std::u16string_view name) {
    const std::size_t slash = name.find_last_of(u"/\\");
    const std::u16string_view last =
        slash == std::u16string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = last.rfind(u'.');
    if (dot == std::u16string_view::npos) {
        return std::nullopt;
    }
    // The extension is everything after the last dot: "a/b.tar.gz" looks up "gz", which the table
    // lacks, and a trailing dot gives an empty extension that matches nothing.
    const std::u16string_view extension = last.substr(dot + 1);
    const auto found = std::find_if(kTypes.begin(), kTypes.end(), [extension](const auto& type) {
        return AsciiEqualsIgnoreCase(type.first, extension);
    });
    return found == kTypes.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string_view> ContentTypeOfUrl(std::u16string_view url) {
    // With neither character present, end is npos and substr keeps the whole address. Example:
    // "qmp:/x/app.wasm?v=2#top" gives application/wasm.
    const std::size_t end = url.find_first_of(u"?#");
    return ContentTypeOfName(url.substr(0, end));
}

} // namespace Quillmark::Shared
