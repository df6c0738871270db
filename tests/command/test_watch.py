"""--watch: photographs dropped into a hot folder, each result once, restarts, stopping, and
what the watch does when its output folder goes or fills up."""

import io
import multiprocessing
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import cv2
import pytest

from conftest import files_under, photo
from running import worker_processes
from portrait_cutout.batch import arrivals, cli, main, outputs, plan
from portrait_cutout.batch.arrivals import Settling, writer_open
from portrait_cutout.batch.feed import Feed
from portrait_cutout.batch.inputs import Job
from portrait_cutout.batch.ledger import LEDGER_NAME
from portrait_cutout.batch.local import WORKER_DIED, run_local
from portrait_cutout.batch.progress import Progress
from portrait_cutout.runtime.stopping import Stop
from portrait_cutout.batch.watch import HotFolder
from portrait_cutout.batch.worker import Outcome, Settings
from portrait_cutout.request import Request

pytest.importorskip("watchfiles")

SAFETY = 120  # seconds: only ever reached by a hung command


def png(width=40, height=30, seed=0):
    return cv2.imencode(".png", photo(width, height, seed))[1].tobytes()


def results(out):
    return [name for name in files_under(out) if name != LEDGER_NAME]


class Watching:
    """The command with --watch in a session of its own (a Ctrl-C reaches its whole group),
    its stderr read line by line as it comes."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "portrait_cutout", *args, "--watch"], stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True, start_new_session=True,
        )
        self.lines = []
        self._changed = threading.Condition()
        self._ended = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        with self.process.stderr:
            for line in self.process.stderr:
                with self._changed:
                    self.lines.append(line.rstrip("\n"))
                    self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def count(self, text):
        return sum(text in line for line in self.lines)

    def wait_for(self, text, count=1):
        with self._changed:
            self._changed.wait_for(lambda: self.count(text) >= count or self._ended, SAFETY)
            assert self.count(text) >= count, "\n".join(self.lines)

    def written(self, source, count=1):
        self.wait_for(f"written: {source} -> ", count)

    def stop(self, signum=signal.SIGINT, to_group=True):
        (os.killpg if to_group else os.kill)(self.process.pid, signum)
        return self.end()

    def end(self):
        self.process.wait(SAFETY)
        self._reader.join(SAFETY)
        assert "Traceback" not in "\n".join(self.lines), "\n".join(self.lines)
        return self.process.returncode

    @property
    def summary(self):
        return self.lines[-1]

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(SAFETY)
        self._reader.join(SAFETY)


@pytest.fixture
def watching():
    started = []

    def start(*args):
        started.append(Watching(*args))
        return started[-1]

    yield start
    for command in started:  # a failed test leaves no command running
        command.kill()


def summary_counts(line):
    match = re.fullmatch(r"(\d+) written, 0 skipped, (\d+) failed, (\d+) not started in \d+\.\d s", line)
    assert match, line
    return tuple(int(n) for n in match.groups())


@pytest.mark.parametrize("how", [[], ["--poll", "0.2"]], ids=["events", "polling"])
def test_each_photograph_arriving_gives_its_result_once(tmp_path, models, watching, how):
    source, out = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    command = watching(str(source), "-o", str(out), "--model", models["half"], "--recursive", "--jobs", "2",
                       "--threads", "1", *how)
    command.wait_for("watching ")

    # Written in pieces: half of it, held open while another photograph comes and goes. (Where
    # the writer cannot be asked about, a file is taken once it stays the same for a while: a
    # matter of time, tested in process.)
    with open(tmp_path / "probe", "wb"):
        leases = writer_open(str(tmp_path / "probe")) is not None
    data = png(64, 48, seed=1)
    with open(source / "pieces.png", "wb") as pieces:
        pieces.write(data[: len(data) // 2] if leases else data)
        pieces.flush()
        (source / "first.png").write_bytes(png(40, 30, seed=2))
        command.written(source / "first.png")
        if leases:
            assert command.count("pieces.png") == 0 and not (out / "pieces.png").exists()
            pieces.write(data[len(data) // 2:])
    command.written(source / "pieces.png")
    assert cv2.imread(str(out / "pieces.png")).shape == (48, 64, 3)

    # Written under a temporary name, then renamed in.
    (source / "renamed.png.part").write_bytes(png(30, 20, seed=3))
    os.rename(source / "renamed.png.part", source / "renamed.png")
    command.written(source / "renamed.png")

    # Damaged: reported once, and the watch goes on.
    cut = png(50, 50, seed=4)
    (source / "damaged.png").write_bytes(cut[: len(cut) // 2])
    command.wait_for(f"failed: {source / 'damaged.png'}: truncated or damaged image")

    # A subfolder made and written in at once, before its own watch is set up.
    (source / "sub").mkdir()
    (source / "sub" / "c.png").write_bytes(png(20, 20, seed=5))
    command.written(source / "sub" / "c.png")

    # Rewritten (a reshoot under the same name): done again; touched only: not.
    (source / "first.png").write_bytes(png(70, 50, seed=6))
    command.written(source / "first.png", 2)
    assert cv2.imread(str(out / "first.png")).shape == (50, 70, 3)
    later = time.time_ns() + 10**9
    for name in ("renamed.png", "damaged.png", "sub/c.png"):
        os.utime(source / name, ns=(later, later))
    (source / "last.png").write_bytes(png(20, 30, seed=7))
    command.written(source / "last.png")

    assert command.stop() == 130
    assert summary_counts(command.summary) == (6, 1, 0)
    for name in ("pieces.png", "renamed.png", "sub/c.png", "last.png"):
        assert command.count(f"written: {source / name} -> ") == 1, command.lines
    assert command.count("damaged.png") == 1
    assert results(out) == ["first.png", "last.png", "pieces.png", "renamed.png", "sub/c.png"]


@pytest.mark.parametrize(
    "signum, to_group, status, jobs",
    [(signal.SIGINT, True, 130, "1"), (signal.SIGTERM, False, 143, "2")],
    ids=["ctrl-c-one-process", "sigterm-workers"],
)
def test_a_restart_does_what_arrived_while_it_was_down_and_nothing_twice(tmp_path, models, watching, signum,
                                                                         to_group, status, jobs):
    source, out = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    for i, name in enumerate(("a.png", "b.png", "c.png")):
        (source / name).write_bytes(png(30, 30, seed=i))
    args = (str(source), "-o", str(out), "--model", models["half"], "--jobs", jobs, "--threads", "1")
    first = watching(*args)
    first.wait_for("written: ", 3)
    assert first.stop(signum, to_group) == status
    assert summary_counts(first.summary) == (3, 0, 0)

    (source / "d.png").write_bytes(png(30, 30, seed=3))  # arrived while down
    (source / "b.png").write_bytes(png(60, 40, seed=4))  # rewritten while down
    later = time.time_ns() + 10**9
    os.utime(source / "c.png", ns=(later, later))  # touched only
    os.remove(out / "a.png")  # its result taken away

    second = watching(*args)
    second.wait_for("written: ", 3)
    assert second.stop(signum, to_group) == status
    assert summary_counts(second.summary) == (3, 0, 0)
    assert {line.split(" -> ")[0] for line in second.lines if line.startswith("written: ")} == {
        f"written: {source / name}" for name in ("a.png", "b.png", "d.png")
    }
    assert cv2.imread(str(out / "b.png")).shape == (40, 60, 3)
    assert results(out) == ["a.png", "b.png", "c.png", "d.png"]


def test_a_worker_that_dies_is_replaced(tmp_path, models, watching):
    source, out = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    command = watching(str(source), "-o", str(out), "--model", models["half"], "--jobs", "2", "--threads", "1")
    command.wait_for("watching ")
    workers = worker_processes(command.process.pid)
    assert len(workers) == 2
    workers[0].kill()
    (source / "after.png").write_bytes(png(30, 30))
    command.written(source / "after.png")
    assert command.stop(signal.SIGTERM, to_group=False) == 143
    assert summary_counts(command.summary) == (1, 0, 0)


@pytest.mark.parametrize("gone, what", [("out", "the output folder"), ("in", "the watched folder")],
                         ids=["output", "input"])
def test_a_folder_going_stops_the_watch_with_a_clear_message(tmp_path, models, watching, gone, what):
    source, out = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    (source / "a.png").write_bytes(png())
    command = watching(str(source), "-o", str(out), "--model", models["half"], "--jobs", "1")
    command.written(source / "a.png")
    shutil.rmtree(tmp_path / gone)
    assert command.end() == 1
    assert command.lines[-2] == (f"portrait-main: error: {what} {str(tmp_path / gone)!r} has gone (removed, or its "
                                 "disk unmounted): the watch stops")
    assert summary_counts(command.summary) == (1, 0, 0)
    assert not (tmp_path / gone).exists()  # the output folder not made again where nobody looks
    assert out.exists() or gone == "out"


# -- in process: the decisions -------------------------------------------------------------------


@pytest.fixture
def hot_folder(tmp_path):
    """A watch's bookkeeping on in/ and out/, without the file events and the pool."""
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    made = []

    def make():
        made.append(HotFolder([str(tmp_path / "in")], str(tmp_path / "out"), recursive=False, fmt=None,
                              feed=Feed(), stop=Stop(), progress=Progress(0, quiet=True, stream=io.StringIO())))
        return made[-1]

    return make


