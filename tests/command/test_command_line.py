"""What a new user meets on the command line before any photograph: usage errors in one line,
--version and --help on every command line, the arguments' own checks, the service without its
extra, and the shell completion written from the parsers."""

import shutil
import subprocess
import sys
import textwrap

import pytest

from portrait_cutout import version
from portrait_cutout.batch import main, parsers
from portrait_cutout.batch.completion import commands
from portrait_cutout.errors import install_hint


def run(argv, capsys):
    """The whole command (its dispatch to serve, models and completion too) in this process:
    (exit status, stdout, stderr)."""
    capsys.readouterr()
    try:
        status = main([str(a) for a in argv])
    except SystemExit as exit:  # argparse's own: --help, --version and its refusals
        status = exit.code
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("argv, prog, says", [
    ([], "portrait-main", "the following arguments are required: INPUT, -o/--output"),
    (["{tmp}/a.png", "-o", "{tmp}/out", "--jobs", "0"], "portrait-main", "argument --jobs: must be at least 1"),
    (["{tmp}/missing.png", "-o", "{tmp}/out"], "portrait-main", "no such file or folder"),
    (["{tmp}/nowhere", "-o", "{tmp}/out", "--watch"], "portrait-main", "'{tmp}/nowhere' does not exist"),
    (["{tmp}/a.png", "-o", "{tmp}/out", "--watch"], "portrait-main", "'{tmp}/a.png' is a file"),
    (["serve", "--port", "99999"], "portrait-main serve", "argument --port: a port is 1 to 65535 (0: a free one), "
                                                          "not 99999"),
    (["serve", "--port", "-1"], "portrait-main serve", "a port is 1 to 65535"),
    (["serve", "--port", "http"], "portrait-main serve", "expected a port number, got 'http'"),
    (["serve", "--bogus"], "portrait-main serve", "unrecognized arguments: --bogus"),
    (["models", "bogus"], "portrait-main models", "invalid choice: 'bogus'"),
    (["models", "-o", "{tmp}/out"], "portrait-main models", "'models' is this command"),
    (["completion", "fish"], "portrait-main completion", "invalid choice: 'fish'"),
], ids=["nothing", "argparse-type", "missing-input", "watch-missing-folder", "watch-a-file", "port-too-high",
        "port-negative", "port-not-a-number", "serve-unknown", "models-unknown", "models-output",
        "completion-unknown-shell"])
def test_a_usage_error_is_one_line_that_points_to_help(tmp_path, capsys, argv, prog, says):
    (tmp_path / "a.png").write_bytes(b"")
    status, out, err = run([a.format(tmp=tmp_path) for a in argv], capsys)
    assert status == 2
    assert out == ""
    assert err.count("\n") == 1 and "usage:" not in err, err
    assert err.startswith(f"{prog}: error: ") and err.endswith(f"; run {prog} --help\n"), err
    assert says.format(tmp=tmp_path) in err


@pytest.mark.parametrize("port", ["0", "1", "65535"])
def test_the_ports_that_serve_takes(port):
    from portrait_cutout.server import serve

    assert serve.build_parser().parse_args(["--port", port]).port == int(port)


@pytest.mark.parametrize("argv, prog", [
    (["--version"], "portrait-main"),
    (["serve", "--version"], "portrait-main serve"),
    (["models", "--version"], "portrait-main models"),
], ids=["command", "serve", "models"])
def test_version_on_every_command_line(capsys, argv, prog):
    assert run(argv, capsys)[:2] == (0, f"{prog} {version()}\n")


def test_help_names_each_mode_and_its_way_in(capsys):
    status, out, _ = run(["--help"], capsys)
    assert status == 0
    modes = out[out.index("modes:"):out.index("positional arguments:")].splitlines()[1:]
    named = {line.split()[0] for line in modes if line.strip()}
    assert named >= {"photographs", "hot", "cluster", "video", "service", "models", "completion"}
    text = " ".join(modes)
    for way_in in ("--watch", "--scheduler", "clip.mp4", "portrait-main serve", "portrait-main models",
                   "portrait-main completion"):
        assert way_in in text
    assert all(len(line) <= 100 for line in modes)  # as the README's copy shows it
    # Every subcommand that the dispatch knows is among them.
    assert {word for word in parsers() if word} <= {word for line in modes for word in line.split()}


# -- the service without its extra -------------------------------------------------------------

# The web stack hidden as if the extra were not installed: its modules cannot be found.
WITHOUT_SERVER = textwrap.dedent("""
    import importlib.abc, sys

    HIDDEN = {"fastapi", "starlette", "uvicorn", "h11", "multipart", "python_multipart"}

    class Hide(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in HIDDEN:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, Hide())
    from portrait_cutout.batch import main
    sys.exit(main(sys.argv[1:]))
""")


