#!/usr/bin/env bash
# What the two Debian packages add to a minimal Debian 12.
#
#   bash scripts/measure_packages.sh [FOLDER]
#
# FOLDER (default build/) holds tarnfell_*_ARCH.deb and python3-tarnfell_*_all.deb,
# as `cd FOLDER && cpack -G DEB` leaves them. As root, with the Debian package
# debootstrap and a reachable Debian mirror (MIRROR, default deb.debian.org): it
# makes a minbase root of bookworm in a temporary folder, keeps apt's default
# settings (Recommends installed), installs tarnfell and then python3-tarnfell
# with apt-get inside it, and prints for each step the packages apt newly
# installed, the sum of their Installed-Size and what the root grew by on disk.
# The root is removed at the end. It takes a few minutes and downloads about
# 100 MB; the test suite does not run it.
set -euo pipefail

folder="${1:-build}"
mirror="${MIRROR:-http://deb.debian.org/debian}"
suite=bookworm

if [ "$(id -u)" -ne 0 ]; then
  echo "measure_packages.sh: run as root (debootstrap and chroot need it)" >&2
  exit 2
fi
command -v debootstrap >/dev/null || { echo "measure_packages.sh: apt-get install debootstrap first" >&2; exit 2; }
shopt -s nullglob
program_debs=("$folder"/tarnfell_*_*.deb)
python_debs=("$folder"/python3-tarnfell_*_all.deb)
shopt -u nullglob
if [ "${#program_debs[@]}" -ne 1 ] || [ "${#python_debs[@]}" -ne 1 ]; then
  echo "measure_packages.sh: $folder must hold one tarnfell_*.deb and one python3-tarnfell_*_all.deb" \
    "(run cpack -G DEB there first)" >&2
  exit 2
fi

root="$(mktemp -d /var/tmp/tarnfell-measure.XXXXXX)"
cleanup() {
  # The mounts first: removing the root through a mounted /proc or /dev would reach the host's.
  for mounted in "$root/proc" "$root/dev"; do
    if mountpoint -q "$mounted"; then umount -l "$mounted"; fi
  done
  if ! grep -q " $root/" /proc/mounts; then rm -rf --one-file-system "$root"; fi
}
trap cleanup EXIT

echo "debootstrap --variant=minbase $suite into $root ..." >&2
debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -20 "$root.log" >&2; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C "$@"; }
in_root apt-get update -qq

# Packages installed, and the sum of their Installed-Size (KiB).
packages() { in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | grep -c '^ii'; }
installed_kib() { in_root dpkg-query -W -f='${db:Status-Abbrev} ${Installed-Size}\n' | awk '$1 == "ii" { s += $2 } END { print s + 0 }'; }
# The root on disk (KiB), apt's downloaded archives removed first.
disk_kib() { in_root apt-get clean; du -skx "$root" | cut -f1; }
# MB as apt counts them: 10^6 bytes.
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }'; }

printf '%-18s %8s %10s %18s %14s\n' "step" "new pkgs" "packages" "Installed-Size MB" "on disk MB"
report() {  # step, apt's output
  local step="$1" said="$2" count size disk new
  count="$(packages)"
  size="$(installed_kib)"
  disk="$(disk_kib)"
  new="$(sed -n 's/^.* \([0-9][0-9]*\) newly installed.*$/\1/p' <<<"$said")"
  printf '%-18s %8s %10s %18s %14s\n' "$step" "${new:--}" "$count" \
    "+$(mb $((size - last_size))) ($(mb "$size"))" "+$(mb $((disk - last_disk))) ($(mb "$disk"))"
  last_size="$size"
  last_disk="$disk"
}
last_size=0
last_disk=0
report "minbase" ""

# apt's own summary of an install: what it adds, and the new packages by name.
summary() {  # label, apt's output
  grep -E "newly installed|additional disk space" <<<"$2" | sed "s/^/  $1: /" >&2
  sed -n '/^The following NEW packages will be installed:/,/^[^ ]/{/^ /p}' <<<"$2" | xargs echo "  $1: new:" >&2
}
for deb in "${program_debs[0]}" "${python_debs[0]}"; do
  name="$(basename "$deb")"
  if [ "$deb" = "${python_debs[0]}" ]; then
    # For comparison: what Debian's Python with numpy and Pillow alone would add here.
    said="$(in_root apt-get install --assume-no python3 python3-numpy python3-pil 2>&1 || true)"
    summary "python3 python3-numpy python3-pil alone" "$said"
  fi
  cp "$deb" "$root/tmp/$name"
  said="$(in_root apt-get install -y "/tmp/$name" 2>&1)" || { echo "$said" >&2; exit 1; }
  rm -f "$root/tmp/$name"
  summary "$name" "$said"
  report "${name%%_*}" "$said"
done
