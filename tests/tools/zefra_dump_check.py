#!/usr/bin/env python3
"""Runs zefra_dump on a small generated file and on the built fixtures and
checks its JSON: alone (--bare) and in the environment the program builds
(application root, settings, user data folder)."""
import importlib.util
import json
import os
import shutil
import site
import subprocess
import sys
import tempfile

tool = sys.argv[1]
fixtures = sys.argv[2] if len(sys.argv) > 2 else None
# The tool lies in <root>/bin, as the program does.
build_root = os.path.dirname(os.path.dirname(os.path.abspath(tool)))

with tempfile.TemporaryDirectory() as tmp:
    # Every run gets a home of its own, so that the user's ~/.quorix and
    # configuration folder never count, and the build's root unless told.
    home = os.path.join(tmp, "home")
    os.mkdir(home)
    base_env = {k: v for k, v in os.environ.items() if k not in ("QUORIX_ROOT", "XDG_CONFIG_HOME")}
    base_env["HOME"] = home

    def run(args, env=None, check=True):
        result = subprocess.run([tool] + args, capture_output=True, env=env or base_env)
        if check and result.returncode != 0:
            raise AssertionError((args, result.returncode, result.stderr.decode()))
        return result

    def dump(args, env=None):
        return json.loads(run(args, env).stdout.decode("utf-8"))

    # Every executable fixture dumps as valid JSON, raw structure bytes
    # included, alone and in the environment.
    if fixtures:
        for name in sorted(os.listdir(fixtures)):
            if name.endswith((".exe", ".elf")):
                for flags in ([], ["--bare"]):
                    data = dump(flags + [os.path.join(fixtures, name)])
                    assert "FSTC" in data["components"], (name, flags)

    # --only: the components named and what they need, the same as in the
    # whole run; the code analysis (no instruction decoded) is left out.
    if fixtures:
        code = os.path.join(fixtures, sorted(n for n in os.listdir(fixtures) if n.endswith(".exe"))[0])
        whole = dump(["--bare", code])
        assert "ASMB" in whole["tags"] and "CFG" in whole["tags"], whole["tags"]
        for only, expected in (("STR", ["STR"]), ("ETPY", ["ETPY"]), ("STR,ETPY", ["ETPY", "STR"])):
            part = dump(["--bare", "--only", only, code])
            for tag in expected:
                assert part["components"][tag] == whole["components"][tag], (only, tag)
            for tag in ("ASMB", "CFG", "FUNC", "XREF", "STCK"):
                assert tag not in part["tags"], (only, part["tags"])
            assert set(part["tags"]) <= set(whole["tags"]), (only, part["tags"])

    path = os.path.join(tmp, "sample \"odd\" name.bin")
    with open(path, "wb") as f:
        f.write(bytes(range(256)) * 5)  # 1280 bytes
    data = dump(["--bare", path, "num_threads=2", "imagebase_force=0x10000"])
    assert data["file"]["size"] == 1280, data["file"]
    assert data["status"] == 0, data
    for tag in ("FTYP", "MAPP", "SEL", "USBK"):
        assert tag in data["tags"], (tag, data["tags"])
        assert tag in data["components"], tag
    regions = data["mapping"]["regions"]
    assert len(regions) == 1, regions
    assert regions[0]["va"] == "0x10000" and regions[0]["size"] == "0x500", regions
    assert data["components"]["FTYP"]["filetype"] == "unknown"
    assert data["log"] == [], data["log"]
    assert "CAPA" not in data["tags"], data["tags"]

    # A file that cannot be opened is an error, not a crash.
    bad = run([os.path.join(tmp, "missing")], check=False)
    assert bad.returncode == 1, bad

    # --- the environment -------------------------------------------------
    # A user data folder with a Yara rule and a capability rule of its own.
    user = os.path.join(tmp, "user data")
    os.makedirs(os.path.join(user, "signatures"))
    os.makedirs(os.path.join(user, "capa"))
    with open(os.path.join(user, "signatures", "mine.yar"), "w") as f:
        f.write("rule user_marker { condition: uint16(0) == 0x5A4D }\n")
    with open(os.path.join(user, "capa", "mine.yml"), "w") as f:
        f.write("rule:\n  meta:\n    name: user marker\n    namespace: test/user\n"
                "    scopes:\n      static: function\n      dynamic: call\n"
                "  features:\n    - api: kernel32.IsDebuggerPresent\n")
    empty_config = os.path.join(tmp, "empty.ini")
    open(empty_config, "w").close()

    # The interpreter (whose imports PYTHONPROFILEIMPORTTIME lists on stderr)
    # starts for a run that calls into Python: a run of everything, --only
    # ANOM (the scanners of data/anomalies); not for --only ETPY, whose
    # component is the same as in the whole run.
    if fixtures:
        profiled = dict(base_env, PYTHONPROFILEIMPORTTIME="1")

        def started(args):
            result = run(["--config", empty_config] + args, profiled)
            return b"import time:" in result.stderr, json.loads(result.stdout.decode("utf-8"))

        for args, expected in (([code], True), (["--only", "ANOM", code], True), (["--only", "ETPY", code], False),
                               (["--only", "ETPY,STR,MAPP", code], False)):
            assert started(args)[0] == expected, (args, expected)
        assert started(["--only", "ETPY", code])[1]["components"]["ETPY"] == started([code])[1]["components"]["ETPY"]
        # The scores of strings of letters beyond ASCII follow the locale the
        # interpreter sets: a run without it takes the same one.
        letters = os.path.join(tmp, "letters.bin")
        with open(letters, "wb") as f:
            for word in ("Zażółć", "gęślą", "jaźń", "Świętokrzyskie", "Ic\u0143{`"):
                f.write(b"\0" * 16 + word.encode("utf-8"))
            f.write(b"\0" * 16)
        alone, part = started(["--only", "STR", letters])
        assert not alone, "--only STR started the interpreter"
        assert part["components"]["STR"] == started([letters])[1]["components"]["STR"]

    # A scanner imports the interpreter's extension modules (shared objects
    # that take the interpreter's functions from the process) as it does in
    # the system's python3, and finds the site-packages folders.
    extensions = []
    for name in ("_ctypes", "_decimal", "_bz2", "_lzma", "_sqlite3", "_hashlib"):
        spec = importlib.util.find_spec(name)
        if spec and spec.origin and spec.origin.endswith(".so"):
            extensions.append(name)
    assert extensions, "the system's python3 has none of the extension modules tried"
    scripted = os.path.join(tmp, "scripted root")
    os.makedirs(os.path.join(scripted, "data", "anomalies"))
    for name in ("bindings", "static"):
        os.symlink(os.path.join(build_root, name), os.path.join(scripted, name))
    for name in os.listdir(os.path.join(build_root, "data")):
        if name != "anomalies":
            os.symlink(os.path.join(build_root, "data", name), os.path.join(scripted, "data", name))
    with open(os.path.join(scripted, "data", "anomalies", "imports.py"), "w") as f:
        f.write("import importlib, os, site, sys\n\n\n"
                "class ExtensionModules:\n    level = WARNING\n    category = \"Test\"\n\n"
                "    def scan(self, ctx):\n"
                "        for name in %r:\n"
                "            yield \"%%s from %%s\" %% (name, importlib.import_module(name).__file__), [(0, 1)]\n"
                "        for folder in filter(os.path.isdir, site.getsitepackages()):\n"
                "            yield \"in the path: \" + folder * (folder in sys.path), [(0, 1)]\n" % (extensions,))
    anomalies = json.dumps(dump(["--root", scripted, "--config", empty_config, "--only", "ANOM", path]))
    for name in extensions:
        assert "%s from %s" % (name, importlib.util.find_spec(name).origin) in anomalies, (name, anomalies)
    for folder in filter(os.path.isdir, site.getsitepackages()):
        assert "in the path: " + folder in anomalies, (folder, anomalies)

    # The libraries few runs need are loaded by the run that needs them, not
    # at every start: libyara by the Yara scan of a whole run, libcrypto by
    # the digests (and libyara), libarchive when a file is looked at as an
    # archive (an executable never is).
    if fixtures:
        def loaded(args):
            result = run(["--config", empty_config] + args, dict(base_env, LD_DEBUG="files"))
            return {lib for lib in ("libyara", "libcrypto", "libarchive") if ("file=" + lib).encode() in result.stderr}

        assert loaded(["--only", "ETPY", code]) == {"libcrypto"}, loaded(["--only", "ETPY", code])
        assert loaded([code]) == {"libyara", "libcrypto"}, loaded([code])
        # A PE's type takes digests of its own; the plain bytes of `path` have
        # none, and a run of them without 'ETPY' takes none.
        for only, expected in (("STR", False), ("STR,ETPY", True)):
            assert ("libcrypto" in loaded(["--only", only, path])) == expected, only

    def yara_matches(target, rule_files):
        """The identifiers of the rules the yara tool finds in the file."""
        found = set()
        for rules in rule_files:
            out = subprocess.run(["yara", "-w", rules, target], check=True, capture_output=True, text=True).stdout
            found |= {line.split()[0] for line in out.splitlines() if line}
        return found

    if fixtures and os.path.exists(os.path.join(fixtures, "capa-behaviours-x86_64.exe")):
        target = os.path.join(fixtures, "capa-behaviours-x86_64.exe")
        data = dump(["--config", empty_config, "--user-data", user, target])
        components = data["components"]

        # 'SIGN': the rules of the data folder and of the user data folder,
        # matching as the yara tool says they do.
        shipped = os.path.join(build_root, "data", "signatures")
        rule_files = [os.path.join(shipped, n) for n in sorted(os.listdir(shipped)) if n.endswith(".yar")]
        rule_files.append(os.path.join(user, "signatures", "mine.yar"))
        sign = components["SIGN"]
        matched = {r["id"] for r in sign["matching"]}
        assert "user_marker" in matched and len(matched) >= 2, matched
        assert {e["rule"] for e in sign["elements"]} <= matched, sign["elements"]
        assert sign["rules"] > len(matched), sign["rules"]
        if shutil.which("yara"):
            assert matched == yara_matches(target, rule_files), (matched, yara_matches(target, rule_files))

        # 'CAPA': the shipped rules and the user's, evaluated.
        capa = components["CAPA"]
        names = {r["name"] for r in capa["matching"]}
        assert "check for debugger via IsDebuggerPresent" in names, names
        assert "user marker" in names, names
        assert capa["evaluated"] >= 4 and capa["load_errors"] == 0, capa
        assert all(r["matches"] for r in capa["matching"]), capa["matching"]
        assert capa["elements"] and all(e["rules"] for e in capa["elements"]), capa["elements"]

    if fixtures and os.path.exists(os.path.join(fixtures, "libfuncs-x86_64-stripped.exe")):
        stripped = os.path.join(fixtures, "libfuncs-x86_64-stripped.exe")
        # 'FLRT': the library signatures the build put in data/flirt name
        # the run time's functions of a file without symbols.
        data = dump(["--config", empty_config, stripped])
        names = {e["name"] for e in data["components"]["FLRT"]["elements"]}
        assert {"mainCRTStartup", "atexit"} <= names, sorted(names)[:20]
        alone = dump(["--bare", stripped])
        assert not alone["components"]["FLRT"]["elements"], alone["components"]["FLRT"]
        assert "CAPA" not in alone["tags"]

        # The settings' options take effect; those of the command line win.
        config = os.path.join(tmp, "config.ini")
        with open(config, "w") as f:
            f.write("; as the program writes it\n[Analysis]\nStrings=0\nYara = 0\nFlirt=1\n"
                    "StringsMinSize=\"9\"\n[GUI]\nFontName=\"Mono \\\"x\\\"\"\n")
        data = dump(["--config", config, stripped])
        assert "STR" not in data["tags"] and "SIGN" not in data["tags"], data["tags"]
        assert "FLRT" in data["tags"], data["tags"]
        data = dump(["--config", config, stripped, "str_disable=false"])
        assert "STR" in data["tags"], data["tags"]

        # By default the settings are the program's: config.ini in the root
        # ($QUORIX_ROOT here), which names the user data folder (relative
        # to the root).
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "user"))
        for name in ("data", "bindings", "static"):
            os.symlink(os.path.join(build_root, name), os.path.join(root, name))
        shutil.copytree(os.path.join(user, "signatures"), os.path.join(root, "user", "signatures"))
        with open(os.path.join(root, "config.ini"), "w") as f:
            f.write("[Analysis]\nStrings=0\nUserDataPath=user\n")
        env = dict(base_env, QUORIX_ROOT=root)
        data = dump([stripped], env)
        assert "STR" not in data["tags"], data["tags"]
        assert "user_marker" in {r["id"] for r in data["components"]["SIGN"]["matching"]}
        # --root names the same root.
        assert dump(["--root", root, stripped])["tags"] == data["tags"]

    # --- errors: a clear message and no output --------------------------
    def write(name, text):
        p = os.path.join(tmp, name)
        with open(p, "w") as f:
            f.write(text)
        return p

    errors = [
        (["--config", write("bad1.ini", "[Analysis]\nStrings=0\nnot a setting\n")], 2,
         "bad1.ini:3: neither a group, a key=value line nor a comment"),
        (["--config", write("bad2.ini", "[Analysis\nStrings=0\n")], 2, "bad2.ini:1: a group name without"),
        (["--config", write("bad3.ini", "[Analysis]\nStrings=off\n")], 2,
         "bad3.ini:2: Analysis/Strings is not a number"),
        (["--config", write("bad4.ini", "[Analysis]\nUserDataPath=/no/such/folder\n")], 2,
         "Analysis/UserDataPath does not exist: /no/such/folder"),
        (["--config", os.path.join(tmp, "missing.ini")], 2, "cannot read the settings file"),
        (["--config", home], 2, "the settings file is a folder"),
        (["--user-data", os.path.join(tmp, "no-folder")], 2, "the user data folder does not exist"),
        (["--root", tmp], 2, "not an application root"),
        (["--bare", "--config", empty_config], 2, "--bare runs without an environment"),
        (["--frobnicate"], 2, "usage: zefra_dump"),
        (["--bare", "--only", "NOPE"], 2, "--only: no computation makes the component 'NOPE'"),
        (["--bare", "--only", "STR,,ETPY"], 2, "--only: not a component tag"),
        (["--bare", "--only", "STRINGS"], 2, "--only: not a component tag"),
        (["--only", ""], 2, "--only needs a value"),
    ]
    for flags, code, message in errors:
        result = run(flags + [path], check=False)
        assert result.returncode == code, (flags, result)
        assert message in result.stderr.decode(), (flags, result.stderr)
        assert result.stdout == b"", (flags, result.stdout[:200])
    # A file, an option or a project that is wrong fails the same way whether
    # the run is made while the interpreter starts (a whole run in the
    # environment), before it may start (--only) or without it (--bare).
    project_beside = write("with project.bin", "MZ")
    write("with project.bin.quorix", "<not a project")
    for args, code, message in (
        ([os.path.join(tmp, "missing")], 1, "Could not open file (cannot open "),
        ([path, "no-value"], 2, "not an option (key=value): no-value"),
        ([path, "=1"], 2, "not an option (key=value): =1"),
        ([project_beside], 1, "could not load project (damaged project file"),
    ):
        for flags in (["--config", empty_config], ["--config", empty_config, "--only", "ANOM"], ["--bare"]):
            result = run(flags + args, check=False)
            assert result.returncode == code, (flags, args, result)
            assert message in result.stderr.decode(), (flags, args, result.stderr)
            assert result.stdout == b"", (flags, args, result.stdout[:200])
    # An output that cannot be written is an error, not a cut text: a full
    # disk, a pipe nobody reads.
    with open("/dev/full", "wb") as full:
        result = subprocess.run([tool, "--bare", path], stdout=full, stderr=subprocess.PIPE, env=base_env)
    assert result.returncode == 1, result
    assert b"could not write the output: No space left on device" in result.stderr, result.stderr
    read_end, write_end = os.pipe()
    os.close(read_end)
    result = subprocess.run([tool, "--bare", path], stdout=write_end, stderr=subprocess.PIPE, env=base_env)
    os.close(write_end)
    assert result.returncode == 1, result
    assert b"could not write the output: Broken pipe" in result.stderr, result.stderr

    # A dump of many megabytes comes out whole and in order, though its
    # components are formatted side by side and handed over in pieces; a
    # reader that stops halfway ends the run with the error, not a hang.
    many = os.path.join(tmp, "many strings.bin")
    with open(many, "wb") as f:
        f.write(b"".join(b"word%07d\0" % i for i in range(500000)))
    result = run(["--bare", many])
    assert len(result.stdout) > 40 << 20, len(result.stdout)
    data = json.loads(result.stdout.decode("utf-8"))
    assert data["tags"] == sorted(data["tags"]) == list(data["components"]), data["tags"]
    strings = data["components"]["STR"]
    assert strings["count"] == len(strings["elements"]) == 500000, strings["count"]
    assert [e["name"] for e in strings["elements"][::99999]] == ["word%07d" % i for i in range(0, 500000, 99999)]
    starts = [int(e["start"], 16) for e in strings["elements"]]
    assert starts == sorted(starts) and len(set(starts)) == len(starts)
    process = subprocess.Popen([tool, "--bare", many], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env)
    head = process.stdout.read(3 << 20)
    process.stdout.close()
    assert process.wait(timeout=60) == 1 and len(head) == 3 << 20
    assert b"could not write the output: Broken pipe" in process.stderr.read()
    process.stderr.close()

    # Each string's name is the text of its bytes, whatever JSON escapes or
    # encodes in it: a quote, a backslash, a tab, DEL or a byte above 0x7f
    # at every place of a run of plain letters, in ASCII and UTF-16.
    odd = os.path.join(tmp, "odd strings.bin")
    with open(odd, "wb") as f:
        for length in range(4, 30):
            for at in range(length):
                for byte in b'"\\\t\x7f\xe9':
                    text = bytearray(b"abcdefghijklmnopqrstuvwxyz0123"[:length])
                    text[at] = byte
                    f.write(b"\0\0" + bytes(text) + b"\0\0" + bytes(text).decode("latin-1").encode("utf-16-le"))
        f.write(b"\0\0")
    with open(odd, "rb") as f:
        content = f.read()
    elements = dump(["--bare", "--only", "STR", odd])["components"]["STR"]["elements"]
    decoders = {0: "latin-1", 1: "utf-16-le"}
    checked = [e for e in elements if e["codec"] in decoders]
    assert len(checked) > 1000, len(checked)
    for e in checked:
        start, size = int(e["start"], 16), int(e["size"], 16)
        assert e["name"] == content[start:start + size].decode(decoders[e["codec"]]), e

    result = run(["--root"], check=False)
    assert result.returncode == 2 and b"--root needs a value" in result.stderr, result
print("ok")
