#pragma once
// The fast scanner of a state file as this program writes it, apart from
// the state record (state.hpp), whose general reader it stands in for: it
// gives what that reader gives, or none. It also reads for the record what
// only it knows how to: read_state (the scanner first, the general reader
// where it gives up) and the text of a meta text held escaped.

#include <optional>
#include <string>
#include <string_view>

#include "pack/shared/state.hpp"

namespace qvk::merge {

// The record of a state text as this program writes it (in either
// layout, its line ends either way), read straight from the text; none
// for any other text, which parse_state of its JSON value reads.
std::optional<PackState> read_written_state(std::string_view text);

}  // namespace qvk::merge
