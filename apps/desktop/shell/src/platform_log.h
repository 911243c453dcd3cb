#pragma once
// Routes the platform libraries' own messages into the log facade.

namespace murmel {

void route_platform_log();

}  // namespace murmel
