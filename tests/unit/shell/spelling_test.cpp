// Which spell-checking languages the locale asks for.
#include <gtest/gtest.h>

#include <map>

#include "shell/internal.h"

namespace tavren::shell {
namespace {

// env maps variable names to values, and a name absent from the map reads as unset.
struct LocaleCase {
  std::map<std::string, std::string> env;
  std::vector<std::string> languages;
  const char* why;
};

TEST(Spelling, LanguagesFromTheLocaleVariables) {
  // The rows fix the precedence: LANGUAGE, LC_ALL and LC_MESSAGES each win over LANG, an empty
  // value is skipped, and en_US is the answer when nothing names a language.
  const LocaleCase cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de_DE"}, ""},
      {{{"LANG", "de_DE.UTF-8@euro"}}, {"de_DE"}, "codeset and modifier name no dictionary"},
      {{{"LANGUAGE", "fr_FR:de_DE"}, {"LANG", "en_GB.UTF-8"}},
       {"fr_FR", "de_DE"},
       "LANGUAGE lists them in order and comes first"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "fi_FI.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
       {"fi_FI"},
       "an empty variable counts as unset"},
      {{{"LC_MESSAGES", "pt_BR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"pt_BR"}, ""},
      {{{"LANGUAGE", "de_AT:de_AT.UTF-8::de"}}, {"de_AT", "de"}, "no repeats, no empties"},
      {{{"LANG", "C.UTF-8"}}, {"en_US"}, "the C locale names no language: English"},
      {{{"LANG", "POSIX"}}, {"en_US"}, ""},
      {{}, {"en_US"}, "nothing set: English"},
  };
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.why);
    // This lookup stands in for the process environment, returning std::nullopt for unset names,
    // so each row is isolated from the real variables and from the other rows.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(spelling_languages(env), c.languages);
  }
}

}  // namespace
}  // namespace tavren::shell
