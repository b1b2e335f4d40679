// The widget kit on a real QApplication (offscreen platform).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QImage>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include "ui_kit/accessible.h"
#include "ui_kit/theme.h"
#include "ui_kit/widgets.h"

namespace ui {
namespace {

// Puts the scale state back to 1.0 / 1.0 / 1.0 around each test.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    set_zoom(1.0);
    init_scaling_dpi(96);
  }
  QWidget host;
};

QColor pixel(QWidget& w, int x, int y) {
  QImage img = w.grab().toImage();
  return img.pixelColor(x, y);
}

TEST_F(KitTest, ButtonColourTable) {
  struct Case {
    QString kind;
    bool enabled, hover;
    Btn::Colors expect;
  } cases[] = {
      {"primary", true, false, {QColor(GOLD), QColor(ON_GOLD), std::nullopt}},
      {"primary", true, true, {QColor(GOLD_HI), QColor(ON_GOLD), std::nullopt}},
      {"primary", false, false, {QColor(CARD), QColor(GOLD_DIM), QColor(LINE)}},
      {"danger", true, false, {QColor(CARD), QColor(RED), QColor(RED)}},
      {"danger", true, true, {QColor(CARD_HI), QColor(RED), QColor(RED)}},
      {"danger", false, false, {QColor(CARD), QColor(TEXT_FAINT), QColor(LINE)}},
      {"ghost", true, false, {QColor(CARD), QColor(GOLD), QColor(LINE)}},
      {"ghost", true, true, {QColor(CARD_HI), QColor(GOLD), QColor(LINE)}},
      {"ghost", false, false, {QColor(CARD), QColor(TEXT_FAINT), QColor(LINE)}},
      {"odd", true, false, {QColor(CARD), QColor(GOLD), QColor(LINE)}},
      {"odd", true, true, {QColor(CARD_HI), QColor(GOLD), QColor(LINE)}},
  };
  for (const auto& c : cases) {
    Btn b(&host, "按鈕", {}, c.kind);
    b._set_hover(c.hover);
    b.set_enabled(c.enabled);
    EXPECT_EQ(b._colors(), c.expect) << c.kind.toStdString() << c.enabled << c.hover;
    // The face is drawn in the face colour: sample the middle of the left part.
    EXPECT_EQ(pixel(b, 8, b._ch / 2), c.expect.face) << c.kind.toStdString();
  }
}

TEST_F(KitTest, PressesAndCursor) {
  int calls = 0;
  Btn b(&host, "上鎖", [&] { ++calls; });
  QTest::mousePress(&b, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
  QTest::mousePress(&b, Qt::RightButton);
  EXPECT_EQ(calls, 1);
  b.set_enabled(false);
  EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor);
  QTest::mousePress(&b, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
  b.set_enabled(true);
  EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor);
  QTest::mousePress(&b, Qt::LeftButton);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(b.focusPolicy(), Qt::NoFocus);
  // Hover does not change while disabled.
  b.set_enabled(false);
  b._set_hover(true);
  EXPECT_FALSE(b._hover);
}

TEST_F(KitTest, GlowAndText) {
  Btn b(&host, "確定", {}, "ghost");
  const int before = b.draws();
  b.set_glow(QColor(GREEN));
  EXPECT_EQ(b.draws(), before + 1);
  b.set_glow(QColor(GREEN));
  EXPECT_EQ(b.draws(), before + 1);  // same colour: no redraw
  EXPECT_EQ(pixel(b, 2, b._ch / 2), QColor(GREEN));
  b.set_glow();
  EXPECT_FALSE(b._glow.has_value());
  EXPECT_NE(pixel(b, 2, b._ch / 2), QColor(GREEN));

  const QSize size = b.size();
  b.set_text("換個字");
  EXPECT_EQ(b.size(), size);
  set_zoom(1.25);
  b.set_text("更寬", 200);
  EXPECT_EQ(b.width(), 250);
  EXPECT_EQ(b.height(), size.height());
}

TEST_F(KitTest, ButtonKeepsItsSizeWhenTheZoomChanges) {
  Btn b(&host, "A+", {}, "primary", 140, 38, 9, 10);
  const QSize size = b.size();
  EXPECT_EQ(size, QSize(140, 38));
  EXPECT_EQ(f(b._font_size, true).size, 10);
  ASSERT_TRUE(bump_zoom(ZOOM_STEP));
  ASSERT_TRUE(bump_zoom(ZOOM_STEP));
  EXPECT_EQ(b.size(), size);
  EXPECT_EQ(f(b._font_size, true).size, 12);  // the caption's font follows at the next draw
  Btn fresh(&host, "A+", {}, "primary", 140, 38, 9, 10);
  EXPECT_EQ(fresh.size(), QSize(168, 46));
}

