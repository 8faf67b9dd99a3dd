#pragma once

#include <string>
#include <vector>

#include "quorvel/common/result.h"

namespace quorvel::host {

// What a start into a meeting folder moves out of the way, kept in a
// hidden folder of its own, ".before-start.{uuid}", beside the files. The
// folder's record ("set-aside.json") is written and flushed before the
// first file is moved and names every entry the start moves aside or makes
// where nothing stood: recovery trusts only the record, so an entry of a
// similar name that the host did not make is never moved, emptied or
// removed. Giving the set-aside up is one flushed rename to
// ".before-start.{uuid}.discarded", after which only removing it is left.
struct StartSetAsideRecord {
    // Entries of the folder moved into the set-aside, by name.
    std::vector<std::string> movedAside;
    // Files the start makes where nothing stood.
    std::vector<std::string> created;
    // The same, for files the application may write meanwhile: removed
    // only while still empty.
    std::vector<std::string> createdWhileEmpty;

    bool operator==(const StartSetAsideRecord&) const = default;
};

// One start's set-aside: where it is and what its record holds.
struct StartSetAside {
    std::string directory;  // the meeting folder
    std::string folder;     // its ".before-start.{uuid}"
    StartSetAsideRecord record;
};

// Makes the set-aside folder and writes its record, both flushed; nothing
// is moved yet.
common::Result<StartSetAside> create_start_set_aside(const std::string& directory,
                                                     StartSetAsideRecord record);

// Moves the recorded entries aside, in order, each rename flushed in both
// folders. Stops at the first failure (the record still covers the rest).
common::Status move_into_start_set_aside(const StartSetAside& set_aside);

// Undoes the start: every entry still in the set-aside goes back over what
// stands in its place, and what the start made where nothing stood is
// removed. The set-aside and its record are removed only once all of it
// went back; otherwise they stay for the next start to finish, and the
// error says where the files are (start_set_aside_kept_text).
common::Status put_back_start_set_aside(const StartSetAside& set_aside);

// The start succeeded: the set-aside is given up by one flushed rename,
// then removed.
common::Status discard_start_set_aside(const StartSetAside& set_aside);

// The outer text of a put-back that failed: the files stay in `folder`.
std::string start_set_aside_kept_text(const std::string& folder);

// Settles what earlier starts left in `directory` before anything looks
// at it: a set-aside of a start that never finished is put back, one that
// a successful start was removing is removed. Only the host's own
// set-asides, known by their name and record, are touched.
common::Status settle_start_set_asides(const std::string& directory);

}  // namespace quorvel::host
