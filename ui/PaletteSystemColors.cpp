#include "PaletteSystemColors.h"

#include "QtColor.h"

#include <QGuiApplication>
#include <array>

namespace prismet {
namespace {

using Group = QPalette::ColorGroup;
using Role = QPalette::ColorRole;

struct RoleRow {
    Group ColorGroup;
    Role ColorRole;
};

// Index by index, the palette colour that plays the system colour's part on this desktop.
constexpr std::array<RoleRow, 31> Roles{{
    {Group::Active, Role::Button},            // 0 scroll bar
    {Group::Active, Role::Dark},              // 1 desktop background
    {Group::Active, Role::Highlight},         // 2 active caption
    {Group::Inactive, Role::Highlight},       // 3 inactive caption
    {Group::Active, Role::Window},            // 4 menu
    {Group::Active, Role::Base},              // 5 window
    {Group::Active, Role::Shadow},            // 6 window frame
    {Group::Active, Role::WindowText},        // 7 menu text
    {Group::Active, Role::Text},              // 8 window text
    {Group::Active, Role::HighlightedText},   // 9 caption text
    {Group::Active, Role::Window},            // 10 active border
    {Group::Inactive, Role::Window},          // 11 inactive border
    {Group::Active, Role::Dark},              // 12 application workspace
    {Group::Active, Role::Highlight},         // 13 highlight
    {Group::Active, Role::HighlightedText},   // 14 highlighted text
    {Group::Active, Role::Button},            // 15 button face
    {Group::Active, Role::Dark},              // 16 button shadow
    {Group::Disabled, Role::Text},            // 17 grey text
    {Group::Active, Role::ButtonText},        // 18 button text
    {Group::Inactive, Role::HighlightedText}, // 19 inactive caption text
    {Group::Active, Role::Light},             // 20 button highlight
    {Group::Active, Role::Shadow},            // 21 3D dark shadow
    {Group::Active, Role::Midlight},          // 22 3D light
    {Group::Active, Role::ToolTipText},       // 23 tooltip text
    {Group::Active, Role::ToolTipBase},       // 24 tooltip background
    {Group::NColorGroups, Role::NoRole},      // 25 names no system colour
    {Group::Active, Role::Link},              // 26 hot-tracked item
    {Group::Active, Role::Highlight},         // 27 active caption gradient
    {Group::Inactive, Role::Highlight},       // 28 inactive caption gradient
    {Group::Active, Role::Highlight},         // 29 menu highlight
    {Group::Active, Role::Window},            // 30 menu bar
}};

} // namespace

std::optional<std::pair<QPalette::ColorGroup, QPalette::ColorRole>>
PaletteSystemColors::RoleOf(int index) {
    if (index < 0 || index >= static_cast<int>(Roles.size()))
        return std::nullopt;
    const RoleRow& row = Roles[static_cast<std::size_t>(index)];
    if (row.ColorRole == Role::NoRole)
        return std::nullopt;
    return std::pair{row.ColorGroup, row.ColorRole};
}

TColor PaletteSystemColors::GetSysColor(int index) const {
    const auto role = RoleOf(index);
    if (!role)
        return clBlack;
    return FromQColor(QGuiApplication::palette().color(role->first, role->second));
}

} // namespace prismet
