// The main window on Qt's offscreen platform: the description applied, the key preview, the live
// colour read from the screen it is given, and the error report of a screen that cannot be read.
#include "Divider.h"
#include "GlyphButton.h"
#include "LinkLabel.h"
#include "ScreenSource.h"
#include "Swatch.h"
#include "UnMain.h"
#include "UnMainDescription.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <utility>

namespace prismet {
namespace {

class FormMainOffscreen : public testing::Test {};

// A screen of one colour that says when it is repainted.
class OneColourScreen final : public ScreenSource {
public:
    TColor Colour = 0x00123456;
    void Repaint(TColor colour) {
        Colour = colour;
        Q_EMIT Changed();
    }
    Updates UpdateMode() const override { return Updates::Signalled; }
    std::optional<ScreenPoint> PointerPosition() override { return ScreenPoint{1, 1}; }
    TColor ReadPixel(ScreenPoint) override { return Colour; }
};

TEST_F(FormMainOffscreen, TheLiveColourFollowsTheScreenTheWindowIsGiven) {
    auto owned = std::make_unique<OneColourScreen>();
    OneColourScreen& screen = *owned;
    TFormMain form(FormMainDescription(), std::move(owned));
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.Capture().LiveColor() == 0x00123456; }, 2000));
    screen.Repaint(0x00ABCDEF);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.Capture().LiveColor() == 0x00ABCDEF; }, 2000));
    EXPECT_EQ(form.Shape1->BrushColor(), 0x00ABCDEF);
}

TEST_F(FormMainOffscreen, LaysOutEveryComponentAtItsPlace) {
    TFormMain form(FormMainDescription(), nullptr);
    ASSERT_EQ(form.LayoutScale(), 1.0) << "the window font should measure 13 pixels";
    EXPECT_EQ(form.size(), QSize(180, 163));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.windowTitle(), "Prismet");
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    struct Place {
        QWidget* Widget;
        QRect Geometry;
    };
    for (const Place& place :
         {Place{form.Shape1, {2, 3, 127, 39}}, Place{form.Bevel1, {0, 72, 177, 9}},
          Place{form.SpeedButton1, {136, 4, 38, 38}}, Place{form.Shape2, {144, 82, 33, 47}},
          Place{form.DelphiColor, {43, 83, 94, 21}}, Place{form.HTMLColor, {43, 107, 94, 21}}})
        EXPECT_EQ(place.Widget->geometry(), place.Geometry)
            << place.Widget->objectName().toStdString();
    // Labels and the link size themselves to their text from their top-left corner.
    for (const auto& [label, corner] :
         {std::pair{form.Label1, QPoint(3, 88)}, std::pair{form.Label2, QPoint(3, 112)},
          std::pair{form.Label3, QPoint(26, 48)}, std::pair{form.Label4, QPoint(100, 48)},
          std::pair{form.Label5, QPoint(104, 48)}, std::pair{form.Label6, QPoint(100, 57)}})
        EXPECT_EQ(label->pos(), corner) << label->text().toStdString();
    EXPECT_EQ(form.Label4->text(), "|");
    EXPECT_EQ(form.Label6->text(), "V");
    EXPECT_TRUE(form.Label6->font().bold());
    EXPECT_FALSE(form.Label3->font().bold());
    EXPECT_EQ(form.Label3->text(), "CTRL+INVIO");
    EXPECT_EQ(form.JvHTLabel1->pos(), QPoint(8, 144));
    EXPECT_EQ(form.JvHTLabel1->height(), QFontMetrics(form.font()).height() + 1);
}

