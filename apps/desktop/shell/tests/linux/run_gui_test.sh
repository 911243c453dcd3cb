#!/bin/sh
# Runs a test program under a private X server and session bus, with HOME and
# the XDG folders in a temporary folder of its own, removed afterwards.
set -u
# Listing the cases needs no display.
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac
for tool in xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
dir=$(mktemp -d /tmp/mu-gui.XXXXXX) || exit 1
mkdir -m 700 "$dir/runtime" && mkdir "$dir/cache" "$dir/config" "$dir/data"
export HOME="$dir" XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
       XDG_RUNTIME_DIR="$dir/runtime"
# No accessibility bus: it would outlive nothing here, but costs every start.
export NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" dbus-run-session -- "$@"
status=$?
rm -rf "$dir"
exit $status
