#pragma once
// The fixture of the pipeline tests: a data folder of small vanilla meta
// files, a replace folder of tiny resources, and a fake game folder whose
// update.rpf is an unpacked folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/pipeline.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace qvk::pipeline::testing {

using json::Json;
using Lines = std::vector<std::string>;

inline constexpr std::string_view WEAPONS_META = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponInfoBlob>
  <Infos>
    <Item>
      <Infos>
        <Item type="CWeaponInfo">
          <Name>WEAPON_PISTOL</Name>
          <Model>w_pi_pistol</Model>
          <Audio>AUDIO_ITEM_PISTOL</Audio>
          <Slot>SLOT_PISTOL</Slot>
          <AmmoInfo ref="AMMO_PISTOL" />
          <Damage value="26.000000" />
          <AttachPoints>
            <Item>
              <AttachBone>WAPClip</AttachBone>
              <Components>
                <Item>
                  <Name>COMPONENT_PISTOL_CLIP_01</Name>
                  <Default value="true" />
                </Item>
                <Item>
                  <Name>COMPONENT_PISTOL_CLIP_02</Name>
                  <Default value="false" />
                </Item>
              </Components>
            </Item>
            <Item>
              <AttachBone>WAPSupp</AttachBone>
              <Components>
                <Item>
                  <Name>COMPONENT_AT_PI_SUPP_02</Name>
                  <Default value="false" />
                </Item>
              </Components>
            </Item>
          </AttachPoints>
          <HumanNameHash>WT_PISTOL</HumanNameHash>
        </Item>
        <Item type="CWeaponInfo">
          <Name>WEAPON_SMG</Name>
          <Model>w_sb_smg</Model>
          <Slot>SLOT_SMG</Slot>
          <AttachPoints>
            <Item>
              <AttachBone>WAPClip</AttachBone>
              <Components>
                <Item>
                  <Name>COMPONENT_SMG_CLIP_01</Name>
                  <Default value="true" />
                </Item>
              </Components>
            </Item>
          </AttachPoints>
        </Item>
      </Infos>
    </Item>
  </Infos>
</CWeaponInfoBlob>
)";

inline constexpr std::string_view COMPONENTS_META = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponComponentInfoBlob>
  <Infos>
    <Item type="CWeaponComponentClipInfo">
      <Name>COMPONENT_PISTOL_CLIP_01</Name>
      <Model>w_pi_pistol_mag1</Model>
      <ClipSize value="12" />
    </Item>
    <Item type="CWeaponComponentClipInfo">
      <Name>COMPONENT_PISTOL_CLIP_02</Name>
      <Model>w_pi_pistol_mag2</Model>
      <ClipSize value="16" />
    </Item>
    <Item type="CWeaponComponentSuppressorInfo">
      <Name>COMPONENT_AT_PI_SUPP_02</Name>
      <Model>w_at_pi_supp_2</Model>
    </Item>
    <Item type="CWeaponComponentClipInfo">
      <Name>COMPONENT_SMG_CLIP_01</Name>
      <Model>w_sb_smg_mag1</Model>
    </Item>
  </Infos>
</CWeaponComponentInfoBlob>
)";

inline constexpr std::string_view ARCHETYPES_META = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponModelInfo__InitDataList>
  <InitDatas>
    <Item type="CWeaponModelInfo__InitData">
      <modelName>w_pi_pistol</modelName>
      <txdName>w_pi_pistol</txdName>
    </Item>
  </InitDatas>
</CWeaponModelInfo__InitDataList>
)";

inline constexpr std::string_view ANIMATIONS_META = R"(<?xml version="1.0" encoding="UTF-8"?>
<CWeaponAnimationsSets>
  <WeaponAnimationsSets>
    <Item key="Default">
      <WeaponAnimations>
        <Item key="WEAPON_PISTOL">
          <WeaponClipSetHash>weapons@pistol@</WeaponClipSetHash>
        </Item>
      </WeaponAnimations>
    </Item>
  </WeaponAnimationsSets>
</CWeaponAnimationsSets>
)";

inline constexpr std::string_view DLCLIST =
    "<SMandatoryPacksData>\n\t<Paths>\n"
    "\t\t<Item>dlcpacks:/mpbeach/</Item>\n"
    "\t</Paths>\n</SMandatoryPacksData>\n";

// One graphics page of 512 bytes.
inline constexpr std::uint32_t ONE_PAGE = 0x08000000;

inline void put(const fs::path& p, ByteView data) {
    fs::create_directories(p.parent_path());
    files::write_file(p, data);
}

// A resource whose body holds `body_size` bytes against a 512-byte page:
// sound at 512, corrupt otherwise.
inline Bytes resource(std::size_t body_size, std::uint8_t seed) {
    Bytes out = to_bytes("RSC7");
    append_u32(out, 7);
    append_u32(out, 0);
    append_u32(out, ONE_PAGE);
    for (std::size_t i = 0; i < body_size; ++i)
        out.push_back(static_cast<std::uint8_t>((i / 5) * 17 + seed));
    return out;
}

inline bool contains(const Lines& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Index of the first line that starts with `prefix`, or -1.
inline long find_prefix(const Lines& lines, std::string_view prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(prefix)) return static_cast<long>(i);
    return -1;
}

inline std::vector<std::string> keys(const Json& obj) {
    std::vector<std::string> out;
    for (const auto& item : obj.items()) out.push_back(item.key());
    return out;
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.path() / "data";
        templates = data / "templates";
        put_vanilla(true);
        input = dir.path() / "replace";
        put(input / "w_pi_pistol.ydr", resource(512, 1));
        put(input / "w_pi_pistol.ytd", resource(512, 2));
        put(input / "w_pi_pistol_mag1.ydr", resource(512, 3));
        put(input / "w_at_pi_supp.ydr", resource(512, 4));
        out = dir.path() / "out";
        game = dir.path() / "game";
        put(game / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml",
            as_bytes(DLCLIST));
    }

    void put_vanilla(bool animations) {
        put(data / "weapons.meta", as_bytes(WEAPONS_META));
        put(data / "weaponcomponents.meta", as_bytes(COMPONENTS_META));
        put(data / "weaponarchetypes.meta", as_bytes(ARCHETYPES_META));
        if (animations) put(data / "weaponanimations.meta", as_bytes(ANIMATIONS_META));
    }

    BuildOptions options(std::string name = "Test Gun") {
        BuildOptions o;
        o.templates_dir = templates;
        o.data_dir = data;
        o.name = std::move(name);
        o.log = [this](const std::string& line) { lines.push_back(line); };
        return o;
    }

    fs::path dlclist() const {
        return game / "mods" / "update" / "update.rpf" / "common" / "data" / "dlclist.xml";
    }
    fs::path installed(std::string_view pack) const {
        return game / "mods" / "update" / "x64" / "dlcpacks" / std::string(pack) / "dlc.rpf";
    }

    files::TempDir dir;
    fs::path data, templates, input, out, game;
    Lines lines;
};

}  // namespace qvk::pipeline::testing