def taken(hot):
    jobs = []
    while hot.feed:
        jobs.append(hot.feed.popleft())
    return jobs


def finish(hot, job, status="written", reason=""):
    if status == "written":
        with open(job.target, "wb") as file:
            file.write(b"result")
    hot.outcome(Outcome(status, job.source, job.target, reason))


def rename_over(path, data):
    with open(str(path) + ".new", "wb") as file:
        file.write(data)
    os.replace(str(path) + ".new", path)


ORIGINAL = png(40, 30, seed=0)
LATER = time.time_ns() + 10**9
EARLIER = time.time_ns() - 10**12


@pytest.mark.parametrize(
    "change, again",
    [
        (lambda path: os.utime(path, ns=(LATER, LATER)), False),
        (lambda path: os.chmod(path, 0o600), False),
        (lambda path: rename_over(path, ORIGINAL), False),
        (lambda path: path.write_bytes(bytes(reversed(ORIGINAL))), True),
        (lambda path: rename_over(path, png(40, 30, seed=1)), True),
        (lambda path: os.remove(str(path).replace(f"{os.sep}in{os.sep}", f"{os.sep}out{os.sep}")), True),
    ],
    ids=["touched", "chmod", "same-bytes-renamed-over", "rewritten-same-size", "renamed-over", "result-removed"],
)
@pytest.mark.parametrize("restarted", [False, True], ids=["same-run", "after-a-restart"])
def test_a_photograph_is_done_again_only_when_its_content_changes(hot_folder, tmp_path, change, again, restarted):
    hot = hot_folder()
    path = tmp_path / "in" / "a.png"
    path.write_bytes(ORIGINAL)
    os.utime(path, ns=(EARLIER, EARLIER))  # a rewrite in the same tick of the clock would look the same
    hot.consider(str(path))
    [job] = taken(hot)
    hot.consider(str(path))  # in flight: not handed out twice
    assert taken(hot) == []
    finish(hot, job)
    change(path)
    if restarted:
        hot = hot_folder()
        hot.scan()
        hot.tick()
    else:
        hot.consider(str(path))
    assert [job.source for job in taken(hot)] == ([str(path)] if again else [])


