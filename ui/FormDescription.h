#pragma once

#include "TColor.h"

#include <span>
#include <string_view>

namespace prismet {

// The kinds of component a window description can create.
enum class ComponentKind {
    Timer,
    Swatch,
    Label,
    Divider,
    GlyphButton,
    ColorDialog,
    LinkLabel,
    Field
};

enum class FontStyle { Regular, Bold };

// One component of a window: its class, name, place (client pixels at 96 dpi), texts, settings and
// the names of its event handlers. Empty texts and names mean "not set".
struct ComponentDescription {
    ComponentKind Kind;
    std::string_view Name;
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    std::string_view Text = {};
    std::string_view Hint = {};
    FontStyle Style = FontStyle::Regular;
    int TabOrder = -1;
    std::string_view OnClick = {};
    std::string_view OnTimer = {};
};

// A whole window: its own settings and its components in creation (and painting) order.
struct FormDescription {
    std::string_view Caption;
    int ClientWidth;
    int ClientHeight;
    TColor Color;
    std::string_view FontName;
    int FontHeight; // character height in pixels at PixelsPerInch
    TColor FontColor;
    int PixelsPerInch;
    int TextHeight; // height of the text "0" in the window font at PixelsPerInch
    std::string_view OnCreate;
    std::string_view OnKeyDown;
    std::span<const ComponentDescription> Components;
};

} // namespace prismet