TEST_F(KitTest, ZoomSequences) {
  std::vector<double> up;
  while (bump_zoom(ZOOM_STEP)) up.push_back(USER_ZOOM);
  EXPECT_EQ(up, (std::vector<double>{1.1, 1.2, 1.3, 1.4, 1.5, 1.6}));
  EXPECT_DOUBLE_EQ(SCALE, 1.6);
  set_zoom(1.0);
  std::vector<double> down;
  while (bump_zoom(-ZOOM_STEP)) down.push_back(USER_ZOOM);
  EXPECT_EQ(down, (std::vector<double>{0.9, 0.8}));
  set_zoom(1.57);
  EXPECT_TRUE(bump_zoom(ZOOM_STEP));
  EXPECT_DOUBLE_EQ(USER_ZOOM, 1.6);

  const struct {
    std::optional<double> in;
    double out;
  } table[] = {{std::nullopt, 1.0}, {0.0, 1.0}, {5.0, 1.6}, {0.5, 0.8}, {1.234, 1.23}, {1.1, 1.1}};
  for (const auto& c : table) {
    set_zoom(c.in);
    EXPECT_DOUBLE_EQ(USER_ZOOM, c.out);
  }
}

TEST_F(KitTest, ScreensPixelsAndFonts) {
  const struct {
    double dpi, base;
  } screens[] = {{72, 1.0}, {96, 1.0}, {144, 1.5}, {240, 2.0}, {0, 1.0}};
  for (const auto& s : screens) {
    init_scaling_dpi(s.dpi);
    EXPECT_DOUBLE_EQ(BASE_SCALE, s.base) << s.dpi;
  }
  init_scaling_dpi(144);
  EXPECT_DOUBLE_EQ(POINT_FACTOR, 2.0);
  EXPECT_EQ(px(3), 4);  // 4.5 -> 4
  EXPECT_EQ(px(5), 8);  // 7.5 -> 8
  init_scaling_dpi(96);
  set_zoom(1.25);
  EXPECT_EQ(px(10), 12);  // 12.5 -> 12
  EXPECT_EQ(px(2), 2);    // 2.5 -> 2

  set_zoom(0.8);
  EXPECT_EQ(f(8).size, 7);
  EXPECT_EQ(f(9).size, 7);
  EXPECT_EQ(mono(9).size, 7);
  set_zoom(1.6);
  EXPECT_EQ(f(10, true).size, 16);
  EXPECT_TRUE(f(10, true).bold);
  EXPECT_FALSE(f().bold);

  // A zoom in force at start does not enter the point factor; two starts agree.
  set_zoom(1.2);
  init_scaling_dpi(96);
  const double first = BASE_SCALE;
  init_scaling_dpi(96);
  EXPECT_DOUBLE_EQ(BASE_SCALE, first);
  EXPECT_DOUBLE_EQ(POINT_FACTOR, 96.0 / 72.0);
  EXPECT_EQ(f(10).size, 12);
  EXPECT_EQ(f(10).qfont().pixelSize(), 16);
  init_scaling(&host);  // the real screen: any answer is within range
  EXPECT_GE(BASE_SCALE, 1.0);
  EXPECT_LE(BASE_SCALE, 2.0);
}

TEST_F(KitTest, CenterWindow) {
  EXPECT_EQ(center_rect(860, 820, QSize(1366, 768)), QRect(253, 10, 860, 688));
  EXPECT_EQ(center_rect(480, 300, QSize(1920, 1080)), QRect(720, 360, 480, 300));
  QWidget win;
  EXPECT_EQ(center_window(&win, 480, 300, QSize(1920, 1080)), QRect(720, 360, 480, 300));
  EXPECT_EQ(win.size(), QSize(480, 300));
}

TEST_F(KitTest, RoundRectShape) {
  QPainterPath p = round_rect_path(0, 0, 100, 40, 10);
  EXPECT_EQ(p.boundingRect(), QRectF(0, 0, 100, 40));
  EXPECT_TRUE(p.contains(QPointF(50, 20)));
  EXPECT_TRUE(p.contains(QPointF(5, 20)));      // straight side
  EXPECT_FALSE(p.contains(QPointF(0.5, 0.5)));  // rounded corner
  // The rounding spans half the radius: a point 6 in from the corner on the diagonal is in.
  EXPECT_TRUE(p.contains(QPointF(6, 6)));
}

