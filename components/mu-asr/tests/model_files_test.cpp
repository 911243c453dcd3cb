// The stamp of verified model files: a load of unchanged files hashes
// nothing, a load of changed ones hashes them first, and a damaged file
// fails the load before any engine sees it.

#include "mu/asr/model_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "mu/asr/local_transcriber.h"
#include "mu/asr/testing/fake_engine.h"
#include "mu/asr/testing/model_folder.h"

namespace mu::asr {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ModelFilesTest : public ::testing::Test {
 protected:
  // A two-file model whose catalogue digests are those of the bytes written.
  ModelFilesTest() {
    entry_ = *find_model(builtin_manifest(), "whisper-tiny-en-int8");
    entry_.id = "stamped";
    entry_.name = "Stamped";
    entry_.files.resize(2);
    write(dir() / entry_.files[0].name, "encoder bytes");
    write(dir() / entry_.files[1].name, "decoder bytes");
    entry_ = testing::describe_files(entry_, folder_.path());
  }

  fs::path dir() const { return model_dir(folder_.path(), entry_.id); }
  fs::path file(std::size_t i) const { return dir() / entry_.files[i].name; }

  core::Result<void> load(const ModelEntry& entry) {
    LocalTranscriber t(folder_.path(), {entry}, 1, core::system_clock(), loader_);
    return t.load({entry.id, std::nullopt});
  }

  testing::ModelFolder folder_;
  ModelEntry entry_;
  std::shared_ptr<testing::FakeEngineLoader> loader_ = std::make_shared<testing::FakeEngineLoader>();
};

TEST_F(ModelFilesTest, FirstLoadVerifiesAndStampsThenUnchangedFilesAreNotHashed) {
  EXPECT_FALSE(model_stamp_matches(folder_.path(), entry_));
  ASSERT_TRUE(load(entry_));
  EXPECT_TRUE(model_stamp_matches(folder_.path(), entry_));

  // A file rewritten with other bytes under its old size and modification
  // time passes as unchanged: only a hash would tell, and none is made.
  const fs::file_time_type mtime = fs::last_write_time(file(1));
  write(file(1), "DECODER BYTES");
  fs::last_write_time(file(1), mtime);
  ASSERT_TRUE(load(entry_));
  EXPECT_EQ(loader_->loads.size(), 2u);
}

// Each damage reaches no engine, names the file, and leaves the model
// needing its download again.
TEST_F(ModelFilesTest, DamagedFilesFailTheLoadAndNeedADownload) {
  struct Case {
    const char* name;
    bool stamped_first;  // verified once before the damage
    std::function<void(const fs::path&)> damage;  // of the second file
  };
  const auto rewrite = [](const fs::path& file) {
    const fs::file_time_type mtime = fs::last_write_time(file);
    write(file, "DECODER BYTES");  // same size
    fs::last_write_time(file, mtime + std::chrono::seconds(1));
  };
  const Case cases[] = {
      {"never verified", false, rewrite},
      {"changed after its stamp", true, rewrite},
      {"changed size after its stamp", true, [](const fs::path& file) { write(file, "decoder"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(file(0), "encoder bytes");
    write(file(1), "decoder bytes");
    fs::remove(dir() / kModelStampName);
    if (c.stamped_first) {
      ASSERT_TRUE(load(entry_));
    }
    loader_->loads.clear();
    c.damage(file(1));

    // A size change alone already makes the model incomplete.
    if (fs::file_size(file(1)) == entry_.files[1].size) {
      EXPECT_EQ(install_state(folder_.path(), entry_), InstallState::Ready);
      const auto loaded = load(entry_);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), core::CoreError::model(entry_.files[1].name + " failed its integrity check"));
    }
    EXPECT_TRUE(loader_->loads.empty());
    EXPECT_EQ(install_state(folder_.path(), entry_), InstallState::Incomplete);
    EXPECT_FALSE(load(entry_));
    EXPECT_TRUE(loader_->loads.empty());
  }
}

// A catalogue that names another digest for a file makes its stamp stale.
TEST_F(ModelFilesTest, ANewCatalogueDigestIsCheckedAgain) {
  ASSERT_TRUE(load(entry_));
  ModelEntry updated = entry_;
  updated.files[0].sha256 = std::string(64, '0');
  EXPECT_FALSE(model_stamp_matches(folder_.path(), updated));
  const auto loaded = load(updated);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, entry_.files[0].name + " failed its integrity check");
}

TEST_F(ModelFilesTest, UnreadableStampsAreChecksNotFailures) {
  for (const char* stamp : {"", "{", "[]", R"({"files": 3})", R"({"files": [{"name": 1}]})"}) {
    SCOPED_TRACE(stamp);
    write(dir() / kModelStampName, stamp);
    EXPECT_FALSE(model_stamp_matches(folder_.path(), entry_));
    ASSERT_TRUE(load(entry_));
    EXPECT_TRUE(model_stamp_matches(folder_.path(), entry_));
  }
}

}  // namespace
}  // namespace mu::asr
