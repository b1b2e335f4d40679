// fennik-cli: the vault operations for scripts, rescue shells and measurement, built from the
// same core as the window. Each group of commands has its own file; commands.cpp holds the
// table that names them.
#include <QCoreApplication>
#include <clocale>
#include <cstdio>
#include <exception>

#include "fennik/cli/args.h"
#include "fennik/cli/commands.h"
#include "fennik/language.h"
#include "fk_core/crypto.h"
#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"
#include "fk_core/texts.h"

// The tool checks one secret per run. Whether huge pages for OpenSSL's large blocks
// (use_huge_pages_for_crypto) make that first check of a process faster is not settled: two
// series of measurements in fresh processes disagree (bench/README.md), so it stays without.
//
// No failure ends the tool without a word: whatever a command did not handle itself becomes a
// message and an exit code here, never an abort (whose core file would hold the secrets).
int main(int argc, char** argv) {
  fk::platform::forbid_core_dumps();   // before any secret is read
  (void)fk::keep_secrets_in_memory();  // not fatal when the system refuses to lock pages
  // The session's language, before anything is said. Qt keeps translators only in a running
  // application object (no display is needed for one). It takes the session's locale for the C
  // library too: numbers stay as scripts read them ("2.9 MB"), whatever the session writes.
  QCoreApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  (void)fk::lang::install(fk::lang::from_environment());  // without a catalog: texts as written
  try {
    return fk::cli::run(argc, argv);
  } catch (const fk::RuleError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return fk::cli::USAGE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "✘ %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "%s\n",
                 fk::translate("cli", "✘ 發生了預料之外的錯誤，沒有做完。").c_str());
  }
  return fk::cli::VAULT_PROBLEM;
}