def test_results_there_before_the_first_watch_count_as_done_until_their_photograph_changes(hot_folder, tmp_path):
    (tmp_path / "in" / "a.png").write_bytes(ORIGINAL)
    (tmp_path / "out" / "a.png").write_bytes(b"an earlier batch's result")
    hot = hot_folder()
    hot.scan()
    hot.tick()
    assert taken(hot) == []
    (tmp_path / "in" / "a.png").write_bytes(png(40, 30, seed=1))
    hot.consider(str(tmp_path / "in" / "a.png"))
    assert len(taken(hot)) == 1


def test_a_damaged_photograph_is_reported_once_until_it_changes(hot_folder, tmp_path):
    hot = hot_folder()
    path = tmp_path / "in" / "a.png"
    path.write_bytes(ORIGINAL[:100])
    hot.consider(str(path))
    [job] = taken(hot)
    finish(hot, job, "failed", "truncated or damaged image")
    os.utime(path, ns=(LATER, LATER))
    hot.consider(str(path))
    assert taken(hot) == []
    path.write_bytes(ORIGINAL)  # the rest of it came after all
    hot.consider(str(path))
    assert len(taken(hot)) == 1
    assert hot.progress.stream.getvalue().count("failed: ") == 1


def test_events_name_the_photographs_the_batch_would_take(hot_folder, tmp_path):
    hot = hot_folder()
    root = str(tmp_path / "in")
    assert hot.source_of(os.path.join(root, "a.jpg")) == os.path.join(root, "a.jpg")
    for ignored in (".a.jpg", os.path.join(".hidden", "a.jpg"), os.path.join("sub", "a.jpg")):
        assert hot.source_of(os.path.join(root, ignored)) is None, ignored  # sub: not --recursive
    assert hot.source_of(str(tmp_path / "elsewhere.jpg")) is None
    # With --recursive and the output folder inside the watched one: the tree is mirrored, and
    # the results are not taken for photographs.
    os.makedirs(os.path.join(root, "out"))
    tree = HotFolder([root], os.path.join(root, "out"), recursive=True, fmt="jpg", feed=Feed(), stop=Stop(),
                     progress=Progress(0, quiet=True, stream=io.StringIO()))
    source = tree.source_of(os.path.join(root, "sub", "a.png"))
    assert tree._job(source).target == os.path.join(root, "out", "sub", "a.jpg")
    assert tree.source_of(os.path.join(root, "out", "sub", "a.jpg")) is None


