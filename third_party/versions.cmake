# The pinned engine versions: the one place they are written down.
# The engine build checks the sources against them, and targets.cmake hands
# them to the code as MU_WHISPER_VERSION and MU_SHERPA_ONNX_VERSION.
# Changing one means changing package-lock.json the same way.

set(MU_NODEJS_WHISPER_VERSION "0.3.1")  # npm package carrying the whisper.cpp sources
set(MU_WHISPER_VERSION "1.9.1")         # whisper.cpp, its ggml and the talk-llama llama sources
set(MU_SHERPA_ONNX_VERSION "2.0.3")     # sherpa-onnx-linux-x64, prebuilt C interface
