#!/usr/bin/env bash
# Sets everything up and runs the test suite against the installed package.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv=$("$root/scripts/setup.sh" | tail -n 1) || exit 1
cd "$root"
export PYSPARK_PYTHON="$venv/bin/python"
# pyproject.toml points pytest at tests/ when no file is named
"$venv/bin/pytest" "$@"
rc=$?
if [ "$rc" -eq 5 ]; then
    echo "pytest collected no tests: treating this as a failure" >&2
    exit 1
fi
exit "$rc"
