#include "app/pipeline.hpp"

#include "util/error.hpp"

namespace qvk::pipeline {

std::optional<json::Json> build_addon(const fs::path&, const fs::path&, const BuildOptions&) {
    throw RuntimeError("not built yet");
}

bool ensure_templates(const fs::path&, const fs::path&, const Logger&) {
    throw RuntimeError("not built yet");
}

namespace detail {

std::string dlc_folder_name(std::string_view) { throw RuntimeError("not built yet"); }

json::Json build_merged(const scanner::ScanResult&, const naming::NamePlan&, const metagen::Metas&,
                        const metagen::MetaGenerator&, const fs::path&, const fs::path&,
                        const std::optional<fs::path>&, const Logger&) {
    throw RuntimeError("not built yet");
}

}  // namespace detail

}  // namespace qvk::pipeline
