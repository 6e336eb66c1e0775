// The initialization script that every window of the application runs in its
// main frame before the page's own scripts: the page globals, then the fixed
// bridge script.
#pragma once

#include <string>
#include <string_view>

namespace vemla {

// A double-quoted JavaScript string literal holding text (UTF-8; a byte that
// is not part of a character becomes \ufffd). `"` and `\` get a
// backslash; control characters become backslash escapes (\n, \r, \t, \b, \f,
// the others \u00XX); U+2028 and U+2029 are escaped as well, since older engines
// take them for line ends inside a literal; everything else stays as it is.
std::string js_string_literal(std::string_view text);

// The fixed bridge script (speech bridge, then scope guard).
std::string_view bridge_script();

// "window.__VL_PANEL_URL=" + the start text as a literal + ";\n", then, when
// boot_lang is not empty, "window.__VL_BOOT_LANG=" + it as a literal + ";\n",
// then the bridge script.
std::string window_init_script(std::string_view start_text, std::string_view boot_lang);

} // namespace vemla
