"""`portrait-main completion bash|zsh`: a shell completion script written from the command's
argument parsers (the photographs', serve's, models' and its subcommands'), so that it completes
what the parsers take now and no list kept by hand falls behind them.

The script is static: completing a word runs no Python (a command that loads NumPy and OpenCV
would take a second a keystroke), and needs no network. What an option's value is completed
with comes from the parser too: its choices, else files or folders by its metavar."""

from __future__ import annotations

import argparse
import re
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, fields

from portrait_cutout.commandline import CommandParser
from portrait_cutout.request import Request, option_of

SHELLS = ("bash", "zsh")
PROG = "portrait-main"
FUNCTION = "_portrait_main"

# An option's value, by its metavar: a folder, or a file (or a path that may become one).
FOLDER_VALUES = {"DIR"}
FILE_VALUES = {"OUTPUT", "MODEL", "PATH", "INPUT", "FILE"}


def build_parser() -> CommandParser:
    parser = CommandParser(prog=f"{PROG} completion",
                           description="A script that completes portrait-main's options and values in a shell.",
                           epilog="bash: source <(portrait-main completion bash), or save it as "
                                  "~/.local/share/bash-completion/completions/portrait-main; zsh: save it as "
                                  "_portrait-main in a folder of $fpath (or source <(portrait-main completion zsh) "
                                  "after compinit). See docs/command.md.")
    parser.add_argument("shell", choices=SHELLS, help="the shell to write the script for")
    return parser


@dataclass(frozen=True)
class Value:
    """What completes an argument's value: words (the choices), "files", "folders" or nothing."""

    kind: str  # "words", "files", "folders" or "none"
    words: tuple[str, ...] = ()
    descriptions: tuple[str, ...] = ()  # beside the words, for zsh


@dataclass(frozen=True)
class Option:
    flags: tuple[str, ...]
    help: str
    value: Value | None  # None: a flag, which takes no value


@dataclass(frozen=True)
class Command:
    """One parser: `portrait-main` (path ""), `serve`, `models`, `models fetch`, ..."""

    path: str
    description: str
    options: tuple[Option, ...]
    positional: Value  # what its words other than options are
    subcommands: tuple[str, ...] = ()


def _short(text: str | None) -> str:
    """An option's help cut to its first clause, for a menu."""
    if not text:
        return ""
    plain = re.sub(r" \([^()]*\)", "", text)  # the asides: (default ...), (needs the ... extra)
    first = re.split(r"; |: (?=[a-z])|\. ", plain, maxsplit=1)[0].rstrip(".")
    return first if len(first) <= 70 else first[:67].rsplit(" ", 1)[0] + "..."


def _request_choices(dest: str) -> tuple[str, ...]:
    """The choices of the request's option `dest` (--align's, --format's, --id-photo's presets),
    which the parser takes as text and checks itself; () for any other argument."""
    if dest not in {f.name for f in fields(Request)}:
        return ()
    option = option_of(dest)
    return tuple(option.choices()) if option.control == "choice" else ()


def _value(action: argparse.Action) -> Value:
    if action.choices is not None and not isinstance(action, argparse._SubParsersAction):
        return Value("words", tuple(str(choice) for choice in action.choices))
    if choices := _request_choices(action.dest):
        return Value("words", choices)
    metavar = action.metavar if isinstance(action.metavar, str) else action.dest.upper()
    if metavar in FOLDER_VALUES:
        return Value("folders")
    if metavar in FILE_VALUES:
        return Value("files")
    return Value("none")


def _help(parser: argparse.ArgumentParser, action: argparse.Action) -> str:
    return _short(parser._get_formatter()._expand_help(action)) if action.help else ""


def commands(parsers: Mapping[str, argparse.ArgumentParser]) -> Iterator[Command]:
    """Each parser of the command and of its subcommands, its path first: `parsers` maps each
    subcommand's word ("" for the command itself) to its parser; argparse's own subparsers
    (models' list, fetch, verify) are followed."""
    for word, parser in parsers.items():
        yield from _walk(word, parser, parsers if word == "" else {})


def _walk(path: str, parser: argparse.ArgumentParser, beside: Mapping[str, argparse.ArgumentParser]) -> Iterator[Command]:
    options, positional, nested = [], Value("none"), {}
    words: list[str] = [word for word in beside if word]
    described = [_short(beside[word].description) for word in words]
    for action in parser._actions:
        if action.help == argparse.SUPPRESS:
            continue
        if isinstance(action, argparse._SubParsersAction):
            helps = {choice.dest: choice.help for choice in action._choices_actions}
            for word, sub in action.choices.items():
                words.append(word)
                described.append(_short(helps.get(word) or sub.description))
                nested[word] = sub
        elif action.option_strings:
            options.append(Option(tuple(action.option_strings), _help(parser, action),
                                  None if action.nargs == 0 else _value(action)))
        else:
            positional = _value(action)
    if words:  # a subcommand's word where the first positional goes, beside what that takes
        positional = Value(positional.kind if positional.kind != "none" else "words", tuple(words), tuple(described))
    yield Command(path, _short(parser.description), tuple(options), positional, tuple(words))
    for word, sub in nested.items():
        yield from _walk(f"{path} {word}".strip(), sub, {})


