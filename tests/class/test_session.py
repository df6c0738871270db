"""Construction and the model session: default model, path selection, replacement, globals."""

import builtins
import os

import numpy as np
import onnxruntime
import pytest

import portrait_main
from conftest import traceback_names

C = portrait_main.VantelPortraitMain
DEFAULT_MODEL = os.path.join(os.path.dirname(os.path.abspath(portrait_main.__file__)), "modnet.onnx")


class SpyRuntime:
    """Stands in for onnxruntime on the module: records the paths it is asked to load."""

    def __init__(self):
        self.paths = []

    def InferenceSession(self, *args, **kwargs):
        assert not kwargs
        self.paths.extend(args)
        return ("session", args)


@pytest.fixture
def spy(monkeypatch):
    runtime = SpyRuntime()
    monkeypatch.setattr(portrait_main, "rt", runtime)
    return runtime


@pytest.mark.parametrize("false_value", [None, "", 0, False, []], ids=repr)
def test_false_path_selects_the_default_model_beside_the_module(spy, false_value, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    instance = C(false_value)
    assert spy.paths == [DEFAULT_MODEL]
    assert instance._session == ("session", (DEFAULT_MODEL,))
    assert os.path.isabs(spy.paths[0])


def test_default_model_loads_whatever_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    session = C(None)._session
    assert isinstance(session, onnxruntime.InferenceSession)
    assert [i.name for i in session.get_inputs()] == ["input"]
    assert [o.name for o in session.get_outputs()] == ["output"]


def test_relative_path_is_passed_on_unchanged(spy, models, tmp_path, monkeypatch):
    C("model.onnx")
    assert spy.paths == ["model.onnx"]
    # And it really is resolved against the working directory at load time.
    monkeypatch.undo()
    os.link(models["ones"], tmp_path / "tiny.onnx")
    monkeypatch.chdir(tmp_path)
    assert isinstance(C("tiny.onnx")._session, onnxruntime.InferenceSession)


def test_default_path_follows_the_module_file_global(models, tmp_path, monkeypatch):
    monkeypatch.setattr(portrait_main, "__file__", str(tmp_path / "elsewhere" / "portrait_main.so"))
    assert isinstance(C(models["ones"])._session, onnxruntime.InferenceSession)  # default never opened
    with pytest.raises(Exception, match="elsewhere"):
        C(None)


def test_set_model_replaces_the_session_and_keeps_it_on_failure(models, tmp_path):
    instance = C(models["ones"])
    first = instance._session
    assert instance._set_model(models["zeros"]) is None
    second = instance._session
    assert second is not first
    with pytest.raises(Exception):
        instance._set_model(str(tmp_path / "missing.onnx"))
    assert instance._session is second
    with pytest.raises(ValueError):  # the truth test of an array raises
        instance._set_model(np.array(["a", "b"]))
    assert instance._session is second


def test_separate_instances_hold_separate_sessions(models):
    assert C(models["ones"])._session is not C(models["ones"])._session


def test_constructor_calls_the_override_and_discards_its_result():
    calls = []

    class Custom(C):
        def _set_model(self, onnx_path):
            calls.append(onnx_path)
            return "ignored"

    instance = Custom("path")
    assert calls == ["path"]
    assert instance.__init__("again") is None
    assert not hasattr(instance, "_session")


CALLERS = {
    "plain-call": lambda path: C(path),
    # The caller's builtins play no part in the lookup: here they have no __import__.
    "from-code-without-import": lambda path: exec("C(path)", {"__builtins__": {}, "C": C, "path": path}),
}


@pytest.mark.parametrize("caller", CALLERS)
@pytest.mark.parametrize("name", ["os", "__file__", "rt"])
def test_removed_global_raises_name_error_with_both_entries(name, caller, models, monkeypatch):
    monkeypatch.delattr(portrait_main, name)
    imported = []
    real_import = builtins.__import__
    monkeypatch.setattr(builtins, "__import__", lambda what, *a, **k: imported.append(what) or real_import(what, *a, **k))
    with pytest.raises(NameError) as info:
        CALLERS[caller](models["ones"])
    monkeypatch.setattr(builtins, "__import__", real_import)
    assert str(info.value) == f"name '{name}' is not defined"
    assert info.value.name == name  # as the interpreter's own NameError carries it
    assert "builtins" not in imported  # looked in, never imported
    names = traceback_names(info)
    assert names[-2:] == ["portrait_main.VantelPortraitMain.__init__", "portrait_main.VantelPortraitMain._set_model"]


def test_removed_global_is_found_among_the_builtins(spy, monkeypatch):
    monkeypatch.delattr(portrait_main, "rt")
    monkeypatch.setattr(builtins, "rt", spy, raising=False)
    C(None)
    assert spy.paths == [DEFAULT_MODEL]


class RecordingOs:
    """os whose path records each lookup on it and each call of what it hands out."""

    def __init__(self):
        self.log = []

    @property
    def path(self):
        self.log.append("os.path")
        return RecordingPath(self.log)


class RecordingPath:
    def __init__(self, log):
        self.log = log

    def __getattr__(self, name):
        self.log.append(f"path.{name}")
        function = getattr(os.path, name)
        return lambda *args: self.log.append(f"{name}()") or function(*args)


LOOKUPS = ["os.path", "path.join", "os.path", "path.dirname", "os.path", "path.abspath"]


@pytest.mark.parametrize("file_removed", [False, True], ids=["with-file", "file-removed"])
def test_default_path_looks_each_function_up_before_its_arguments(spy, monkeypatch, file_removed):
    # os.path.join(os.path.dirname(os.path.abspath(__file__)), ...): os is read at each use, and
    # each function is looked up before its argument is computed (and __file__ read).
    recording = RecordingOs()
    monkeypatch.setattr(portrait_main, "os", recording)
    if file_removed:
        monkeypatch.delattr(portrait_main, "__file__")
        with pytest.raises(NameError, match="__file__"):
            C(None)
        assert recording.log == LOOKUPS
    else:
        C(None)
        assert recording.log == LOOKUPS + ["abspath()", "dirname()", "join()"]
        assert spy.paths == [DEFAULT_MODEL]
