/*
 * Splits a link caption into target and text by plain searching, not with an HTML parser. Tags and
 * names are looked up in an upper-cased copy while the results are cut from the original, so the
 * target keeps its case. That relies on Upper changing byte by byte, which leaves every offset the
 * same in both strings.
 */
#include "LinkCaption.h"

#include <algorithm>
#include <cctype>

namespace prismet {
namespace {

std::string Upper(std::string_view text) {
    std::string upper(text);
    std::ranges::transform(upper, upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

// The value of attribute `name` (upper case) in the tag text `tag`, quoted or not.
std::string Attribute(std::string_view tag, std::string_view name) {
    const std::string upper = Upper(tag);
    std::size_t at = 0;
    while ((at = upper.find(name, at)) != std::string::npos) {
        // The name counts only at the start of the tag or after white space, so DATA-HREF= does
        // not pass for HREF=.
        const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(upper[at - 1]));
        std::size_t pos = at + name.size();
        while (pos < upper.size() && upper[pos] == ' ')
            ++pos;
        if (!starts || pos >= upper.size() || upper[pos] != '=') {
            at += name.size();
            continue;
        }
        ++pos;
        while (pos < upper.size() && upper[pos] == ' ')
            ++pos;
        if (pos < tag.size() && (tag[pos] == '"' || tag[pos] == '\'')) {
            const std::size_t end = tag.find(tag[pos], pos + 1);
            return std::string(tag.substr(
                pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1));
        }
        // An unquoted value ends at a space; when none follows, the oversized count is clamped by
        // substr to the rest of the tag.
        const std::size_t end = tag.find_first_of(" >", pos);
        return std::string(tag.substr(pos, end - pos));
    }
    return {};
}

} // namespace

LinkCaption LinkCaption::Parse(std::string_view caption) {
    const std::string upper = Upper(caption);
    const std::size_t open = upper.find("<A");
    const std::size_t openEnd = open == std::string::npos ? open : upper.find('>', open);
    if (openEnd == std::string::npos)
        return {{}, std::string(caption)};
    const std::size_t close = upper.find("</A>", openEnd);
    // For <A HREF="u">t</A>, open is 0 and openEnd 11, so the tag is the 9 characters from offset
    // 2, and the text is the one at 12. Without a closing tag the text runs to the caption's end.
    const std::string_view tag = caption.substr(open + 2, openEnd - open - 2);
    return {
        Attribute(tag, "HREF"),
        std::string(caption.substr(openEnd + 1, close == std::string::npos ? std::string_view::npos
                                                                           : close - openEnd - 1))};
}

bool IsOpenableLinkTarget(std::string_view target) {
    return target.find("://") != std::string_view::npos ||
           Upper(target).find("MAILTO:") != std::string::npos;
}

} // namespace prismet
