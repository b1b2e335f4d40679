#include "fk_core/errors.h"

#include <cstring>

namespace fk {
namespace {

std::string describe(int err, const std::string& path) {
  std::string text = std::generic_category().message(err);
  text += "（錯誤碼 " + std::to_string(err) + "）";
  if (!path.empty()) text += "：" + path;
  return text;
}

int code_of(const std::exception_ptr& p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (...) {
  }
  return 0;
}

}  // namespace

OsError::OsError(int err, std::string path)
    : std::system_error(err, std::generic_category()), path_(std::move(path)) {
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
    return e.what();
  } catch (const std::exception& e) {
    return std::string("預料之外的錯誤：") + e.what();
  } catch (...) {
  }
  return "預料之外的錯誤";
}

NotTouched::NotTouched(std::exception_ptr inner)
    : std::system_error(code_of(inner), std::generic_category(), "not touched"),
      inner_(std::move(inner)) {}

}  // namespace fk
