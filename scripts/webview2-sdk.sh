#!/usr/bin/env bash
# Restores the WebView2 SDK (the NuGet package Microsoft.Web.WebView2, pinned below) with the
# machine's `dotnet` client into a folder outside the repository, and prints that folder as the
# last line of its output. The folder holds the package as NuGet lays it out: the headers in
# build/native/include and the x64 loader DLL in build/native/x64.
#
#   bash scripts/webview2-sdk.sh          restore when missing, print the folder
#
# Exit code 3 (and one line on standard error) when the machine has no `dotnet` client.
set -euo pipefail

version=1.0.4314.35
cache_root="${TARSK_WEBVIEW2_CACHE:-/var/cache/tarsk-orvel/webview2}"
dest="$cache_root/$version"
pkg="$dest/microsoft.web.webview2/$version"

if [ ! -f "$pkg/build/native/include/WebView2.h" ] || [ ! -f "$pkg/build/native/x64/WebView2Loader.dll" ]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "webview2-sdk: no dotnet client on this machine; the WebView2 SDK cannot be restored" >&2
    exit 3
  fi
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock"
  flock 9
  if [ ! -f "$pkg/build/native/include/WebView2.h" ]; then
    work="$(mktemp -d /tmp/tarsk-webview2-restore.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
    # A project that only references the package: restoring it fetches the package, nothing is built.
    cat >"$work/restore.csproj" <<XML
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="[$version]" />
  </ItemGroup>
</Project>
XML
    rm -rf "$dest.partial"
    DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
      dotnet restore "$work/restore.csproj" --packages "$dest.partial" >&2
    rm -rf "$dest"
    mv "$dest.partial" "$dest"
  fi
fi
echo "$pkg"
