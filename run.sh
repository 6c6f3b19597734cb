#!/usr/bin/env bash
# Builds korvel and the test image builder for this machine, writes a small NTFS volume (a
# directory, a compressed file, a fragmented file and a file with a named stream) and extracts
# the compressed file with korvel, which decodes it itself: its text is printed below.
set -euo pipefail
cd "$(dirname "$0")"
build=build/native
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target korvel mkimage >/dev/null

demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT

# The compressed file's text: repetitive enough that its compression units really shrink.
story=""
for n in $(seq 1 24); do
	story+="Line $n of a file stored NTFS-compressed; korvel decoded it from the raw clusters.\\n"
done
cat >"$demo/demo.desc" <<EOF
label DEMO
dir /docs
file /docs/story.txt text="$story" compressed
file /docs/fragmented.bin size=200K fill=random:1 fragments=8
file /docs/notes.txt text="plain notes\\n"
stream Zone.Identifier text="[ZoneTransfer]\\nZoneId=3\\n"
EOF
"$build/tools/mkimage" -f "$demo/demo.desc" -m "$demo/demo.manifest" "$demo/demo.img"

echo "Volume demo.img (temporary, removed when this script ends) holds:"
cut -f1,3,4 "$demo/demo.manifest" | sed 's/\t\t/\t/; s/^/    /'
echo
echo "\$ korvel demo.img /docs/story.txt"
"$build/tool/korvel" "$demo/demo.img" /docs/story.txt | tee "$demo/story.out"
echo
want=$(awk -F'\t' '$1 == "/docs/story.txt" && $3 == "" { print $5 }' "$demo/demo.manifest")
got=$(md5sum <"$demo/story.out" | cut -d' ' -f1)
if [ "$got" = "$want" ]; then
	echo "The extracted bytes match what the image builder wrote (MD5 $got)."
else
	echo "MISMATCH: korvel gave MD5 $got, the image builder wrote $want." >&2
	exit 1
fi
echo "\$ korvel -n Zone.Identifier demo.img /docs/notes.txt"
"$build/tool/korvel" -n Zone.Identifier "$demo/demo.img" /docs/notes.txt
