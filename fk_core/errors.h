// The error kinds of the core. Each is its own type so that callers can tell them apart:
// WrongSecret and VaultError are unrelated to each other and to the operating-system family.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fk {

// The password, PIN or key does not open this vault. Carries no text: callers word their own.
class WrongSecret : public std::exception {
 public:
  const char* what() const noexcept override { return "wrong secret"; }
};

// A vault file or entry file is missing, unreadable, malformed, foreign or unsafe, or an unlock
// method is unavailable. The message is shown to the user as it is.
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another operation is changing the same vault folder (in this program or another): nothing
// was done.
class FolderBusy : public VaultError {
 public:
  FolderBusy()
      : VaultError("這個資料夾正在被另一個操作使用（上鎖、打開或儲存設定），請等它做完再試") {}
};

// The vault folder was moved away, or something else was put in its place, while an operation
// worked on it: the operation ends there, having changed nothing outside the folder it held.
class FolderMoved : public VaultError {
 public:
  explicit FolderMoved(const std::string& folder)
      : VaultError("資料夾在處理的時候被搬走或換掉了，已停止：" + folder) {}
};

// An input breaks a rule (weak password, ineligible folder); the message is the rule's. A
// fault of what the user gave, so it is no std::logic_error: catching the caller's logic
// failures never catches it, nor the other way round.
class RuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller passed a private key that does not belong to the vault record: a fault of the
// calling code, never of the user's input. Nothing was changed.
class ForeignKey : public std::logic_error {
 public:
  ForeignKey() : std::logic_error("private key does not belong to the vault") {}
};

// The caller asked to stop. Not a failure: operations return what they finished.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// An operating-system failure. Keeps errno in code() and the path it concerned; what() is
// the reason text (the system's description, the code and the path, unless a text was given).
class OsError : public std::system_error {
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
class NotTouched : public std::system_error {
 public:
  explicit NotTouched(std::exception_ptr inner);
  const std::exception_ptr& inner() const { return inner_; }

 private:
  std::exception_ptr inner_;
};

// The cryptographic library refused an operation (e.g. X25519 with a low-order point).
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace fk
