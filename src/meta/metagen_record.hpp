#pragma once
// Reading the stored template record. The record comes from a file on disk,
// so a missing key or a value of the wrong kind is an error, never a crash.

#include "util/json.hpp"

namespace qvk::metagen::record {

using json::access::find_member;
using json::access::member;
using json::access::object;
using json::access::text;

}  // namespace qvk::metagen::record
