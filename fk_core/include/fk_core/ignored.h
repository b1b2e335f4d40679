// Failures a caller lets go on purpose: a best-effort removal, a hint not read, a cleanup after
// a failure that is already being reported. Each call names what it lets go and says why:
//   ignore_failure("a file left is found again by the next scan", [&] { dir.remove_file(n); });
// The reason is for the reader: neither it nor the failure let go is logged or kept at run time
// (a failure's text may name what is secret), so a call costs what the try block it replaces
// cost.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

namespace fk {

namespace inside {

// What a work let go gives back: for a work without a value whether it finished; else its value,
// none when it failed.
template <class R>
struct IgnoredResult {
  static_assert(!std::is_reference_v<R>, "a work let go gives back a value, not a reference");
  using type = std::optional<R>;
};
template <>
struct IgnoredResult<void> {
  using type = bool;
};
template <class Work>
using ignored_result_t = typename IgnoredResult<std::invoke_result_t<Work&>>::type;

template <class Work>
ignored_result_t<Work> run_for_result(Work& work) {
  if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    std::invoke(work);
    return true;
  } else {
    return std::invoke(work);
  }
}

}  // namespace inside

// Runs `work`; a failure of one of the named types ends it and is let go, anything else passes
// on as it is. Several types stand for one handler each:
//   ignore_failure_of<std::exception, LinkInTheWay>(why, work)
// catches what `catch (const std::exception&) {} catch (const LinkInTheWay&) {}` catches.
template <class Caught, class... More, class Work>
auto ignore_failure_of([[maybe_unused]] std::string_view why, Work&& work)
    -> inside::ignored_result_t<Work> {
  try {
    if constexpr (sizeof...(More) == 0)
      return inside::run_for_result(work);
    else
      return ignore_failure_of<More...>(why, work);
  } catch (const Caught&) {
    // let go, for the reason the caller gave
  }
  return {};
}

// The usual case: what derives from std::exception is let go. An fk::Error outside it (a
// LinkInTheWay) and anything else not a std::exception pass on.
template <class Work>
inside::ignored_result_t<Work> ignore_failure(std::string_view why, Work&& work) {
  return ignore_failure_of<std::exception>(why, work);
}

// Every failure is let go, of whatever type: for a destructor, or a thread's loop that must go
// on whatever one round threw.
template <class Work>
auto ignore_any_failure([[maybe_unused]] std::string_view why, Work&& work)
    -> inside::ignored_result_t<Work> {
  try {
    return inside::run_for_result(work);
  } catch (...) {
    // let go, for the reason the caller gave
  }
  return {};
}

}  // namespace fk