def test_a_full_output_folder_stops_the_watch(hot_folder, tmp_path):
    hot = hot_folder()
    for name in ("a.png", "b.png"):
        (tmp_path / "in" / name).write_bytes(ORIGINAL)
        hot.consider(str(tmp_path / "in" / name))
    job = hot.feed.popleft()
    finish(hot, job, "failed", f"cannot write {job.target}: {os.strerror(28)}")
    assert hot.fatal == f"the output folder {str(tmp_path / 'out')!r} is full: the watch stops (what arrives " \
                        "meanwhile is done when it is started again)"
    assert hot.feed.finished and hot.not_started() == 1
    hot.consider(str(tmp_path / "in" / "a.png"))  # nothing more is handed out
    assert taken(hot) == []


# -- in process: completeness, and the pool fed as it goes ---------------------------------------


def test_a_file_is_complete_once_its_writer_has_closed_it(tmp_path):
    path = str(tmp_path / "a.png")
    settling = Settling()
    with open(path, "wb") as file:
        file.write(b"half")
        settling.changed(path)
        if writer_open(path) is None:
            pytest.skip("this file system gives no leases")
        assert settling.complete() == []
        file.write(b" and the rest")
        assert settling.complete() == []
    assert settling.complete() == [path]
    assert settling.complete() == []  # each once


def test_where_the_writer_cannot_be_asked_a_file_is_complete_once_it_stays_the_same(tmp_path, monkeypatch):
    monkeypatch.setattr(arrivals, "writer_open", lambda path: None)
    path = tmp_path / "a.png"
    path.write_bytes(b"half")
    settling = Settling(stable=2.0)
    settling.changed(str(path), now=0.0)
    assert settling.complete(now=1.5) == []
    with open(path, "ab") as file:
        file.write(b" and the rest")
    assert settling.complete(now=3.0) == []  # it changed: two seconds from now on
    assert settling.complete(now=4.9) == []
    assert settling.complete(now=5.0) == [str(path)]


