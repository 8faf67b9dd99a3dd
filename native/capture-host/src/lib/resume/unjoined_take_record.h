#pragma once

#include <optional>
#include <string>

#include "quorvel/common/result.h"

namespace quorvel::host {

// resume-take.json: the offset of a take whose stop appended its transcript
// lines but could not join its audio. Those lines move the transcript's
// end, so the next resume, which joins the take from its resume tracks,
// takes the take's offset from here instead of working it out again.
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
