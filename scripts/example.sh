#!/usr/bin/env bash
# Sets everything up and runs the end-to-end example on an embedded local Spark session.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv=$("$root/scripts/setup.sh" | tail -n 1)
export PYSPARK_PYTHON="$venv/bin/python"
exec "$venv/bin/python" "$root/examples/end_to_end.py" "$@"
