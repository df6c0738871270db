"""Checks the wheel of `make wheel` as a user on another machine would get it.

wheel_check.py [WHEEL]   (default: the one portrait_main wheel in dist/)

The wheel must hold no model file. It is installed into a fresh virtual environment outside
.venv with binaries alone (nothing compiled), and then, run from a folder outside the checkout:
the extension module imports; without any model to be found the command fails with an exit
status, rather than writing something or waiting; with a model file named by --model, and with
PORTRAIT_CUTOUT_MODELS naming the checkout's models/ folder, it cuts out samples/astronaut.png
to a readable image of the sample's size, on white. The HF_HUB_* variables reach the command as they are,
so that a model it fetches from the Hub comes through the same mirror or token as the user's;
exit 1 names the step that failed.
"""

import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir))
MODELS = os.path.join(ROOT, "models")
SAMPLE = os.path.join(ROOT, "samples", "astronaut.png")
MODEL_SUFFIXES = (".onnx", ".tflite")
# A bound on each run of the command, so that a hang fails the check instead of stalling CI:
# one photograph takes seconds, loading the model included, on a busy machine too.
COMMAND_TIMEOUT = 600

# Run in the fresh environment, whose own OpenCV reads both images: each one's size, and
# whether the result's top left corner, background in the sample, is the default white.
READ = """
import sys, cv2
result, sample = (cv2.imread(path, cv2.IMREAD_UNCHANGED) for path in sys.argv[1:])
size = lambda image: "unreadable" if image is None else f"{image.shape[1]}x{image.shape[0]}"
white = result is not None and bool((result[:32, :32] == 255).all())
print(size(result), size(sample), "white" if white else "not-white")
"""


class CheckFailed(Exception):
    pass


def step(message: str) -> None:
    print(f"wheel-check: {message}", flush=True)


def find_wheel(argument: str | None) -> str:
    if argument:
        return argument
    wheels = glob.glob(os.path.join(ROOT, "dist", "portrait_main-*.whl"))
    if len(wheels) != 1:
        raise CheckFailed(f"expected one portrait_main wheel in dist/, found {len(wheels)}: run `make wheel`")
    return wheels[0]


def check_contents(wheel: str) -> None:
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    models = [name for name in names if name.lower().endswith(MODEL_SUFFIXES)]
    if models:
        raise CheckFailed(f"the wheel holds model files: {', '.join(models)}")
    for wanted in ("portrait_main.", "portrait_cutout/__init__.py"):
        if not any(name.startswith(wanted) for name in names):
            raise CheckFailed(f"the wheel lacks {wanted}")
    step(f"{os.path.basename(wheel)}: {len(names)} files, no .onnx or .tflite")


def run(command: list[str], what: str, env: dict[str, str], cwd: str,
        timeout: float | None = None) -> subprocess.CompletedProcess[str]:
    try:
        return subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        raise CheckFailed(f"{what}: no answer in {timeout} s") from None


def require(done: subprocess.CompletedProcess[str], what: str) -> str:
    if done.returncode != 0:
        raise CheckFailed(f"{what} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout


def check(wheel: str, work: str) -> None:
    check_contents(wheel)

    venv = os.path.join(work, "venv")
    python = os.path.join(venv, "bin", "python")
    command = os.path.join(venv, "bin", "portrait-main")
    # The environment of a user's shell: the checkout's venv and its paths left out.
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PORTRAIT_CUTOUT_MODELS")}
    env["PATH"] = os.pathsep.join([os.path.join(venv, "bin"), env.get("PATH", os.defpath)])

    step(f"a fresh environment in {venv}")
    require(run([sys.executable, "-m", "venv", venv], "venv", env, work), "python -m venv")
    started = time.perf_counter()
    require(run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                 "--only-binary", ":all:", wheel], "pip install", env, work), "pip install --only-binary :all:")
    step(f"installed with its dependencies, binaries only, in {time.perf_counter() - started:.0f} s")

    where = require(run([python, "-c", "import portrait_main, portrait_cutout; print(portrait_main.__file__)"],
                        "import portrait_main", env, work), "python -c 'import portrait_main'").strip()
    if not where.startswith(venv + os.sep):
        raise CheckFailed(f"portrait_main was imported from {where}, not from the fresh environment")
    step(f"import portrait_main: {where}")

    # No model anywhere: an empty folder, and the Hub offline with an empty cache, so that a
    # model already in the user's cache or fetched now cannot stand in for the missing one.
    empty = os.path.join(work, "no-models")
    os.mkdir(empty)
    bare = dict(env, PORTRAIT_CUTOUT_MODELS=empty, HF_HUB_OFFLINE="1", HF_HOME=os.path.join(work, "hf-home"))
    bare.pop("HF_HUB_CACHE", None)
    target = os.path.join(work, "no-models.png")
    done = run([command, SAMPLE, "-o", target], "portrait-main without models", bare, work, COMMAND_TIMEOUT)
    if done.returncode == 0 or os.path.exists(target):
        raise CheckFailed(f"without models the command exited with {done.returncode} and "
                          f"{'wrote' if os.path.exists(target) else 'did not write'} {target}")
    last = (done.stderr.strip().splitlines() or ["(nothing on stderr)"])[-1]
    step(f"without models: exit {done.returncode}: {last}")

    for label, arguments, extra in [
        ("--model models/modnet.onnx", ["--model", os.path.join(MODELS, "modnet.onnx")], {}),
        (f"PORTRAIT_CUTOUT_MODELS={MODELS}", [], {"PORTRAIT_CUTOUT_MODELS": MODELS}),
    ]:
        target = os.path.join(work, "out", "model" if arguments else "models", "astronaut.png")
        require(run([command, SAMPLE, "-o", target, *arguments], f"portrait-main with {label}",
                    dict(env, **extra), work, COMMAND_TIMEOUT), f"portrait-main with {label}")
        if not os.path.isfile(target):
            raise CheckFailed(f"portrait-main with {label} exited with 0 but wrote no {target}")
        result, sample, corner = require(run([python, "-c", READ, target, SAMPLE], "reading the result", env,
                                             work), "reading the result").split()
        if result != sample:
            raise CheckFailed(f"portrait-main with {label} wrote a {result} image, the sample is {sample}")
        if corner != "white":
            raise CheckFailed(f"portrait-main with {label} left the sample's background in {target}")
        step(f"with {label}: {target}, {result} as the sample, on white")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wheel", nargs="?", help="the wheel (default: the one in dist/)")
    arguments = parser.parse_args()
    try:
        wheel = os.path.abspath(find_wheel(arguments.wheel))
        with tempfile.TemporaryDirectory(prefix="portrait-main-wheel-check-") as work:
            check(wheel, work)
    except CheckFailed as failure:
        print(f"wheel-check: FAILED: {failure}", file=sys.stderr)
        return 1
    step("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
