#pragma once

#include "FormDescription.h"

namespace prismet {

// The description of the main window, applied by TFormMain when it is constructed.
const FormDescription& FormMainDescription();

} // namespace prismet
