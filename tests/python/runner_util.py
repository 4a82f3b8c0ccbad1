"""A program run as users run it: `python -m ombrel FILE`, in a folder of its own."""
import os
import subprocess
import sys
import tempfile


def run_file(source, files=None, jit=False, cache=None, extra_env=None, timeout=120):
    """Status, standard output and standard error (the program's path shown as "main.omb") of the runner on
    `source`, beside `files` (name: text), with the JIT on or off. The cache folder is `cache`, else the run's
    own folder, so that every JIT run starts cold unless a test keeps one."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in (files or {}).items():
            with open(os.path.join(tmp, name), "w", encoding="utf-8") as f:
                f.write(text)
        path = os.path.join(tmp, "main.omb")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        env = dict(os.environ, XDG_CACHE_HOME=cache or tmp, **(extra_env or {}))
        env.pop("OMBREL_OPTIMIZE", None)
        if jit:
            env["OMBREL_OPTIMIZE"] = "jit"
        proc = subprocess.run([sys.executable, "-m", "ombrel", path], capture_output=True, text=True,
                              cwd=tmp, env=env, timeout=timeout)
        return proc.returncode, proc.stdout, proc.stderr.replace(path, "main.omb")
