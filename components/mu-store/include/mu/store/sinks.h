#pragma once
// The engine's history and meeting ports over a shared store handle. Neither
// ever fails a dictation or a meeting: a store failure is logged (warn, target
// "mu_store") and dropped.

#include <memory>

#include "mu/core/ports.h"
#include "mu/store/database.h"

namespace mu::store {

std::unique_ptr<core::HistorySink> history_sink(std::shared_ptr<Database> database);
std::unique_ptr<core::MeetingSink> meeting_sink(std::shared_ptr<Database> database);

}  // namespace mu::store
