/*
 * Ends a message with a full stop where needed; an empty message stays empty.
 */
#include "ErrorText.h"

namespace prismet {

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text.push_back('.');
    return text;
}

} // namespace prismet
