#!/usr/bin/env bash
# Builds a package the way the README says and checks it as a user would meet it.
#   package_check.sh deb BUILD_DIR   the Debian package of a native build: its fields and files;
#       unpacked into a scratch root, the installed korvel extracts a file from a builder image
#       from another folder, dashmire scans, the pages render; installed into and removed from
#       an empty dpkg root, nothing is left behind; apt can resolve its dependencies here.
#   package_check.sh zip BUILD_DIR   the ZIP of a Windows build: exactly the files it ships,
#       every DLL an .exe imports a system DLL or in the archive; unpacked into the Wine drive,
#       korvel.exe prints its version and extracts a file, dashmire.exe scans a folder.
set -euo pipefail
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
kind=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
scratch=$(mktemp -d)
unpack=
trap 'rm -rf "$scratch" ${unpack:+"$unpack"}' EXIT
faults=0
fail() { echo "FAIL $*"; faults=$((faults + 1)); }
# korvel-tree ships once the tree builds it.
with_tree() {
  [ -n "$(find "$build" -type f \( -name korvel-tree -o -name korvel-tree.exe \) \
          -not -path '*/CMakeFiles/*' -not -path '*/_CPack_Packages/*')" ]
}

# The first line of the version text, which must never change.
VERSION_LINE="korvel v$version (libmerrow 9:0:0) - Concatenate files and print on the standard output."

# A small volume from the image builder, with the MD5 of its compressed file.
make_image() {  # mkimage command..., directory
  local dir=${*: -1}
  cat >"$dir/ci.desc" <<'EOF'
label SHIPCI
dir /docs
file /docs/story.txt text="Packaged korvel read this compressed file.\n" compressed
file /docs/big.bin size=300K fill=random:7 fragments=5
EOF
  (cd "$dir" && "${@:1:$#-1}" -f ci.desc -m ci.manifest ci.img)
}
manifest_md5() {  # directory, path
  awk -F'\t' -v p="$2" '$1 == p && $3 == "" { print $5 }' "$1/ci.manifest"
}

