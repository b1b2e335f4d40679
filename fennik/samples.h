// Throw-away vaults in every state, for the picture program and the tests: real vault files,
// real entries, a real PIN and real key files.
#pragma once

#include <string>
#include <vector>

#include "fk_core/vault.h"

namespace fk::app {

struct Samples {
  std::string locked;   // guarded, with a PIN and two keys
  std::string open;     // plain files
  std::string partial;  // entries and a plain file
  std::string empty;    // nothing in it yet
  std::string missing;  // not there at all
  std::string usb;      // a folder standing for a plugged drive: holds one key of `locked`
  std::string spare;    // the other key's folder, not plugged
  std::vector<std::string> all() const { return {locked, open, partial, empty, missing}; }
};

// Builds the samples under `base` (an existing folder). The PIN is sealed for this account, so
// the caller points XDG_DATA_HOME somewhere disposable first.
Samples make_samples(const std::string& base, const ScryptParams& prm);

// A new vault at `folder` holding `files` small plain files (and, from two on, a subfolder).
NewVault vault_with_files(const std::string& folder, const ScryptParams& prm, int files);

// Writes a file, making its folders.
void write_text(const std::string& path, const std::string& content);

}  // namespace fk::app
