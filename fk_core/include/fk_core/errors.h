// The error kinds of the core. Each is its own type so that callers can tell them apart:
// WrongSecret and VaultError are unrelated to each other and to the operating-system family.
// All of them share the base Error, so that a last resort can tell a failure this program
// raised and worded (its text is for the user) from anything else.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fk_core/texts.h"

namespace fk {

// The common base of the kinds below. Not itself a std::exception: each kind also derives from
// the standard type its callers know (std::system_error for the system's failures,
// std::logic_error for the caller's), and one std::exception base keeps `catch (const
// std::exception&)` working. what() is the text to show.
class Error {
 public:
  virtual ~Error() = default;
  virtual const char* what() const noexcept = 0;

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
};

// The password, PIN or key does not open this vault. Carries no text: callers word their own.
class WrongSecret : public Error, public std::exception {
 public:
  const char* what() const noexcept override { return "wrong secret"; }
};

// A vault file or entry file is missing, unreadable, malformed, foreign or unsafe, or an unlock
// method is unavailable. The message is shown to the user as it is.
class VaultError : public Error, public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  const char* what() const noexcept override { return std::runtime_error::what(); }
};

// Another operation is changing the same vault folder (in this program or another): nothing
// was done, and the same request may be made again later. Not a VaultError: the vault is fine.
class FolderBusy : public Error, public std::runtime_error {
 public:
  FolderBusy()
      : std::runtime_error(translate(
            "errors", "這個資料夾正在被另一個操作使用（上鎖、打開或儲存設定），請等它做完再試")) {}
  const char* what() const noexcept override { return std::runtime_error::what(); }
};

// The vault folder was moved away, or something else was put in its place, while an operation
// worked on it: the operation ends there, having changed nothing outside the folder it held.
class FolderMoved : public VaultError {
 public:
  explicit FolderMoved(const std::string& folder)
      : VaultError(
            fill(translate("errors", "資料夾在處理的時候被搬走或換掉了，已停止：%1"), {folder})) {}
};

// An input breaks a rule (weak password, ineligible folder); the message is the rule's. A
// fault of what the user gave, so it is no std::logic_error: catching the caller's logic
// failures never catches it, nor the other way round.
class RuleError : public Error, public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  const char* what() const noexcept override { return std::runtime_error::what(); }
};

// The caller passed a private key that does not belong to the vault record: a fault of the
// calling code, never of the user's input. Nothing was changed.
class ForeignKey : public Error, public std::logic_error {
 public:
  ForeignKey() : std::logic_error("private key does not belong to the vault") {}
  const char* what() const noexcept override { return std::logic_error::what(); }
};

// The calling code passed a value outside what the operation allows (scrypt parameters that
// unwrapping would refuse): a fault of the code, never of the user's input. Nothing was made.
class BadArgument : public Error, public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  const char* what() const noexcept override { return std::invalid_argument::what(); }
};

// The caller asked to stop. Not a failure: operations return what they finished.
class Interrupted : public Error, public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// A symbolic link stands at a name that an operation walks through or writes: it is never
// followed. Deliberately outside std::exception, so that the handlers of the system's failures
// around a walk never take it for one; the walk's own handler decides.
class LinkInTheWay : public Error {
 public:
  const char* what() const noexcept override { return "a symbolic link stands in the way"; }
};

// An operating-system failure. Keeps errno in code() and the path it concerned; what() is
// the reason text (the system's description, the code and the path, unless a text was given).
class OsError : public Error, public std::system_error {
 public:
  OsError(int err, std::string path);
  OsError(int err, std::string path, std::string text);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string text_;
};

// Wiping failed before the plain file was changed. Carries the underlying error, which
// locking reports in its place.
class NotTouched : public Error, public std::system_error {
 public:
  explicit NotTouched(std::exception_ptr inner);
  const char* what() const noexcept override { return std::system_error::what(); }
  const std::exception_ptr& inner() const { return inner_; }

 private:
  std::exception_ptr inner_;
};

// The cryptographic library refused an operation (e.g. X25519 with a low-order point).
class CryptoError : public Error, public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  const char* what() const noexcept override { return std::runtime_error::what(); }
};

// The text of a failure for the user: the text of one of the kinds above as it is; anything
// else (a library's exception, a failure of unknown type) named as unexpected, with its own
// text where it has one.
std::string failure_text(const std::exception_ptr& failure);

// The reason text shown for a failed item of a folder operation: the inner error of a
// NotTouched, the words for a busy, locked, read-only or full disk, else the error's own text.
std::string item_reason(const std::exception& e);

}  // namespace fk
