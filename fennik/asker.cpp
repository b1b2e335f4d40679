/*
 * Puts messages and questions to the user in modal Qt boxes, or answers them from a preset queue
 * without showing anything. On the Qt side, the calls with standard buttons share one helper that
 * builds, styles, translates and runs the box; choose builds its own, as its captions come from
 * the caller. On the scripted side, each call is first appended to `shown`, and a question then
 * takes the front of `answers`, so messages use up no answer. A dismissed question gives the same
 * on both sides: no where there are two answers, cancel where there are three.
 */
#include "fennik/asker.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

#include "ui_kit/widgets.h"

namespace fk::app {

namespace {

// A box in the program's language whatever translations the system has (Qt's own buttons say
// "Yes" and "Cancel" without them). Escape and closing the box give its escape button: "否" or
// "取消" where it has one.
QMessageBox::StandardButton show_box(QWidget* owner, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton preset) {
  QMessageBox box(icon, title, text, buttons, owner);
  // The button must already be in the box, so `preset` has to be one of `buttons`.
  box.setDefaultButton(preset);
  // In the window's dark colours, not the system's light ones.
  ui::style_message_box(&box);
  // QT_TRANSLATE_NOOP only marks the text for extraction; the lookup happens in the loop below,
  // and must use the same context, "QtAsker", to find it. One table serves every box, since
  // button() gives null for a button the box lacks.
  const std::pair<QMessageBox::StandardButton, const char*> names[] = {
      {QMessageBox::Ok, QT_TRANSLATE_NOOP("QtAsker", "確定")},
      {QMessageBox::Yes, QT_TRANSLATE_NOOP("QtAsker", "是")},
      {QMessageBox::No, QT_TRANSLATE_NOOP("QtAsker", "否")},
      {QMessageBox::Cancel, QT_TRANSLATE_NOOP("QtAsker", "取消")}};
  for (const auto& [which, name] : names)
    if (QAbstractButton* b = box.button(which))
      b->setText(QCoreApplication::translate("QtAsker", name));
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void QtAsker::info(QWidget* owner, const QString& title, const QString& text) {
  show_box(owner, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtAsker::warning(QWidget* owner, const QString& title, const QString& text) {
  show_box(owner, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtAsker::error(QWidget* owner, const QString& title, const QString& text) {
  show_box(owner, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

// No is preset, so pressing Enter at once does not agree to anything.
Answer QtAsker::yes_no(QWidget* owner, const QString& title, const QString& text) {
  return show_box(owner, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::No) == QMessageBox::Yes
             ? Answer::yes
             : Answer::no;
}

Answer QtAsker::yes_no_cancel(QWidget* owner, const QString& title, const QString& text) {
  const auto b =
      show_box(owner, QMessageBox::Question, title, text,
               QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
  return b == QMessageBox::Yes ? Answer::yes : b == QMessageBox::No ? Answer::no : Answer::cancel;
}

Answer QtAsker::choose(QWidget* owner, const QString& title, const QString& text,
                       const QString& yes, const QString& no) {
  // Starts without buttons, because standard ones would bring their own captions and could not
  // carry the caller's.
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, owner);
  QPushButton* b_yes = box.addButton(yes, QMessageBox::AcceptRole);
  QPushButton* b_no = box.addButton(no, QMessageBox::DestructiveRole);
  QPushButton* b_cancel = box.addButton(QMessageBox::Cancel);
  b_cancel->setText(QCoreApplication::translate("QtAsker", "取消"));
  box.setDefaultButton(b_yes);
  // Escape and closing the box then count as a click on this button, and so end as cancel below.
  box.setEscapeButton(b_cancel);
  ui::style_message_box(&box);
  box.exec();
  // Added buttons have no standard value for exec() to return, so the answer is found by comparing
  // pointers. The box owns the buttons, which keeps the pointers valid here.
  const QAbstractButton* got = box.clickedButton();
  return got == b_yes ? Answer::yes : got == b_no ? Answer::no : Answer::cancel;
}

void ScriptedAsker::info(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"info", title, text, {}});
}

void ScriptedAsker::warning(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"warning", title, text, {}});
}

void ScriptedAsker::error(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"error", title, text, {}});
}

// `dismissed` is what the calling question gives when the script has run out; the queue is then
// left as it is.
Answer ScriptedAsker::next(Answer dismissed) {
  if (answers.empty()) return dismissed;
  const Answer a = answers.front();
  answers.pop_front();
  return a;
}

Answer ScriptedAsker::yes_no(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"yes_no", title, text, {}});
  const Answer a = next(Answer::no);
  // A scripted cancel is used up and becomes no, as this question has no third answer.
  return a == Answer::yes ? Answer::yes : Answer::no;
}

Answer ScriptedAsker::yes_no_cancel(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"yes_no_cancel", title, text, {}});
  return next(Answer::cancel);
}

Answer ScriptedAsker::choose(QWidget*, const QString& title, const QString& text,
                             const QString& yes, const QString& no) {
  shown.push_back({"choose", title, text, {yes, no}});
  return next(Answer::cancel);
}

}  // namespace fk::app
