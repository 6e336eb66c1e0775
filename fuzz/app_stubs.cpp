// The update and page-script sources hold command handlers beside the pure
// functions the fuzz targets call. The handlers need the GTK shell, which a
// fuzz build does not have: these stand-ins satisfy the linker, and any call of
// one ends the run, since no target may reach them.
#include <cstdlib>
#include <cstring>

#include "main/child_process.hpp"
#include "shell/app.hpp"

extern const std::string_view vemla_bridge_script_text = "";

namespace shell {

[[noreturn]] static void unreachable() {
  std::fprintf(stderr, "fuzz: an application function that needs the GTK shell was called\n");
  std::abort();
}

std::string error_text(int errnum) { return std::strerror(errnum); }
ShellResult emit_app_event_ordered(App&, std::string_view, const nlohmann::ordered_json&) { unreachable(); }
bool request_app_exit(App&, int) { unreachable(); }
void exit_process_after_cleanup(int) { unreachable(); }
void reply_to_invoke(const Invoke&, InvokeResult) { unreachable(); }
App& invoke_app_context(const Invoke&) { unreachable(); }
namespace detail {
bool manage_state_any(App&, std::type_index, std::shared_ptr<void>) { unreachable(); }
std::shared_ptr<void> try_state_any(App&, std::type_index) { unreachable(); }
} // namespace detail

} // namespace shell

namespace vemla {
std::expected<void, std::string> start_program(const std::vector<std::string>&, ChildOutput) { shell::unreachable(); }
} // namespace vemla
