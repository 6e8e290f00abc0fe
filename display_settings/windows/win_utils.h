#pragma once

// Every free helper of the display device in one include, for callers (the display helper
// service) that work on the raw configuration next to the device.

#include "display_settings/windows/display_modes.h"
#include "display_settings/windows/display_modes_compare.h"
#include "display_settings/windows/path_utils.h"
#include "display_settings/windows/topology_utils.h"
