// Typed views of the records read from a vault file and from key files, for the programs that
// show them: every member is read as the type it must have, through fk_core/stored.h, so that
// a file written by anyone shows what it can instead of failing. The stored formats are not
// touched: the records stay plain JSON, kept in full with the members this program does not
// know. A view is valid while its record lives and is not changed.
#pragma once

#include <string>
#include <vector>

#include "fk_core/json_text.h"

namespace fk {

// A key entry of a vault record (one element of its `keys`). Members missing or not text read
// as "".
class KeyEntry {
 public:
  explicit KeyEntry(const Json& j) : j_(&j) {}
  std::string kid() const;
  std::string label() const;
  std::string created() const;
  // How the key is called to people: its label, else the first six digits of its id.
  std::string name() const;
  const Json& json() const { return *j_; }

 private:
  const Json* j_;
};

// The vault record.
class VaultView {
 public:
  explicit VaultView(const Json& v) : v_(&v) {}
  // "" when missing or not text (load_vault refuses such a file).
  std::string id() const;
  std::string created() const;
  // A PIN record stands in the file (`pin` present and not null), usable or not: a damaged one
  // is shown as set, so that it can be cancelled.
  bool has_pin() const;
  // Wrong PINs since the last right one, as the PIN check counts them: the stored count when it
  // is a whole number below PIN_MAX_FAILS, 0 when it is missing, and PIN_MAX_FAILS (a void PIN)
  // for anything else. 0 without a PIN.
  int pin_fails() const;
  // The account name the PIN was set under; "" when unknown.
  std::string pin_user() const;
  // The key entries that are objects, in their order.
  std::vector<KeyEntry> keys() const;
  std::vector<std::string> key_ids() const;
  bool has_key(const std::string& kid) const;

 private:
  const Json* v_;
};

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
