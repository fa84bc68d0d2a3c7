"""Small test frames as Spark SQL inline tables: they are scanned in the JVM, so tests that run
many jobs over them start no Python worker for the data."""


def _literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return repr(value)


def inline_table(spark, ddl, rows):
    """A frame of `rows` with the columns and types of `ddl` ("a int, b string")."""
    fields = [f.strip().split(None, 1) for f in ddl.split(",")]
    names = [n for n, _ in fields]
    if not rows:
        return spark.createDataFrame([], ddl)
    values = ", ".join("(" + ", ".join(_literal(v) for v in row) + ")" for row in rows)
    casts = ", ".join(f"CAST(`{n}` AS {t}) AS `{n}`" for n, t in fields)
    return spark.sql(f"SELECT {casts} FROM VALUES {values} AS t({', '.join(f'`{n}`' for n in names)})")
