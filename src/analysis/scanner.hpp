#pragma once
// Classification of a replace folder into asset groups, and resolution of
// the base weapon whose template the add-on is built from.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/ordered_map.hpp"

namespace qvk::scanner {

namespace fs = std::filesystem;

struct AssetGroup {
    std::string stem;
    std::string role;  // "main", "hi", "attachment", or "mag" + digits
    std::vector<std::string> files;
    bool is_component = false;
};

struct ScanResult {
    std::string folder;
    std::optional<std::string> main_model;
    std::optional<std::string> weapon_class;
    std::optional<std::string> base_weapon;
    bool template_found = false;
    std::optional<std::string> template_source;  // "exact", "class_fallback", "none"
    std::vector<AssetGroup> groups;
    std::vector<std::string> components;
    std::vector<std::string> warnings;
};

class InputScanner {
public:
    explicit InputScanner(const fs::path& templates_dir);
    ScanResult scan(const fs::path& folder) const;

    fs::path templates_dir;
    json::Json index;
    OrderedMap<std::string, std::string> model_to_weapon;
};

// One priceable component group of a replace folder, for the page.
struct ComponentGroup {
    std::string stem;
    std::string role;
    std::string label;
};
std::vector<ComponentGroup> list_component_groups(const fs::path& folder);

}  // namespace qvk::scanner
