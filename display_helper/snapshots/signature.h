#pragma once

// One canonical line for a snapshot, written into the restore log lines so that the state before,
// after and the target can be compared by eye. Ids inside a group are sorted for it, so two
// snapshots that are not equal may share a signature: matching is decided by snapshot equality.

#include <string>

#include "display_helper/snapshots/snapshot.h"

namespace display_helper {

// "T:[a,b][c];M:a=1920x1080@60/1;;H:a=on;c=unknown;;P:a", followed by ";O:a=0,0;c=-1920,0;" when
// the snapshot records origins.
std::string snapshot_signature(const DisplaySnapshot& snapshot);

}  // namespace display_helper
