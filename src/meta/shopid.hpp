#pragma once
// Free shop-id search: the lowest id at or above a base that no add-on pack
// installed in a game folder, and no pack already built into an output
// folder, declares. Only reads; packs that cannot be read declare nothing.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"
#include "util/logger.hpp"

namespace qvk::shopid {

namespace fs = std::filesystem;

using ShopId = std::int64_t;
using IdSet = std::set<ShopId>;

using qvk::Logger;
// Writes the line and a line end to standard output.
void log_to_stdout(const std::string& line);

inline constexpr ShopId DEFAULT_BASE = 1000;
inline constexpr std::string_view SHOP_META_INNER = "common/data/shop_weapon.meta";

namespace detail {

// A field that a designated initializer must name: it has no default, so
// leaving it out does not compile. Converts implicitly from anything its
// value can be made from, so callers write the value alone.
template <class T>
class Required {
public:
    template <class U>
    requires std::constructible_from<T, U&&> Required(U&& v) : value_(std::forward<U>(v)) {}
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

private:
    T value_;
};

// Shop meta bytes as text: a leading byte-order mark removed and every
// invalid UTF-8 sequence dropped (valid characters stay as they are).
std::string decode_lenient(ByteView bytes);

// The ids one pack folder declares (packed, unpacked or loose shape).
// Never fails: whatever cannot be read contributes nothing.
IdSet read_pack_shop_ids(const fs::path& pack_dir);

}  // namespace detail

// Every value of an `<id value="...">` element (names in any letter case,
// white space between them), anywhere in the text. Values that do not fit
// a 64-bit id are skipped: no id this search can hand out equals them.
IdSet parse_shop_ids(std::string_view meta_text);

// The existing dlcpacks folders below a game folder (game::DLCPACKS_FOLDERS,
// in that order), then the folder itself
// when it looks like a dlcpacks folder.
std::vector<fs::path> find_dlcpacks_dirs(const fs::path& game_dir);

// Ids of the packs installed below a game folder. `exclude` names a pack
// folder to pass over (letter case ignored). A dlcpacks folder that cannot
// be listed raises FileSystemError (NotFoundError when it vanished).
IdSet scan_game_shop_ids(const fs::path& game_dir,
                         const std::optional<std::string>& exclude = std::nullopt,
                         const Logger& log = log_to_stdout);

// Ids of the packs built into an output folder: a manifest's integer
// `shop_id` where there is one, else the pack's shop meta.
IdSet scan_output_shop_ids(const fs::path& out_dir,
                           const std::optional<std::string>& exclude = std::nullopt);

// The lowest id at or above `base` that is not in `used`. Raises
// InvalidDataError when every id from `base` up to the 64-bit maximum is
// taken, instead of wrapping around.
ShopId pick_free_shop_id(const IdSet& used, ShopId base = DEFAULT_BASE);

// Any other collection of whole numbers; a value no 64-bit id can equal
// plays no part.
template <std::ranges::input_range R>
requires std::integral<std::ranges::range_value_t<R>> ShopId
pick_free_shop_id(const R& used, ShopId base = DEFAULT_BASE) {
    IdSet set;
    for (const auto id : used) {
        if (std::in_range<ShopId>(id)) set.insert(static_cast<ShopId>(id));
    }
    return pick_free_shop_id(set, base);
}

// The arguments of resolve_shop_id, passed by name:
//   resolve_shop_id({.scan_dir = game, .out_dir = std::nullopt, .exclude_slug = "mypack"});
// The first three must always be given (std::nullopt for "absent").
struct ResolveRequest {
    detail::Required<std::optional<fs::path>> scan_dir;
    detail::Required<std::optional<fs::path>> out_dir;
    detail::Required<std::optional<std::string>> exclude_slug;
    ShopId base = DEFAULT_BASE;
    Logger log = log_to_stdout;
};

// Scans the game folder and the output folder (each when given), picks
// the free id and logs the choice.
ShopId resolve_shop_id(const ResolveRequest& request);

}  // namespace qvk::shopid
