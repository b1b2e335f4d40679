// A typed view of a key file's record, for the programs that show it: every member is read as
// the type it must have, through fk_core/stored.h, so that a file written by anyone shows what
// it can instead of failing. The vault record is typed itself (vault_record.h). A view is valid
// while its record lives and is not changed.
#pragma once

#include <string>

#include "fk_core/json_text.h"

namespace fk {

// A key file's record.
class KeyFileView {
 public:
  explicit KeyFileView(const Json& k) : k_(&k) {}
  std::string kid() const;
  // "" when missing or not text.
  std::string label() const;

 private:
  const Json* k_;
};

}  // namespace fk