# -- bash ------------------------------------------------------------------------------------


def _bash_words(words: tuple[str, ...]) -> str:
    return " ".join(words)


def _bash_complete(value: Value) -> str:
    """The line that fills COMPREPLY with what completes `value`."""
    if value.kind == "files":
        return 'COMPREPLY=($(compgen -f -- "$cur"))'
    if value.kind == "folders":
        return 'COMPREPLY=($(compgen -d -- "$cur"))'
    if value.kind == "words":
        return f'COMPREPLY=($(compgen -W "{_bash_words(value.words)}" -- "$cur"))'
    return "COMPREPLY=()"


def bash(parsers: Mapping[str, argparse.ArgumentParser], version: str) -> str:
    found = list(commands(parsers))
    top = [word for word in parsers if word]
    nested = {c.path: c.subcommands for c in found if c.path and c.subcommands}
    lines = [
        f"# bash completion for {PROG} {version}, written by `{PROG} completion bash` from its argument parsers.",
        f"# Load it with: source <({PROG} completion bash); or save it as",
        f"# ~/.local/share/bash-completion/completions/{PROG} to have it in every shell.",
        f"{FUNCTION}() {{",
        '    local cur="${COMP_WORDS[COMP_CWORD]}" prev="" command="" i',
        '    (( COMP_CWORD > 0 )) && prev="${COMP_WORDS[COMP_CWORD-1]}"',
        '    if [[ $prev == "=" ]] && (( COMP_CWORD > 1 )); then prev="${COMP_WORDS[COMP_CWORD-2]}"; fi',
        '    [[ $cur == "=" ]] && cur=""',
        "    # The subcommand being completed: its word (and its own subcommand's) before the cursor.",
        f'    if (( COMP_CWORD > 1 )); then',
        f'        case "${{COMP_WORDS[1]}}" in {"|".join(top)}) command="${{COMP_WORDS[1]}}" ;; esac',
        "    fi",
    ]
    for path, words in nested.items():
        lines += [
            f'    if [[ $command == "{path}" ]]; then',
            f"        for (( i = {len(path.split()) + 1}; i < COMP_CWORD; i++ )); do",
            f'            case "${{COMP_WORDS[i]}}" in {"|".join(words)}) command="{path} ${{COMP_WORDS[i]}}"; break ;; esac',
            "        done",
            "    fi",
        ]
    lines.append("    # The value of the option before the cursor.")
    lines.append('    case "$command:$prev" in')
    for command in found:
        # One branch for each way a value is completed (a value of its own: none at all).
        ways: dict[str, list[str]] = {}
        for option in command.options:
            if option.value is not None:
                ways.setdefault(_bash_complete(option.value), []).extend(
                    f'"{command.path}:{flag}"' for flag in option.flags)
        for way, patterns in ways.items():
            lines.append(f"        {'|'.join(patterns)})")
            lines.append(f"            {way}; return ;;")
    lines.append("    esac")
    lines.append('    case "$command" in')
    for command in found:
        flags = [flag for option in command.options for flag in option.flags]
        positional = command.positional
        lines += [
            f'        "{command.path}")',
            f'            if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "{_bash_words(tuple(flags))}" -- "$cur"))',
        ]
        if command.subcommands and positional.kind != "words":
            # Files, or a subcommand's word where it can stand: the first word after the command.
            lines += [
                f"            else {_bash_complete(Value(positional.kind))}",
                f"                if (( COMP_CWORD == {len(command.path.split()) + 1} )); then",
                f'                    COMPREPLY+=($(compgen -W "{_bash_words(command.subcommands)}" -- "$cur"))',
                "                fi",
                "            fi ;;",
            ]
        else:
            lines.append(f"            else {_bash_complete(positional)}; fi ;;")
    lines += ["    esac", "}", f"complete -o filenames -F {FUNCTION} {PROG}", ""]
    return "\n".join(lines)


# -- zsh -------------------------------------------------------------------------------------


def _zsh_quote(text: str) -> str:
    """`text` in single quotes, for zsh."""
    return "'" + text.replace("'", "'\\''") + "'"


