"""Benchmark harness: runs an operation on generated data and prints wall time and the number
of Spark jobs it ran, next to a plain-PySpark baseline computing the same answer in the same run.

Sessions run on all cores (`local[*]`); set VESK_BENCH_CORES=N for fewer, or VESK_BENCH_MASTER to
name another master. The driver has 4 GB unless VESK_BENCH_DRIVER_MEMORY says otherwise (a Spark
size such as 2g): a persisted dataset that does not fit in memory behaves differently. The session
line printed first says which cores, what memory and what load the machine had, so figures from a
busy moment can be told apart.
"""

from __future__ import annotations

import os
import sys
import time
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)


def cores() -> int:
    """Cores the bench session runs on: all of the machine's unless VESK_BENCH_CORES says fewer."""
    wanted = os.environ.get("VESK_BENCH_CORES")
    return max(1, int(wanted)) if wanted else (os.cpu_count() or 1)


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} cores"


def session():
    from pyspark.sql import SparkSession

    n = cores()
    master = os.environ.get("VESK_BENCH_MASTER", f"local[{n}]")
    memory = os.environ.get("VESK_BENCH_DRIVER_MEMORY", "4g")
    s = (
        SparkSession.builder.master(master)
        .appName("vesk-spark-bench")
        .config("spark.sql.shuffle.partitions", str(max(4, n)))
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.memory", memory)
        .getOrCreate()
    )
    s.sparkContext.setLogLevel("ERROR")
    print(f"session {master}, {s.sparkContext.defaultParallelism} tasks at once, driver memory {memory}; {load()}",
          flush=True)
    return s


def plain_dataset(**kwargs):
    """A dataset of the base mixin alone over Spark frames (the constructor's keyword arguments),
    the union persisted but not yet counted."""
    from pyspark.sql import DataFrame

    from vesk.datasets import SimpleDataset
    from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
        pass

    return Plain(**kwargs)


@dataclass
class Measure:
    label: str
    seconds: float
    jobs: int
    result: object


_group = 0


def measure(spark, label: str, fn: Callable[[], object], repeat: int = 3) -> Measure:
    """Best wall time of `repeat` runs; jobs counted on the last run through a job group."""
    global _group
    sc = spark.sparkContext
    best = float("inf")
    jobs = 0
    result = None
    for _ in range(repeat):
        _group += 1
        group = f"vesk-bench-{_group}"
        sc.setJobGroup(group, label)
        start = time.perf_counter()
        try:
            result = fn()
        finally:
            elapsed = time.perf_counter() - start
            sc.setLocalProperty("spark.jobGroup.id", None)
        best = min(best, elapsed)
        sc._jsc.sc().listenerBus().waitUntilEmpty()  # the status tracker lags behind on a busy machine
        jobs = len(sc.statusTracker().getJobIdsForGroup(group))
    return Measure(label, best, jobs, result)


@dataclass
class Case:
    name: str
    ours: Callable[[], object]
    baseline: Callable[[], object]
    same: Callable[[object, object], bool] = lambda a, b: a == b


def report(spark, cases: List[Case], header: str) -> bool:
    print(f"{header}  [{load()}]")
    print(f"{'operation':<34} {'ours s':>9} {'jobs':>5} {'baseline s':>11} {'jobs':>5}  same")
    ok = True
    for case in cases:
        # taken in turn, best of five: a sub-second call swings by tens of milliseconds, and a
        # busy moment should hit both
        ours = base = None
        for _ in range(5):
            o = measure(spark, case.name, case.ours, repeat=1)
            b = measure(spark, case.name + " (baseline)", case.baseline, repeat=1)
            ours = o if ours is None or o.seconds < ours.seconds else ours
            base = b if base is None or b.seconds < base.seconds else base
        same = case.same(ours.result, base.result)
        ok &= bool(same)
        print(f"{case.name:<34} {ours.seconds:>9.3f} {ours.jobs:>5} {base.seconds:>11.3f} {base.jobs:>5}  {same}")
    return ok


@dataclass
class Compared:
    """One operation of ours next to several baselines that compute the same answer."""

    name: str
    ours: Callable[[], object]
    baselines: List[Tuple[str, Callable[[], object]]]
    same: Callable[[object, object], bool] = lambda a, b: a == b
    repeat: int = 3


def report_ratios(spark, cases: List[Compared], header: str) -> bool:
    """Best wall time of each, the runs of ours and of its baselines taken in turn (so that a
    busy moment of a shared machine hits both), and the ratio ours / baseline."""
    print(f"{header}  [{load()}]")
    print(f"{'operation':<40} {'ours s':>8} {'jobs':>5}  {'baseline':<22} {'base s':>8} {'jobs':>5} "
          f"{'ours/base':>9}  same")
    ok = True
    for case in cases:
        runs = [(case.name, case.ours)] + [(f"{case.name} ({label})", fn) for label, fn in case.baselines]
        best: List[Optional[Measure]] = [None] * len(runs)
        for _ in range(case.repeat):
            for i, (label, fn) in enumerate(runs):
                m = measure(spark, label, fn, repeat=1)
                if best[i] is None or m.seconds < best[i].seconds:
                    best[i] = m
        ours = best[0]
        for i, (label, _fn) in enumerate(case.baselines, start=1):
            base = best[i]
            same = case.same(ours.result, base.result)
            ok &= bool(same)
            lead = f"{case.name:<40} {ours.seconds:>8.3f} {ours.jobs:>5}" if i == 1 else " " * 55
            print(f"{lead}  {label:<22} {base.seconds:>8.3f} {base.jobs:>5} {ours.seconds / base.seconds:>9.2f}  "
                  f"{same}", flush=True)
    return ok
