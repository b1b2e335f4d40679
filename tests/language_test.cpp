// Which language the session asks for, and how the core's texts take their values.
#include <gtest/gtest.h>

#include "fennik/language.h"
#include "fk_core/texts.h"

namespace {

using fk::lang::Language;

TEST(LanguageChoice, FollowsTheCLibrarysOrder) {
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang;
    Language want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, Language::chinese},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", Language::english},
      {nullptr, nullptr, nullptr, "zh_TW.UTF-8", Language::chinese},
      {nullptr, nullptr, nullptr, "C.UTF-8", Language::chinese},
      {nullptr, nullptr, nullptr, "POSIX", Language::chinese},
      {nullptr, nullptr, nullptr, "fr_FR.UTF-8", Language::chinese},  // no translation
      {"", "", "", "en_GB.UTF-8", Language::english},                 // empty means not set
      {nullptr, nullptr, "en_US.UTF-8", "zh_TW.UTF-8", Language::english},
      {nullptr, "zh_TW.UTF-8", "en_US.UTF-8", "en_US.UTF-8", Language::chinese},
      {"en_US:zh_TW", nullptr, nullptr, "zh_TW.UTF-8", Language::english},
      {"fr:en", nullptr, nullptr, "fr_FR.UTF-8", Language::english},  // first one we have
      {"zh_TW:en", nullptr, nullptr, "en_US.UTF-8", Language::chinese},
      {"fr:de", nullptr, nullptr, "en_US.UTF-8", Language::english},  // none: the locale
      {"en", nullptr, nullptr, "C.UTF-8", Language::chinese},         // C ignores LANGUAGE
      {"en", nullptr, nullptr, nullptr, Language::chinese},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fk::lang::from_names(c.language, c.lc_all, c.lc_messages, c.lang), c.want)
        << (c.language ? c.language : "-") << " / " << (c.lc_all ? c.lc_all : "-") << " / "
        << (c.lc_messages ? c.lc_messages : "-") << " / " << (c.lang ? c.lang : "-");
}

TEST(TextFill, PutsValuesInPlaceOfTheirMarks) {
  EXPECT_EQ(fk::fill("不是加密檔：%1", {"a.fkk"}), "不是加密檔：a.fkk");
  EXPECT_EQ(fk::fill("%2 → %1 (%2)", {"x", "y"}), "y → x (y)");
  EXPECT_EQ(fk::fill("%1", {"%2"}), "%2");             // a value is not read for marks
  EXPECT_EQ(fk::fill("100% %3 %", {"a"}), "100% %3 %");  // marks without values stay
}

}  // namespace
