#pragma once

#include <string>
#include <string_view>

namespace prismet {

// The text of the error box for an error `message`: the message with "." added when its last
// character sorts after ".".
std::string ErrorBoxText(std::string_view message);

} // namespace prismet
