# What the container tests share (sourced, not run): minimal Debian roots made by mmdebstrap and kept as
# tarballs under build/containers, so that a second run starts at once; a check that this machine can run
# containers at all; and a container directory that goes, with whatever runs in it, when the test ends.

container_cache="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/containers"

# Skips the test (exit 0, with the reason on standard output) where the machine cannot run a container:
# no root, or no namespaces to make one with.
require_containers() {
  local name="$1"
  if [[ $(id -u) -ne 0 ]]; then
    echo "$name: SKIPPED: containers need root, and this test runs as $(id -un)"
    exit 0
  fi
  if ! unshare --mount --pid --net --uts --ipc --fork true 2>/dev/null; then
    echo "$name: SKIPPED: this machine cannot make the namespaces a container needs (unshare failed)"
    exit 0
  fi
}

# Prints the path of a bookworm root tarball with the named packages besides apt; made on first use. The
# name of the tarball holds a digest of the package list, so a changed list makes a new one.
root_tarball() {
  local packages="$*"
  local digest
  digest="$(echo "bookworm $packages" | sha256sum | cut -c1-12)"
  local tarball="$container_cache/bookworm-$digest.tar"
  if [[ ! -f "$tarball" ]]; then
    mkdir -p "$container_cache"
    local include=()
    [[ -n "$packages" ]] && include=("--include=${packages// /,}")
    mmdebstrap --quiet --variant=apt "${include[@]}" bookworm "$tarball.part.tar" >&2
    mv "$tarball.part.tar" "$tarball"
  fi
  echo "$tarball"
}

# A fresh directory with the tarball unpacked, for one container. The name is the machine's host name.
container_root=""
unpack_container() {
  container_root="$(mktemp -d /var/tmp/kestrelmoor-container.XXXXXX)"
  tar -C "$container_root" -xf "$1"
}

# Removes the container's directory and what systemd-nspawn left under /run for it.
remove_container() {
  if [[ -n "$container_root" ]]; then
    rm -rf --one-file-system "$container_root"
    rmdir "/run/systemd/nspawn/propagate/$(basename "$container_root")" 2>/dev/null || true
    container_root=""
  fi
}

# The children of a process, by their process ids.
children_of() {
  local parent="$1" stat
  for stat in /proc/[0-9]*/stat; do
    # The fourth field is the parent; the command name in the second may hold spaces, so cut after ')'.
    local rest
    rest="$(sed 's/.*) //' "$stat" 2>/dev/null)" || continue
    [[ "$(echo "$rest" | cut -d' ' -f2)" == "$parent" ]] && basename "$(dirname "$stat")"
  done
  return 0
}
