"""Models from the Hugging Face Hub: fetched into its cache, found there offline, checked against
the checksum the Hub gives, refused when they are no matting model, and clear errors for what
cannot be had. Each test has a cache of its own; the Hub tests are skipped, saying why, where
the Hub does not answer."""

import os
import subprocess
import sys

import pytest

from conftest import SAMPLE
from portrait_cutout import Remover, models
from portrait_cutout.models import hub

# A small public text model (23 MB): what the Hub serves here, and no matting model.
TEXT_MODEL = "hf:Xenova/all-MiniLM-L6-v2/onnx/model_quantized.onnx"
MISSING = "hf:portrait-main-tests/no-such-model/model.onnx"


@pytest.fixture(scope="session")
def reachable():
    import huggingface_hub

    parsed = hub.parse(TEXT_MODEL)
    try:
        huggingface_hub.get_hf_file_metadata(huggingface_hub.hf_hub_url(parsed.repo, parsed.file), timeout=60)
    except Exception as error:  # no connection, a refusal, a proxy's own answer
        pytest.skip(f"the Hugging Face Hub does not answer here ({type(error).__name__}: {str(error)[:120]})")


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """An empty Hub cache of the test's own (the HF_HUB_* settings kept, HF_HUB_OFFLINE cleared)."""
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    monkeypatch.delenv("HF_HUB_CACHE", raising=False)
    monkeypatch.delenv("HF_HUB_OFFLINE", raising=False)
    return tmp_path / "hf" / "hub"


def test_a_text_model_is_fetched_checked_found_offline_and_refused_as_no_matting_model(reachable, cache, monkeypatch,
                                                                                      run_command, tmp_path):
    (path,) = models.fetch(TEXT_MODEL)
    assert path.startswith(str(cache)) and os.path.getsize(path) > 1_000_000
    kind, digest = hub.hub_checksum(path)
    assert kind == "sha256" and hub.sha256_of(path) == digest  # the Hub's checksum, and the file's
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")  # from here on the cache alone
    with pytest.raises(models.ModelError, match=r"not a matting model \(none of its inputs is an image") as refused:
        Remover(TEXT_MODEL)
    assert "input_ids (int64" in str(refused.value)
    ended = run_command(SAMPLE, "-o", tmp_path / "out.png", "--model", TEXT_MODEL)
    assert ended.returncode == 2 and "not a matting model" in ended.stderr and "Traceback" not in ended.stderr
    assert not (tmp_path / "out.png").exists()


def test_a_cached_copy_that_differs_is_refused_and_fetched_again(reachable, cache):
    (path,) = models.fetch(TEXT_MODEL)
    blob = os.path.realpath(path)
    with open(blob, "r+b") as file:
        file.seek(1000)
        file.write(b"\0" * 16)
    with pytest.raises(models.ModelError, match="differs from the file the Hub serves: refused"):
        models.find(TEXT_MODEL)
    (again,) = models.fetch(TEXT_MODEL)
    assert hub.matches_hub(again) is True


def test_several_processes_fetching_at_once_leave_one_whole_file(reachable, cache):
    command = [sys.executable, "-m", "portrait_cutout", "models", "fetch", TEXT_MODEL, "--quiet"]
    started = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    ended = [(process.wait(timeout=600), process.stderr.read()) for process in started]
    for process in started:
        process.stdout.close()
        process.stderr.close()
    assert all(status == 0 for status, _ in ended), ended
    blobs = [name for _, _, names in os.walk(cache) for name in names if len(name) == 64]
    assert len(blobs) == 1
    (path,) = models.fetch(TEXT_MODEL)
    assert hub.matches_hub(path) is True


def test_a_name_the_hub_does_not_have_is_a_clear_error(reachable, cache, run_command, tmp_path):
    with pytest.raises(models.ModelError, match=r"hf:portrait-main-tests/no-such-model/model\.onnx: "):
        models.find(MISSING)
    ended = run_command(SAMPLE, "-o", tmp_path / "out.png", "--model", MISSING)
    assert ended.returncode == 2 and "no-such-model" in ended.stderr and "Traceback" not in ended.stderr


def test_offline_without_a_cached_copy_is_a_clear_error(cache, monkeypatch):
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    with pytest.raises(models.ModelError, match=r"is not in the Hub's cache .* and HF_HUB_OFFLINE is set"):
        models.find(TEXT_MODEL)
    with pytest.raises(models.ModelError, match="HF_HUB_OFFLINE is set"):
        models.fetch(TEXT_MODEL)


def test_a_hub_that_cannot_be_reached_is_not_taken_for_a_missing_file(cache, monkeypatch):
    # What the client raises when the Hub does not answer and the cache has no copy: a kind of
    # EntryNotFoundError, which must not read as "the repository has no file".
    import huggingface_hub
    from huggingface_hub import errors

    def unreachable(*args, **kwargs):
        try:
            raise ConnectionError("[Errno 111] Connection refused")
        except ConnectionError as error:
            raise errors.LocalEntryNotFoundError("cannot find the requested files in the local cache") from error

    monkeypatch.setattr(huggingface_hub, "hf_hub_download", unreachable)
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    with pytest.raises(models.ModelError) as refused:
        models.fetch(TEXT_MODEL)
    said = str(refused.value)
    assert "cannot reach the Hub (HF_ENDPOINT=http://127.0.0.1:9; [Errno 111] Connection refused)" in said
    assert str(cache) in said and "has no file" not in said
