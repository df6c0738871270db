"""Import-time set-up: the namespace, the class, its method objects and their argument binding."""

import copy
import importlib
import inspect
import os
import pickle
import shutil
import subprocess
import sys
import sysconfig

import cv2
import numpy
import onnxruntime
import pytest

import portrait_main
from conftest import run_python, traceback_names

C = portrait_main.VantelPortraitMain

METHODS = {
    "__init__": ("VantelPortraitMain.__init__(self, onnx_path)", None, "(self, onnx_path)"),
    "_set_model": ("VantelPortraitMain._set_model(self, onnx_path)", None, "(self, onnx_path)"),
    "_image": (
        "VantelPortraitMain._image(self, image_path, save_path, input_size=None)",
        (None,),
        "(self, image_path, save_path, input_size=None)",
    ),
    "_process_image": ("VantelPortraitMain._process_image(self, resize_img)", None, "(self, resize_img)"),
}


def test_namespace_binds_the_libraries_and_the_class():
    ns = vars(portrait_main)
    assert ns["os"] is os
    assert ns["cv2"] is cv2
    assert ns["np"] is numpy
    assert ns["rt"] is onnxruntime
    assert ns["VantelPortraitMain"] is C
    assert portrait_main.__file__ == portrait_main.__spec__.origin
    assert portrait_main.__file__.endswith(".so") and os.path.isfile(portrait_main.__file__)
    assert portrait_main.__package__ == ""
    assert portrait_main.__loader__ is portrait_main.__spec__.loader
    assert not hasattr(portrait_main, "__path__")
    assert isinstance(portrait_main.__doc__, str) and portrait_main.__doc__


def test_class_is_a_plain_type_with_the_methods_in_order():
    assert type(C) is type
    assert C.__mro__ == (C, object)
    assert (C.__module__, C.__qualname__, C.__name__, C.__doc__) == (
        "portrait_main",
        "VantelPortraitMain",
        "VantelPortraitMain",
        None,
    )
    assert list(vars(C))[:5] == ["__module__", *METHODS]  # type() consumes __qualname__
    assert not hasattr(C, "__slots__")
    instance = object.__new__(C)
    instance.anything = 1  # an ordinary instance dictionary
    assert vars(instance) == {"anything": 1}


@pytest.mark.parametrize("name", METHODS)
def test_method_attributes(name):
    doc, defaults, signature = METHODS[name]
    f = vars(C)[name]
    assert getattr(C, name) is f  # looked up on the class: the plain function
    assert f.__name__ == name
    assert f.__qualname__ == f"VantelPortraitMain.{name}"
    assert f.__module__ == "portrait_main"
    assert f.__doc__ == doc
    assert f.__defaults__ == defaults
    assert f.__globals__ is vars(portrait_main)
    assert str(inspect.signature(f)) == signature
    for p in inspect.signature(f).parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert not isinstance(f, (staticmethod, classmethod))
    assert repr(f).startswith(f"<function VantelPortraitMain.{name} at ")
    assert not hasattr(f, "__vectorcalloffset__")  # it would show the address of a function


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_methods_copy_as_themselves_and_pickle_by_qualified_name(protocol):
    for f in map(vars(C).get, METHODS):
        assert copy.copy(f) is f and copy.deepcopy(f) is f
        assert f.__reduce__() == f.__qualname__
        assert pickle.loads(pickle.dumps(f, protocol)) is f


