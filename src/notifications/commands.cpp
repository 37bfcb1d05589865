#include <utility>

#include "notifications/notifications.h"

namespace tavren::notifications {
namespace {

constexpr size_t kMaxTitleBytes = 200;
constexpr size_t kMaxTopicKeyBytes = 128;
constexpr size_t kMaxScopeBytes = 100;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_valid_notice(const Notice& notice) {
  return is_uuid_text(notice.id) && is_uuid_text(notice.organizationId) &&
         notice.title.size() <= kMaxTitleBytes && notice.topicKey.size() <= kMaxTopicKeyBytes;
}

bool is_valid_scope(std::string_view scope) {
  return scope.size() <= kMaxScopeBytes && scope.find('\0') == std::string_view::npos;
}

Result<void> display(const Application& app, Notice notice) {
  auto* facility = app.facility<NotificationFacility>();
  // Start-up always registers the facility; without it nothing can be shown.
  if (!facility) return std::unexpected(std::string(kCouldNotDisplay));
  // Only the title travels; id, organization, topic and sound play no part in delivery.
  auto handed = facility->show({std::move(notice.title), std::string(kNoticeBody)});
  if (!handed) return std::unexpected(std::string(kCouldNotDisplay));
  return {};
}

Result<void> show_notice(Guarded<NativeState>& state, Notice notice, const DisplayFn& display_fn) {
  if (!is_valid_notice(notice)) return std::unexpected(std::string(kInvalidNotification));
  // admits holds the lock only for its own reads, so display below runs unlocked.
  auto admitted = admits(state, notice.organizationId);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return std::unexpected(std::string(kDisabledForScope));
  if (!display_fn(std::move(notice))) return std::unexpected(std::string(kCouldNotDisplay));
  return {};
}

Result<Configuration> configure_scope(Guarded<NativeState>& state, std::string_view scope) {
  if (!is_valid_scope(scope)) return std::unexpected(std::string(kInvalidScope));
  auto done = set_scope(state, scope);
  if (!done) return std::unexpected(done.error());
  return Configuration{};
}

Notice test_notice(bool sound) {
  return Notice{.id = "00000000-0000-0000-0000-000000000000",
                .organizationId = "",
                .title = "Your Tavren notifications are working",
                .topicKey = "test",
                .sound = sound};
}

Result<void> notification_show(const Application& app, Notice notice) {
  return show_notice(process_state, std::move(notice),
                     [&app](Notice n) { return display(app, std::move(n)); });
}

Result<void> notification_test(const Application& app, bool sound) {
  // No check, no lock, no scope: the test shows whatever the state says.
  if (!display(app, test_notice(sound))) return std::unexpected(std::string(kCouldNotDisplay));
  return {};
}

Result<std::vector<Json>> notification_pending() { return take_pending(); }

Result<Configuration> notification_configure(const Application&, std::string scope, bool) {
  // Push delivery is not offered; the flag is accepted and kept nowhere.
  return configure_scope(process_state, scope);
}

Result<std::string> notification_permission(const Application& app, bool) {
  auto* facility = app.facility<NotificationFacility>();
  // Granted without asking the user, whether or not the page asked to request it.
  return facility ? facility->request_permission() : std::string("granted");
}

}  // namespace tavren::notifications
