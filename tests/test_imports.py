"""Loading the package from several threads at once, and again after sys.modules entries are dropped.

Each case runs in a fresh interpreter: the test process keeps its own vesk entries untouched.
"""

import json
import subprocess
import sys
import textwrap

import pytest


def run_fresh(code, *args):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


# The package body is held inside one of its own calls (a registration with vesk) while other
# threads import: they arrive while the package is half made. Every round drops all vesk.spark
# entries, so the same interpreter loads the package afresh many times.
CONCURRENT = """
    import json, sys, threading, time
    import vesk, vesk.calculation_handlers as ch

    hold_at, rounds = sys.argv[1], int(sys.argv[2])
    statements = ["from vesk.spark.metrics import spark_accuracy"] * 4 + [
        "import vesk.spark.utils",
        "from vesk.spark import SparkPrecalculatedModel",
        "import vesk.spark.datasets.builders.bias_dataset_builder",
    ]
    inside = threading.Event()

    def held(step):
        if step == hold_at:
            inside.set()
            time.sleep(0.2)

    proxy, register = ch.proxy_calculation_for_type, vesk.register_histogram_handler
    def slow_proxy(name, cls):
        held(name)
        return proxy(name, cls)
    def slow_register(cls, handler):
        held("histogram")
        return register(cls, handler)
    ch.proxy_calculation_for_type, vesk.register_histogram_handler = slow_proxy, slow_register

    def importer(statement, seen):
        try:
            names = {}
            exec(statement, names)
            package = sys.modules.get("vesk.spark")
            whole = package is not None and hasattr(package, "__all__")
            current = "spark_accuracy" not in names or names["spark_accuracy"] is package.spark_accuracy
            seen.append("whole" if whole and current else "partial")
        except BaseException as e:
            seen.append(f"{type(e).__name__}: {e}")

    failures = []
    for round in range(rounds):
        for name in [n for n in sys.modules if n == "vesk.spark" or n.startswith("vesk.spark.")]:
            del sys.modules[name]
        inside.clear()
        seen = []
        loader = threading.Thread(target=importer, args=("import vesk.spark", seen))
        loader.start()
        if hold_at != "none" and not inside.wait(120):
            failures.append(f"round {round}: the package body never reached {hold_at}")
        others = [threading.Thread(target=importer, args=(s, seen)) for s in statements]
        for t in others:
            t.start()
        for t in [loader] + others:
            t.join(120)
        failures += [f"round {round}: {s}" for s in seen if s != "whole"]
        failures += [f"round {round}: a thread is stuck" for t in [loader] + others if t.is_alive()]
    print(json.dumps(failures))
"""


@pytest.mark.parametrize("hold_at", [
    "predictions",  # first registration, in the utils body: no metrics module exists yet
    "histogram",  # last step of the package body: every sub-module exists, the package is not done
    "none",  # all threads at once
])
def test_threads_importing_during_the_package_load_wait_for_the_whole_package(hold_at):
    assert run_fresh(CONCURRENT, hold_at, 8) == []


def test_package_imported_again_after_its_entry_is_dropped():
    result = run_fresh("""
        import json, sys, vesk
        import vesk.spark
        old, utils = sys.modules["vesk.spark"], sys.modules["vesk.spark.utils"]
        del sys.modules["vesk.spark"]
        import vesk.spark
        new = sys.modules["vesk.spark"]
        from vesk.spark import utils as utils_again
        print(json.dumps({
            "new_object": new is not old,
            "all": new.__all__ == old.__all__,
            "submodules_kept": utils_again is utils,
            "names_from_kept_submodules": new.predictions_from_sklearn is utils.predictions_from_sklearn,
            "body_ran_twice": [h.__name__ for c, h in vesk.histogram_handlers] == ["spark_histogram_handler"] * 2,
        }))
    """)
    assert result == dict.fromkeys(result, True)


@pytest.mark.parametrize("name,own_name", [
    ("vesk.spark.metrics", "spark_accuracy"),
    ("vesk.spark.utils", "hash_df"),
    ("vesk.spark.model", "SparkPrecalculatedModel"),
    ("vesk.spark.datasets.builders", None),
])
def test_dropped_submodule_is_made_anew_by_its_body(name, own_name):
    result = run_fresh("""
        import importlib, json, sys
        import vesk.spark
        name, own_name = sys.argv[1], sys.argv[2]
        old = sys.modules[name]
        del sys.modules[name]
        new = importlib.import_module(name)
        parent, _, short = name.rpartition(".")
        # as in a pure-Python package, sub-modules still in sys.modules are not bound again
        def names(module):
            return sorted(k for k, v in vars(module).items()
                          if not getattr(v, "__name__", "").startswith(name + "."))
        print(json.dumps({
            "new_object": new is not old,
            "entered": sys.modules[name] is new,
            "bound_on_parent": getattr(sys.modules[parent], short) is new,
            "spec": new.__spec__.name == name and new.__package__ == old.__package__,
            "same_names": names(new) == names(old),
            "package_path": getattr(new, "__path__", None) == getattr(old, "__path__", None),
            "body_ran": own_name == "None" or getattr(new, own_name) is not getattr(old, own_name),
        }))
    """, name, own_name)
    assert result == dict.fromkeys(result, True)


def test_submodule_blocked_in_sys_modules_stops_the_package_import():
    # the host's own answer to a None entry, not an error of the binding layer
    result = run_fresh("""
        import json, sys
        sys.modules["vesk.spark.metrics"] = None
        try:
            import vesk.spark
            error = None
        except ImportError as e:
            error = [type(e).__name__, str(e)]
        print(json.dumps(error))
    """)
    assert result == ["ModuleNotFoundError", "import of vesk.spark.metrics halted; None in sys.modules"]
