// The command source and the main loop thread registry.
#include "daemonkit/commandsource.h"

#include <atomic>

#include "diag.h"

namespace {

// The thread that runs the default context's loop. Only compared with
// g_thread_self(), never dereferenced; nothing clears it.
std::atomic<GThread *> mainloop_thread{nullptr};

}  // namespace

extern "C" DAEMONKIT_API void command_source_register_mainloop_thread(void) {
  mainloop_thread.store(g_thread_self(), std::memory_order_release);
}

extern "C" DAEMONKIT_API GThread *command_source_get_mainloop_thread(void) {
  return mainloop_thread.load(std::memory_order_acquire);
}
