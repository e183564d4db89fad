#!/usr/bin/env bash
# Cross-builds Qt 6 (qtbase: Core, Gui, Widgets, Test, the Windows platform
# plugin and the png and ico image readers) for 64-bit Windows from bookworm's
# own qt6-base source package, static, into a cache folder outside the
# repository, and prints that folder:
#   build-qt-windows.sh [CACHE]              (default /var/cache/quorbelix)
#   build-qt-windows.sh --if-built [CACHE]   only prints the folder when the
#                                            build is finished; exit code 1 if not
# The build lands in CACHE/qt6-6.4.2-windows-x86_64 (a CMake prefix:
# lib/cmake/Qt6, plugins/). moc, rcc and uic come from the build machine's
# own Qt of the same version (qt6-base-dev-tools), which Qt's cross build
# insists on. A finished build is marked and reused; one cut short is made
# again from the start.
set -euo pipefail
# Read whole before it runs: the build takes an hour, and bash would otherwise
# read on in a script edited meanwhile.
{

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
only_check=0
if [ "${1:-}" = --if-built ]; then
  only_check=1
  shift
fi
cache=${1:-${QBX_WINDOWS_CACHE:-/var/cache/quorbelix}}
jobs=${JOBS:-2}
version=6.4.2
prefix=$cache/qt6-$version-windows-x86_64
# The marker's name changes with the options below, so a build made with
# other options is made again.
marker=.qbx-built-2

die() { echo "build-qt-windows: $*" >&2; exit 1; }

if [ -f "$prefix/$marker" ]; then
  echo "$prefix"
  exit 0
fi
[ "$only_check" = 1 ] && exit 1

# One build at a time; a build that finished meanwhile is taken as it is.
mkdir -p "$cache"
exec 9>"$cache/.build-qt6-windows.lock"
flock 9
if [ -f "$prefix/$marker" ]; then
  echo "$prefix"
  exit 0
fi

host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
case "$host_version" in
  "$version"+*) ;;
  *) die "the host's Qt tools (qt6-base-dev-tools) are '${host_version:-missing}', not $version" ;;
esac

src=$(bash "$here/fetch-debian-source.sh" qt6-base bookworm "$cache/src" | tail -n 1)
case "$(basename "$src")" in
  "qt6-base-$version"+*) ;;
  *) die "expected qt6-base $version, Debian gave $(basename "$src")" ;;
esac

build=$cache/.build-qt6-windows
rm -rf "$build" "$prefix"
mkdir -p "$build"
log=$cache/qt6-windows-build.log
echo "building Qt $version for Windows into $prefix (log: $log)" >&2
start=$(date +%s)

# Debian removed from its source what it may not ship (the Wintab and
# IAccessible2 headers, SQLite): tablet input and SQL stay off. Only what the
# window needs is built; fonts come from Windows itself (DirectWrite/GDI), so
# neither FreeType nor HarfBuzz. Direct2D stays on: Qt 6.4 builds its
# DirectWrite font engine only with it, and the Windows platform plugin needs
# that engine to link. zlib, libpng and PCRE2 are Qt's bundled
# copies, linked into the static libraries.
# With ccache, a build cut short and made again compiles little.
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
{
  cmake -S "$src" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF -DQT_GENERATE_SBOM=OFF \
    -DFEATURE_pkg_config=OFF \
    -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_testlib=ON \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_opengl=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_freetype=OFF -DFEATURE_harfbuzz=OFF -DFEATURE_fontconfig=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_png=ON -DFEATURE_ico=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_doubleconversion=OFF \
    -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF \
    -DFEATURE_androiddeployqt=OFF -DFEATURE_windeployqt=OFF -DFEATURE_macdeployqt=OFF \
    -DFEATURE_qmake=OFF
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
} >"$log" 2>&1 || die "failed; see $log"

rm -rf "$build"
touch "$prefix/$marker"
echo "Qt for Windows built in $(( ($(date +%s) - start) / 60 )) min" >&2
echo "$prefix"
exit 0
}
