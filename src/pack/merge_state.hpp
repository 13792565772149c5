#pragma once
// Reading the shared pack's state. It comes from a file anyone can edit, so
// a missing key or a value of the wrong kind is an error with a message that
// says where, never a crash.

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace qvk::merge::state {

using json::access::array;
using json::access::find_member;
using json::access::flag;
using json::access::member;
using json::access::object;
using json::access::text;

// The state as a whole, named in messages.
inline constexpr std::string_view STATE = "the shared pack's state";

}  // namespace qvk::merge::state
