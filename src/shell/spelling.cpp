// Spell checking in editable fields, in the languages of the user's locale.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "shell/internal.h"

namespace tavren::shell {

namespace {

constexpr const char* kFallback = "en_US";

// "de_DE.UTF-8@euro" -> "de_DE": dictionaries are named by language and territory only.
std::string dictionary_name(std::string_view locale) {
  locale = locale.substr(0, locale.find('@'));
  locale = locale.substr(0, locale.find('.'));
  return std::string(locale);
}

}  // namespace

std::vector<std::string> spelling_languages(
    const std::function<std::optional<std::string>(const char*)>& env) {
  // The variables in the order GLib and gettext give them precedence; the first one set wins.
  std::string value;
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env(name); v && !v->empty()) {
      value = *v;
      break;
    }
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(':', start);
    if (end == std::string::npos) end = value.size();
    std::string name = dictionary_name(std::string_view(value).substr(start, end - start));
    bool known = std::find(out.begin(), out.end(), name) != out.end();
    if (!name.empty() && name != "C" && name != "POSIX" && !known) out.push_back(std::move(name));
    start = end + 1;
  }
  if (out.empty()) out.emplace_back(kFallback);
  return out;
}

void enable_spell_checking(WebKitWebContext* context) {
  auto wanted = spelling_languages([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  auto apply = [context](const std::vector<std::string>& languages) {
    std::vector<const gchar*> names;
    for (const std::string& l : languages) names.push_back(l.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, names.data());
  };
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  apply(wanted);
  // WebKit keeps only the languages it found a dictionary for; when none of the user's has one,
  // English stands in. Without that either, fields simply go unchecked.
  const gchar* const* loaded = webkit_web_context_get_spell_checking_languages(context);
  if ((!loaded || !*loaded) && wanted != std::vector<std::string>{kFallback}) apply({kFallback});
}

void start_spell_checking(AppCore& app) {
  if (!app.web_context || app.exiting || std::exchange(app.spelling_started, true)) return;
  enable_spell_checking(app.web_context.get());
}

}  // namespace tavren::shell
