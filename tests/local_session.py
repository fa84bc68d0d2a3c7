"""The local Spark session the tests run on, shared by conftest and the tests' own subprocesses."""

import json
import os
import subprocess
import sys

SETTINGS = {
    "spark.sql.shuffle.partitions": "2",
    "spark.ui.enabled": "false",
    "spark.ui.showConsoleProgress": "false",
    "spark.sql.session.timeZone": "UTC",
    "spark.driver.host": "127.0.0.1",
    "spark.driver.bindAddress": "127.0.0.1",
}


def local_session():
    from pyspark.sql import SparkSession

    builder = SparkSession.builder.master("local[2]").appName("vesk-spark-tests")
    for key, value in SETTINGS.items():
        builder = builder.config(key, value)
    return builder.getOrCreate()


def outcomes_in_zone(script, argument, zone="America/New_York"):
    """Runs `script` in an interpreter of its own whose driver and JVM run in `zone` (both read it
    when they start), with `argument` as JSON in argv[1]; returns the JSON that the script printed
    on its line starting with "OUTCOMES "."""
    # the caller's path kept after ours: it may name the build under test
    path = [os.path.dirname(os.path.abspath(__file__))] + [p for p in [os.environ.get("PYTHONPATH")] if p]
    env = dict(os.environ, TZ=zone, PYSPARK_PYTHON=sys.executable, PYSPARK_DRIVER_PYTHON=sys.executable,
               PYTHONPATH=os.pathsep.join(path))
    run = subprocess.run([sys.executable, "-c", script, json.dumps(argument)],
                         capture_output=True, text=True, timeout=600, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    line = next(line for line in run.stdout.splitlines() if line.startswith("OUTCOMES "))
    return json.loads(line[len("OUTCOMES "):])
