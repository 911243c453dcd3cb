#pragma once
// What the program asks of its own process: private files, and the quit
// signals (SIGTERM, SIGINT, SIGHUP) taken by a thread of the program.

#include <functional>
#include <thread>

namespace murmel {

// Files and folders created from now on are the user's alone (umask 077).
void make_new_files_private();

// Blocks the quit signals in the calling thread and so in every thread it
// starts later; call before any thread exists.
void block_quit_signals();

// A thread "mu-signals" that calls on_signal (from that thread) for each quit
// signal until the handle is destroyed.
std::jthread watch_quit_signals(std::function<void()> on_signal);

}  // namespace murmel
