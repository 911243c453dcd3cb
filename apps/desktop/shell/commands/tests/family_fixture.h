#pragma once
// A real state (store file in a temporary folder, the engine over the shell's
// fakes) for the data command families.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "families.h"
#include "mu/core/testing/temp_dir.h"
#include "murmel/bootstrap.h"
#include "murmel/lib.h"
#include "murmel/testing/fake_platform.h"

namespace murmel::commands::testing {

class FamilyTest : public ::testing::Test {
 protected:
  FamilyTest() {
    auto built = bootstrap(paths, murmel::testing::fake_platform(fakes));
    if (!built) throw std::runtime_error(built.error().display());
    state = *built;
  }
  ~FamilyTest() override { release_state(*state); }

  AppState& s() { return *state; }
  mu::store::Database& store() { return *state->store; }
  int refreshes() {
    std::lock_guard lock(fakes->mutex);
    return fakes->refreshes;
  }

  // The reply as compact JSON text, or "error: {text}".
  static std::string text(const Outcome& outcome) {
    return outcome ? outcome->dump() : "error: " + outcome.error();
  }

  mu::core::testing::TempDir dir{"mu-families"};
  AppPaths paths = app_paths(dir.path());
  std::shared_ptr<murmel::testing::FakePlatformState> fakes = std::make_shared<murmel::testing::FakePlatformState>();
  std::shared_ptr<AppState> state;
};

}  // namespace murmel::commands::testing
