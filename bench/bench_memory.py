"""What memory a dataset needs: a table read from parquet (as users load data), split at random
into training and validation, made a dataset (its union persisted at Spark's default level), then
profiled, next to Spark's own `summary()` of the same columns. The profile and `summary()` each run
in a fresh Spark session of their own (a process each) at each driver memory, since a driver that
ran out of heap takes its session with it. Prints, per run, the union's size in memory and on disk once persisted, and whether the
persist, the profile and `summary()` ran (with their wall time) or failed (with Spark's reason).

    python bench/bench_memory.py --rows 3000000 --cols 50 --driver-memory 1g 2g 4g

The parquet table is written once under --data (default: the system's temporary folder) and
reused while its rows and columns stay the same.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))

from harness import load  # noqa: E402


def table(spark, root, rows, cols):
    from bench_profile import generated_frame

    path = os.path.join(root, f"vesk-bench-memory-{rows}x{cols}.parquet")
    if not os.path.exists(os.path.join(path, "_SUCCESS")):
        frame, _ = generated_frame(spark, rows, cols)
        frame.drop("id").write.mode("overwrite").parquet(path)
    return path


def reason(error):
    """The first line that says why, without the JVM's stack."""
    text = str(error).strip()
    for marker in ("OutOfMemoryError", "UNABLE_TO_ACQUIRE_MEMORY", "No enough memory", "Java heap space"):
        if marker in text:
            return marker
    return text.splitlines()[0][:100] if text else type(error).__name__


def timed(step, fn, out):
    start = time.perf_counter()
    try:
        fn()
        out[step] = f"ran {time.perf_counter() - start:.1f} s"
        return True
    except Exception as error:  # the run reports what failed instead of stopping
        out[step] = f"failed ({reason(error)})"
        return False


def one_run(args):
    """A fresh session at one driver memory: persist, then the profile or summary()."""
    from harness import plain_dataset, session
    from bench_profile import KINDS, summary

    spark = session()
    path = table(spark, args.data, args.rows, args.cols)
    if args.one_run == "write":
        return
    frame = spark.read.parquet(path)
    kinds = {k: [f"c{i}" for i in range(args.cols) if KINDS[i % len(KINDS)] == k] for k in set(KINDS)}
    training, validation = frame.randomSplit([0.8, 0.2], seed=1)
    out = {"partitions": None, "memory MB": None, "disk MB": None}
    ds = plain_dataset(training_data=training, validation_data=validation,
                       feature_names=[f"c{i}" for i in range(args.cols)], **kinds)
    if timed("persist+count", lambda: ds.number_of_samples, out):
        out["partitions"] = ds._all_data.rdd.getNumPartitions()
        infos = spark.sparkContext._jsc.sc().getRDDStorageInfo()
        out["memory MB"] = round(sum(i.memSize() for i in infos) / 2 ** 20)
        out["disk MB"] = round(sum(i.diskSize() for i in infos) / 2 ** 20)
        if args.one_run == "profile":
            timed("profile", ds.generate_data_profile, out)
        else:
            timed("summary()", lambda: summary(ds), out)
    print("RESULT " + json.dumps(out), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--driver-memory", nargs="+", default=["1g", "2g", "4g"])
    parser.add_argument("--data", default=tempfile.gettempdir())
    parser.add_argument("--one-run", choices=["write", "profile", "summary"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one_run:
        one_run(args)
        return

    def run(op, env=os.environ):
        return subprocess.run([sys.executable, __file__, "--one-run", op, "--rows", str(args.rows), "--cols",
                               str(args.cols), "--data", args.data], env=env, capture_output=True, text=True)

    # the table is written by a session with the harness's own memory, not by the runs measured
    written = run("write")
    if written.returncode:
        sys.exit("writing the table failed:\n" + written.stderr[-2000:])
    print(f"{args.rows:,} rows x {args.cols} columns from parquet; {load()}")
    print(f"{'driver':>6} {'parts':>5} {'mem MB':>7} {'disk MB':>7}  {'persist+count':<28} {'profile':<28} summary()")
    for memory in args.driver_memory:
        env = dict(os.environ, VESK_BENCH_DRIVER_MEMORY=memory)
        r = {}
        for op, step in (("profile", "profile"), ("summary", "summary()")):
            ran = run(op, env)
            lines = [line for line in ran.stdout.splitlines() if line.startswith("RESULT ")]
            if lines:
                r.update({k: v for k, v in json.loads(lines[-1][len("RESULT "):]).items() if v is not None})
            else:  # the JVM or the driver died before it could say
                said = [line for line in ran.stderr.splitlines() if "Error" in line or "Exception" in line]
                r[step] = f"died ({reason(said[0] if said else 'no output')})"
        shown = {k: r.get(k, "-") for k in ("partitions", "memory MB", "disk MB", "persist+count", "profile",
                                            "summary()")}
        print(f"{memory:>6} {shown['partitions']:>5} {shown['memory MB']:>7} {shown['disk MB']:>7}  "
              f"{shown['persist+count']:<28} {shown['profile']:<28} {shown['summary()']}", flush=True)
    print(load())


if __name__ == "__main__":
    main()
