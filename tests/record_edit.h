// Planting what a hand-edited vault file can hold: a record changed as JSON, for the tests that
// need a member the rules never write (a damaged wrap, an odd count, a foreign member).
#pragma once

#include <functional>

#include "fk_core/vault_record.h"

namespace fk::testing {

// `v` with its members changed by `edit`, read again as the loader reads a file.
inline VaultRecord edited(const VaultRecord& v, const std::function<void(Json&)>& edit) {
  Json j = v.json();
  edit(j);
  return VaultRecord::from_json(std::move(j));
}

}  // namespace fk::testing
