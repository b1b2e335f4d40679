// fennik-cli: the vault operations for scripts, rescue shells and measurement, built from the
// same core as the window. Each group of commands has its own file; commands.cpp holds the
// table that names them.
#include <cstdio>
#include <exception>

#include "fennik/cli/args.h"
#include "fennik/cli/commands.h"
#include "fk_core/crypto.h"
#include "fk_core/errors.h"
#include "fk_core/platform/platform.h"

// The tool checks one secret per run. Whether huge pages for OpenSSL's large blocks
// (use_huge_pages_for_crypto) make that first check of a process faster is not settled: two
// series of measurements in fresh processes disagree (bench/README.md), so it stays without.
//
// No failure ends the tool without a word: whatever a command did not handle itself becomes a
// message and an exit code here, never an abort (whose core file would hold the secrets).
int main(int argc, char** argv) {
  fk::platform::forbid_core_dumps();   // before any secret is read
  (void)fk::keep_secrets_in_memory();  // not fatal when the system refuses to lock pages
  try {
    return fk::cli::run(argc, argv);
  } catch (const fk::RuleError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return fk::cli::USAGE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "✘ %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "✘ 發生了預料之外的錯誤，沒有做完。\n");
  }
  return fk::cli::VAULT_PROBLEM;
}
