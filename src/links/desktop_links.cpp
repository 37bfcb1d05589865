#include "links/links.h"

#include <string_view>

#include <nlohmann/json.hpp>

namespace tavren::links {
namespace {

constexpr std::string_view kLinkPrefix = "tavren-agent://open";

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
  // A page that assigns the path to location would read "//host" or "/\\host" as another host.
  // Compared as the link carries it, percent-encoding and all: that is the text the page gets.
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return std::nullopt;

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

std::string desktop_link_script(const url::Url& target) {
  std::string script = "location.origin === ";
  script += json_string(target.origin().serialize());
  script += " && window.__TAVREN_NAVIGATE__?.(";
  script += target.fragment() ? json_string(*target.fragment()) : "null";
  script += ") === true";
  return script;
}

void open_desktop_link(shell::Window window, url::Url target,
                       std::shared_ptr<const std::atomic<bool>> page_loaded) {
  shell::run_on_ui([window, target = std::move(target), page_loaded]() mutable {
    (void)window.show();
    (void)window.focus();
    // Read on the UI thread, so the flag and the address belong to the same moment.
    if (!page_loaded->load()) return navigate(window, target);
    auto current = window.url();
    if (!current) return navigate(window, target);
    auto current_url = url::Url::parse(*current);
    if (!current_url || !url::same_origin(current_url->origin(), target.origin()))
      return navigate(window, target);

    auto dispatched =
        window.evaluate(desktop_link_script(target), [window, target](std::string result) mutable {
          // Only the page's own boolean true means it has shown the view.
          if (result != "true") navigate(window, target);
        });
    if (!dispatched) navigate(window, target);
  });
}

}  // namespace tavren::links
