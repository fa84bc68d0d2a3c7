"""The local Spark session the tests run on, shared by conftest and the tests' own subprocesses."""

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
