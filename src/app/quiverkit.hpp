#pragma once
// The core package's public surface: the classes and functions a caller
// outside the core may take without naming their modules. Each name is the
// module's own; nothing here adds behaviour. The shared pack, the pipeline
// and the shop-id search are not part of it and are reached by their own
// headers.

#include "analysis/naming.hpp"
#include "analysis/scanner.hpp"
#include "analysis/templates.hpp"
#include "archive/gxt.hpp"
#include "archive/rpf.hpp"
#include "meta/metagen.hpp"
#include "pack/install/installer.hpp"
#include "pack/standalone/assembler.hpp"

namespace quiverkit {

// The 22 names in their published order (kept so, not sorted).
// clang-format off
using qvk::templates::TemplateLibrary;
using qvk::templates::WeaponTemplate;
using qvk::templates::ComponentTemplate;
using qvk::scanner::InputScanner;
using qvk::scanner::ScanResult;
using qvk::scanner::AssetGroup;
using qvk::naming::Namer;
using qvk::naming::NamePlan;
using qvk::metagen::MetaGenerator;
using qvk::metagen::EffComponent;
using qvk::gxt::build_gxt2;
using qvk::gxt::read_gxt2;
using qvk::gxt::joaat;
using qvk::assembler::DlcAssembler;
using qvk::rpf::RpfWriter;
using qvk::rpf::read_rpf;
using qvk::rpf::read_rsc7_flags;
using qvk::rpf::pack_folder_as_rpf;
using qvk::rpf::read_rpf_tree;
using qvk::rpf::read_rpf_inner_file;
using qvk::rpf::patch_rpf_inner_file;
using qvk::installer::install_to_game;
// clang-format on

}  // namespace quiverkit
