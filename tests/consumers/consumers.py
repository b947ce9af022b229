#!/usr/bin/env python3
"""Uses the library the way README.md tells a user to, from outside the build.

The code the user is shown is taken from README.md itself: a fenced block preceded by a line
`<!-- snippet: NAME -->` is snippet NAME, and every fenced block of code in the README must carry
such a marker, so that nothing shown to users goes untested. Each case builds a program from
the snippets against an install prefix (or the source tree) and runs it against a
pseudo-terminal whose far end this script plays: the program sends "AT\\r", the far end answers
"OK\\r\\n", and the program must print the answer and exit 0.

  consumers.py install      --build DIR --prefix DIR
  consumers.py check-readme
  consumers.py pkg-config | flags | find-package | subdirectory | python | csharp | java
                            --prefix DIR --work DIR [--source DIR]
  consumers.py deb          --build DIR --work DIR
  consumers.py windows      --prefix DIR --work DIR --bits 64|32 --cc CC --wine-run PATH

Every wait is bounded; a case that hangs fails with what it was waiting for.
"""
import argparse
import os
import re
import select
import shutil
import subprocess
import sys
import termios
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
README = os.path.join(SOURCE, "README.md")
REQUEST = b"AT\r"
REPLY = b"OK\r\n"
STEP_TIMEOUT = 240  # one compiler, CMake or program run
DEVICE_TIMEOUT = 60  # the program's request, then its exit


class Failure(Exception):
    pass


# ---- the README's snippets ----

SNIPPET = re.compile(r"<!-- snippet: ([\w.-]+) -->[ \t]*\n```[\w+#-]*\n(.*?)^```", re.S | re.M)
FENCE = re.compile(r"^```([\w+#-]*)\n", re.M)


def snippets():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for name, body in SNIPPET.findall(text):
        if name in found:
            raise Failure(f"README.md: snippet {name} appears twice")
        found[name] = body
    return found, text


def snippet(name):
    found, _ = snippets()
    if name not in found:
        raise Failure(f"README.md has no snippet '{name}'")
    return found[name]


