# Sourced by the build scripts, after they set $here to the clone's root.
# ccache hashes the paths below the clone relative to it and leaves the build
# folder out of the hash, so another clone or worktree of the same sources hits
# the same entries; three sanitizer builds and the fuzz build need the room.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-16G}
fi