def test_polling_sees_a_photograph_written_again_within_the_second(tmp_path):
    """--poll's looks: a file added, one written again with a time of change in the same second
    as before (what a poll by whole seconds misses), one removed; a folder the watch does not
    take is left out."""
    (tmp_path / "sub").mkdir()
    (tmp_path / "skipped").mkdir()
    again, gone = tmp_path / "again.png", tmp_path / "sub" / "gone.png"
    again.write_bytes(b"first")
    os.utime(again, ns=(1_700_000_000_100_000_000,) * 2)
    gone.write_bytes(b"x")
    halt = threading.Event()
    changes = arrivals.polled_changes([str(tmp_path)], True, lambda folder: not folder.endswith("skipped"), 0.05, halt)
    assert next(changes) == set()
    again.write_bytes(b"later")  # the same size
    os.utime(again, ns=(1_700_000_000_600_000_000,) * 2)
    gone.unlink()
    (tmp_path / "sub" / "new.png").write_bytes(b"y")
    (tmp_path / "skipped" / "other.png").write_bytes(b"z")
    seen = set()
    for batch in changes:
        seen |= batch
        if batch:
            break
    halt.set()
    assert seen == {("modified", str(again)), ("deleted", str(gone)), ("added", str(tmp_path / "sub" / "new.png"))}


@pytest.mark.parametrize("workers", [1, 2], ids=["one-process", "workers"])
def test_the_pool_takes_jobs_put_in_while_it_runs(tmp_path, models, workers):
    for i in range(4):
        cv2.imwrite(str(tmp_path / f"{i}.png"), photo(30, 20, seed=i))
    feed = Feed([Job(str(tmp_path / "0.png"), str(tmp_path / "out" / "0.png"))])
    outcomes = []

    def on_outcome(outcome):
        outcomes.append(outcome)
        # The next job only once the last one is done: the pool has had nothing to do meanwhile.
        if len(outcomes) < 4:
            feed.put(Job(str(tmp_path / f"{len(outcomes)}.png"), str(tmp_path / "out" / f"{len(outcomes)}.png")))
        else:
            feed.close()

    settings = Settings(model=models["half"], request=Request(), threads=1, skip_existing=False)
    run_local(None, feed, workers, settings, on_outcome, Stop())
    assert [outcome.status for outcome in outcomes] == ["written"] * 4
    assert sorted(os.listdir(tmp_path / "out")) == ["0.png", "1.png", "2.png", "3.png"]


@pytest.mark.parametrize(
    "args, message",
    [
        (["{in}", "-o", "{out}", "--poll", "1"], "--poll sets how often --watch looks: it needs --watch"),
        (["{in}/a.png", "-o", "{out}", "--watch"], "--watch watches folders"),
        (["{in}", "-o", "{out}", "--watch", "--scheduler", "local:2"], "not with --scheduler"),
        (["{in}", "-o", "{in}", "--watch"], "cannot be a watched folder"),
        (["{in}", "-o", "{out}", "--watch", "--background", "transparent"], "give --format png"),
        (["{in}", "-o", "{out}", "--watch", "--format", "jpeg", "--background", "transparent"],
         "a transparent background needs PNG, WebP or TIFF output, not JPEG: give --format png"),
        (["{in}", "-o", "{out}", "--watch", "--quality", "lossless"], "JPEG has no lossless mode"),
        (["{in}", "-o", "{out}", "--watch", "--dpi", "600"], "applies to ID photos"),
        (["{in}", "-o", "{out}", "--watch", "--poll", "0"], "must be more than 0"),
    ],
    ids=["poll-alone", "a-file", "scheduler", "output-is-input", "transparent-jpeg", "transparent-format-jpeg",
         "lossless-jpeg",
         "dpi-without-id-photo", "poll-zero"],
)
def test_usage_errors(tmp_path, capsys, args, message):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.jpg").write_bytes(cv2.imencode(".jpg", photo(40, 30))[1].tobytes())
    try:
        status = main([arg.format(**{"in": tmp_path / "in", "out": tmp_path / "out"}) for arg in args])
    except SystemExit as exited:  # refused by the argument parser
        status = exited.code
    assert status == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
    assert os.listdir(tmp_path / "in") == ["a.jpg"]


