#pragma once
// The fast scanner of a state file as this program writes it, apart from
// the state record (state.hpp), whose general reader it stands in for: it
// gives what that reader gives, or none.

#include <optional>
#include <string>
#include <string_view>

#include "pack/shared/state.hpp"

namespace qvk::merge {

// The record of a state text as this program writes it (in either
// layout, its line ends either way), read straight from the text; none
// for any other text, which parse_state of its JSON value reads.
std::optional<PackState> read_written_state(std::string_view text);

// Reads the JSON string at the start of `quoted` (its quotes included) as
// the scanner reads a state's strings, into `out`; false when it is not
// one this program writes.
bool written_string(std::string_view quoted, std::string& out);

}  // namespace qvk::merge
