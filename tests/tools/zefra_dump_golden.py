#!/usr/bin/env python3
"""Compares zefra_dump's output for one built fixture, as JSON and with
--asm, with its reference text in tests/tools/golden/ (see README.md there).

usage: zefra_dump_golden.py ZEFRA_DUMP FIXTURE_DIR GOLDEN_DIR NAME [ACTUAL_DIR]

NAME is the fixture's path under FIXTURE_DIR; its references are
GOLDEN_DIR/NAME.json and GOLDEN_DIR/NAME.asm. On a mismatch the start of a
unified diff is printed and, when ACTUAL_DIR is given, the whole output is
written there. QUORIX_UPDATE_GOLDEN=1 rewrites the references instead.

What differs between runs and machines without the result differing is
masked: the times of the log lines, the application root (the build folder,
whose scripts the anomalies name by path) and the run's temporary folder.
Nothing of the machine's own settings counts: the run has a home and an
empty settings file of its own, the build's application root, UTC and the
C.UTF-8 locale.
"""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

DIFF_LINES = 80  # printed of each diff; the rest is in ACTUAL_DIR

tool, fixture_dir, golden_dir, name = sys.argv[1:5]
actual_dir = sys.argv[5] if len(sys.argv) > 5 else None
update = bool(os.environ.get("QUORIX_UPDATE_GOLDEN"))
# The tool lies in <root>/bin, as the program does.
root = os.path.dirname(os.path.dirname(os.path.abspath(tool)))
fixture = os.path.join(fixture_dir, name)
if not os.path.isfile(fixture):
    sys.exit("%s was not built (target format_fixtures)" % fixture)

# Times of the log lines ("matched in 12 ms (rules read in 3 ms, ...").
LOG_TIME = re.compile(r"\b\d+ ms\b")


def mask(text, folders):
    """The dump with the folders named by placeholders and the times of its
    log lines by <ms>."""
    for folder, placeholder in folders:
        text = text.replace(folder.replace("\\", "\\\\").replace('"', '\\"'), placeholder)
    head, sep, log = text.partition('\n  "log": [')
    return head + sep + LOG_TIME.sub("<ms> ms", log)


def dump(flags, target, env, empty_config, tmp):
    """zefra_dump's output for the target, masked."""
    result = subprocess.run([tool, "--root", root, "--config", empty_config] + flags + [target],
                            capture_output=True, env=env)
    # 3: the analysis did not succeed, which the dump's status says.
    if result.returncode not in (0, 3):
        sys.exit("zefra_dump %s failed (%d): %s" % (" ".join(flags + [name]), result.returncode,
                                                   result.stderr.decode(errors="replace")))
    return mask(result.stdout.decode("utf-8"), [(root, "<root>"), (tmp, "<tmp>")])


def read(path):
    try:
        with open(path, encoding="utf-8", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return None


failed = differs = False
with tempfile.TemporaryDirectory() as tmp:
    # The fixture is analysed from a folder of its own, so that nothing a
    # test left beside it (a project file) counts.
    os.mkdir(os.path.join(tmp, "input"))
    target = os.path.join(tmp, "input", os.path.basename(name))
    shutil.copyfile(fixture, target)
    home = os.path.join(tmp, "home")
    os.mkdir(home)
    empty_config = os.path.join(tmp, "empty.ini")
    open(empty_config, "w").close()
    env = {k: v for k, v in os.environ.items() if k not in ("QUORIX_ROOT", "XDG_CONFIG_HOME")}
    env.update(HOME=home, TZ="UTC", LC_ALL="C.UTF-8")

    for suffix, flags in ((".json", []), (".asm", ["--asm"])):
        text = dump(flags, target, env, empty_config, tmp)
        golden = os.path.join(golden_dir, name + suffix)
        if update:
            os.makedirs(os.path.dirname(golden), exist_ok=True)
            with open(golden, "w", encoding="utf-8", newline="") as f:
                f.write(text)
            print("rewrote", golden)
            continue
        expected = read(golden)
        if expected is None:
            print("%s is missing: QUORIX_UPDATE_GOLDEN=1 writes it" % golden)
            failed = True
            continue
        actual = os.path.join(actual_dir, name + suffix) if actual_dir else None
        if text == expected:
            if actual and os.path.exists(actual):
                os.remove(actual)  # that of an earlier failure
            continue
        failed = differs = True
        shown = "tests/tools/golden/" + name + suffix
        diff = list(difflib.unified_diff(expected.splitlines(True), text.splitlines(True),
                                         shown, "zefra_dump " + " ".join(flags + [name]), n=2))
        print("".join(diff[:DIFF_LINES]), end="")
        if len(diff) > DIFF_LINES:
            print("... %d more lines of diff" % (len(diff) - DIFF_LINES))
        if actual:
            os.makedirs(os.path.dirname(actual), exist_ok=True)
            with open(actual, "w", encoding="utf-8", newline="") as f:
                f.write(text)
            print("the whole output:", actual)
if differs:
    print("A deliberate change of the result: check the diff, then rewrite the references with "
          "QUORIX_UPDATE_GOLDEN=1 ctest -R zefra_dump_golden")
if failed:
    sys.exit(1)
print("ok")
