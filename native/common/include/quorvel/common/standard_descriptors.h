#pragma once

namespace quorvel::common {

// Puts /dev/null, opened for reading only, in place of each standard
// descriptor (0, 1, 2) the process was started without, so that no
// descriptor opened later takes its number: input then ends at once, and
// writes fail as on a closed descriptor. Called first thing in main.
void hold_closed_standard_descriptors();

}  // namespace quorvel::common