def check_readme():
    found, text = snippets()
    # Blocks of code in a language the tests build or run: each must be a snippet.
    unmarked = []
    for match in FENCE.finditer(text):
        language = match.group(1)
        if language in ("", "text", "sh"):
            continue
        before = text[:match.start()].rstrip("\n").rsplit("\n", 1)[-1]
        if not before.startswith("<!-- snippet: "):
            line = text.count("\n", 0, match.start()) + 1
            unmarked.append(f"README.md:{line}: ```{language} block without a snippet marker")
    if unmarked:
        raise Failure("\n".join(unmarked))
    # The table of exported names is the list the libraries are built from.
    listed = []
    with open(os.path.join(SOURCE, "src", "exports", "exports.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                listed.append((line[0], line[0] + "@" + line[1]))
    table = re.findall(r"^\| `(\w+)` \| `_(\w+@\d+)` \|$", text, re.M)
    if table != listed:
        raise Failure(f"README.md's export table {table} is not src/exports/exports.txt")
    print(f"README.md: {len(found)} snippets, every code block marked")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# ---- running things ----

def run(command, cwd=None, env=None, shell=False):
    shown = command if shell else " ".join(command)
    print(f"$ {shown}", flush=True)
    try:
        result = subprocess.run(command, cwd=cwd, env=env, shell=shell, capture_output=True,
                                text=True, timeout=STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Failure(f"timed out after {STEP_TIMEOUT} s: {shown}")
    output = result.stdout + result.stderr
    if result.returncode != 0:
        raise Failure(f"exit status {result.returncode}: {shown}\n{output}")
    return output


def run_snippet_commands(name, cwd, env):
    """Runs a README shell snippet line by line, as a user would paste it."""
    for line in snippet(name).splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            run(["bash", "-euo", "pipefail", "-c", line], cwd=cwd, env=env)


def with_env(**extra):
    env = dict(os.environ)
    env.update(extra)
    return env


def device_round_trip(command, cwd=None, env=None):
    """Runs command ({tty} replaced by a pseudo-terminal) as the far end of its line."""
    master, slave = os.openpty()
    # Raw before any byte flows (a new pty translates CR and echoes); we keep our slave
    # descriptor open so the line stays up while the program opens and closes it.
    tty.setraw(slave, termios.TCSANOW)
    path = os.ttyname(slave)
    argv = [a.replace("{tty}", path) for a in command]
    print(f"$ {' '.join(argv)}   (far end on {path})", flush=True)
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        received = b""
        deadline = time.monotonic() + DEVICE_TIMEOUT
        while REQUEST not in received:
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                break
            ready, _, _ = select.select([master], [], [], min(left, 0.5))
            if ready:
                received += os.read(master, 4096)
        if REQUEST not in received:
            proc.kill()
            out, err = proc.communicate(timeout=30)
            raise Failure(f"the program never sent {REQUEST!r} (got {received!r}, exit "
                          f"{proc.returncode})\n{out.decode(errors='replace')}"
                          f"{err.decode(errors='replace')}")
        os.write(master, REPLY)
        try:
            out, err = proc.communicate(timeout=DEVICE_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate(timeout=30)
            raise Failure(f"the program did not exit within {DEVICE_TIMEOUT} s of the reply\n"
                          f"{out.decode(errors='replace')}{err.decode(errors='replace')}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        os.close(master)
        os.close(slave)
    text = out.decode(errors="replace")
    print(text + err.decode(errors="replace"), end="")
    if proc.returncode != 0:
        raise Failure(f"the program exited with {proc.returncode}")
    if "OK" not in text:
        raise Failure(f"the program did not print the reply {REPLY!r}")
    return text + err.decode(errors="replace")


# ---- the cases ----

def install(build, prefix):
    shutil.rmtree(prefix, ignore_errors=True)
    run(["cmake", "--install", build, "--prefix", prefix])
    tree = sorted(os.path.relpath(os.path.join(d, f), prefix)
                  for d, _, files in os.walk(prefix) for f in files)
    print("\n".join(tree))
    windows = any(f.endswith(".dll") for f in tree)
    expected = ["include/orvane_serial.h", "lib/cmake/OrvaneSerial/OrvaneSerialConfig.cmake",
                "lib/cmake/OrvaneSerial/OrvaneSerialConfigVersion.cmake",
                "lib/cmake/OrvaneSerial/OrvaneSerialTargets.cmake",
                "lib/pkgconfig/orvane-serial.pc"]
    if windows:
        library = "OrvaneSerial32" if "bin/OrvaneSerial32.dll" in tree else "OrvaneSerial64"
        expected += [f"bin/{library}.dll", f"lib/lib{library}.dll.a", f"lib/{library}.def"]
    else:
        expected += ["lib/libOrvaneSerial64.so", "bin/orvane-term", "share/java/orvane-serial.jar"]
    missing = [f for f in expected if f not in tree]
    if missing:
        raise Failure(f"not installed: {missing}")
    if not windows:
        # The installed terminal finds the installed library, wherever the prefix is.
        resolved = run(["ldd", os.path.join(prefix, "bin", "orvane-term")])
        want = os.path.join(os.path.realpath(prefix), "lib", "libOrvaneSerial64.so")
        line = [l for l in resolved.splitlines() if "libOrvaneSerial64.so" in l]
        if not line or os.path.realpath(line[0].split("=>")[1].split("(")[0].strip()) != want:
            raise Failure(f"orvane-term does not load {want}:\n{resolved}")


def c_program(work):
    write(os.path.join(work, "app.c"), snippet("c-app"))


def case_pkg_config(prefix, work, _source):
    work = fresh(work)
    c_program(work)
    env = with_env(PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
    run_snippet_commands("build-pkg-config", work, env)
    device_round_trip(["./app", "{tty}"], cwd=work,
                      env=with_env(LD_LIBRARY_PATH=os.path.join(prefix, "lib")))


def case_flags(prefix, work, _source):
    work = fresh(work)
    c_program(work)
    run_snippet_commands("build-flags", work, with_env(PREFIX=prefix))
    # The C API section's listing and example: they compile (and link) as shown.
    include, lib = os.path.join(prefix, "include"), os.path.join(prefix, "lib")
    write(os.path.join(work, "declarations.c"), snippet("c-declarations"))
    write(os.path.join(work, "example.c"), snippet("c-example"))
    strict = ["-Wall", "-Wextra", "-Werror", "-pedantic"]
    run(["cc", "-std=c99", *strict, "-I", include, "-c", "declarations.c"], cwd=work)
    run(["cc", "-std=c99", *strict, "-I", include, "example.c", "-L", lib, "-lOrvaneSerial64",
         "-o", "example"], cwd=work)
    device_round_trip(["./app", "{tty}"], cwd=work)  # the rpath finds the library


def cmake_build(work, extra):
    run(["cmake", "-S", work, "-B", os.path.join(work, "build"), "-G", "Ninja", *extra])
    run(["cmake", "--build", os.path.join(work, "build"), "-j4"])


def case_find_package(prefix, work, _source):
    work = fresh(work)
    c_program(work)
    write(os.path.join(work, "CMakeLists.txt"), snippet("cmake-find-package"))
    cmake_build(work, [f"-DCMAKE_PREFIX_PATH={prefix}"])
    device_round_trip([os.path.join(work, "build", "app"), "{tty}"])


def case_subdirectory(_prefix, work, source):
    work = fresh(work)
    c_program(work)
    write(os.path.join(work, "CMakeLists.txt"), snippet("cmake-subdirectory"))
    os.makedirs(os.path.join(work, "third_party"))
    os.symlink(source, os.path.join(work, "third_party", "orvane-serial"))
    cmake_build(work, [])
    build = os.path.join(work, "build")
    # Only the library comes along: no tests, tools or jar of the project in the parent's build.
    for unwanted in ("third_party/orvane-serial/CTestTestfile.cmake",
                     "third_party/orvane-serial/orvane-term"):
        if os.path.exists(os.path.join(build, unwanted)):
            raise Failure(f"add_subdirectory built more than the library: {unwanted}")
    output = device_round_trip([os.path.join(build, "app"), "{tty}"])
    # Compile settings made by the project's own folders reach its sources there too.
    if "(OrvaneSerial64, " not in output:
        raise Failure("the library built as a subdirectory lost its build label (load banner)")


def case_python(prefix, work, _source):
    work = fresh(work)
    write(os.path.join(work, "app.py"), snippet("python"))
    device_round_trip([sys.executable, "app.py", "{tty}"], cwd=work,
                      env=with_env(LD_LIBRARY_PATH=os.path.join(prefix, "lib")))


def case_csharp(prefix, work, _source):
    work = fresh(work)
    write(os.path.join(work, "App.cs"), snippet("csharp"))
    run(["mcs", "-out:App.exe", "App.cs"], cwd=work)
    device_round_trip(["mono", "App.exe", "{tty}"], cwd=work,
                      env=with_env(LD_LIBRARY_PATH=os.path.join(prefix, "lib")))


def case_java(prefix, work, _source):
    work = fresh(work)
    jar = os.path.join(prefix, "share", "java", "orvane-serial.jar")
    write(os.path.join(work, "App.java"), snippet("java"))
    # The README's fragment in its own class: it must compile against the jar as it stands.
    fragment = snippet("java-fragment")
    imports = [line for line in fragment.splitlines() if line.startswith("import ")]
    body = [line for line in fragment.splitlines() if not line.startswith("import ")]
    write(os.path.join(work, "Fragment.java"),
          "\n".join(imports + ["import java.nio.charset.StandardCharsets;",
                               "class Fragment {", "    static void run() throws Exception {"]
                    + body + ["    }", "}", ""]))
    run(["javac", "-Xlint:all", "-Werror", "-cp", jar, "App.java", "Fragment.java"], cwd=work)
    # Where the loader looks is the jar's business; naming the installed library directory
    # works with every way it has of finding the natives.
    device_round_trip(["java", f"-Djava.library.path={os.path.join(prefix, 'lib')}",
                       "-cp", f"{jar}{os.pathsep}.", "App", "{tty}"], cwd=work)


def case_deb(build, work):
    work = fresh(work)
    run(["cpack", "-G", "DEB", "-B", work, "--config", os.path.join(build, "CPackConfig.cmake")])
    debs = [f for f in os.listdir(work) if f.endswith(".deb")]
    if len(debs) != 1:
        raise Failure(f"cpack made {debs}, expected one .deb")
    deb = os.path.join(work, debs[0])
    fields = {}
    for field in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Description"):
        fields[field] = run(["dpkg-deb", "-f", deb, field]).strip()
        print(f"{field}: {fields[field]}")
    problems = []
    if fields["Package"] != "orvane-serial":
        problems.append(f"package name {fields['Package']!r}")
    if not re.fullmatch(r"\d+\.\d+\.\d+", fields["Version"]):
        problems.append(f"version {fields['Version']!r}")
    if "libc6" not in fields["Depends"] or "libstdc++6" not in fields["Depends"]:
        problems.append(f"dependencies {fields['Depends']!r} lack libc6/libstdc++6")
    listing = run(["dpkg-deb", "-c", deb])
    print(listing, end="")
    for path in ("./usr/include/orvane_serial.h", "./usr/lib/libOrvaneSerial64.so",
                 "./usr/bin/orvane-term", "./usr/share/java/orvane-serial.jar",
                 "./usr/lib/cmake/OrvaneSerial/OrvaneSerialConfig.cmake",
                 "./usr/lib/cmake/OrvaneSerial/OrvaneSerialConfigVersion.cmake",
                 "./usr/lib/pkgconfig/orvane-serial.pc"):
        if not re.search(re.escape(path) + r"$", listing, re.M):
            problems.append(f"the package lacks {path}")
    if problems:
        raise Failure("; ".join(problems))


def case_windows(prefix, work, bits, cc, wine_run):
    work = fresh(work)
    c_program(work)
    library = f"OrvaneSerial{bits}"
    env = with_env(PREFIX=prefix)
    # The README's link line for this bitness: the MinGW import library in lib/.
    run_snippet_commands(f"build-win{bits}", work, env)
    run([cc, "-std=c89", "-Wall", "-Wextra", "-Werror", "-pedantic", "-I",
         os.path.join(prefix, "include"), os.path.join(HERE, "far_end.c"), "-L",
         os.path.join(prefix, "lib"), f"-l{library}", "-o", "far_end.exe"], cwd=work)
    shutil.copy(os.path.join(prefix, "bin", f"{library}.dll"), work)
    programs = ["app.exe"]
    # The .def next to the import library, read the way MSVC's lib /def reads it (lld-link
    # builds the same import library from it): the program linked against that .lib must find
    # every function in the real DLL.
    if shutil.which("lld-link"):
        msvc = fresh(os.path.join(work, "msvc"))
        defs = os.path.join(prefix, "lib", f"{library}.def")
        stub = os.path.join(msvc, "stub.c")
        write(stub, msvc_stub(defs, bits))
        run([cc, "-c", stub, "-o", os.path.join(msvc, "stub.o")])
        machine = ["/machine:x86", "/safeseh:no"] if bits == "32" else ["/machine:x64"]
        run(["lld-link", "/dll", "/noentry", "/nodefaultlib", *machine, f"/def:{defs}",
             f"/out:{os.path.join(msvc, library + '.dll')}", os.path.join(msvc, "stub.o")])
        run([cc, "-Wall", "-Wextra", "-Werror", "-I", os.path.join(prefix, "include"), "app.c",
             os.path.join(msvc, f"{library}.lib"), "-o", "app_msvc_lib.exe"], cwd=work)
        programs.append("app_msvc_lib.exe")
    else:
        print("lld-link not found: the .def is not checked the way MSVC reads it")
    for program in programs:
        # far_end.exe opens the far side of the first COM pair and runs the program on the near
        # side; under Wine both are Windows processes, the line between them a pty pair.
        output = run([wine_run, os.path.join(work, "far_end.exe"), program], cwd=work)
        print(output, end="")
        if "OK" not in output:
            raise Failure(f"{program} did not print the reply")


def msvc_stub(def_path, bits):
    """Definitions for every name of the .def, so lld-link can build a stand-in DLL from it."""
    lines = []
    with open(def_path, encoding="utf-8") as f:
        names = [line.strip() for line in f
                 if line.startswith("    ") and not line.strip().startswith(";")]
    for name in names:
        if bits == "32":
            match = re.fullmatch(r"_(\w+)@(\d+)", name)
            if not match:
                raise Failure(f"{def_path}: {name} is not a decorated stdcall name")
            count = int(match.group(2)) // 4
            params = ", ".join(f"int a{i}" for i in range(count)) or "void"
            lines.append(f"int __stdcall {match.group(1)}({params}) {{ return 0; }}")
        else:
            lines.append(f"int {name}(void) {{ return 0; }}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case")
    parser.add_argument("--build")
    parser.add_argument("--prefix")
    parser.add_argument("--work")
    parser.add_argument("--source", default=SOURCE)
    parser.add_argument("--bits")
    parser.add_argument("--cc")
    parser.add_argument("--wine-run")
    args = parser.parse_args()
    cases = {"pkg-config": case_pkg_config, "flags": case_flags,
             "find-package": case_find_package, "subdirectory": case_subdirectory,
             "python": case_python, "csharp": case_csharp, "java": case_java}
    try:
        if args.case == "install":
            install(args.build, args.prefix)
        elif args.case == "check-readme":
            check_readme()
        elif args.case == "deb":
            case_deb(args.build, args.work)
        elif args.case == "windows":
            case_windows(args.prefix, args.work, args.bits, args.cc, args.wine_run)
        elif args.case in cases:
            cases[args.case](args.prefix, args.work, args.source)
        else:
            raise Failure(f"unknown case {args.case}")
    except Failure as failure:
        print(f"FAILED {args.case}: {failure}")
        return 1
    print(f"{args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
