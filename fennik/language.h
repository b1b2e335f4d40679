// The language the window and the tool speak: the session's, where the program has it.
//
// The program's texts are written in Traditional Chinese; translations are catalogs compiled in
// under ":/i18n/" (one "NAME_LANG.qm" per group of texts, all of a language loaded together).
// Qt's own texts (its dialogs' buttons, the context menus) follow the same choice.
#pragma once

namespace fk::lang {

enum class Language { chinese, english };

// The session's language for messages, as the C library picks it: the entries of LANGUAGE in
// order (read only when the locale is not C or POSIX), then the first of LC_ALL, LC_MESSAGES,
// LANG that is set. English for "en…"; Chinese for "zh…", "C", "POSIX", nothing set, and every
// language the program has no translation for. Arguments may be null (not set).
Language from_names(const char* language, const char* lc_all, const char* lc_messages,
                    const char* lang);
// The same from this process's environment.
Language from_environment();

// Installs the program's catalogs of `lang` and Qt's own texts in the running QCoreApplication
// (kept until it ends, or until the next install(), which takes out what this one put in) and
// routes the core's texts through them. The main thread: at start, before any other thread
// starts; again only while no other thread shows texts (the tests switch languages so). False
// when a catalog the language needs could not be loaded (the texts stay as written: Chinese, or
// Qt's English).
bool install(Language lang);

// What install() set; Chinese before it ran. Any thread after install().
Language current();

}  // namespace fk::lang
