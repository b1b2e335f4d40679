/*
 * Turns error numbers and caught exceptions into translated text. An OsError settles its text when
 * built, while failure_text and item_reason work on a failure already caught. NotTouched wraps
 * another failure and copies its code, and item_reason looks through it to the cause.
 */
#include "fk_core/errors.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "fk_core/texts.h"

namespace fk {
namespace {

// With code 2 and path "a/b" this gives the system's message, the code 2, then "a/b"; an empty
// path drops the last part.
std::string describe(int err, const std::string& path) {
  std::string text = fill(translate("errors", "%1（錯誤碼 %2）"),
                          {std::generic_category().message(err), std::to_string(err)});
  if (!path.empty()) text = fill(translate("errors", "%1：%2"), {text, path});
  return text;
}

int code_of(const std::exception_ptr& p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (...) {
    // not an operating-system failure: no code
  }
  return 0;
}

}  // namespace

OsError::OsError(int err, std::string path)
    : std::system_error(err, std::generic_category()), path_(std::move(path)) {
  // Reads path_, since the parameter has already been moved from.
  text_ = describe(err, path_);
}

OsError::OsError(int err, std::string path, std::string text)
    : std::system_error(err, std::generic_category()),
      path_(std::move(path)),
      text_(std::move(text)) {}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const Error& e) {
    // Tried before std::exception, so that a type deriving from both, such as PartTaken, is not
    // reported as unexpected.
    return e.what();
  } catch (const std::exception& e) {
    return fill(translate("errors", "預料之外的錯誤：%1"), {e.what()});
  } catch (...) {
    // no text of its own: named as unexpected below
  }
  return translate("errors", "預料之外的錯誤");
}

std::string item_reason(const std::exception& e) {
  // Unwrapped first, as NotTouched is itself a system_error and would match below; nested wrappers
  // unwrap by recursion.
  if (const auto* nt = dynamic_cast<const NotTouched*>(&e)) {
    try {
      if (nt->inner()) std::rethrow_exception(nt->inner());
    } catch (const std::exception& inner) {
      return item_reason(inner);
    }
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    // The same number means something else in other categories, so those fall through to what().
    if (se->code().category() == std::generic_category() ||
        se->code().category() == std::system_category()) {
      switch (se->code().value()) {
        case EBUSY:
        case ETXTBSY:
          return translate("errors", "被別的程式開著（先關掉用到它的程式）");
        case EACCES:
        case EPERM:
          return translate("errors", "被別的程式開著或沒有權限（先關掉用到它的程式）");
        case EROFS:  // no program to close and no permission to ask for
          return translate("errors", "磁碟是唯讀的，無法寫入");
        case ENOSPC:
        case EDQUOT:
          return translate("errors", "磁碟空間不夠");
        case EXDEV:  // overlayfs: an item of a lower layer that cannot be moved where it is
          return translate("errors", "這個檔案系統不能在原處改名（例如 overlayfs 的下層）");
        default:
          break;
      }
    }
  }
  return e.what();
}

// The base is initialised before inner_, so code_of reads the pointer before it is moved; without
// a system_error inside, the code is 0.
NotTouched::NotTouched(std::exception_ptr inner)
    : std::system_error(code_of(inner), std::generic_category(), "not touched"),
      inner_(std::move(inner)) {}

}  // namespace fk
