#include "display_helper/service/usage.h"

namespace display_helper {

std::string unknown_arguments_line(const std::vector<std::string>& unknown) {
  std::string line = "Ignoring unknown command-line arguments:";
  for (const auto& argument : unknown) {
    // Quoted, so an empty argument or one with blanks reads as what it is.
    line += " \"" + argument + "\"";
  }
  return line + " (tolvane_display_helper --help lists the flags).";
}

}  // namespace display_helper
