/*
 * Holds the whole main window as compile-time data: a table of components with their positions,
 * texts and handler names, and one form record that takes in that table and adds the window's own
 * settings. Callers reach it through the accessor at the end, which hands out the same constant
 * record on every call. Nothing here builds a widget or runs a handler.
 */
#include "UnMainDescription.h"

#include "MakerAddress.h"

#include <array>

namespace prismet {
namespace {

constexpr TColor clBtnFace = SystemColorRef(15);
constexpr TColor clWindowText = SystemColorRef(8);

using K = ComponentKind;

// The 15 must match the entries: one more fails to compile, and one fewer leaves a default
// component at the end. Members an entry omits keep their defaults. Label1 and Label2 sit five
// pixels lower than the fields beside them (88 against 83, 112 against 107), so move each pair
// together. Label4 and Label5 touch (100 + 4 = 104) and form an arrow with the V below.
constexpr std::array<ComponentDescription, 15> Components{{
    {.Kind = K::Swatch, .Name = "Shape1", .Left = 2, .Top = 3, .Width = 127, .Height = 39},
    {.Kind = K::Label,
     .Name = "Label1",
     .Left = 3,
     .Top = 88,
     .Width = 33,
     .Height = 13,
     .Text = "Delphi:"},
    {.Kind = K::Label,
     .Name = "Label2",
     .Left = 3,
     .Top = 112,
     .Width = 33,
     .Height = 13,
     .Text = "HTML:"},
    {.Kind = K::Label,
     .Name = "Label3",
     .Left = 26,
     .Top = 48,
     .Width = 63,
     .Height = 13,
     .Text = "CTRL+INVIO"},
    {.Kind = K::Label,
     .Name = "Label4",
     .Left = 100,
     .Top = 48,
     .Width = 4,
     .Height = 13,
     .Text = "|",
     .Style = FontStyle::Bold},
    {.Kind = K::Label,
     .Name = "Label5",
     .Left = 104,
     .Top = 48,
     .Width = 4,
     .Height = 13,
     .Text = "|",
     .Style = FontStyle::Bold},
    {.Kind = K::Label,
     .Name = "Label6",
     .Left = 100,
     .Top = 57,
     .Width = 9,
     .Height = 13,
     .Text = "V",
     .Style = FontStyle::Bold},
    {.Kind = K::Divider, .Name = "Bevel1", .Left = 0, .Top = 72, .Width = 177, .Height = 9},
    {.Kind = K::GlyphButton,
     .Name = "SpeedButton1",
     .Left = 136,
     .Top = 4,
     .Width = 38,
     .Height = 38,
     .Hint = "Seleziona colore dalla tavolozza",
     .OnClick = "SpeedButton1Click"},
    {.Kind = K::Swatch, .Name = "Shape2", .Left = 144, .Top = 82, .Width = 33, .Height = 47},
    {.Kind = K::LinkLabel,
     .Name = "JvHTLabel1",
     .Left = 8,
     .Top = 144,
     .Width = 126,
     .Height = 14,
     .Text = MakerLinkCaption},
    {.Kind = K::Field,
     .Name = "DelphiColor",
     .Left = 43,
     .Top = 83,
     .Width = 94,
     .Height = 21,
     .Hint = "Colore nel formato Delphi",
     .TabOrder = 0},
    {.Kind = K::Field,
     .Name = "HTMLColor",
     .Left = 43,
     .Top = 107,
     .Width = 94,
     .Height = 21,
     .Hint = "Colore nel formato HTML",
     .TabOrder = 1},
    {.Kind = K::Timer, .Name = "Timer1", .OnTimer = "Timer1Timer"},
    {.Kind = K::ColorDialog, .Name = "ColorDialog1"},
}};

constexpr FormDescription FormMain{
    .Caption = "Prismet",
    .ClientWidth = 180,
    .ClientHeight = 163,
    .Color = clBtnFace,
    .FontName = "MS Sans Serif",
    .FontHeight = 11,
    .FontColor = clWindowText,
    .PixelsPerInch = 96,
    .TextHeight = 13,
    .OnCreate = "FormCreate",
    .OnKeyDown = "FormKeyDown",
    .Components = Components,
};

} // namespace

// The record has static storage, so the reference stays valid while the program runs.
const FormDescription& FormMainDescription() {
    return FormMain;
}

} // namespace prismet
