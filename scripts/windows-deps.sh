#!/usr/bin/env bash
# Builds the libraries the Windows build links, for MinGW-w64, into a cache
# outside the clone keyed by their versions, and prints the folder (the
# prefix the toolchain file takes as QVK_MINGW_PREFIX). A warm cache costs
# nothing; a cold one takes a few minutes.
#   expat, ICU   Debian's source packages, the same versions as on Linux
#   GoogleTest   /usr/src/googletest
#   nlohmann     the header, copied into the prefix
#   zlib         Debian's libz-mingw-w64-dev (static libz.a), not copied
# Environment: QVK_MINGW_CACHE (default /var/cache/quiverkit-mingw),
# QVK_JOBS (default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
jobs=${QVK_JOBS:-4}
cache=${QVK_MINGW_CACHE:-/var/cache/quiverkit-mingw}
host=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake

log() { echo "windows-deps: $*" >&2; }
version_of() { dpkg-query -W -f='${Version}' "$1"; }

# A prefix is named after what it holds: the versions built into it (expat
# and ICU as fetched, which may be older than asked when the mirror lacks a
# source), and the recipe itself. What a run asks for (the versions
# installed here) leads to it through a link in asked/, so a warm cache is
# found without fetching anything.
recipe=$(cat "$0" "$toolchain" | sha1sum | cut -c1-10)
tools="gtest-$(version_of googletest)_json-$(version_of nlohmann-json3-dev)"
tools+="_gcc-$(version_of g++-mingw-w64-x86-64-posix)_$recipe"
folder_name() {
  local name="expat-$1_icu-$2_$tools"
  echo "${name//[^A-Za-z0-9.+_-]/_}"
}
asked=$cache/asked/$(folder_name "$(version_of libexpat1-dev)" "$(version_of libicu-dev)")

if [[ -f $asked/.complete ]]; then
  readlink -f "$asked"
  exit 0
fi

mkdir -p "$cache/asked"
exec 9>"$cache/.lock"
flock 9
if [[ -f $asked/.complete ]]; then  # built by another run meanwhile
  readlink -f "$asked"
  exit 0
fi

work=$(mktemp -d "$cache/.work-XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage"
log "building in $work (its logs there while it runs) for ${asked#"$cache/"}"

# ---- sources through a private apt configuration ----
# deb-src lines for the mirrors the system already uses; the system's own
# sources and lists stay as they are.
apt_dir=$work/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/empty.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] && sed -n '/^Types:/,$p' "$f" | sed 's/^Types: deb$/Types: deb-src/' >"$apt_dir/parts/$(basename "$f")"
done
if [[ -f /etc/apt/sources.list ]]; then
  sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/parts/main.list"
fi
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/empty.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" -qq update >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  exit 1
}

