"""What recording in the database adds to a data pipeline on the shipped sample.

Creates and runs a DataPipeline (default steps: fit, metrics, binning) on the loan-approval sample,
with the persistence handlers registered and with an empty event registry, alternating, best of
several rounds; once into a temporary SQLite file and once into a private PostgreSQL server (started
as the tests start theirs; skipped when the server binaries are missing). Target: under 5%. Run with
PYTHONPATH pointing at a build directory.
"""

import logging
import os
import sys
import tempfile
import time

import vexo_core
from vexo_core import BiasParams, DataPipeline, DefaultRandomForestClassifier, Dropna, EncodeLabels
from vexo_core.db import events, handlers, models

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import pg  # noqa: E402  (the tests' private PostgreSQL server)

ROUNDS = 7


def loader():
    return vexo_core.dataset_loader_from_pandas(
        data=vexo_core.load_sample("loan_approval"), label="approved",
        bias_params=BiasParams("gender", "Male", "Female", 1, 0), transforms=[Dropna, EncodeLabels])


def use_database(url):
    if models._Session is not None:
        models._Session.remove()
    if models._engine is not None:
        models._engine.dispose()
    models._engine = models._Session = None
    models._migrated = False
    models.set_dsn(url)
    models.get_session().close()  # the engine and the schema exist before anything is timed


def pipeline_once(data_loader):
    start = time.perf_counter()
    pipeline = DataPipeline(dataset_loader=data_loader, model=DefaultRandomForestClassifier())
    pipeline.run()
    return time.perf_counter() - start


def handler_times(data_loader):
    """The two handlers alone, around one pipeline: its creation record and its run record."""
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    pipeline = DataPipeline(dataset_loader=data_loader, model=DefaultRandomForestClassifier())
    pipeline.run()
    events.EVENT_HANDLERS.update(saved)
    start = time.perf_counter()
    handlers.store_data_pipeline_created(pipeline)
    created = time.perf_counter() - start
    start = time.perf_counter()
    handlers.record_pipeline_run(pipeline)
    return created, time.perf_counter() - start


def measure(label, url, data_loader):
    use_database(url)
    recorded, bare = [], []
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    for _ in range(ROUNDS):
        recorded.append(pipeline_once(data_loader))
        events.EVENT_HANDLERS.clear()
        try:
            bare.append(pipeline_once(data_loader))
        finally:
            events.EVENT_HANDLERS.update(saved)
    created, run = handler_times(data_loader)
    with_db, without = min(recorded), min(bare)
    print(f"{label}: data pipeline created and run {without:.3f} s without recording, {with_db:.3f} s with "
          f"({(with_db - without) / without:+.1%}); the creation record {created * 1000:.1f} ms, "
          f"the run record {run * 1000:.1f} ms ({(created + run) / without:.1%} of the run)")


def main():
    logging.disable(logging.WARNING)  # the pipelines' INFO lines and the protected-column notice
    data_loader = loader()
    with tempfile.TemporaryDirectory() as folder:
        measure("SQLite", "sqlite:///" + os.path.join(folder, "bench.db"), data_loader)
    bindir = pg._server_bindir()
    if bindir is None:
        print("PostgreSQL: skipped, no server binaries (scripts/install-deps installs them)")
        return
    server = pg.PostgresServer(bindir)
    server.start()
    try:
        measure("PostgreSQL", server.url(server.create_database()), data_loader)
        models._Session.remove()
        models._engine.dispose()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
