/*
 * Tests where the program finds its data and documents folders, how data under an earlier folder
 * name is moved to the present one, and how the windows are configured. The lookups read the
 * process environment, so their tests change it through a scoped guard. The migration cases write
 * a layout from a map, run the move with a rename function of their own, and read the disk back
 * into the same kind of map, so that expected and actual trees compare as plain values.
 */
#include "murmel/lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "mu/core/testing/temp_dir.h"

namespace murmel {
namespace {

namespace fs = std::filesystem;
using mu::core::testing::TempDir;

// Sets the variables for the scope; none unsets one.
class Env {
 public:
  // Copies each old value before changing it, since the pointer from getenv may not survive
  // setenv. A variable that was not set is saved as none, which the destructor turns back into
  // unset rather than empty.
  explicit Env(std::map<std::string, std::optional<std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }
  // The environment belongs to the whole process, so without this a HOME set by one case would
  // reach the next.
  ~Env() {
    for (auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A folder as "name" (file, with its text) and "name/" (folder) lines.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator would throw on a missing folder; here it reads the same as an empty one.
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      // The slash makes empty folders visible in the comparison and tells a folder from a file of
      // the same name.
      out[rel + "/"] = "";
    } else {
      std::ifstream in(entry.path());
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// The reverse of tree. Parent folders are made as needed, so "Susurra/models/m1/f" alone is
// enough, and a file already there is overwritten, which lets a test change its configuration
// halfway.
void make(const fs::path& root, const std::map<std::string, std::string>& layout) {
  for (const auto& [name, text] : layout) {
    if (name.ends_with('/')) {
      fs::create_directories(root / name);
    } else {
      fs::create_directories((root / name).parent_path());
      std::ofstream(root / name) << text;
    }
  }
}

// Only an absolute XDG_DATA_HOME counts: "relative/data" is passed over like an empty one and
// gives /home/u/.local/share. With HOME unset or empty as well, the result is an error and not a
// guessed path.
TEST(LocalDataDirTest, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::expected<fs::path, std::string> want;
  };
  const std::vector<Case> cases = {
      {"/data", "/home/u", fs::path("/data")},
      {std::nullopt, "/home/u", fs::path("/home/u/.local/share")},
      {"", "/home/u", fs::path("/home/u/.local/share")},
      {"relative/data", "/home/u", fs::path("/home/u/.local/share")},
      {std::nullopt, std::nullopt, std::unexpected(std::string("no local data directory"))},
      {"relative", "", std::unexpected(std::string("no local data directory"))},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so each case is undone before the next one saves its values.
    Env env({{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(local_data_dir(), c.want) << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(DocumentsDirTest, ReadsUserDirsElseHomeDocuments) {
  TempDir home;
  // With XDG_CONFIG_HOME unset, the settings are looked up in .config under the temporary home,
  // not in those of whoever runs the test.
  Env env({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", std::nullopt}});
  EXPECT_EQ(documents_dir(), home.path() / "Documents");
  make(home.path(), {{".config/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"}});
  EXPECT_EQ(documents_dir(), home.path() / "Dokumente");
  // On disk the quotes inside the value are escaped with backslashes, which must be gone from the
  // path; a value without $HOME is taken as absolute.
  make(home.path(), {{".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/My \\\"Docs\\\"\"\n"}});
  EXPECT_EQ(documents_dir(), fs::path("/srv/My \"Docs\""));
  // A value that names the home folder itself counts as no setting, hence Documents again.
  make(home.path(), {{".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n"}});
  EXPECT_EQ(documents_dir(), home.path() / "Documents");
}

TEST(AppPathsTest, LiveUnderMurmel) {
  const AppPaths p = app_paths("/x");
  EXPECT_EQ(p.data_dir, fs::path("/x/Murmel"));
  EXPECT_EQ(p.db_path, fs::path("/x/Murmel/murmel.db"));
  EXPECT_EQ(p.models_dir, fs::path("/x/Murmel/models"));
  EXPECT_EQ(p.logs_dir, fs::path("/x/Murmel/logs"));
}

// The database and its two side files move together or stay together, while models moves or fails
// by itself. Other files and the old folder remain. Nothing moves when the new folder exists
// already or the old name is a file.
TEST(MigrationTest, EarlierLayoutsToResultingTrees) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Tree before;                      // relative to the local data folder
    // Matched against the last part of the source path, so a move back from a new name such as
    // murmel.db is not refused.
    std::set<std::string> fail_from;  // renames of these old names fail
    Tree after;
    // Set only where a failed rename leaves the database behind; a failed models rename or an
    // existing new folder gives no warning.
    bool kept_warning = false;
  };
  const std::vector<Case> cases = {
      {"database only", {{"Susurra/susurra.db", "db"}}, {}, {{"Susurra/", ""}, {"Murmel/", ""}, {"Murmel/murmel.db", "db"}}},
      {"all three and models",
       {{"Susurra/susurra.db", "db"}, {"Susurra/susurra.db-wal", "wal"}, {"Susurra/susurra.db-shm", "shm"},
        {"Susurra/models/m1/f", "model"}, {"Susurra/notes.txt", "other"}},
       {},
       {{"Susurra/", ""}, {"Susurra/notes.txt", "other"}, {"Murmel/", ""}, {"Murmel/murmel.db", "db"},
        {"Murmel/murmel.db-wal", "wal"}, {"Murmel/murmel.db-shm", "shm"}, {"Murmel/models/", ""},
        {"Murmel/models/m1/", ""}, {"Murmel/models/m1/f", "model"}}},
      {"both folders",
       {{"Susurra/susurra.db", "old"}, {"Murmel/murmel.db", "new"}},
       {},
       {{"Susurra/", ""}, {"Susurra/susurra.db", "old"}, {"Murmel/", ""}, {"Murmel/murmel.db", "new"}}},
      {"earlier name is a file", {{"Susurra", "just a file"}}, {}, {{"Susurra", "just a file"}}},
      {"a database rename fails",
       {{"Susurra/susurra.db", "db"}, {"Susurra/susurra.db-wal", "wal"}, {"Susurra/susurra.db-shm", "shm"},
        {"Susurra/models/", ""}},
       {"susurra.db-shm"},
       {{"Susurra/", ""}, {"Susurra/susurra.db", "db"}, {"Susurra/susurra.db-wal", "wal"},
        {"Susurra/susurra.db-shm", "shm"}, {"Murmel/", ""}, {"Murmel/models/", ""}},
       true},
      {"the models rename fails",
       {{"Susurra/susurra.db", "db"}, {"Susurra/models/m/f", "x"}},
       {"models"},
       {{"Susurra/", ""}, {"Susurra/models/", ""}, {"Susurra/models/m/", ""}, {"Susurra/models/m/f", "x"},
        {"Murmel/", ""}, {"Murmel/murmel.db", "db"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    make(local.path(), c.before);
    const RenameFn rename = [&](const fs::path& from, const fs::path& to) {
      if (c.fail_from.count(from.filename().string())) return std::make_error_code(std::errc::device_or_resource_busy);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    const auto result = migrate_legacy_data(local.path() / "Susurra", local.path() / "Murmel", rename);
    // Compares the parent of both folders, so a leftover or a stray new folder shows up too.
    EXPECT_EQ(tree(local.path()), c.after);
    EXPECT_EQ(result.database_kept_in.has_value(), c.kept_warning);
    if (c.kept_warning) {
      EXPECT_EQ(*result.database_kept_in, (local.path() / "Susurra").string());
    }
  }
}

TEST(MigrationTest, RunsOnceEvenAfterAFailedRename) {
  TempDir local;
  make(local.path(), {{"Susurra/models/m/f", "x"}});
  const RenameFn refuse = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  EXPECT_TRUE(migrate_legacy_data(local.path() / "Susurra", local.path() / "Murmel", refuse).ran);
  // The refusing function is not passed this time, so the file staying in place comes from the
  // migration not running again.
  EXPECT_FALSE(migrate_legacy_data(local.path() / "Susurra", local.path() / "Murmel").ran);
  EXPECT_TRUE(fs::exists(local.path() / "Susurra/models/m/f"));
}

TEST(ConfiguredWindowsTest, MainAndOverlayStartHidden) {
  const auto windows = configured_windows();
  // Ends the test on another count, as the lines below index both entries.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].label, "main");
  EXPECT_EQ(windows[0].page, "index.html");
  EXPECT_EQ(windows[0].title, "Murmel");
  EXPECT_EQ(windows[0].min_size, (LogicalSize{820, 580}));
  EXPECT_EQ(windows[1].label, "overlay");
  EXPECT_EQ(windows[1].title, "Murmel status");
  EXPECT_FALSE(windows[1].focusable);
  EXPECT_TRUE(windows[1].transparent && windows[1].always_on_top && windows[1].skip_taskbar);
  for (const auto& w : windows) EXPECT_FALSE(w.visible);
  EXPECT_EQ(desktop_config().identifier, "org.murmel.Murmel");
}

}  // namespace
}  // namespace murmel
