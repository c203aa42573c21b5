#pragma once

#include <string>
#include <string_view>

namespace prismet {

// The one anchor of a link label's caption, `<A HREF="target" ...>text</A>`. Attribute names
// and the tag are matched in any case; other attributes (such as TITLE) are skipped.
struct LinkCaption {
    std::string Target;
    std::string Text;

    // The anchor of `caption`; a caption without one gives its whole text and no target.
    static LinkCaption Parse(std::string_view caption);
};

// Whether a link target may be handed to the desktop's opener: it names a scheme ("://") or is a
// mail address ("MAILTO:" in any case). Anything else is not opened.
bool IsOpenableLinkTarget(std::string_view target);

} // namespace prismet