TEST_F(FormMainOffscreen, AFontOfAnotherHeightScalesTheWholeLayoutByOneFactor) {
    // The same window drawn for a face whose "0" was 26 pixels high: this face measures 13,
    // so every edge and the client size are halved, rounded to the nearest pixel.
    FormDescription description = FormMainDescription();
    description.TextHeight = 26;
    TFormMain form(description, nullptr);
    EXPECT_DOUBLE_EQ(form.LayoutScale(), 0.5);
    EXPECT_EQ(form.size(), QSize(90, 82));
    EXPECT_EQ(form.Shape1->geometry(), QRect(1, 2, 64, 19));
    EXPECT_EQ(form.SpeedButton1->geometry(), QRect(68, 2, 19, 19));
    EXPECT_EQ(form.DelphiColor->geometry(), QRect(22, 42, 47, 10));
    EXPECT_EQ(form.Label3->pos(), QPoint(13, 24));
}

TEST_F(FormMainOffscreen, OnlyTheTwoFieldsTakeFocusAndOnlyThreeControlsHaveHints) {
    TFormMain form(FormMainDescription(), nullptr);
    QStringList focusable, hinted;
    for (QWidget* child : form.findChildren<QWidget*>()) {
        if (child->focusPolicy() != Qt::NoFocus && child->isVisibleTo(&form))
            focusable << child->objectName();
        if (!child->toolTip().isEmpty())
            hinted << child->objectName() + "=" + child->toolTip();
    }
    focusable.sort();
    hinted.sort();
    EXPECT_EQ(focusable, QStringList({"DelphiColor", "HTMLColor"}));
    EXPECT_EQ(hinted, QStringList({"DelphiColor=Colore nel formato Delphi",
                                   "HTMLColor=Colore nel formato HTML",
                                   "SpeedButton1=Seleziona colore dalla tavolozza"}));
    EXPECT_EQ(form.DelphiColor->nextInFocusChain(), form.HTMLColor);
    EXPECT_TRUE(form.DelphiColor->isReadOnly());
    EXPECT_TRUE(form.HTMLColor->isReadOnly());
    EXPECT_TRUE(form.DelphiColor->text().isEmpty());
    EXPECT_EQ(form.Shape1->BrushColor(), clWhite);
    EXPECT_EQ(form.Shape2->BrushColor(), clWhite);
}

TEST_F(FormMainOffscreen, KeyPreviewCapturesCtrlEnterOnceAndPassesTheKeyOn) {
    TFormMain form(FormMainDescription(), nullptr);
    form.Timer1->stop();
    form.show();
    form.activateWindow();
    form.HTMLColor->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));

    QTest::keyClick(form.HTMLColor, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClick(form.HTMLColor, Qt::Key_Return, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(form.DelphiColor->text().isEmpty());

    QTest::keyClick(form.HTMLColor, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(form.DelphiColor->text(), "clWhite");
    EXPECT_EQ(form.HTMLColor->text(), "#FFFFFF");

    form.SetCapturedColor(0x00123456);
    EXPECT_EQ(form.Shape2->BrushColor(), 0x00123456);
    EXPECT_EQ(form.DelphiColor->text(), "$00123456");
    EXPECT_EQ(form.HTMLColor->text(), "#563412");
}

TEST_F(FormMainOffscreen, UnreadableScreenIsReportedOnceAndTheWindowGoesOn) {
    // There is no X server behind this platform, so every tick fails. The box is modal, so it
    // is looked at and closed from a timer that runs inside its loop.
    TFormMain form(FormMainDescription(), nullptr);
    int boxes = 0;
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                ++boxes;
                text = box->text();
                title = box->windowTitle();
                icon = box->icon();
                box->done(QMessageBox::Ok);
            }
    });
    closer.start(15);
    form.show();
    QTest::qWait(1000);

    EXPECT_EQ(boxes, 1) << "a failure at every tick is reported once";
    EXPECT_EQ(text, "Canvas does not allow drawing.");
    EXPECT_EQ(title, "Prismet");
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_TRUE(form.Timer1->isActive());
    EXPECT_EQ(form.Timer1->interval(), 10);
    EXPECT_EQ(form.Capture().LiveColor(), clWhite);
}

} // namespace
} // namespace prismet

// The application object lives on main's stack, so it goes before Qt's own statics do.
int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
