# Set-up, build, demo and tests, each in the project's own virtual environment (.venv).
# PYTHON=/path/to/python3.13 overrides the interpreter that scripts/find-python picks.

PYTHON ?= $(shell scripts/find-python)
VENV := .venv
BIN := $(VENV)/bin
PIP := $(BIN)/python -m pip --disable-pip-version-check

.PHONY: demo test install venv clean

# Remove the background from the sample photograph: writes out/astronaut.png
demo: install
	$(BIN)/python scripts/demo.py samples/astronaut.png out/astronaut.png

# Build, install and run the whole test suite.
test: install
	$(BIN)/python -m pytest

# The module with its runtime and test dependencies; the build reuses build/ between runs.
install: venv
	$(PIP) install --no-build-isolation ".[test]"

venv: $(VENV)/.ready

$(VENV)/.ready: pyproject.toml
	@test -n "$(PYTHON)" || { echo "no working Python 3.13: set PYTHON=/path/to/python3.13" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PIP) install "scikit-build-core>=0.10" "cmake>=3.26" ninja
	touch $@

clean:
	rm -rf $(VENV) build out
