#pragma once
// The platform record filled with the real components of this desktop: the
// sound server, the X11 inserter and hotkey hook, the voice-print labeller,
// the Secret Service and the online service.

#include <map>
#include <memory>
#include <mutex>

#include "mu/cloud/client.h"
#include "mu/cloud/online.h"
#include "mu/cloud/secrets.h"
#include "murmel/online.h"
#include "murmel/platform.h"

namespace murmel {

// Everything real. Creating it contacts nothing; each seam does when called.
Platform linux_platform();

// The online component's twin of each shell cell: the hybrid recogniser reads
// the twin, the shell reads its own cell, and every refresh writes both.
class OnlineTwins {
 public:
  explicit OnlineTwins(mu::cloud::CloudOptions options = {}) : options_(std::move(options)) {}

  // The twin of the cell, made on first use.
  std::shared_ptr<mu::cloud::OnlineCell> twin(const OnlineCell& shell);
  // Refreshes the twin and then mirrors it into the shell cell under its
  // write lock; refreshes run one at a time so the two never disagree.
  void refresh(OnlineCell& shell, const mu::core::Settings& settings, const std::optional<std::string>& key,
               const std::shared_ptr<mu::store::Database>& store);

 private:
  mu::cloud::CloudOptions options_;
  std::mutex mutex_;  // the map, and one refresh at a time
  std::map<const OnlineCell*, std::shared_ptr<mu::cloud::OnlineCell>> twins_;
};

// The online glue over the online component; `twins` keeps the cells in step.
OnlineGlue cloud_glue(std::shared_ptr<OnlineTwins> twins = std::make_shared<OnlineTwins>());

}  // namespace murmel
