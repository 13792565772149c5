#pragma once
// RPF7 "OPEN" archives: the unencrypted archive variant the game loads
// add-on packs from. This header names every part; each job has its own:
//   rpf_format.hpp       the on-disk records and the module constants
//   rpf_deflate.hpp      raw DEFLATE and CRC-32 (zlib)
//   rsc7.hpp             RSC7 resource headers and the single-compression rule
//   rpf_writer.hpp       the flat writer
//   rpf_tree_writer.hpp  the folder-tree writer
//   rpf_reader.hpp       the readers, the listing and the stored-entry lookup
//   rpf_verify.hpp       the resource self-check
//   rpf_patch.hpp        the read and in-place patch of one inner file

#include "archive/rpf_deflate.hpp"
#include "archive/rpf_format.hpp"
#include "archive/rpf_patch.hpp"
#include "archive/rpf_reader.hpp"
#include "archive/rpf_tree_writer.hpp"
#include "archive/rpf_verify.hpp"
#include "archive/rpf_writer.hpp"
#include "archive/rsc7.hpp"
