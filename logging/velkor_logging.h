#pragma once

// The bridge from the display-settings library's logger into this module's loggers. Linking the
// target that holds it is enough: from then on init and set_min_level also set the library's level.

namespace logging {

// Clamps the level to 0..5, sets it as the library's threshold and installs a callback that hands each
// library message, unchanged, to the logger of the same level.
void setup_velkor_logging(int min_log_level);

}  // namespace logging
