#pragma once
// The speech model that the road build of the program knows besides the
// built-in catalogue.

namespace murmel::roads {

inline constexpr const char* kRoadModelId = "road-whisper-en";
inline constexpr const char* kRoadModelFile = "ggml-road.bin";

}  // namespace murmel::roads
