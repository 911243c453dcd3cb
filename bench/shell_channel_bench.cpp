// The pages' command channel: a no-op command from the page through the "mu"
// handler, the desktop's message checks and the invoke handler, until the
// page's promise settles; against a bare handler that answers each message
// with itself, in the same page and run. Times are taken in the page.
// Needs an X server and a session bus:
//   apps/desktop/shell/tests/linux/run_gui_test.sh build/default/bench/murmel_shell_channel_bench [calls]
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtk_desktop.h"

namespace murmel::gtk {
AssetTable test_pages();
}

int main(int argc, char** argv) {
  using namespace murmel;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  gtk::GtkDesktopOptions options;
  options.assets = gtk::test_pages();
  options.echo_handler = true;
  gtk::GtkDesktop desktop(options);
  desktop.set_invoke_handler([](const Invocation&, Reply reply) {
    reply.resolve("null");
    return true;
  });
  WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.size = {400, 300};
  int status = 1;
  std::jthread runner;
  auto ran = desktop.run(DesktopConfig{"app.murmel.bench.channel", "Murmel", {main}}, [&] {
    runner = std::jthread([&] {
      while (desktop.page_loaded("main") != Answer<bool>(true)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string script = R"(
        const n = )" + std::to_string(calls) + R"(;
        const stats = (xs) => { xs.sort((a, b) => a - b); return {median: xs[xs.length >> 1], p99: xs[Math.floor(xs.length * 0.99)]}; };
        const time = async (handler, message) => {
          for (let i = 0; i < 100; i++) await window.webkit.messageHandlers[handler].postMessage(message);
          const xs = [];
          const start = performance.now();
          for (let i = 0; i < n; i++) {
            const t = performance.now();
            await window.webkit.messageHandlers[handler].postMessage(message);
            xs.push(performance.now() - t);
          }
          return {mean: (performance.now() - start) / n, ...stats(xs)};
        };
        const message = {cmd: "noop", args: {}};
        const echo = await time("muEcho", message);
        const command = await time("mu", message);
        return {echo, command};)";
      auto result = desktop.evaluate("main", script);
      if (result) {
        const auto j = nlohmann::json::parse(*result);
        const auto& e = j["echo"];
        const auto& c = j["command"];
        // The page's clock runs in whole milliseconds: the mean over all calls
        // is the fine measure, median and p99 are to that grain.
        std::printf("calls %d\necho     mean %.3f ms  median %.0f ms  p99 %.0f ms\n"
                    "command  mean %.3f ms  median %.0f ms  p99 %.0f ms\nratio    mean %.2fx\n",
                    calls, e["mean"].get<double>(), e["median"].get<double>(), e["p99"].get<double>(),
                    c["mean"].get<double>(), c["median"].get<double>(), c["p99"].get<double>(),
                    c["mean"].get<double>() / e["mean"].get<double>());
        status = 0;
      } else {
        std::fprintf(stderr, "bench failed: %s\n", result.error().c_str());
      }
      desktop.exit(status);
    });
  });
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return *ran;
}
