/*
 * Holds the update state the application keeps: one shared Core with the pending offer, the
 * installing flag, the fixed set of actions and the replies left unanswered. Copies of Updates
 * share that Core, so every command task sees the same offer and flag.
 */
#include <utility>
#include <vector>

#include "shell/thread_safety.h"
#include "updates/updates.h"

namespace tavren::updates {

struct Updates::Core {
  explicit Core(Actions a) : actions(std::move(a)) {}

  // Each command answers the mark with its own text; this one is never shown.
  Guarded<std::optional<UpdateOffer>> pending{std::string(kCouldNotRead)};
  std::atomic<bool> installing{false};
  const Actions actions;

  shell::Mutex unanswered_mutex;
  // Replies of successful installs stay here unresolved until the process restarts.
  std::vector<shell::Reply> unanswered TAVREN_GUARDED_BY(unanswered_mutex);
};

// Shared ownership lets copies of Updates point at one Core.
Updates::Updates(Actions actions) : core_(std::make_shared<Core>(std::move(actions))) {}

Guarded<std::optional<UpdateOffer>>& Updates::pending() const { return core_->pending; }
std::atomic<bool>& Updates::installing() const { return core_->installing; }
const Actions& Updates::actions() const { return core_->actions; }

void Updates::keep_unanswered(shell::Reply reply) const {
  shell::MutexLock lock(core_->unanswered_mutex);
  core_->unanswered.push_back(std::move(reply));
}

Json to_json(const std::optional<AvailableUpdate>& update) {
  // No update becomes JSON null; an update becomes {"version": ...}.
  if (!update) return nullptr;
  return Json{{"version", update->version}};
}

}  // namespace tavren::updates