def test_serve_without_its_extra_says_what_to_install():
    ended = subprocess.run([sys.executable, "-c", WITHOUT_SERVER, "serve", "--port", "0"],
                           capture_output=True, text=True, timeout=120)
    assert ended.returncode == 2, ended.stderr
    assert "Traceback" not in ended.stderr
    assert ended.stderr.startswith("portrait-main serve: error: the service needs the server extra")
    assert install_hint("server") in ended.stderr
    # Its help and version need no web stack: a user can read what to install it for.
    helped = subprocess.run([sys.executable, "-c", WITHOUT_SERVER, "serve", "--help"],
                            capture_output=True, text=True, timeout=120)
    assert helped.returncode == 0 and "--port" in helped.stdout, helped.stderr


# -- shell completion --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def bash_script(tmp_path_factory):
    path = tmp_path_factory.mktemp("completion") / "portrait-main.bash"
    ended = subprocess.run([sys.executable, "-m", "portrait_cutout", "completion", "bash"],
                           capture_output=True, text=True, timeout=120)
    assert ended.returncode == 0, ended.stderr
    path.write_text(ended.stdout)
    return path


def complete_in_bash(script, words, cwd):
    """What bash offers for the last of `words` with the script loaded, as at a Tab."""
    program = (f"source {script}\n"
               f"COMP_WORDS=({' '.join(repr(word) for word in words)}); COMP_CWORD={len(words) - 1}\n"
               "_portrait_main; printf '%s\\n' \"${COMPREPLY[@]}\"")
    ended = subprocess.run(["bash", "--norc", "--noprofile", "-c", program], capture_output=True, text=True,
                           cwd=cwd, timeout=60)
    assert ended.returncode == 0 and ended.stderr == "", ended.stderr
    return sorted(filter(None, ended.stdout.splitlines()))


@pytest.mark.skipif(shutil.which("bash") is None, reason="no bash")
@pytest.mark.parametrize("words, offered", [
    (["portrait-main", "--skip-e"], ["--skip-existing"]),
    (["portrait-main", "shoot", "-o", "out", "--backend", "onn"], ["onnxruntime"]),
    (["portrait-main", "shoot", "--id-photo", "japan"], ["japan", "japan-passport"]),
    (["portrait-main", "shoot", "--align", "=", "b"], ["bottom"]),
    (["portrait-main", "se"], ["serve", "settings.txt"]),  # a subcommand, or an input
    (["portrait-main", "shoot", "se"], ["settings.txt"]),  # past the first word, inputs only
    (["portrait-main", "shoot", "--models", ""], ["shoot"]),  # folders only
    (["portrait-main", "shoot", "--size", ""], []),  # a value of its own: no file names
    (["portrait-main", "serve", "--po"], ["--port"]),
    (["portrait-main", "serve", "--log-level", "w"], ["warning"]),
    (["portrait-main", "serve", "--wat"], []),  # the photographs' options are not serve's
    (["portrait-main", "models", "f"], ["fetch"]),
    (["portrait-main", "models", "fetch", "--q"], ["--quiet"]),
    (["portrait-main", "completion", ""], ["bash", "zsh"]),
], ids=["option", "choice", "preset", "after-equals", "first-word", "later-word", "folders", "no-value",
        "serve-option", "serve-choice", "serve-not-the-commands", "models-action", "models-fetch-option",
        "shells"])
def test_bash_completes_from_the_parsers(bash_script, tmp_path, words, offered):
    (tmp_path / "shoot").mkdir()
    (tmp_path / "settings.txt").write_text("")
    assert complete_in_bash(bash_script, words, tmp_path) == offered


def test_every_option_of_every_parser_is_in_both_scripts(bash_script):
    """The walk over the parsers reaches serve's, models' and models' actions' options."""
    found = list(commands(parsers()))
    assert {command.path for command in found} == {"", "serve", "models", "models list", "models fetch",
                                                   "models verify", "completion"}
    zsh = subprocess.run([sys.executable, "-m", "portrait_cutout", "completion", "zsh"],
                         capture_output=True, text=True, timeout=120).stdout
    bash = bash_script.read_text()
    for command in found:
        for option in command.options:
            for flag in option.flags:
                assert flag in bash and flag in zsh, (command.path, flag)


@pytest.mark.skipif(shutil.which("zsh") is None, reason="no zsh")
def test_the_zsh_script_is_read_by_zsh(tmp_path):
    script = tmp_path / "_portrait-main"
    script.write_text(subprocess.run([sys.executable, "-m", "portrait_cutout", "completion", "zsh"],
                                     capture_output=True, text=True, timeout=120).stdout)
    checked = subprocess.run(["zsh", "-n", str(script)], capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stderr
    # Sourced after compinit, it registers itself for the command.
    loaded = subprocess.run(["zsh", "-f", "-c", f"autoload -U compinit; compinit -u -D; source {script}; "
                                                "print -r -- $_comps[portrait-main]"],
                            capture_output=True, text=True, timeout=60)
    assert loaded.stdout.strip() == "_portrait_main", loaded.stderr
