// The engines are linked at their pinned versions and start up: whisper.cpp and
// llama on one ggml with its CPU backend, sherpa-onnx from the npm package.
#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <llama.h>
#include <sherpa_onnx/c_api.h>
#include <whisper.h>

#include <string_view>

namespace {

TEST(ThirdPartySmokeTest, WhisperReportsPinnedVersionAndSystemInfo) {
  EXPECT_EQ(std::string_view(whisper_version()), MU_WHISPER_VERSION);
  const char* info = whisper_print_system_info();
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(std::string_view(info).empty());
}

TEST(ThirdPartySmokeTest, LlamaBackendInitialisesOnTheSharedCpuBackend) {
  llama_backend_init();
  EXPECT_NE(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), nullptr);
  EXPECT_FALSE(std::string_view(llama_print_system_info()).empty());
  llama_backend_free();
}

TEST(ThirdPartySmokeTest, SherpaOnnxReportsPinnedVersion) {
  EXPECT_EQ(std::string_view(SherpaOnnxGetVersionStr()), MU_SHERPA_ONNX_VERSION);
  EXPECT_FALSE(std::string_view(SherpaOnnxGetGitSha1()).empty());
}

}  // namespace
