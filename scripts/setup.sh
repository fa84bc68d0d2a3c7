#!/usr/bin/env bash
# Sets up everything on a fresh machine: Java 17 if missing, a virtual environment outside the
# clone (reused while the pinned versions stay the same), the pinned packages, and the build.
# Prints the virtual environment's path on its last line.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if ! command -v java >/dev/null 2>&1; then
    echo "installing Java 17" >&2
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q openjdk-17-jre-headless >&2
fi

python=${PYTHON:-python3}
key=$( { cat constraints.txt; "$python" -c 'import sys; print(sys.version)'; } | sha256sum | cut -c1-16)
venv="${VESK_VENV_ROOT:-$HOME/.cache/vesk-spark}/venv-$key"
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
    echo "creating $venv" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/pip" install -q --upgrade pip==25.1.1 >&2
    "$venv/bin/pip" install -q -c constraints.txt \
        pyspark pandas numpy scipy pyarrow scikit-learn pytest \
        pybind11 scikit-build-core cmake ninja >&2
    touch "$venv/.complete"
fi

echo "building vesk.spark" >&2
"$venv/bin/pip" install -q --no-build-isolation --no-deps -c constraints.txt -Cbuild-dir=build/release . >&2
echo "$venv"
