#pragma once

#include <optional>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

// resume-take.json: the offset of a resumed take, written by its stop
// before it appends the take's transcript lines and removed once the take's
// audio is joined. Those lines move the transcript's end, so a resume that
// finds the take still in its resume tracks (the join failed, or the host
// died first) joins it at the offset from here instead of working it out
// again.
std::string unjoined_take_record_path(const std::string& directory);

// Replaces the record whole with `offset_seconds`.
common::Status write_unjoined_take_offset(const std::string& directory, double offset_seconds);

// The recorded offset; none when there is no record, or it is damaged or
// holds no finite offset of at least 0.
std::optional<double> read_unjoined_take_offset(const std::string& directory);

// Removes the record, if any; a failure leaves a record that a later resume
// without an unjoined take removes again.
void remove_unjoined_take_record(const std::string& directory);

}  // namespace quorvel::host
