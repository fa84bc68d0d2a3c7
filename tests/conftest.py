import os
import sys

import pytest

from local_session import local_session

# Spark's Python workers must run the interpreter that has vesk.spark installed.
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)


@pytest.fixture(scope="session")
def spark():
    session = local_session()
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="session")
def spark_ansi_off(spark):
    """A second session on the same context, with ANSI mode switched off."""
    session = spark.newSession()
    session.conf.set("spark.sql.ansi.enabled", "false")
    return session


@pytest.fixture(scope="session")
def spark_one_job(spark):
    """Same context without adaptive execution, which runs every shuffle stage as a job of its own."""
    session = spark.newSession()
    session.conf.set("spark.sql.adaptive.enabled", "false")
    return session


@pytest.fixture(scope="session")
def spark_bytearrays(spark):
    """Same context, handing binary values back as bytearray, which the host cannot hash."""
    session = spark.newSession()
    session.conf.set("spark.sql.execution.pyspark.binaryAsBytes", "false")
    return session


def value_ranges(spark, n):
    """A session on the same context whose range partitioning makes n value ranges, none merged
    by adaptive execution."""
    session = spark.newSession()
    session.conf.set("spark.sql.shuffle.partitions", str(n))
    session.conf.set("spark.sql.adaptive.enabled", "false")
    return session


@pytest.fixture(scope="session")
def spark_seven_ranges(spark):
    """Seven value ranges: the running sums cross six range boundaries."""
    return value_ranges(spark, 7)


@pytest.fixture(scope="session")
def spark_forty_ranges(spark):
    """Forty value ranges for a few thousand values: heavy ties meet range bounds, and many
    ranges hold one sample only or nothing."""
    return value_ranges(spark, 40)


class JobCounter:
    """Counts the Spark jobs that run inside a `with` block (through a job group)."""

    _n = 0

    def __init__(self, spark):
        self.sc = spark.sparkContext
        JobCounter._n += 1
        self.group = f"vesk-test-jobs-{JobCounter._n}"
        self.jobs = None

    def __enter__(self):
        self.sc.setJobGroup(self.group, self.group)
        return self

    def __exit__(self, *exc):
        self.sc.setLocalProperty("spark.jobGroup.id", None)
        # the status tracker is fed by the listener bus in its own thread: on a busy machine a job
        # that has already run may not be listed yet
        self.sc._jsc.sc().listenerBus().waitUntilEmpty()
        self.jobs = len(self.sc.statusTracker().getJobIdsForGroup(self.group))
        return False


@pytest.fixture
def count_jobs(spark):
    return lambda: JobCounter(spark)
