#!/usr/bin/env bash
set -euo pipefail
echo "The window is not built yet: 'make test' builds and tests what exists." >&2
exit 1
