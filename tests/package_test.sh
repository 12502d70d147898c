#!/bin/sh
# Builds the Debian package, unpacks it into a scratch root, and checks that
# the installed lamello stacks the demo series, that its man page is found,
# and that the package depends on runtime packages only.
# Arguments: the build directory, the demo series generator.
set -eu
build="$1"
make_demo_series="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb="$(ls "$scratch"/package/lamello_*.deb)"
dpkg -x "$deb" "$scratch/root"

depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
echo "$depends" | grep -q libinsighttoolkit5 || { echo "no ITK runtime among the dependencies"; exit 1; }
if echo "$depends" | tr ',' '\n' | grep -q -- '-dev\b'; then
  echo "a -dev package among the dependencies"
  exit 1
fi
# One process needs no MPI; lamello-mpi is a package of its own beside it.
if echo "$depends" | grep -q openmpi; then
  echo "lamello depends on Open MPI"
  exit 1
fi
for mpi in "$scratch"/package/lamello-mpi_*.deb; do
  [ -e "$mpi" ] || continue
  dpkg-deb -f "$mpi" Depends | grep -q "lamello (= " || { echo "lamello-mpi does not depend on lamello"; exit 1; }
  dpkg -x "$mpi" "$scratch/root"
  test -x "$scratch/root/usr/bin/lamello-mpi"
  MANPATH="$scratch/root/usr/share/man" man lamello-mpi 2>&1 >/dev/null | (! grep .) ||
    { echo "lamello-mpi's man page does not render"; exit 1; }
done

mkdir "$scratch/series"
"$make_demo_series" "$scratch/series"
"$scratch/root/usr/bin/lamello" "$scratch/series/slice%03d.png" 1 16 "$scratch/volume.nrrd" >/dev/null
test -s "$scratch/volume.nrrd"
# The DICOM and HDF5 handlers, which the installed tool loads from its plugins.
"$scratch/root/usr/bin/lamello" "$scratch/series/slice%03d.png" 1 16 "$scratch/volume1.dcm" >/dev/null
"$scratch/root/usr/bin/lamello" "$scratch/volume%d.dcm" 1 1 "$scratch/volume.h5" >/dev/null
test -s "$scratch/volume.h5"

page="$(MANPATH="$scratch/root/usr/share/man" man -w lamello)"
case "$page" in
  "$scratch/root/usr/share/man/man1/lamello.1"*) echo "man page: $page" ;;
  *) echo "man page not found in the package: $page"; exit 1 ;;
esac
MANPATH="$scratch/root/usr/share/man" man lamello 2>&1 >/dev/null | (! grep .) || { echo "man page renders with warnings"; exit 1; }
