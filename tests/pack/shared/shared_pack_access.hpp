#pragma once
// What the tests reach of a shared pack beyond its public face: the steps
// that write its state, which only the pack itself and its updates call.

#include "pack/shared/shared_pack.hpp"
#include "pack/shared/state.hpp"

namespace qvk::merge {

struct MergedPackTestAccess {
    static PackState fresh() { return MergedPack::fresh(); }
    static void save(const MergedPack& pack) { pack.save(); }
};

}  // namespace qvk::merge
