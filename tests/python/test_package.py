import importlib
import importlib.machinery
import importlib.util
import os
import pickle
import shutil
import subprocess
import sys

import pytest

import vexo_core
import vexo_core.db.events

# Modules the library holds so far, with the relative path each reports as its __file__.
MODULES = {
    "vexo_core": "vexo_core/__init__.py",
    "vexo_core.biasparams": "vexo_core/biasparams.py",
    "vexo_core.dataset": "vexo_core/dataset.py",
    "vexo_core.dataset_loader": "vexo_core/dataset_loader.py",
    "vexo_core.metrics": "vexo_core/metrics.py",
    "vexo_core.model": "vexo_core/model.py",
    "vexo_core.transforms": "vexo_core/transforms.py",
    "vexo_core.utils": "vexo_core/utils.py",
    "vexo_core.db": "vexo_core/db/__init__.py",
    "vexo_core.db.events": "vexo_core/db/events.py",
    "vexo_core.db.handlers": "vexo_core/db/handlers.py",
    "vexo_core.db.migrate": "vexo_core/db/migrate.py",
    "vexo_core.db.models": "vexo_core/db/models.py",
    "vexo_core.db.serializer": "vexo_core/db/serializer.py",
    "vexo_core.pipeline": "vexo_core/pipeline.py",
    "vexo_core.store": "vexo_core/store.py",
    "vexo_core.pipelines": "vexo_core/pipelines/__init__.py",
    "vexo_core.pipelines.steps": "vexo_core/pipelines/steps.py",
    "vexo_core.pipelines.data_pipeline": "vexo_core/pipelines/data_pipeline.py",
    "vexo_core.pipelines.debias_pipeline": "vexo_core/pipelines/debias_pipeline.py",
    "vexo_core.pipelines.identify_pipeline": "vexo_core/pipelines/identify_pipeline.py",
    "vexo_core.pipelines.repair_pipeline": "vexo_core/pipelines/repair_pipeline.py",
    "vexo_core.pipelines.evaluate_debias_pipeline": "vexo_core/pipelines/evaluate_debias_pipeline.py",
}
PACKAGES = {"vexo_core", "vexo_core.db", "vexo_core.pipelines"}

# The shared library itself, as the path-based import finds it (the package's spec names __init__.py).
LIBRARY = importlib.machinery.PathFinder.find_spec("vexo_core").origin
LIBRARY_DIR = os.path.dirname(LIBRARY)
REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout


def test_packaged_version_is_the_library_version():
    import importlib.metadata
    import tomllib

    from packaging.version import Version

    with open(os.path.join(REPO_ROOT, "pyproject.toml"), "rb") as f:
        declared = tomllib.load(f)["project"]["version"]
    assert Version(declared) == Version(vexo_core.__version__)
    try:
        installed = importlib.metadata.version("vexo_core")
    except importlib.metadata.PackageNotFoundError:  # the build folder, not an installation
        return
    assert installed == declared


def test_package_attributes():
    assert vexo_core.__version__ == "1.0.0.a.dev"
    assert vexo_core.__doc__ is None
    assert vexo_core.__package__ == "vexo_core"
    assert os.path.basename(LIBRARY) == "vexo_core.cpython-311-x86_64-linux-gnu.so"
    assert vexo_core.__path__ == [os.path.join(LIBRARY_DIR, "vexo_core")]
    assert "startup" not in vexo_core.__all__


@pytest.mark.parametrize("name", sorted(MODULES))
def test_every_module_reports_its_file_spec_and_package(name):
    module = importlib.import_module(name)
    assert module.__file__ == LIBRARY_DIR + "/" + MODULES[name]
    assert module.__name__ == name
    assert module.__spec__.name == name
    if name in PACKAGES:
        assert module.__package__ == name
        assert module.__path__ == [os.path.dirname(module.__file__)]
    else:
        assert module.__package__ == name.rpartition(".")[0]
        assert not hasattr(module, "__path__")
    parent, _, last = name.rpartition(".")
    if parent:
        assert getattr(sys.modules[parent], last) is module