def test_a_worker_that_dies_fails_its_photographs_and_the_batch_goes_on(tmp_path, models):
    for i in range(12):
        cv2.imwrite(str(tmp_path / f"{i:02d}.png"), photo(30, 20, seed=i))
    jobs = [Job(str(tmp_path / f"{i:02d}.png"), str(tmp_path / "out" / f"{i:02d}.png")) for i in range(12)]
    outcomes = []

    def on_outcome(outcome):
        outcomes.append(outcome)
        if len(outcomes) == 3:
            multiprocessing.active_children()[0].kill()  # the pool's workers, spawned or forked

    settings = Settings(model=models["half"], request=Request(), threads=1, skip_existing=False)
    hung = []

    def unblock():  # only for a pool that waits for ever for the workers that are left
        hung.append(True)
        for child in multiprocessing.active_children():
            os.kill(child.pid, signal.SIGKILL)

    watchdog = threading.Timer(SAFETY, unblock)
    watchdog.start()
    try:
        run_local(None, jobs, 2, settings, on_outcome, Stop())
    finally:
        watchdog.cancel()
    assert not hung, "the pool waited for its other worker for ever"
    assert sorted(outcome.source for outcome in outcomes) == [job.source for job in jobs]
    died = [outcome for outcome in outcomes if outcome.status == "failed"]
    # At most the photographs in progress when it died, one per worker.
    assert all(outcome.reason == WORKER_DIED for outcome in died) and len(died) <= 2
    written = [outcome.target for outcome in outcomes if outcome.status == "written"]
    for target in written:
        assert cv2.imread(target).shape == (20, 30, 3)
    # The dead worker may have been writing (its partial file is the command's to remove), or
    # have finished writing a photograph that it did not live to report.
    outputs.remove_leftovers(jobs)
    assert {os.path.basename(t) for t in written} <= set(os.listdir(tmp_path / "out")) <= {
        os.path.basename(job.target) for job in jobs}


def test_a_result_that_another_photograph_has_is_not_overwritten(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    hot = HotFolder([str(tmp_path / "in")], str(tmp_path / "out"), recursive=False, fmt="png", feed=Feed(),
                    stop=Stop(), progress=Progress(0, quiet=True, stream=io.StringIO()))
    (tmp_path / "in" / "a.png").write_bytes(ORIGINAL)
    hot.consider(str(tmp_path / "in" / "a.png"))
    [job] = taken(hot)
    finish(hot, job)
    (tmp_path / "in" / "a.jpg").write_bytes(cv2.imencode(".jpg", photo(40, 30))[1].tobytes())
    for _ in range(2):
        hot.consider(str(tmp_path / "in" / "a.jpg"))
    assert taken(hot) == []
    assert hot.progress.stream.getvalue().splitlines()[1:] == [
        f"failed: {tmp_path / 'in' / 'a.jpg'}: its result {tmp_path / 'out' / 'a.png'} is already "
        f"{tmp_path / 'in' / 'a.png'}'s"
    ]


def test_an_arrival_whose_result_the_request_cannot_be_written_in_fails_alone(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "there.pgm").write_bytes(cv2.imencode(".pgm", photo(40, 30)[:, :, 0])[1].tobytes())
    # One there when the watch starts does not refuse the watch, as it would a batch.
    batch = plan.prepare(cli.build_parser().parse_args([str(tmp_path / "in"), "-o", str(tmp_path / "out"), "--watch"]))
    assert [job.source for job in batch.jobs] == [str(tmp_path / "in" / "there.pgm")]
    (tmp_path / "out").mkdir()
    hot = HotFolder([str(tmp_path / "in")], str(tmp_path / "out"), recursive=False, fmt=None, feed=Feed(),
                    stop=Stop(), progress=Progress(0, quiet=True, stream=io.StringIO()), request=Request())
    (tmp_path / "in" / "grey.pgm").write_bytes(cv2.imencode(".pgm", photo(40, 30)[:, :, 0])[1].tobytes())
    (tmp_path / "in" / "a.png").write_bytes(ORIGINAL)
    for _ in range(2):
        hot.consider(str(tmp_path / "in" / "grey.pgm"))
    hot.consider(str(tmp_path / "in" / "a.png"))
    assert [job.source for job in taken(hot)] == [str(tmp_path / "in" / "a.png")]
    assert hot.progress.stream.getvalue().splitlines() == [
        f"failed: {tmp_path / 'in' / 'grey.pgm'}: a cut-out in colour needs PNG, JPEG or WebP output, not PGM: "
        "give --format png (or jpg, webp)"
    ]
