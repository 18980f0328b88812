"""The build step of `pip install .` and `pip wheel .`: the project's CMake build makes the extension
module, and CMake's install rules lay out what the package ships (the module and its sample data)."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# pip builds inside the source tree. Everything it builds goes to build-pip/, never into the
# developer's build/. The CMake tree is build-pip/ itself, one level down like build/, so ccache
# (which keys on paths relative to CCACHE_BASEDIR) reuses the objects of the developer's builds.
BUILD_BASE = "build-pip"


class CMakeBuild(build_ext):
    def run(self):
        if self.inplace:
            # An in-place build would drop the module and a vexo_core/ folder into the source tree.
            raise SystemExit("vexo_core: editable installs are not supported; use `make build` and PYTHONPATH=build")
        cmake_dir = os.path.join(ROOT, BUILD_BASE)
        env = dict(os.environ)
        env.setdefault("CCACHE_BASEDIR", ROOT)
        configure = ["cmake", "-S", ROOT, "-B", cmake_dir, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        if not os.path.exists(os.path.join(cmake_dir, "CMakeCache.txt")):
            # A CMake tree keeps the generator it was made with.
            if shutil.which("ninja"):
                configure += ["-G", "Ninja"]
            if shutil.which("ccache"):
                configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
        subprocess.run(configure, check=True, env=env)
        subprocess.run(["cmake", "--build", cmake_dir, "--target", "vexo_core", "--parallel", str(os.cpu_count() or 1)],
                       check=True, env=env)
        # Staged afresh, so a sample file removed from the source does not linger in the package.
        staging = os.path.abspath(self.build_lib)
        shutil.rmtree(os.path.join(staging, "vexo_core"), ignore_errors=True)
        subprocess.run(["cmake", "--install", cmake_dir, "--prefix", staging], check=True, env=env)


# egg_info's folder must exist before setuptools looks at it.
os.makedirs(os.path.join(ROOT, BUILD_BASE), exist_ok=True)
setup(
    # No Python source: the package is the extension module (the name places it at the top of
    # site-packages) and the data folder beside it. Listing no packages stops setuptools' discovery.
    ext_modules=[Extension("vexo_core", sources=[])],
    packages=[],
    py_modules=[],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
