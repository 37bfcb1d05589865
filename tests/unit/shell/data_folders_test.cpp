/*
 * Checks how data_folders builds the data and cache paths for an application identifier, reading
 * environment values through a supplied lookup instead of the process environment. Absolute
 * XDG_DATA_HOME and XDG_CACHE_HOME values are used with the identifier appended. Unset, empty or
 * relative ones fall back to .local/share and .cache under HOME, and each folder falls back on its
 * own.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace {

using tavren::shell::data_folders;

struct Case {
  const char* name;
  // A name missing from the map is reported as unset (nullopt), while an empty value is passed
  // through as "". This lets the cases tell the two apart.
  std::map<std::string, std::string> env;  // absent: unset
  const char* data;
  const char* cache;
};

const Case kCases[] = {
    {"absolute homes are used as they are",
     {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
     "/d/com.example.app",
     "/c/com.example.app"},
    {"unset homes fall back under HOME",
     {{"HOME", "/h"}},
     "/h/.local/share/com.example.app",
     "/h/.cache/com.example.app"},
    {"empty homes count as unset",
     {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}},
     "/h/.local/share/com.example.app",
     "/h/.cache/com.example.app"},
    // The XDG rules call relative paths invalid, so they are ignored rather than taken from the
    // working folder.
    {"relative homes are ignored",
     {{"HOME", "/h"}, {"XDG_DATA_HOME", "share"}, {"XDG_CACHE_HOME", "./cache"}},
     "/h/.local/share/com.example.app",
     "/h/.cache/com.example.app"},
    {"a HOME ending in a slash gives no double slash",
     {{"HOME", "/h/"}},
     "/h/.local/share/com.example.app",
     "/h/.cache/com.example.app"},
    {"one home set, the other falling back",
     {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}},
     "/h/.local/share/com.example.app",
     "/c/com.example.app"},
};

TEST(DataFolders, FollowTheXdgRulesUnderTheIdentifier) {
  for (const Case& c : kCases) {
    // The lookup returns nullopt only for names absent from the case's map, so empty and unset
    // values reach data_folders by separate paths.
    auto folders = data_folders("com.example.app", [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(folders.data, c.data) << c.name;
    EXPECT_EQ(folders.cache, c.cache) << c.name;
  }
}

}  // namespace
