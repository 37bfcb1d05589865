/*
 * Keeps the process's notification settings behind a Guarded lock. Every operation does its read
 * or write through locked(), which turns any exception from the holder into the kStateUnavailable
 * error. The overloads without a state argument forward to process_state.
 */
#include <utility>

#include "notifications/notifications.h"

namespace tavren::notifications {

Guarded<NativeState> process_state{std::string(kStateUnavailable)};

namespace {

// A holder that fails leaves the state marked; the failing operation answers like later ones, so
// no exception leaves this module.
template <class F>
auto locked(Guarded<NativeState>& state, F&& fn) -> decltype(state.with(std::forward<F>(fn))) {
  try {
    return state.with(std::forward<F>(fn));
  } catch (...) {
    return std::unexpected(std::string(kStateUnavailable));
  }
}

}  // namespace

Result<void> set_scope(Guarded<NativeState>& state, std::string_view scope) {
  return locked(state, [scope](NativeState& s) {
    // Deriving enabled from the emptiness of scope keeps the two fields in step, so an empty scope
    // turns notifications off.
    s.enabled = !scope.empty();
    s.scope.assign(scope);
  });
}

Result<bool> admits(Guarded<NativeState>& state, std::string_view organization_id) {
  return locked(state, [organization_id](NativeState& s) {
    if (!s.enabled) return false;
    std::string_view scope = s.scope;
    // The size test keeps the separator index in range. With scope "team:abc" and id "abc", 8 > 3,
    // the ending matches and scope[4] is ':', so the result is true. With id "bc" it is false,
    // because scope[5] is 'a'.
    return scope.size() > organization_id.size() && scope.ends_with(organization_id) &&
           scope[scope.size() - organization_id.size() - 1] == ':';
  });
}

Result<std::vector<Json>> take_pending(Guarded<NativeState>& state) {
  // The lambda ignores the state, so the lock attempt is the only thing that can fail.
  return locked(state, [](NativeState&) { return std::vector<Json>{}; });
}

Result<void> set_scope(std::string_view scope) { return set_scope(process_state, scope); }
Result<bool> admits(std::string_view organization_id) {
  return admits(process_state, organization_id);
}
Result<std::vector<Json>> take_pending() { return take_pending(process_state); }

}  // namespace tavren::notifications
