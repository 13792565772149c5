/*
 * Holds the text of four small base-game meta files and writes them into a data folder under the
 * names the game looks for. The weapons file lists a pistol with two clips and a suppressor and an
 * SMG with one clip. The components file describes exactly those four components by name, and the
 * archetypes and animations files cover only the pistol. A caller can leave out the animations
 * file to get a data folder that has only the other three.
 */
#pragma once
// Small vanilla meta files of the base game, as a data folder holds them:
// a pistol with two clips and a suppressor, and an SMG with one clip.

#include <filesystem>
#include <string_view>

#include "common/files.hpp"

namespace qvk::test {

// The pistol's first clip is its only component with Default set to true; the second clip and the
// suppressor are false, and the SMG's single clip is true.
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

// The four entries match the component names in WEAPONS_META one for one. The SMG clip has no
// ClipSize, unlike the two pistol clips (12 and 16).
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

// Only the pistol's model has an archetype entry here; the SMG's model w_sb_smg is not listed.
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

// One animation set, keyed Default, with a clip set for WEAPON_PISTOL only.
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

// The four files in `folder` under their game names; the animations file
// only when asked for.
inline void put_vanilla_metas(const std::filesystem::path& folder, bool with_animations = true) {
    // put makes the folder and any missing parents before each write, so `folder` need not exist
    // yet; files already there are written over.
    put(folder / "weapons.meta", WEAPONS_META);
    put(folder / "weaponcomponents.meta", COMPONENTS_META);
    put(folder / "weaponarchetypes.meta", ARCHETYPES_META);
    // The window test passes false, so its full data folder holds the other three files without
    // weaponanimations.meta.
    if (with_animations) put(folder / "weaponanimations.meta", ANIMATIONS_META);
}

}  // namespace qvk::test
