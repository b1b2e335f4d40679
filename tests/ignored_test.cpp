// Failures let go on purpose: each helper lets go exactly the types it names, and everything
// else (a LinkInTheWay above all, which the walks' own handlers decide on) passes on as it is.
#include "fk_core/ignored.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fk_core/errors.h"

namespace fk {
namespace {

// What passed on out of a call, by its kind: "" when nothing did.
std::string passed(const std::function<void()>& call) {
  try {
    call();
  } catch (const LinkInTheWay&) {
    return "link";
  } catch (const OsError&) {
    return "os";
  } catch (const VaultError&) {
    return "vault";
  } catch (const std::exception&) {
    return "std";
  } catch (int) {
    return "int";
  }
  return "";
}

TEST(IgnoreFailure, EachHelperLetsGoExactlyWhatItNames) {
  const struct {
    const char* name;
    std::function<void()> fail;
    bool by_default;  // ignore_failure: std::exception
    bool by_system;   // ignore_failure_of<std::system_error>
    bool with_link;   // ignore_failure_of<std::exception, LinkInTheWay>
  } cases[] = {
      {"os", [] { throw OsError(ENOENT, "/nowhere"); }, true, true, true},
      {"vault", [] { throw VaultError("damaged"); }, true, false, true},
      {"std", [] { throw std::out_of_range("past the end"); }, true, false, true},
      {"link", [] { throw LinkInTheWay(); }, false, false, true},
      {"int", [] { throw 7; }, false, false, false},
  };
  for (const auto& c : cases) {
    const struct {
      const char* helper;
      bool lets_go;
      std::function<bool(const std::function<void()>&)> run;
    } helpers[] = {
        {"ignore_failure", c.by_default,
         [](const auto& work) { return ignore_failure("test", work); }},
        {"ignore_failure_of<system_error>", c.by_system,
         [](const auto& work) { return ignore_failure_of<std::system_error>("test", work); }},
        {"ignore_failure_of<exception, LinkInTheWay>", c.with_link,
         [](const auto& work) {
           return ignore_failure_of<std::exception, LinkInTheWay>("test", work);
         }},
        {"ignore_any_failure", true,
         [](const auto& work) { return ignore_any_failure("test", work); }},
    };
    for (const auto& h : helpers) {
      int runs = 0;
      bool finished = true;
      const std::string out = passed([&] {
        finished = h.run([&] {
          ++runs;
          c.fail();
        });
      });
      EXPECT_EQ(out, h.lets_go ? "" : c.name) << h.helper << " on " << c.name;
      if (h.lets_go) {
        EXPECT_FALSE(finished) << h.helper << " on " << c.name;
      }
      EXPECT_EQ(runs, 1) << h.helper << " on " << c.name;
    }
  }
}

TEST(IgnoreFailure, AWorkThatEndsSaysSoAndGivesItsValue) {
  EXPECT_TRUE(ignore_failure("test", [] {}));
  EXPECT_TRUE(ignore_any_failure("test", [] {}));

  EXPECT_EQ(ignore_failure("test", [] { return 42; }), std::optional<int>(42));
  EXPECT_EQ(ignore_failure("test", []() -> int { throw OsError(EIO, "/disk"); }), std::nullopt);
  EXPECT_EQ(ignore_failure_of<std::system_error>("test", [] { return std::string("kept"); }),
            std::optional<std::string>("kept"));
  EXPECT_THROW(ignore_failure_of<std::system_error>(
                   "test", []() -> std::string { throw VaultError("damaged"); }),
               VaultError);

  // A value that can only move comes out whole.
  std::optional<std::unique_ptr<int>> moved =
      ignore_any_failure("test", [] { return std::make_unique<int>(5); });
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, 5);
}

// Let go inside a handler, the failure being handled stays the one a bare throw passes on.
TEST(IgnoreFailure, InsideAHandlerTheFirstFailureIsTheOneRethrown) {
  EXPECT_EQ(passed([] {
              try {
                throw VaultError("first");
              } catch (...) {
                ignore_failure("cleanup", [] { throw OsError(EACCES, "/left"); });
                throw;
              }
            }),
            "vault");
}

}  // namespace
}  // namespace fk
