#!/usr/bin/env bash
# Sets up everything on a fresh machine: Java 17 if missing, a virtual environment outside the
# clone, the packages, and the build. Prints the virtual environment's path on its last line.
#
# VESK_VERSIONS=pinned (the default, and CI's): the versions in constraints.txt; the environment
# is reused while they stay the same.
# VESK_VERSIONS=newest: the newest versions that pyproject.toml's ranges admit, build requirements
# included, in an environment of its own that is brought up to date on every run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

versions=${VESK_VERSIONS:-pinned}
case "$versions" in
    pinned|newest) ;;
    *) echo "VESK_VERSIONS must be 'pinned' or 'newest', not '$versions'" >&2; exit 2 ;;
esac

if ! command -v java >/dev/null 2>&1; then
    echo "installing Java 17" >&2
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q openjdk-17-jre-headless >&2
fi

python=${PYTHON:-python3}
if [ "$versions" = pinned ]; then
    key=$( { cat constraints.txt; "$python" -c 'import sys; print(sys.version)'; } | sha256sum | cut -c1-16)
    venv="${VESK_VENV_ROOT:-$HOME/.cache/vesk-spark}/venv-$key"
else
    key=$( { echo newest; "$python" -c 'import sys; print(sys.version)'; } | sha256sum | cut -c1-16)
    venv="${VESK_VENV_ROOT:-$HOME/.cache/vesk-spark}/venv-newest-$key"
fi
if [ ! -x "$venv/bin/python" ] || [ ! -f "$venv/.complete" ]; then
    echo "creating $venv" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/pip" install -q --upgrade pip==25.1.1 >&2
    if [ "$versions" = pinned ]; then
        "$venv/bin/pip" install -q -c constraints.txt \
            pyspark pandas numpy scipy pyarrow scikit-learn pytest \
            grpcio grpcio-status googleapis-common-protos protobuf zstandard \
            pybind11 scikit-build-core cmake ninja >&2
    fi
    touch "$venv/.complete"
fi

if [ "$versions" = newest ]; then
    # The ranges live in pyproject.toml only: the build requirements, the dependencies and the
    # test extras, each brought to the newest version its range admits.
    mapfile -t requirements < <("$venv/bin/python" - <<'EOF'
try:
    import tomllib
except ImportError:  # Python 3.10
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    meta = tomllib.load(f)
print("\n".join(meta["build-system"]["requires"] + meta["project"]["dependencies"]
                + meta["project"]["optional-dependencies"]["test"]))
EOF
)
    echo "installing the newest admitted versions" >&2
    "$venv/bin/pip" install -q --upgrade --upgrade-strategy eager "${requirements[@]}" cmake ninja >&2
    "$venv/bin/pip" list --format=freeze 2>/dev/null \
        | grep -iE '^(pyspark|pandas|numpy|scipy|pyarrow|scikit-learn|pytest|pybind11|scikit.build.core)==' >&2
    constraints=()
    build_dir=build/newest
else
    constraints=(-c constraints.txt)
    build_dir=build/release
fi
echo "building vesk.spark" >&2
"$venv/bin/pip" install -q --no-build-isolation --no-deps "${constraints[@]}" -Cbuild-dir="$build_dir" . >&2
echo "$venv"