check_deb() {
  rm -f "$build"/korvel_*.deb
  (cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack -G DEB"; return; }
  local debs=("$build"/korvel_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "no single korvel_*.deb"; return; }
  local deb=${debs[0]} arch
  arch=$(dpkg --print-architecture)
  [ "$(basename "$deb")" = "korvel_${version}_${arch}.deb" ] || fail "package file $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Package)" = korvel ] || fail "package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version)"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture"
  dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "no computed libc6 dependency"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"

  local want=(usr/bin/dashmire usr/bin/korvel usr/share/doc/korvel/README.md
              usr/share/man/man1/dashmire.1.gz usr/share/man/man1/korvel.1.gz)
  if with_tree; then want+=(usr/bin/korvel-tree usr/share/man/man1/korvel-tree.1.gz); fi
  printf '%s\n' "${want[@]}" | sort >"$scratch/want"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort >"$scratch/got"
  diff -u "$scratch/want" "$scratch/got" || fail "the package's files differ from what ships"

  local root=$scratch/root
  dpkg -x "$deb" "$root"
  "$root/usr/bin/korvel" -V 2>"$scratch/V" && fail "korvel -V ended with status 0"
  [ "$(sed -n 2p "$scratch/V")" = "$VERSION_LINE" ] || fail "installed korvel -V: $(sed -n 2p "$scratch/V")"
  cmp -s "$scratch/V" <("$build/tool/korvel" -V 2>&1) || fail "installed korvel -V differs from the build's"
  mkdir "$scratch/img" "$scratch/elsewhere"
  make_image "$build/tools/mkimage" "$scratch/img" >/dev/null
  (cd "$scratch/elsewhere" && PATH=$root/usr/bin:$PATH korvel ../img/ci.img /docs/story.txt >story.txt &&
   PATH=$root/usr/bin:$PATH korvel -o big.bin ../img/ci.img /docs/big.bin) || fail "installed korvel extraction"
  [ "$(md5sum <"$scratch/elsewhere/story.txt" | cut -d' ' -f1)" = "$(manifest_md5 "$scratch/img" /docs/story.txt)" ] ||
    fail "installed korvel: story.txt bytes"
  [ "$(md5sum <"$scratch/elsewhere/big.bin" | cut -d' ' -f1)" = "$(manifest_md5 "$scratch/img" /docs/big.bin)" ] ||
    fail "installed korvel: big.bin bytes"
  (cd "$scratch/elsewhere" && PATH=$root/usr/bin:$PATH dashmire -a ../img >/dev/null) &&
    [ -f "$scratch/elsewhere/00check.log" ] || fail "installed dashmire scan"
  local page
  for page in "$root"/usr/share/man/man1/*.1.gz; do
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" \
      >/dev/null 2>"$scratch/warn" && [ ! -s "$scratch/warn" ] || { cat "$scratch/warn"; fail "$page renders with warnings"; }
    local name
    name=$(basename "$page" .1.gz)
    [ "$(MANPATH=$root/usr/share/man man -w "$name")" = "$page" ] || fail "man -w $name does not find the installed page"
  done

  # Installed into an empty dpkg root and removed again: nothing of the package stays.
  local droot=$scratch/dpkgroot
  mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates"
  touch "$droot/var/lib/dpkg/status" "$droot/var/lib/dpkg/available"
  dpkg --root="$droot" --force-depends --force-script-chrootless -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg -i into a scratch root"; }
  [ -x "$droot/usr/bin/korvel" ] || fail "dpkg -i installed no korvel"
  dpkg --root="$droot" --force-depends --force-script-chrootless -r korvel >>"$scratch/dpkg.log" 2>&1 ||
    { cat "$scratch/dpkg.log"; fail "dpkg -r in a scratch root"; }
  local left
  left=$(cd "$droot" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg*')
  [ -z "$left" ] || fail "left behind after removal: $left"
  if command -v apt-get >/dev/null; then
    apt-get install -s "$deb" >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get cannot install $deb here"; }
    apt_round_trip "$deb"
  fi
}

# apt-get install and remove for real, as root, with /usr, /etc and /var behind overlays in a
# mount namespace of their own: the machine's own files never change. Skipped where the
# namespace or the overlays cannot be had (not root, or a container that forbids them).
apt_round_trip() {  # deb
  local ov=$scratch/overlay d
  for d in usr etc var; do mkdir -p "$ov/$d-upper" "$ov/$d-work"; done
  if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private \
       mount -t overlay overlay -o "lowerdir=/usr,upperdir=$ov/usr-upper,workdir=$ov/usr-work" /usr 2>/dev/null; then
    echo "apt-get install and remove: skipped (no mount namespace with overlays here)"
    return
  fi
  rm -rf "$ov"/*-work/* "$ov"/*-upper/*
  OV=$ov DEB=$1 unshare -m --propagation private bash -c '
    set -e
    for d in usr etc var; do
      mount -t overlay overlay -o "lowerdir=/$d,upperdir=$OV/$d-upper,workdir=$OV/$d-work" "/$d"
    done
    apt-get install -y -qq "$DEB" >/dev/null 2>&1
    cd /
    korvel -V 2>&1 | sed -n 2p
    dashmire </dev/null | head -1
    man -w korvel
    apt-get remove -y -qq korvel >/dev/null 2>&1
    dpkg-query -W korvel 2>/dev/null && echo "still known to dpkg"
    find /usr /etc /var/lib/dpkg -name "*korvel*" -o -name "dashmire*"
    true' >"$scratch/apt-round.log" 2>&1 || { cat "$scratch/apt-round.log"; fail "apt-get install and remove"; return; }
  printf '%s\n' "$VERSION_LINE" "Usage: dashmire [-a] [-d] [-e] [-r [-f] [-s [-n]]] path" \
    /usr/share/man/man1/korvel.1.gz >"$scratch/apt-want"
  diff -u "$scratch/apt-want" "$scratch/apt-round.log" ||
    fail "after apt-get install, korvel, dashmire and man korvel from /, then nothing left after apt-get remove"
}

check_zip() {
  rm -f "$build"/korvel-*-win32.zip
  (cd "$build" && cpack -G ZIP >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack -G ZIP"; return; }
  local zip=$build/korvel-$version-win32.zip top=korvel-$version-win32
  [ -f "$zip" ] || { fail "no $(basename "$zip")"; return; }
  local want=("$top/README.md" "$top/dashmire.exe" "$top/korvel.exe" "$top/man/dashmire.txt" "$top/man/korvel.txt")
  if with_tree; then want+=("$top/korvel-tree.exe" "$top/man/korvel-tree.txt"); fi
  printf '%s\n' "${want[@]}" | sort >"$scratch/want"
  unzip -Z1 "$zip" | grep -v '/$' | sort >"$scratch/got"
  diff -u "$scratch/want" "$scratch/got" || fail "the ZIP's files differ from what ships"

  # Into the Wine drive, as a user unpacks it onto a disk of their own.
  local drive=${WINEPREFIX:-$HOME/.wine}/drive_c
  [ -d "$drive" ] || drive=$scratch
  unpack=$(mktemp -d "$drive/korvel-zip.XXXXXX")
  unzip -q "$zip" -d "$unpack"
  local dir=$unpack/$top exe dll
  unzip -Z1 "$zip" | sed 's|.*/||' | tr 'A-Z' 'a-z' >"$scratch/shipped"
  for exe in "$dir"/*.exe; do
    for dll in $(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'); do
      case $dll in
        kernel32.dll|advapi32.dll|user32.dll|gdi32.dll|shell32.dll|ole32.dll|oleaut32.dll|\
        comctl32.dll|comdlg32.dll|msvcrt.dll|ntdll.dll|shlwapi.dll|ws2_32.dll|version.dll) ;;
        *) grep -qx "$dll" "$scratch/shipped" || fail "$(basename "$exe") imports $dll, which is neither a system DLL nor in the ZIP" ;;
      esac
    done
  done
  for page in "$dir"/man/*.txt; do
    [ -s "$page" ] && ! LC_ALL=C grep -q '[^[:print:][:space:]]' "$page" || fail "$page is not plain text"
    grep -q "^SYNOPSIS" "$page" || fail "$page has no SYNOPSIS"
  done

  cd "$dir"
  wine korvel.exe -V 2>"$scratch/V" && fail "korvel.exe -V ended with status 0"
  [ "$(sed -n 2p "$scratch/V" | tr -d '\r')" = "$VERSION_LINE" ] || fail "korvel.exe -V: $(sed -n 2p "$scratch/V")"
  make_image wine "$build/tools/mkimage.exe" "$dir" >/dev/null
  wine korvel.exe -o story.txt ci.img /docs/story.txt && wine korvel.exe -o big.bin ci.img /docs/big.bin ||
    fail "korvel.exe extraction"
  [ "$(md5sum <story.txt | cut -d' ' -f1)" = "$(manifest_md5 "$dir" /docs/story.txt)" ] || fail "korvel.exe: story.txt bytes"
  [ "$(md5sum <big.bin | cut -d' ' -f1)" = "$(manifest_md5 "$dir" /docs/big.bin)" ] || fail "korvel.exe: big.bin bytes"
  mkdir scan && cp story.txt scan/
  wine dashmire.exe -a scan >/dev/null && [ -f 00check.log ] || fail "dashmire.exe scan"
  cd - >/dev/null
}

case $kind in
  deb) check_deb ;;
  zip) check_zip ;;
  *) echo "usage: $0 deb|zip BUILD_DIR" >&2; exit 2 ;;
esac
echo "$kind package: $faults faults"
[ "$faults" -eq 0 ]
