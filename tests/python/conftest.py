# --- Database backends (tests/python/pg.py): `postgres_server`, `db_url`, `db_engine`. ---
from pg import db_engine, db_url, postgres_server  # noqa: E402,F401
# --- end of database backends ---