TEST_F(KitTest, DotsEntriesAndSections) {
  Dot d(&host);
  EXPECT_EQ(d.state, "unknown");
  const struct {
    QString state;
    const char* color;
  } lamps[] = {{"up", GREEN}, {"down", RED}, {"busy", WARN}, {"locked", TEXT_FAINT}};
  for (const auto& l : lamps) {
    d.set(l.state);
    EXPECT_EQ(d.state, l.state);
    EXPECT_EQ(pixel(d, d.width() / 2, d.height() / 2), QColor(l.color));
  }

  Entry e(&host, "", 24, QChar(0x25CF));
  e.setText(QString::fromUtf8("  word\u3000"));
  EXPECT_EQ(e.text(), "word");
  e.setText(QString::fromUtf8(" two words "));
  EXPECT_EQ(e.text(), "two words");
  e.set_text("abc");
  EXPECT_EQ(e.displayText(), QString::fromUtf8("●●●"));
  Entry plain(&host, "初始");
  EXPECT_EQ(plain.text(), "初始");
  EXPECT_EQ(plain.displayText(), "初始");

  QWidget* row = section(&host, "設定");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(palette_color("GOLD"), QColor(GOLD));
  EXPECT_FALSE(palette_color("NOPE").isValid());
}

QColor tag_color(LogBox& log, int block) {
  QTextCursor c(log.txt->document()->findBlockByNumber(block));
  c.movePosition(QTextCursor::NextCharacter);
  return c.charFormat().foreground().color();
}

TEST_F(KitTest, LogLinesAndTags) {
  LogBox log(&host, 5);
  EXPECT_TRUE(log.txt->isReadOnly());
  log.write("one\n", "ok");
  log.write("two", "err");
  log.write("three\nfour", "warn");
  log.write("five", "");
  log.write("six", "dim");
  log.write("seven", "cmd");
  EXPECT_EQ(log.txt->toPlainText(), "one\ntwo\nthree\nfour\nfive\nsix\nseven\n");
  const QColor expect[] = {QColor(GREEN), QColor(ERR),        QColor(WARN), QColor(WARN),
                           QColor(TEXT),  QColor(TEXT_FAINT), QColor(GOLD)};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(tag_color(log, i), expect[i]) << i;
  EXPECT_EQ(log.txt->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
  log.clear();
  EXPECT_EQ(log.txt->toPlainText(), "");
}

// What assistive technology sees, asked in process through QAccessible.
TEST_F(KitTest, AccessibleButtonIsAPushButtonThatPresses) {
  install_accessibility();
  int presses = 0;
  Btn b(&host, "＋ 加密一個資料夾…", [&] { ++presses; });
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&b);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_EQ(a->text(QAccessible::Name), "＋ 加密一個資料夾…");
  EXPECT_FALSE(a->state().disabled);
  ASSERT_NE(a->actionInterface(), nullptr);
  const QString press = QAccessibleActionInterface::pressAction();
  EXPECT_EQ(a->actionInterface()->actionNames(), QStringList{press});
  a->actionInterface()->doAction(press);
  EXPECT_EQ(presses, 1);
  b.set_enabled(false);
  EXPECT_TRUE(a->state().disabled);
  a->actionInterface()->doAction(press);  // nothing while disabled, as with a click
  EXPECT_EQ(presses, 1);
  b.set_enabled(true);
  b.set_text("上鎖");
  EXPECT_EQ(a->text(QAccessible::Name), "上鎖");
  a->actionInterface()->doAction(press);
  EXPECT_EQ(presses, 2);
}

TEST_F(KitTest, AccessibleEntryLogDotAndWindow) {
  install_accessibility();
  QLabel label("密碼", &host);
  Entry masked(&host, "", 24, QChar(0x25CF));
  label.setBuddy(&masked);
  masked.setText("secret-pw");
  QAccessibleInterface* e = QAccessible::queryAccessibleInterface(&masked);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->role(), QAccessible::EditableText);
  EXPECT_TRUE(e->state().passwordEdit);
  EXPECT_EQ(e->text(QAccessible::Name), "密碼");
  EXPECT_FALSE(e->text(QAccessible::Value).contains("secret"));
  Entry plain(&host, "abc");
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(&plain)->state().passwordEdit);

  LogBox log(&host, 5);
  log.write("第一行", "ok");
  QAccessibleInterface* t = QAccessible::queryAccessibleInterface(log.txt);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->role(), QAccessible::EditableText);
  EXPECT_TRUE(t->state().readOnly);
  EXPECT_TRUE(t->state().multiLine);
  ASSERT_NE(t->textInterface(), nullptr);
  EXPECT_TRUE(t->textInterface()->text(0, t->textInterface()->characterCount()).contains("第一行"));

  Dot dot(&host);
  dot.set("up");
  QAccessibleInterface* d = QAccessible::queryAccessibleInterface(&dot);
  EXPECT_EQ(d->role(), QAccessible::Indicator);
  EXPECT_EQ(d->text(QAccessible::Name), "up");
  dot.setAccessibleName("USB KEY");
  EXPECT_EQ(d->text(QAccessible::Name), "USB KEY");
  EXPECT_EQ(d->text(QAccessible::Value), "up");

  QWidget window;
  window.setWindowTitle("加密資料夾");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&window)->text(QAccessible::Name), "加密資料夾");
}

}  // namespace
}  // namespace ui

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
