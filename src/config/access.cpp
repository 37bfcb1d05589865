// The access-rule document: a permission catalogue (allow-/deny- per command) and rules that admit
// commands from window labels and from pages on the hosted origin.
#include <algorithm>
#include <map>
#include <set>

#include "config/internal.h"
#include "config/reader.h"

namespace tavren::config {

using namespace detail;

namespace {

// The placeholder the rules write for the configuration document's hostedOrigin, so the rules
// follow whatever deployment the embedded document names.
constexpr std::string_view hosted_origin_placeholder = "{{hostedOrigin}}";

std::string dashed(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

struct Permission {
  std::vector<std::string> allow, deny;
};

std::vector<std::string> strings(const json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) out.push_back(item.get<std::string>());
  return out;
}

const json* given_strings(const json& object, const std::string& path, std::string_view key) {
  const json* array = given(object, path, key, Kind::array);
  if (array) check_items(*array, key_path(path, key), Kind::string);
  return array;
}

// A permission is named after the one command it allows or denies: "allow-" or "deny-" followed
// by the command with "_" written as "-".
void check_name(const std::string& identifier, const Permission& p, const std::string& path) {
  const bool allow = identifier.starts_with("allow-");
  const auto& commands = allow ? p.allow : p.deny;
  const auto& others = allow ? p.deny : p.allow;
  if (!allow && !identifier.starts_with("deny-"))
    fail(key_path(path, "identifier"), "must begin with allow- or deny-");
  if (commands.size() != 1 || !others.empty())
    fail(key_path(path, "commands"),
         std::string("must ") + (allow ? "allow" : "deny") + " exactly one command");
  const std::string expected = (allow ? "allow-" : "deny-") + dashed(commands[0]);
  if (identifier != expected) fail(key_path(path, "identifier"), "must be " + expected);
}

}  // namespace

AccessRules detail::read_access(std::string_view access_json, const url::Origin& hosted_origin) {
  const json doc = read_document(access_json, "access");
  AccessRules rules;
  rules.remote_origin = hosted_origin;

  std::map<std::string, Permission, std::less<>> catalogue;
  const json& permissions = need(doc, "access", "permissions", Kind::array);
  for (size_t i = 0; i < permissions.size(); ++i) {
    const std::string path = index_path("access.permissions", i);
    if (!permissions[i].is_object()) fail(path, must_be(Kind::object));
    std::string identifier = need(permissions[i], path, "identifier", Kind::string);
    const json& commands = need(permissions[i], path, "commands", Kind::object);
    const std::string commands_path = key_path(path, "commands");
    Permission p;
    if (const json* a = given_strings(commands, commands_path, "allow")) p.allow = strings(*a);
    if (const json* d = given_strings(commands, commands_path, "deny")) p.deny = strings(*d);
    check_name(identifier, p, path);
    if (catalogue.contains(identifier))
      fail(key_path(path, "identifier"), identifier + " is defined twice");
    catalogue.emplace(std::move(identifier), std::move(p));
  }

  const json& rule_list = need(doc, "access", "rules", Kind::array);
  for (size_t i = 0; i < rule_list.size(); ++i) {
    const std::string path = index_path("access.rules", i);
    const json& rule = rule_list[i];
    if (!rule.is_object()) fail(path, must_be(Kind::object));

    const json& windows = need(rule, path, "windows", Kind::array);
    check_items(windows, key_path(path, "windows"), Kind::string);
    if (windows.empty()) fail(key_path(path, "windows"), "must name at least one window");

    // The remote pattern: the hosted origin with path, query and fragment all wildcards.
    const std::string remote_path = key_path(path, "remote");
    const json& remote = need(rule, path, "remote", Kind::object);
    if (need(remote, remote_path, "origin", Kind::string) != hosted_origin_placeholder)
      fail(key_path(remote_path, "origin"),
           "must be " + std::string(hosted_origin_placeholder) + " (the configured hostedOrigin)");
    for (const char* part : {"pathname", "search", "hash"})
      if (need(remote, remote_path, part, Kind::string) != "*")
        fail(key_path(remote_path, part), "must be *");

    std::set<std::string> admitted, denied;
    if (const json* names = given_strings(rule, path, "permissions")) {
      for (size_t j = 0; j < names->size(); ++j) {
        const std::string name = (*names)[j];
        auto it = catalogue.find(name);
        if (it == catalogue.end())
          fail(index_path(key_path(path, "permissions"), j), "unknown permission " + name);
        admitted.insert(it->second.allow.begin(), it->second.allow.end());
        denied.insert(it->second.deny.begin(), it->second.deny.end());
      }
    }
    if (const json* commands = given_strings(rule, path, "commands"))
      for (const auto& c : *commands) admitted.insert(c.get<std::string>());

    for (const auto& command : admitted) {
      if (denied.contains(command)) continue;
      auto it = std::find_if(rules.rules.begin(), rules.rules.end(),
                             [&](const AccessRule& r) { return r.command == command; });
      if (it == rules.rules.end()) it = rules.rules.insert(rules.rules.end(), {command, {}});
      for (const auto& w : windows) {
        std::string label = w;
        if (std::find(it->windows.begin(), it->windows.end(), label) == it->windows.end())
          it->windows.push_back(std::move(label));
      }
    }
  }
  return rules;
}

const AccessRule* AccessRules::find(std::string_view command) const {
  for (const auto& rule : rules)
    if (rule.command == command) return &rule;
  return nullptr;
}

bool AccessRules::admits(std::string_view command, std::string_view window_label,
                         std::string_view page_url) const {
  const AccessRule* rule = find(command);
  if (!rule) return false;
  if (std::find(rule->windows.begin(), rule->windows.end(), window_label) == rule->windows.end())
    return false;
  // Only remote content exists: the shell serves no pages of its own. The pattern matches the
  // URL's own scheme, host and port, so a blob: page is refused although its origin is the same.
  auto page = url::Url::parse(page_url);
  return page && page->scheme() == remote_origin.scheme &&
         url::same_origin(page->origin(), remote_origin);
}

}  // namespace tavren::config
