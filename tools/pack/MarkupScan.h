#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The addresses a browser would load from a page or a style sheet, read from its markup as an
// HTML tokenizer reads it: from the attributes of real tags and from style sheets only, never
// from text (escaped samples, <pre> and <code> blocks), comments, script text or the text of
// <textarea> and <title>.
namespace Quillmark::Tools {

struct TMarkupAddress {
    std::size_t Offset = 0; // into the scanned text: where the attribute or "url(" stands
    std::u16string Address; // with character references decoded, untrimmed
};

// href, src and srcset (each candidate) of every tag; url() and @import of <style> elements
// and of style attributes. In the order they stand in the page.
std::vector<TMarkupAddress> PageAddresses(std::u16string_view page);

// url() and @import addresses of a style sheet, outside its comments; offsets count from base.
void StyleSheetAddresses(std::u16string_view sheet, std::size_t base,
                         std::vector<TMarkupAddress>& out);

// The text of an attribute value with its character references decoded (the common named
// ones and numeric ones); an unknown reference stays as written.
std::u16string DecodeCharacterReferences(std::u16string_view value);

} // namespace Quillmark::Tools