def _zsh_escape(text: str) -> str:
    """Text inside the brackets or messages of an _arguments entry: ] and : escaped."""
    return text.replace("\\", "\\\\").replace("]", "\\]").replace(":", "\\:").replace("[", "\\[")


def _zsh_action(value: Value) -> str:
    if value.kind == "files":
        return "_files"
    if value.kind == "folders":
        return "_files -/"
    if value.kind == "words" and any(value.descriptions):
        described = " ".join(f'{word}\\:"{_zsh_escape(text).replace(chr(34), "")}"'
                             for word, text in zip(value.words, value.descriptions))
        return f"(({described}))"
    if value.kind == "words":
        return f"({' '.join(value.words)})"
    return " "


def _zsh_spec(option: Option) -> list[str]:
    help_text = _zsh_escape(option.help)
    value = "" if option.value is None else f":{_zsh_escape(option.flags[-1].lstrip('-'))}:{_zsh_action(option.value)}"
    if len(option.flags) == 1:
        return [_zsh_quote(f"{option.flags[0]}[{help_text}]{value}")]
    # '(-o --output)'{-o,--output}'[...]': the brace, unquoted, makes one entry of each flag.
    exclusive = " ".join(option.flags)
    return [_zsh_quote(f"({exclusive})") + "{" + ",".join(option.flags) + "}" + _zsh_quote(f"[{help_text}]{value}")]


def zsh(parsers: Mapping[str, argparse.ArgumentParser], version: str) -> str:
    found = list(commands(parsers))
    top = [word for word in parsers if word]
    nested = {c.path: c.subcommands for c in found if c.path and c.subcommands}
    lines = [
        f"#compdef {PROG}",
        f"# zsh completion for {PROG} {version}, written by `{PROG} completion zsh` from its argument parsers.",
        f"# Save it as _{PROG} in a folder of $fpath (before compinit runs); or, after compinit,",
        f"# source <({PROG} completion zsh).",
        f"{FUNCTION}() {{",
        "    local command='' skip=0 i",
        "    # The subcommand being completed: its word (and its own subcommand's) before the cursor.",
        f"    if (( CURRENT > 2 )) && [[ ${{words[2]}} == ({'|'.join(top)}) ]]; then",
        "        command=${words[2]} skip=1",
        "    fi",
    ]
    for path, words in nested.items():
        lines += [
            f"    if [[ $command == '{path}' ]]; then",
            f"        for (( i = {len(path.split()) + 2}; i < CURRENT; i++ )); do",
            f"            if [[ ${{words[i]}} == ({'|'.join(words)}) ]]; then command=\"{path} ${{words[i]}}\" skip=$(( i - 1 )); break; fi",
            "        done",
            "    fi",
        ]
    lines += [
        "    # As if the subcommand's word were the command's name.",
        "    if (( skip )); then words=(\"${(@)words[skip+1,-1]}\"); (( CURRENT -= skip )); fi",
        "    case $command in",
    ]
    for command in found:
        specs = [spec for option in command.options for spec in _zsh_spec(option)]
        positional = command.positional
        if command.subcommands and positional.kind != "words":
            specs.append(_zsh_quote(f"*: :{FUNCTION}_first"))
        elif positional.kind != "none" or command.subcommands:
            specs.append(_zsh_quote(f"*: :{_zsh_action(positional)}"))
        joined = " \\\n                ".join(specs)
        lines.append(f"        ({_zsh_quote(command.path)}) _arguments -s -S : \\\n                {joined} ;;")
    lines += ["    esac", "}", ""]
    first = next(c for c in found if c.path == "")
    if first.subcommands and first.positional.kind != "words":
        described = " ".join(_zsh_quote(f"{word}:{_zsh_escape(text)}")
                             for word, text in zip(first.positional.words, first.positional.descriptions))
        lines += [
            f"# The command's inputs; in the first place also a subcommand's word.",
            f"{FUNCTION}_first() {{",
            "    if (( CURRENT == 2 )); then",
            f"        local -a modes=({described})",
            "        _describe -t modes 'mode' modes",
            "    fi",
            f"    {_zsh_action(Value(first.positional.kind))}",
            "}",
            "",
        ]
    lines += [
        f"# Autoloaded from _{PROG}, the file's own function completes; sourced, it is registered.",
        f'if [[ $funcstack[1] == _{PROG} ]]; then',
        f'    {FUNCTION} "$@"',
        "else",
        f"    compdef {FUNCTION} {PROG}",
        "fi",
        "",
    ]
    return "\n".join(lines)


def script(shell: str, parsers: Mapping[str, argparse.ArgumentParser], version: str) -> str:
    """The completion script for `shell` ("bash" or "zsh")."""
    return {"bash": bash, "zsh": zsh}[shell](parsers, version)


__all__ = ["SHELLS", "build_parser", "commands", "script"]
