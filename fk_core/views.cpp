/*
 * The getters look their member up in the JSON record behind the view at each call, so nothing is
 * cached here. has_key searches key_ids, which is built from keys, so an entry skipped there for
 * not being an object is missing from both.
 */
#include "fk_core/views.h"

#include <algorithm>

#include "fk_core/pin.h"
#include "fk_core/stored.h"

namespace fk {

std::string KeyEntry::kid() const { return text_member(*j_, "kid"); }
std::string KeyEntry::label() const { return text_member(*j_, "label"); }
std::string KeyEntry::created() const { return text_member(*j_, "created"); }

std::string KeyEntry::name() const {
  const std::string l = label();
  // A kid shorter than six characters comes back whole and an empty one as "", since substr throws
  // only when its start lies past the end.
  return l.empty() ? kid().substr(0, 6) : l;
}

std::string VaultView::id() const { return text_member(*v_, "id"); }
std::string VaultView::created() const { return text_member(*v_, "created"); }

bool VaultView::has_pin() const {
  const Json* pin = member(*v_, "pin");
  return pin && !pin->is_null();
}

int VaultView::pin_fails() const {
  if (!has_pin()) return 0;
  const Json& pin = *member(*v_, "pin");
  // Asked first because an empty count below means a void PIN, while a missing member means 0.
  if (!member(pin, "fails")) return 0;
  const auto n = count_member(pin, "fails", PIN_MAX_FAILS - 1);
  return n ? static_cast<int>(*n) : PIN_MAX_FAILS;
}

std::string VaultView::pin_user() const {
  const Json* pin = member(*v_, "pin");
  return pin ? text_member(*pin, "user") : std::string();
}

std::vector<KeyEntry> VaultView::keys() const {
  std::vector<KeyEntry> out;
  for (const Json& k : array_member(*v_, "keys"))
    if (k.is_object()) out.emplace_back(k);
  return out;
}

std::vector<std::string> VaultView::key_ids() const {
  std::vector<std::string> out;
  for (const KeyEntry& k : keys()) out.push_back(k.kid());
  return out;
}

bool VaultView::has_key(const std::string& kid) const {
  const auto ids = key_ids();
  return std::find(ids.begin(), ids.end(), kid) != ids.end();
}

std::string KeyFileView::kid() const { return text_member(*k_, "kid"); }
std::string KeyFileView::label() const { return text_member(*k_, "label"); }

}  // namespace fk
