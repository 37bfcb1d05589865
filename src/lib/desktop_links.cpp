#include "lib/desktop_links.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "facilities/deep_link/deep_link.h"

namespace tavren::lib {
namespace {

constexpr std::string_view kLinkPrefix = "tavren-agent://open";

// Invalid UTF-8 is replaced rather than thrown, so any text becomes a quoted string literal safe
// to splice into a script.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void navigate(shell::Window& window, const url::Url& target) {
  (void)window.navigate(target.href());
}

}  // namespace

std::optional<url::Url> desktop_link_target(const url::Url& link, const url::Url& hosted) {
  const std::string s = link.href();
  if (s.size() < kLinkPrefix.size() ||
      std::string_view(s).substr(0, kLinkPrefix.size()) != kLinkPrefix)
    return std::nullopt;
  const std::string path = s.substr(kLinkPrefix.size());
  if (path.empty() || path.front() != '/') return std::nullopt;
  // A path starting "//" is refused: a page assigning it to location would read it as another
  // host.
  if (path.size() > 1 && path[1] == '/') return std::nullopt;

  url::Url target = hosted;
  target.set_path("/");
  target.set_query(std::nullopt);
  const std::string pair = url::form_serialize({{"path", path}});
  target.set_query("desktop-open");
  target.set_fragment(pair);
  return target;
}

std::optional<url::Url> start_url(const std::vector<url::Url>& links, const url::Url& hosted) {
  for (const url::Url& link : links)
    if (auto target = desktop_link_target(link, hosted)) return target;
  return std::nullopt;
}

std::optional<url::Url> link_event_target(const std::string& payload_json, const url::Url& hosted) {
  auto payload = nlohmann::json::parse(payload_json, nullptr, false);
  // Any malformed item rejects the whole payload, not just that item.
  if (payload.is_discarded() || !payload.is_array()) return std::nullopt;
  std::vector<url::Url> links;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    auto link = url::Url::parse(item.get<std::string>());
    if (!link) return std::nullopt;
    links.push_back(std::move(*link));
  }
  return start_url(links, hosted);
}

std::string desktop_link_script(const url::Url& target) {
  std::string script = "location.origin === ";
  script += json_string(target.origin().serialize());
  script += " && window.__TAVREN_NAVIGATE__?.(";
  script += target.fragment() ? json_string(*target.fragment()) : "null";
  script += ") === true";
  return script;
}

void open_desktop_link(shell::Window window, url::Url target, bool page_loaded) {
  // Full navigation unless the page has finished loading and is already on the target's origin.
  if (!page_loaded) return navigate(window, target);
  auto current = window.url();
  if (!current) return navigate(window, target);
  auto current_url = url::Url::parse(*current);
  if (!current_url || !url::same_origin(current_url->origin(), target.origin()))
    return navigate(window, target);

  std::string script = desktop_link_script(target);
  auto dispatched =
      window.evaluate(std::move(script), [window, target](std::string result) mutable {
        // Only the page's own boolean true means it has shown the view.
        if (result != "true") navigate(window, target);
      });
  // When the script cannot be sent, no callback will come, so navigate now.
  if (!dispatched) navigate(window, target);
}

void listen_for_desktop_links(shell::Application& app, shell::Window window, url::Url hosted,
                              std::shared_ptr<std::atomic<bool>> page_loaded) {
  app.listen(std::string(facilities::kNewUrlEvent),
             [window, hosted = std::move(hosted), page_loaded](const std::string& payload) mutable {
               auto target = link_event_target(payload, hosted);
               if (!target) return;
               (void)window.show();
               (void)window.focus();
               open_desktop_link(window, std::move(*target), page_loaded->load());
             });
}

}  // namespace tavren::lib
