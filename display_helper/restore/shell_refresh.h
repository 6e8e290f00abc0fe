#pragma once

// The broadcasts that make the desktop shell and running programs pick up new display geometry
// after the helper changed or restored the displays. Callable from any thread; every result is
// ignored (a window that does not answer within 100 ms is skipped by Windows).

namespace display_helper {

void refresh_shell_after_display_change();

}  // namespace display_helper