# The newest version listed first; a listed version may be missing on the
# mirror (a new security upload), so the next one is tried.
fetch_source() {
  local pkg=$1 v
  mkdir -p "$work/src-$pkg"
  for v in $(apt-cache "${apt_opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u -r -V); do
    if (cd "$work/src-$pkg" && apt-get "${apt_opts[@]}" -qq source "$pkg=$v" >>"$work/apt.log" 2>&1); then
      echo "$pkg $v" >>"$stage/VERSIONS"
      find "$work/src-$pkg" -mindepth 1 -maxdepth 1 -type d | head -1
      return 0
    fi
    log "$pkg $v could not be fetched; trying the previous version"
  done
  log "no source of $pkg could be fetched"
  cat "$work/apt.log" >&2
  exit 1
}

cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$stage" -DQVK_MINGW_PREFIX="$stage")

# ---- expat ----
expat_src=$(fetch_source expat)
# A Debian patch tests "#if XML_DTD == 1" where CMake's config header
# defines XML_DTD empty.
grep -rl 'XML_DTD == 1' "$expat_src/expat/lib" | xargs -r sed -i 's/XML_DTD == 1/defined(XML_DTD)/g'
log "expat"
cmake -S "$expat_src/expat" -B "$work/expat-build" "${cmake_cross[@]}" -DEXPAT_SHARED_LIBS=OFF \
  -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF \
  -DEXPAT_BUILD_PKGCONFIG=OFF >"$work/expat.log" 2>&1
cmake --build "$work/expat-build" -j "$jobs" >>"$work/expat.log" 2>&1
cmake --install "$work/expat-build" >>"$work/expat.log" 2>&1

# ---- GoogleTest ----
log "googletest"
cmake -S /usr/src/googletest -B "$work/gtest-build" "${cmake_cross[@]}" -DBUILD_GMOCK=ON \
  -DINSTALL_GTEST=ON >"$work/gtest.log" 2>&1
cmake --build "$work/gtest-build" -j "$jobs" >>"$work/gtest.log" 2>&1
cmake --install "$work/gtest-build" >>"$work/gtest.log" 2>&1

# ---- nlohmann-json: the header only, never /usr/include on the search path ----
mkdir -p "$stage/include" "$stage/share/cmake"
cp -r /usr/include/nlohmann "$stage/include/"
cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"

# ---- ICU for Windows: common + i18n, and a small data library ----
icu_src=$(fetch_source icu)/source
icu_opts=(--disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex)
# The core uses converters, case and character properties, normalisation
# and transliteration; the services it never calls are switched off in
# ICU's own configuration header, so the library and the headers
# installed with it agree (and the cross build is a fraction of ICU).
for service in FORMATTING COLLATION REGULAR_EXPRESSIONS BREAK_ITERATION FILTERED_BREAK_ITERATION \
  IDNA SERVICE; do
  sed -i "s/^#   define UCONFIG_NO_$service 0$/#   define UCONFIG_NO_$service 1/" \
    "$icu_src/common/unicode/uconfig.h"
done

# A cross build runs two of ICU's tools on this machine: Debian's own
# (icu-devtools, the same version as the source) stand in for a native
# build of ICU. The native folder holds only what the cross build reads.
icu_tool() { PATH=/usr/sbin:/usr/bin command -v "$1"; }
log "ICU (tools)"
mkdir -p "$work/icu-native/bin" "$work/icu-native/lib"
(cd "$work/icu-native" && CC=gcc CXX=g++ "$icu_src/configure" "${icu_opts[@]}" &&
  make config/icucross.mk config/icucross.inc) >"$work/icu-native.log" 2>&1 || {
  tail -40 "$work/icu-native.log" >&2
  exit 1
}
for tool in icupkg pkgdata; do ln -sf "$(icu_tool $tool)" "$work/icu-native/bin/$tool"; done

# The data library keeps what the core uses: the converter alias table and
# the single-byte converters (the XML reader refuses any other), the
# transliterators (slugs of names in other scripts) and the normalisation
# and property tables. About 0.5 MB of converters instead of 31 MB of data.
log "ICU (data)"
icupkg() { "$work/icu-native/bin/icupkg" "$@"; }
dat=$(ls "$icu_src"/data/in/icudt*l.dat)
items=$work/icu-items
mkdir -p "$items"
icupkg -x '*' -d "$items" "$dat" >>"$work/icu-native.log" 2>&1
: >"$work/icu-keep.lst"
while read -r item; do
  case $item in
    cnvalias.icu | translit/* | *.nrm | pnames.icu | uprops.icu | ucase.icu | ubidi.icu | \
      root.res | pool.res | res_index.res)
      echo "$item" >>"$work/icu-keep.lst" ;;
    *.cnv)
      # UConverterStaticData follows the data header: maxBytesPerChar is
      # its byte at offset 71.
      f=$items/$item
      header=$(od -An -tu2 -N2 "$f" | tr -d ' ')
      max=$(od -An -tu1 -j $((header + 71)) -N1 "$f" | tr -d ' ')
      [[ $max == 1 ]] && echo "$item" >>"$work/icu-keep.lst" ;;
  esac
done < <(icupkg -l "$dat")
# The package name comes from the file name and must stay ICU's own
# (icudt72l): the library looks its data up under that name.
mkdir -p "$work/icu-small"
icupkg -tl -a "$work/icu-keep.lst" -s "$items" new "$work/icu-small/$(basename "$dat")" \
  >>"$work/icu-native.log" 2>&1
cp "$work/icu-small/$(basename "$dat")" "$dat"

log "ICU (Windows)"
mkdir -p "$work/icu-cross" "$stage/bin" "$stage/lib"
(cd "$work/icu-cross" &&
  CC=$host-gcc-posix CXX=$host-g++-posix "$icu_src/configure" --host=$host \
    --with-cross-build="$work/icu-native" --prefix="$stage" --enable-static --disable-shared \
    --disable-tools --with-data-packaging=static "${icu_opts[@]}" &&
  make -j "$jobs" && make install) >"$work/icu-cross.log" 2>&1 || {
  tail -40 "$work/icu-cross.log" >&2
  exit 1
}
# On Windows ICU installs its data library beside the programs, as
# sicudt.a, and leaves the empty stub in lib/ under the name the linker
# finds: the real one goes in its place.
mv -f "$stage/bin/sicudt.a" "$stage/lib/libsicudt.a"

built_version() { sed -n "s/^$1 //p" "$stage/VERSIONS"; }
held=$(folder_name "$(built_version expat)" "$(built_version icu)")
prefix=$cache/$held
# The same versions asked another way were built already: that prefix may be
# in use by a build right now, so it stays and this one goes.
if [[ ! -f $prefix/.complete ]]; then
  rm -rf "$prefix"
  mv "$stage" "$prefix"
  # Absolute paths recorded by the installs point into the work folder.
  grep -rlI --exclude='*.a' "$stage" "$prefix" | xargs -r sed -i "s|$stage|$prefix|g"
  touch "$prefix/.complete"
fi
# The link is replaced in one step: a run looking meanwhile sees the old one
# or the new one.
ln -sfn "../$held" "$work/asked-link"
mv -T "$work/asked-link" "$asked"
log "done: $(tr '\n' ' ' <"$prefix/VERSIONS")"
echo "$prefix"