def test_cleared_method_keeps_valid_names_and_refuses_calls():
    # The garbage collector's clearing, called directly; in a child, so that a crash shows as one.
    result = run_python(
        """
        import ctypes
        import portrait_main
        f = vars(portrait_main.VantelPortraitMain)["_image"]
        T = type(f)
        word = lambda offset: ctypes.c_ssize_t.from_address(id(T) + offset).value
        assert (word(32), word(168)) == (T.__basicsize__, T.__flags__)  # the CPython 3.13 type layout
        ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(word(192))(f)  # tp_clear, holding the GIL
        assert (f.__name__, f.__qualname__, f.__doc__, f.__defaults__) == ("", "", None, None)
        assert repr(f).startswith("<function  at ")
        try:
            f(1, 2, 3)
        except ReferenceError as e:
            print(e)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "a method of VantelPortraitMain used after the garbage collector cleared it\n"


def test_methods_bind_to_instances_like_functions():
    instance = object.__new__(C)
    bound = instance._image
    assert bound.__self__ is instance
    assert bound.__func__ is vars(C)["_image"]
    assert str(inspect.signature(bound)) == "(image_path, save_path, input_size=None)"
    assert str(inspect.signature(C)) == "(onnx_path)"
    assert vars(C)["_image"].__get__(None, C) is vars(C)["_image"]


def test_method_attributes_follow_function_rules():
    f = vars(C)["_process_image"]
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        f.__name__ = 1
    f.custom = "kept"  # functions carry a __dict__
    try:
        assert f.__dict__ == {"custom": "kept"}
    finally:
        del f.custom


COUNT = "{}() takes {} {} positional argument{} ({} given)"
UNEXPECTED = "{}() got an unexpected keyword argument '{}'"
MULTIPLE = "{}() got multiple values for keyword argument '{}'"

BINDING_ERRORS = [
    ("set_model-no-argument", lambda o: o._set_model(), COUNT.format("_set_model", "exactly", 2, "s", 1)),
    ("init-no-argument", lambda o: C(), COUNT.format("__init__", "exactly", 2, "s", 1)),
    ("init-via-class-keyword-only", lambda o: C.__init__(onnx_path="x"), COUNT.format("__init__", "exactly", 2, "s", 0)),
    ("init-too-many", lambda o: C("a", "b"), COUNT.format("__init__", "exactly", 2, "s", 3)),
    ("image-too-many", lambda o: o._image(1, 2, 3, 4), COUNT.format("_image", "at most", 4, "s", 5)),
    (
        "image-too-many-before-keywords",
        lambda o: o._image(1, 2, 3, 4, bogus=1),
        COUNT.format("_image", "at most", 4, "s", 5),
    ),
    ("image-path-only", lambda o: o._image("a.png"), COUNT.format("_image", "at least", 3, "s", 2)),
    ("image-save-path-keyword-only", lambda o: o._image(save_path="b"), COUNT.format("_image", "at least", 3, "s", 1)),
    (
        "image-via-class-nothing",
        lambda o: C._image(),
        COUNT.format("_image", "at least", 3, "s", 0),
    ),
    (
        "process-image-twice",
        lambda o: o._process_image(1, resize_img=2),
        MULTIPLE.format("_process_image", "resize_img"),
    ),
    ("process-image-wrong-keyword", lambda o: o._process_image(image=2), UNEXPECTED.format("_process_image", "image")),
    (
        "self-twice",
        lambda o: C._set_model(o, self=o),
        MULTIPLE.format("_set_model", "self"),
    ),
    (
        "unexpected-reported-before-missing",
        lambda o: o._image(bogus=1),
        UNEXPECTED.format("_image", "bogus"),
    ),
    (
        "keywords-in-given-order",
        lambda o: o._image("a", image_path="b", bogus=1),
        MULTIPLE.format("_image", "image_path"),
    ),
    ("dict-keywords-must-be-strings", lambda o: o._process_image(**{1: 2}), "keywords must be strings"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in BINDING_ERRORS], ids=[c[0] for c in BINDING_ERRORS])
def test_binding_errors(call, message):
    instance = object.__new__(C)
    with pytest.raises(TypeError) as info:
        call(instance)
    assert str(info.value) == message
    assert not hasattr(instance, "_input_size")  # the body never ran
    method, _, raised_by_the_method = message.partition("()")
    if raised_by_the_method:  # a dictionary's keys the interpreter checks before the call
        assert traceback_names(info)[-1] == f"portrait_main.VantelPortraitMain.{method}"


class ReprIsAMethod:
    """repr() calls _process_image with self alone: a binding error, once the method is entered."""

    __repr__ = C._process_image


def _repr_nested(innermost, depth):
    x = innermost
    for _ in range(depth):
        x = [x]
    return repr(x)


def test_recursion_error_on_entering_a_method_carries_its_entry():
    # Each list's repr costs one level of the C recursion limit, as entering a method does.
    # The least depth at which a plain object's repr fails is, for ReprIsAMethod, the depth at
    # which entering _process_image (one level below the repr of the innermost object) fails.
    lo, hi = 0, 100_000
    while hi - lo > 1:
        mid = (lo + hi) // 2
        try:
            _repr_nested(object(), mid)
            lo = mid
        except RecursionError:
            hi = mid
    with pytest.raises(RecursionError, match="while calling a Python object") as info:
        _repr_nested(ReprIsAMethod(), hi - 1)
    assert traceback_names(info)[-1] == "portrait_main.VantelPortraitMain._process_image"


def test_vectorcall_keyword_names_must_be_strings():
    _testcapi = pytest.importorskip("_testcapi")
    with pytest.raises(TypeError, match=r"^_process_image\(\) keywords must be strings$"):
        _testcapi.pyobject_vectorcall(vars(C)["_process_image"], (object.__new__(C),), (1,))


def test_keywords_bind_by_name_and_input_size_defaults_to_none(tmp_path):
    instance = object.__new__(C)
    with pytest.raises(cv2.error):  # the body ran: the photograph does not exist
        instance._image(save_path=str(tmp_path / "out.png"), image_path=str(tmp_path / "missing.png"))
    assert instance._input_size == (512, 512)
    seen = []

    class Spy(C):
        def _set_model(self, onnx_path):
            seen.append(onnx_path)

    Spy.__init__(self=Spy.__new__(Spy), onnx_path="by-keyword")
    C.__init__(**{"self": Spy.__new__(Spy), "onnx_path": "by-dict"})
    assert seen == ["by-keyword", "by-dict"]


def test_reimport_gives_the_same_module_and_class():
    module, cls = portrait_main, C
    del sys.modules["portrait_main"]
    again = importlib.import_module("portrait_main")
    assert again is module
    assert again.VantelPortraitMain is cls


INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def test_second_interpreter_is_refused():
    result = run_python(
        """
        import _testcapi
        import portrait_main
        assert _testcapi.run_in_subinterp("import portrait_main") != 0
        """
    )
    assert result.returncode == 0, result.stderr
    assert f"ImportError: {INTERPRETER_CHANGE}" in result.stderr


EMBEDDING = r"""
#include <Python.h>

/* Imports the module, finalises the interpreter, initialises a new one and imports it again. */
int main(void) {
    Py_Initialize();
    if (PyRun_SimpleString("import portrait_main\nprint(portrait_main.VantelPortraitMain.__name__)") != 0) return 2;
    if (Py_FinalizeEx() != 0) return 3;
    Py_Initialize();
    int rc = PyRun_SimpleString(
        "try:\n"
        "    import portrait_main\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
        "else:\n"
        "    print('imported', portrait_main.VantelPortraitMain)\n");
    Py_FinalizeEx();
    return rc == 0 ? 0 : 4;
}
"""


def test_module_of_a_finalised_interpreter_is_refused_to_the_next(tmp_path):
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler")
    (tmp_path / "embed.c").write_text(EMBEDDING)
    libdir = sysconfig.get_config_var("LIBDIR")
    build = subprocess.run(
        [compiler, "embed.c", "-o", "embed", f"-I{sysconfig.get_path('include')}", f"-L{libdir}",
         f"-Wl,-rpath,{libdir}", f"-lpython{sysconfig.get_config_var('LDVERSION')}"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert build.returncode == 0, build.stderr
    # The embedded interpreter finds the module where this one did, and the libraries in the venv.
    path = [os.path.dirname(portrait_main.__file__), *sys.path]
    env = {**os.environ, "PYTHONHOME": sys.base_prefix, "PYTHONPATH": os.pathsep.join(path)}
    result = subprocess.run([tmp_path / "embed"], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["VantelPortraitMain", f"ImportError: {INTERPRETER_CHANGE}"]


def test_missing_library_fails_the_import_cleanly_and_a_later_import_succeeds():
    result = run_python(
        """
        import sys, traceback
        sys.modules["onnxruntime"] = None
        try:
            import portrait_main
        except ImportError as e:
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            assert "init portrait_main" in names, names
            assert "onnxruntime" in str(e)
        else:
            raise AssertionError("import succeeded")
        assert "portrait_main" not in sys.modules
        del sys.modules["onnxruntime"]
        import portrait_main
        assert portrait_main.VantelPortraitMain.__name__ == "VantelPortraitMain"
        assert portrait_main.rt is sys.modules["onnxruntime"]
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


VERSION_WARNING = "compile time Python version 3.13 of module 'portrait_main' does not match runtime version {}"
PRETEND = """
    import sys, warnings
    import os, cv2, numpy, onnxruntime  # imported under the true version
    sys.version_info = (3, %d, 4, "final", 0)
"""
PRETEND_312 = PRETEND % 12


@pytest.mark.parametrize("minor", [12, 2**31 + 12], ids=["3.12", "minor-past-2**31"])
def test_version_mismatch_warns_and_goes_on(minor):
    result = run_python(
        PRETEND % minor
        + """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import portrait_main
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, %r)], caught
    assert portrait_main.VantelPortraitMain
    """
        % VERSION_WARNING.format(f"3.{minor}")
    )
    assert result.returncode == 0, result.stderr


def test_version_warning_as_error_fails_the_import_without_init_entry():
    result = run_python(
        PRETEND_312
        + """
    import traceback
    warnings.simplefilter("error", RuntimeWarning)
    try:
        import portrait_main
    except RuntimeWarning as e:
        assert str(e) == %r
        assert "init portrait_main" not in [f.name for f in traceback.extract_tb(e.__traceback__)]
    else:
        raise AssertionError("import succeeded")
    assert "portrait_main" not in sys.modules
    sys.version_info = sys.implementation.version
    warnings.resetwarnings()
    import portrait_main
    """
        % VERSION_WARNING.format("3.12")
    )
    assert result.returncode == 0, result.stderr


def test_executing_a_second_module_object_is_refused():
    result = run_python(
        """
        import importlib.util
        spec = importlib.util.find_spec("portrait_main")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            assert str(e) == (
                "Module 'portrait_main' has already been imported. Re-initialisation is not supported."
            ), e
        else:
            raise AssertionError("second exec succeeded")
        assert not hasattr(second, "VantelPortraitMain")
        spec.loader.exec_module(first)  # the recorded module: nothing happens
        assert importlib.util.module_from_spec(spec) is first
        """
    )
    assert result.returncode == 0, result.stderr
