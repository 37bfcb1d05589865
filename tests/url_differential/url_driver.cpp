// Reads one JSON object per line, {"input": "...", "base": "..." or null}, parses the input
// against the base with the URL module and writes one JSON line back: the URL API getters, or
// {"failure": true} when the input or the base does not parse. The differential script feeds
// the same lines to another parser and compares the answers.
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "url/url.h"

using json = nlohmann::json;
using tavren::url::Url;

namespace {

json describe(const json& request) {
  const std::string input = request.at("input").get<std::string>();
  std::optional<Url> base;
  if (request.contains("base") && request["base"].is_string()) {
    base = Url::parse(request["base"].get<std::string>());
    if (!base) return {{"failure", true}};
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return {{"failure", true}};
  return {
      {"href", url->href()},         {"origin", url->origin().serialize()},
      {"protocol", url->protocol()}, {"username", url->username()},
      {"password", url->password()}, {"host", url->host()},
      {"hostname", url->hostname()}, {"port", url->port()},
      {"pathname", url->pathname()}, {"search", url->search()},
      {"hash", url->hash()},
  };
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      answer = describe(json::parse(line));
    } catch (const json::exception& e) {
      // A line we cannot read is reported in place, so the answers stay in step with the input.
      answer = {{"error", e.what()}};
    }
    // The module only ever produces UTF-8; replacing keeps a fault visible instead of aborting.
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }
  return 0;
}