def test_public_list_follows_the_full_order_and_names_bound_objects():
    full_order = [
        "BiasParams", "Dataset", "DatasetLoader", "dataset_loader_from_pandas", "dataset_loader_from_csv",
        "split_dataset", "guess_cont_cat_col", "save_obj", "load_obj", "flag_biased_groups", "Dropna",
        "EncodeLabels", "Pipeline", "Step", "DataPipeline", "DebiasPipeline", "IdentifyBiasedSegmentPipeline",
        "RepairSegmentPipeline", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
        "ResampleCustomSegmentsStep", "resample_group", "make_repaired_dataset", "Model",
        "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression", "accuracy",
        "true_pos_rate", "true_neg_rate", "equal_opportunity", "demographic_parity", "equal_odds_tnr",
        "equal_odds_tpr", "metric_diff", "metric_protected", "Store", "FitModelStep", "CalculateMetricsStep",
        "FitSegmentStep", "GetGroupLabelStep", "RankBiasedSegmentsStep", "FitRepairedModelStep",
        "CalculateRepairedMetricsStep", "load_sample", "predictions_changed", "CalculatePipelineChangeStatsStep",
        "BinningStep", "make_binned_dataset", "NearestNeighborsStep", "ProfilerStep", "ProtectedStatsStep",
        "EvaluateSourcesBiasStep", "EvaluateDebiasPipeline", "PipelineState", "__version__",
    ]
    assert len(full_order) == 56
    all_names = vexo_core.__all__
    assert isinstance(all_names, list) and all_names == full_order
    for name in all_names:
        assert hasattr(vexo_core, name)
    assert vexo_core.Store is vexo_core.store.Store
    assert vexo_core.Pipeline is vexo_core.pipeline.Pipeline
    assert vexo_core.PipelineState is vexo_core.pipeline.PipelineState
    assert vexo_core.flag_biased_groups is vexo_core.utils.flag_biased_groups
    assert vexo_core.accuracy is vexo_core.metrics.accuracy
    assert vexo_core.DatasetLoader is vexo_core.dataset_loader.DatasetLoader
    assert vexo_core.DebiasPipeline is vexo_core.pipelines.debias_pipeline.DebiasPipeline
    assert vexo_core.ProfilerStep is vexo_core.pipelines.steps.ProfilerStep


