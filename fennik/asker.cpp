#include "fennik/asker.h"

#include <QMessageBox>

namespace fk::app {

void QtAsker::info(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::information(owner, title, text);
}

void QtAsker::warning(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::warning(owner, title, text);
}

void QtAsker::error(QWidget* owner, const QString& title, const QString& text) {
  QMessageBox::critical(owner, title, text);
}

Answer QtAsker::yes_no(QWidget* owner, const QString& title, const QString& text) {
  return QMessageBox::question(owner, title, text, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes
             ? Answer::yes
             : Answer::no;
}

Answer QtAsker::yes_no_cancel(QWidget* owner, const QString& title, const QString& text) {
  const auto b = QMessageBox::question(owner, title, text,
                                       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                       QMessageBox::Cancel);
  return b == QMessageBox::Yes ? Answer::yes : b == QMessageBox::No ? Answer::no : Answer::cancel;
}

void ScriptedAsker::info(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"info", title, text});
}

void ScriptedAsker::warning(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"warning", title, text});
}

void ScriptedAsker::error(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"error", title, text});
}

Answer ScriptedAsker::next(Answer dismissed) {
  if (answers.empty()) return dismissed;
  const Answer a = answers.front();
  answers.pop_front();
  return a;
}

Answer ScriptedAsker::yes_no(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"yes_no", title, text});
  const Answer a = next(Answer::no);
  return a == Answer::yes ? Answer::yes : Answer::no;
}

Answer ScriptedAsker::yes_no_cancel(QWidget*, const QString& title, const QString& text) {
  shown.push_back({"yes_no_cancel", title, text});
  return next(Answer::cancel);
}

}  // namespace fk::app
