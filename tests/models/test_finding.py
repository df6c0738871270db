"""The catalogue and the one way a model is found: the folder the user chose, the copy installed
beside the package, refusals that say what was tried; and portrait-main models."""

import hashlib
import json
import os
import re
import shutil

import cv2
import numpy as np
import pytest

from conftest import SAMPLE
from portrait_cutout import Remover, models
from portrait_cutout.models import command, locate
from portrait_cutout.models.catalogue import CATALOGUE, FACE_MODELS

REPOSITORY_MODELS = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "models"))


def _link_or_copy(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copyfile(source, target)


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A models folder holding a copy of every catalogued model, named by $PORTRAIT_CUTOUT_MODELS."""
    chosen = tmp_path / "models"
    chosen.mkdir()
    for model in CATALOGUE.values():
        _link_or_copy(os.path.join(REPOSITORY_MODELS, model.file), chosen / model.file)
    monkeypatch.setenv(locate.FOLDER_VARIABLE, str(chosen))
    return chosen


@pytest.fixture
def nothing_installed(monkeypatch, tmp_path):
    """As an installation from the wheel: no model beside the package."""
    monkeypatch.setattr(locate, "installed_path", lambda model: str(tmp_path / "site-packages" / model.file))


def test_every_catalogued_model_is_the_repository_copy_its_notice_names():
    with open(os.path.join(REPOSITORY_MODELS, "NOTICE.md"), encoding="utf-8") as file:
        notice = file.read()
    for model in CATALOGUE.values():
        with open(os.path.join(REPOSITORY_MODELS, model.file), "rb") as file:
            data = file.read()
        assert (len(data), hashlib.sha256(data).hexdigest()) == (model.size, model.sha256), model.name
        assert model.sha256 in notice and model.file in notice, model.name


def test_the_chosen_folder_comes_before_the_installed_copy(folder):
    for status in models.status():
        assert (status.where, status.path) == ("folder", str(folder / status.model.file))
    remover = Remover()
    assert (remover.model.where, remover.model.path) == ("folder", str(folder / "modnet.onnx"))
    # An argument names another folder than the variable: the argument wins.
    assert models.find(None, REPOSITORY_MODELS).path == os.path.join(REPOSITORY_MODELS, "modnet.onnx")


def test_without_a_folder_a_source_install_finds_its_own_copy(monkeypatch):
    monkeypatch.delenv(locate.FOLDER_VARIABLE, raising=False)
    found = models.find()
    assert found.where == "installed" and found.name == "modnet"
    assert os.path.dirname(found.path) == os.path.dirname(os.path.abspath(__import__("portrait_main").__file__))


def test_a_model_found_nowhere_names_what_was_tried_and_the_ways_to_provide_it(nothing_installed, monkeypatch, tmp_path):
    monkeypatch.setenv(locate.FOLDER_VARIABLE, str(tmp_path / "empty"))
    with pytest.raises(models.ModelError) as refused:
        Remover()
    message = str(refused.value)
    assert "modnet was not found" in message
    assert str(tmp_path / "empty" / "modnet.onnx") in message and str(tmp_path / "site-packages") in message
    for way in ("--models DIR", "$PORTRAIT_CUTOUT_MODELS", "--model PATH"):
        assert way in message
    assert refused.value.kind == "model"


@pytest.mark.parametrize("damage", ["truncated", "one-byte-changed"])
def test_a_file_that_differs_from_the_catalogue_is_refused_never_run(folder, damage):
    target = folder / "modnet.onnx"
    data = bytearray((folder / "modnet.onnx").read_bytes())
    target.unlink()  # a link to the repository's copy: not to be written through
    if damage == "truncated":
        data = data[: len(data) // 2]
    else:
        data[len(data) // 2] ^= 0xFF
    target.write_bytes(bytes(data))
    expected = "bytes, not the" if damage == "truncated" else "has SHA-256"
    with pytest.raises(models.ModelError, match=expected) as refused:
        Remover()
    assert "refused" in str(refused.value) and str(target) in str(refused.value)
    problems = {row.model.name: row.problem for row in models.verify()}
    assert problems["modnet"] and not any(problems[name] for name in FACE_MODELS)


@pytest.mark.parametrize("missing, says", [
    (["face-landmarks"], "face landmarks model face-landmarks was not found"),
    (["face-detection-full", "face-landmarks"], "2 models were not found: face-detection-full, face-landmarks"),
], ids=["one", "two-named-at-once"])
def test_the_face_models_come_from_the_folder_too(folder, nothing_installed, missing, says):
    for name in missing:
        (folder / CATALOGUE[name].file).unlink()
    remover = Remover()
    with pytest.raises(models.ModelError, match=says) as refused:
        remover.id_photo(SAMPLE, "eu")
    # --model names the matting model alone: it is no way to give a face model.
    assert "--models" in str(refused.value) or str(folder) in str(refused.value)
    assert "--model PATH" not in str(refused.value)


@pytest.mark.parametrize("spec, says", [
    ("missing.onnx", "no such file"),
    (".", "a folder, not a model file (a folder of models is --models DIR"),
    ("face-landmarks", "a face landmarks model, not a portrait matting one"),
    ("hf:just-a-name", "is not a model on the Hub"),
    ("hf:owner/repo/../../etc/passwd", "is not a model on the Hub"),
], ids=["missing", "folder", "face-model", "hub-syntax", "hub-path-escape"])
def test_what_cannot_name_a_model_is_refused_in_words(spec, says):
    with pytest.raises(models.ModelError, match=re.escape(says)):
        models.find(spec)


def test_a_copy_of_the_default_model_under_another_name_is_the_catalogues(tmp_path):
    copy = tmp_path / "mine.onnx"
    _link_or_copy(os.path.join(REPOSITORY_MODELS, "modnet.onnx"), copy)
    found = models.find(copy)
    assert (found.name, found.where, found.contract) == ("modnet", "given", CATALOGUE["modnet"].contract)


# -- the front-ends ------------------------------------------------------------------------------


def test_the_command_and_the_service_use_the_chosen_folder(folder, nothing_installed, run_command, tmp_path):
    out = tmp_path / "out.png"
    assert run_command(SAMPLE, "-o", out).returncode == 0
    assert cv2.imread(str(out)).shape[:2] == cv2.imread(SAMPLE).shape[:2]
    from portrait_cutout.server.settings import Settings

    assert Settings(workers=1, threads=1).resolved().model.path == str(folder / "modnet.onnx")
    assert Settings(workers=1, threads=1, models=REPOSITORY_MODELS).resolved().model.where == "folder"


def test_the_command_refuses_a_model_it_cannot_have_before_any_photograph(nothing_installed, run_command, tmp_path,
                                                                           monkeypatch):
    monkeypatch.delenv(locate.FOLDER_VARIABLE, raising=False)
    ended = run_command(SAMPLE, "-o", tmp_path / "out", "--jobs", "2")
    assert ended.returncode == 2 and "cannot use the model: the portrait matting model modnet was not found" in ended.stderr
    assert "Traceback" not in ended.stderr and not (tmp_path / "out").exists()


def _models_command(capsys, *argv):
    status = command.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_models_lists_every_model_and_where_it_is(folder, capsys):
    status, out, _ = _models_command(capsys)
    assert status == 0
    for model in CATALOGUE.values():
        line = next(line for line in out.splitlines() if line.startswith(model.name + " "))
        assert model.purpose in line and model.licence in line and f"folder: {folder / model.file}" in line
    status, out, _ = _models_command(capsys, "list", "--json")
    rows = json.loads(out)
    assert [row["name"] for row in rows] == list(CATALOGUE) and all(row["where"] == "folder" for row in rows)


def test_models_says_not_found_and_verify_fails_on_a_file_that_differs(folder, nothing_installed, capsys):
    (folder / "face_landmark.tflite").unlink()
    (folder / "modnet.onnx").unlink()
    (folder / "modnet.onnx").write_bytes(b"not the model")
    status, out, _ = _models_command(capsys, "list")
    assert status == 0 and re.search(r"^face-landmarks .* not found$", out, re.M)
    status, out, err = _models_command(capsys, "verify")
    assert status == 1 and re.search(r"^modnet .* differs \(folder: ", out, re.M)
    assert re.search(r"^face-detection-short .* ok \(folder: ", out, re.M) and "13 bytes, not the" in err


def test_models_fetch_of_a_model_no_hub_serves_says_how_to_provide_it(nothing_installed, capsys, monkeypatch, tmp_path):
    monkeypatch.delenv(locate.FOLDER_VARIABLE, raising=False)
    status, _, err = _models_command(capsys, "fetch", "modnet")
    assert status == 2 and "no hub is known to serve modnet" in err and "--models DIR" in err


def test_models_fetch_finds_a_model_no_hub_serves_in_the_folder_it_is_given(folder, nothing_installed, capsys,
                                                                             monkeypatch):
    monkeypatch.delenv(locate.FOLDER_VARIABLE)
    status, out, err = _models_command(capsys, "fetch", "modnet", "--models", str(folder))
    assert (status, out, err) == (0, f"modnet: {folder / 'modnet.onnx'}\n", "")


def test_models_is_not_taken_for_a_folder_named_models(capsys):
    status, _, err = _models_command(capsys, "-o", "out")
    assert status == 2 and "write ./models" in err


def test_a_folder_model_runs_as_the_installed_one(folder, remover):
    picture = cv2.imread(SAMPLE)
    np.testing.assert_array_equal(Remover().remove(picture), remover.remove(picture))
