"""Creates (or reuses) the venv of the Python suite and installs the canwire
package into it the way a user does: Debian's python3-can from the system site,
`pip install --no-deps --no-build-isolation --no-index`, nothing from a registry.
Threading: one process, run once before the suite (a CTest fixture).

usage: venv_setup.py VENV_DIR PACKAGE_DIR STAGING_DIR
The package is copied to STAGING_DIR first, so that the build files pip leaves
behind stay out of the source tree.
"""

import shutil
import subprocess
import sys
from pathlib import Path


def main():
    venv, package, staging = (Path(arg) for arg in sys.argv[1:4])
    python = venv / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    shutil.rmtree(staging, ignore_errors=True)
    shutil.copytree(package, staging, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-deps", "--no-build-isolation",
                    "--no-index", str(staging)], check=True)
    # The plugin must resolve through python-can's entry-point lookup.
    subprocess.run([str(python), "-c", "import can.interfaces as i; assert i.BACKENDS['canwire'] == "
                    "('canwire.bus', 'CanwireBus'), i.BACKENDS.get('canwire')"], check=True)
    print(f"canwire installed into {venv}")


if __name__ == "__main__":
    main()
