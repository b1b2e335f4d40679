/*
 * Picks the language from locale variables and switches the program's translators to it.
 * from_environment() feeds the process's variables to from_names(), whose result callers hand to
 * install(). That call replaces the translators kept in `added`, reroutes the core's texts and
 * stores the choice that current() returns.
 */
#include "fennik/language.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fk_core/texts.h"

namespace fk::lang {

namespace {

Language installed = Language::chinese;
// What the last install() put in, taken out again by the next one.
std::vector<QPointer<QTranslator>> added;

// A locale or language name's verdict: english, chinese, or nothing (a language the program
// has no translation for).
enum class Verdict { english, chinese, none };

// Only the first two characters count, case-sensitively: "en_US.UTF-8" and "en" both give english,
// "fr_FR" gives none.
Verdict verdict(std::string_view name) {
  if (name.substr(0, 2) == "en") return Verdict::english;
  if (name.substr(0, 2) == "zh") return Verdict::chinese;
  return Verdict::none;
}

bool is_set(const char* s) { return s && *s; }

// The encoding and modifier are cut off before comparing, so "C.UTF-8" counts as "C" too.
bool is_c_locale(std::string_view name) {
  const std::string_view base = name.substr(0, name.find_first_of(".@"));
  return base == "C" || base == "POSIX";
}

std::string core_translator(const char* context, const char* source) {
  return QCoreApplication::translate(context, source).toStdString();
}

const char* suffix(Language lang) { return lang == Language::english ? "_en" : "_zh_TW"; }

}  // namespace

Language from_names(const char* language, const char* lc_all, const char* lc_messages,
                    const char* lang) {
  const char* locale = is_set(lc_all)        ? lc_all
                       : is_set(lc_messages) ? lc_messages
                       : is_set(lang)        ? lang
                                             : nullptr;
  // Tested before LANGUAGE is looked at, so LANG=C with LANGUAGE=en still gives Chinese.
  if (!locale || is_c_locale(locale)) return Language::chinese;
  if (is_set(language)) {
    std::string_view rest(language);
    // Entries without a translation are passed over: "fr:en" skips "fr" and returns English. With
    // "fr:de" the loop runs out and the locale decides.
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const Verdict v = verdict(rest.substr(0, colon));
      if (v == Verdict::english) return Language::english;
      if (v == Verdict::chinese) return Language::chinese;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return verdict(locale) == Verdict::english ? Language::english : Language::chinese;
}

Language from_environment() {
  return from_names(std::getenv("LANGUAGE"), std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                    std::getenv("LANG"));
}

bool install(Language lang) {
  bool ok = true;
  QCoreApplication* app = QCoreApplication::instance();
  // The application is the translators' parent and may have deleted them already; the QPointer is
  // then null, which prevents a second delete.
  for (const QPointer<QTranslator>& t : added)
    if (t) {
      QCoreApplication::removeTranslator(t);
      delete t.data();
    }
  added.clear();
  // Qt's own texts: its sources are English; Chinese needs its catalog.
  if (lang == Language::chinese) {
    auto* qt = new QTranslator(app);
    if (qt->load(QStringLiteral("qtbase_zh_TW"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
        QCoreApplication::installTranslator(qt)) {
      added.emplace_back(qt);
    } else {
      delete qt;
      ok = false;
    }
  } else {
    const QString want = QStringLiteral("*%1.qm").arg(QLatin1String(suffix(lang)));
    const QDir dir(QStringLiteral(":/i18n"));
    const QStringList names = dir.entryList({want}, QDir::Files, QDir::Name);
    // No matching catalog counts as a failure, whereas one that fails in the loop below does not
    // keep the others from being installed.
    if (names.isEmpty()) ok = false;
    for (const QString& name : names) {
      auto* t = new QTranslator(app);
      const bool loaded = t->load(dir.filePath(name));
      if (loaded && t->isEmpty()) {  // a catalog without texts: nothing to install
        delete t;
        continue;
      }
      // Qt keeps a translator only in a running application object: without one, it refuses.
      if (loaded && QCoreApplication::installTranslator(t)) {
        added.emplace_back(t);
      } else {
        delete t;
        ok = false;
      }
    }
  }
  // Set even when a catalog failed, so current() reports the language asked for, not whether its
  // texts loaded.
  installed = lang;
  // Chinese needs no translator function, as the core's source texts are already Chinese.
  set_text_translator(lang == Language::chinese ? nullptr : &core_translator);
  return ok;
}

Language current() { return installed; }

}  // namespace fk::lang