def test_star_import_binds_exactly_the_public_list():
    namespace = {}
    exec("from vexo_core import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(vexo_core.__all__)


def test_importing_a_submodule_first_loads_the_whole_package_in_order():
    out = run_python(
        "import sys\n"
        "import vexo_core.store\n"
        "import vexo_core\n"
        "print(vexo_core.__version__)\n"
        "print(','.join(m for m in sys.modules if m.startswith('vexo_core')))\n"
    )
    version, loaded = out.splitlines()
    assert version == "1.0.0.a.dev"
    names = loaded.split(",")
    # First loads, in the package body's order (utils is loaded by the dataset loader module).
    expected = ["vexo_core.biasparams", "vexo_core.dataset", "vexo_core.utils", "vexo_core.dataset_loader",
                "vexo_core.metrics", "vexo_core.model", "vexo_core.store", "vexo_core.pipeline",
                "vexo_core.pipelines.steps", "vexo_core.db.events", "vexo_core.pipelines.data_pipeline",
                "vexo_core.pipelines.debias_pipeline", "vexo_core.pipelines.identify_pipeline",
                "vexo_core.pipelines.repair_pipeline", "vexo_core.pipelines.evaluate_debias_pipeline",
                "vexo_core.pipelines", "vexo_core.transforms"]
    assert [n for n in names if n in expected] == expected
    # The import system re-enters a module in sys.modules when its body finishes, so the package
    # itself comes after the modules its body loaded.
    assert names[-1] == "vexo_core"
    assert names.index("vexo_core.store") < names.index("vexo_core.pipeline")


def test_package_spec_is_a_package_spec():
    # Relative imports in the package body compare __package__ with __spec__.parent.
    assert vexo_core.__spec__.parent == "vexo_core"
    assert vexo_core.__spec__.submodule_search_locations == vexo_core.__path__
    subprocess.run([sys.executable, "-W", "error::ImportWarning", "-c", "import vexo_core"], check=True)


def test_find_spec_reload_and_reimport():
    spec = importlib.util.find_spec("vexo_core.pipeline")
    assert spec.origin.endswith("vexo_core/pipeline.py")
    assert importlib.util.find_spec("vexo_core.no_such_module") is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("vexo_core.no_such_module")
    out = run_python(
        "import importlib, sys\n"
        "import vexo_core.db.events as ev\n"
        "import vexo_core.pipeline as pl\n"
        "assert importlib.reload(pl) is pl and pl.Pipeline.__module__ == 'vexo_core.pipeline'\n"
        "assert importlib.reload(ev) is ev\n"
        "del sys.modules['vexo_core.store']\n"
        "import vexo_core.store as again\n"
        "assert again is not None and again.__file__.endswith('vexo_core/store.py')\n"
        "assert again.Store().__class__.__module__ == 'vexo_core.store'\n"
        "import vexo_core\n"
        "assert importlib.reload(vexo_core) is vexo_core and vexo_core.__version__ == '1.0.0.a.dev'\n"
        "finders = [f for f in sys.meta_path if type(f).__qualname__ == '_ModuleFinder']\n"
        "print(len(finders))\n"
    )
    assert out.strip() == "1"


def test_only_the_init_entry_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("binutils not installed")
    out = subprocess.run([nm, "-D", "--defined-only", LIBRARY], check=True, capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_vexo_core"]


@pytest.mark.parametrize(
    "obj",
    [
        vexo_core.pipeline.Pipeline.run,
        vexo_core.store.Store.set_default,
        vexo_core.db.events.handle_event,
        vexo_core.db.events.register_handler,
        vexo_core.metrics.true_pos_rate,
        vexo_core.utils.split_dataset,
        vexo_core.transforms.Dropna.encode,
    ],
    ids=lambda o: o.__qualname__,
)
def test_functions_pickle_by_qualified_name(obj):
    assert pickle.loads(pickle.dumps(obj, protocol=4)) is obj


def test_package_spec_and_loader_agree_with_file_and_path():
    import importlib.resources
    import pkgutil

    package_dir = vexo_core.__path__[0]
    assert vexo_core.__spec__.origin == vexo_core.__file__
    assert vexo_core.__spec__.loader is vexo_core.__loader__
    loader = vexo_core.__loader__
    assert loader.is_package("vexo_core") and loader.is_package("vexo_core.db")
    assert not loader.is_package("vexo_core.store")
    with pytest.raises(ImportError):
        loader.is_package("vexo_core.no_such_module")
    # The standard resource API finds the shipped data beside the package's modules.
    files = importlib.resources.files("vexo_core")
    assert str(files) == package_dir
    assert (files / "sample_data").is_dir()
    assert str(importlib.resources.files("vexo_core.db")) == os.path.join(package_dir, "db")
    # Discovery tools descend into the package although no module file exists.
    listed = {m.name: m.ispkg for m in pkgutil.iter_modules(vexo_core.__path__)}
    assert listed["db"] is True and listed["store"] is False
    assert {n for n in MODULES if n.count(".") == 1} == {"vexo_core." + n for n in listed}
    walked = {m.name for m in pkgutil.walk_packages(vexo_core.__path__, "vexo_core.")}
    assert walked == set(MODULES) - {"vexo_core"}
    spec = importlib.machinery.PathFinder.find_spec("vexo_core.db.events", vexo_core.db.__path__)
    assert spec.origin == vexo_core.db.events.__file__ and spec.loader is loader
    # A data folder stays reachable the way the directory makes it (a namespace portion).
    data = importlib.util.find_spec("vexo_core.sample_data")
    assert data is not None and list(data.submodule_search_locations) == [os.path.join(package_dir, "sample_data")]


def test_reloading_the_package_keeps_its_file_spec_and_loader():
    out = run_python(
        "import importlib, importlib.resources, vexo_core\n"
        "before = (vexo_core.__file__, vexo_core.__path__, vexo_core.__spec__.origin)\n"
        "importlib.reload(vexo_core)\n"
        "after = (vexo_core.__file__, vexo_core.__path__, vexo_core.__spec__.origin)\n"
        "assert before == after, (before, after)\n"
        "assert vexo_core.__loader__.is_package('vexo_core')\n"
        "print((importlib.resources.files('vexo_core') / 'sample_data').is_dir())\n"
    )
    assert out.strip() == "True"


# Every module of the library in the order its load finishes (the order in which the import system
# leaves it in sys.modules): each module after those its body imports, the package itself last.
LOAD_ORDER = [
    "vexo_core.biasparams", "vexo_core.dataset", "vexo_core.utils", "vexo_core.dataset_loader", "vexo_core.metrics",
    "vexo_core.model", "vexo_core.store", "vexo_core.pipeline", "vexo_core.pipelines.steps", "vexo_core.db",
    "vexo_core.db.events", "vexo_core.pipelines.data_pipeline", "vexo_core.pipelines.debias_pipeline",
    "vexo_core.pipelines.identify_pipeline", "vexo_core.pipelines.repair_pipeline",
    "vexo_core.pipelines.evaluate_debias_pipeline", "vexo_core.pipelines", "vexo_core.transforms",
    "vexo_core.db.migrate", "vexo_core.db.serializer", "vexo_core.db.models", "vexo_core.db.handlers", "vexo_core",
]


def test_a_fresh_import_loads_every_module_in_order_registers_the_handlers_and_touches_no_database(tmp_path):
    out = run_python(
        "import os, sys\n"
        f"os.chdir({str(tmp_path)!r})\n"
        "import vexo_core\n"
        "print(','.join(m for m in sys.modules if m.startswith('vexo_core')))\n"
        "print(len(vexo_core.__all__))\n"
        "from vexo_core.db import events, models, handlers\n"
        "print(models._engine, models._Session)\n"
        "print(os.path.exists(os.path.normpath(str(models.DEFAULT_DB_PATH))))\n"
        "print([(e.name, [h.__name__ for h in hs]) for e, hs in events.EVENT_HANDLERS.items()])\n"
        "print(vexo_core.startup is handlers.startup, 'startup' in vexo_core.__all__)\n"
    )
    loaded, public, engine, exists, registered, startup = out.splitlines()
    assert loaded.split(",") == LOAD_ORDER
    assert sorted(LOAD_ORDER) == sorted(MODULES)
    assert public == "56"
    assert engine == "None None"
    assert exists == "False" or os.path.exists(os.path.join(os.path.dirname(LIBRARY_DIR), "vexo.db"))
    assert registered == str([
        ("DATA_PIPELINE_CREATED", ["store_data_pipeline_created"]), ("DATA_PIPELINE_RUN", ["record_pipeline_run"]),
        ("IDENTIFY_PIPELINE_CREATED", ["store_identify_pipeline_created"]),
        ("IDENTIFY_PIPELINE_RUN", ["record_pipeline_run"]),
        ("REPAIR_PIPELINE_CREATED", ["store_repair_pipeline_created"]), ("REPAIR_PIPELINE_RUN", ["record_pipeline_run"]),
        ("PIPELINE_RUN_STARTED", ["note_run_start"]),
    ])
    assert startup == "True False"
    assert list(tmp_path.iterdir()) == []
