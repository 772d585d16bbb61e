#!/bin/sh
# Builds the consumer-app fixture against the plugin package and runs it under Wine.
# usage: build_and_run.sh SOURCE_DIR WORK_DIR TOOLCHAIN_FILE STANDIN_DIR
set -eu
src=$1 work=$2 toolchain=$3 standins=$4

fail() { echo "FAIL: $*" >&2; exit 1; }

# The application as the Flutter tool leaves it: the project's files, the plugin linked in
# under ephemeral/, the generated configuration naming the engine artifacts.
mkdir -p "$work"
rm -rf "$work/app"
cp -R "$src/tests/flutter_app/app" "$work/app"
app=$work/app/windows
mkdir -p "$app/flutter/ephemeral/.plugin_symlinks"
ln -s "$src" "$app/flutter/ephemeral/.plugin_symlinks/corvane_vless_windows"
cat > "$app/flutter/ephemeral/generated_config.cmake" <<CONFIG
# Generated code do not commit.
set(FLUTTER_STANDIN_DIR "$src/tests/standins/flutter")
CONFIG

# Kept between runs (outside the copied app) so a rebuild comes from the cache and Ninja.
build=$work/build
# Paths below the checkout (the package's sources and the work folder) hash alike from any
# checkout, so another clone's run reuses the compiler cache.
launcher=
if command -v ccache >/dev/null 2>&1; then
  launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
fi
cmake -S "$app" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $launcher >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "the application does not configure"; }
cmake --build "$build" -j2 --target install >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log"; fail "the application does not build"; }

# Only the products are built in the application, with its own compiler settings.
targets=$(cmake --build "$build" --target help)
for wanted in corvane_vless_windows_plugin corvane_tunnel_service; do
  echo "$targets" | grep -q "^$wanted:" || fail "no target $wanted in the application's build"
done
for unwanted in corvanectl corvane_flutter_wrapper corvane_flutter_engine gtest corvane_standins; do
  echo "$targets" | grep -q "^$unwanted:" && fail "the application's build has the project's target $unwanted"
done
grep -q -e '-Wshadow' -e '-Wnull-dereference' "$build/compile_commands.json" &&
  fail "the package forced the project's warning flags on the application"

# The bundle: the folder of the executable.
bundle=$build/runner
for file in corvane_app.exe flutter_windows.dll corvane_vless_windows_plugin.dll corvane_tunnel_service.exe; do
  [ -f "$bundle/$file" ] || fail "the bundle lacks $file"
done
echo "bundle: $(cd "$bundle" && ls -- *.exe *.dll | tr '\n' ' ')"

# What a user places beside the application: the core in the "xray" folder.
mkdir -p "$bundle/xray"
cp "$standins/xray.exe" "$bundle/xray/xray.exe"

out=$("$src/cmake/wine-run.sh" "$bundle/corvane_app.exe" </dev/null 2>"$work/run.stderr" | tr -d '\r') ||
  { echo "$out"; cat "$work/run.stderr"; fail "the application failed"; }
echo "$out"
echo "$out" | grep -qx 'getCoreVersion: 1.8.4' || { cat "$work/run.stderr"; fail "getCoreVersion did not answer the core's version"; }
echo "$out" | grep -qx 'requestPermission: true' || { cat "$work/run.stderr"; fail "requestPermission did not answer true"; }
echo "PASS"
