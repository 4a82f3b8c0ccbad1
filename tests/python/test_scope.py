"""Scope: a flat map with frames, against a model of chained dicts."""
import pickle
import random
import unittest

from ombrel._engine import Scope


class ChainModel:
    """Frames as dicts; a capture frame stops an assignment's search, except for a module-level name."""

    def __init__(self):
        self.frames = [({}, False)]

    def visible(self):
        out = {}
        for d, _ in self.frames:
            out.update(d)
        return out

    def push(self, captured=None):
        self.frames.append((dict(captured or {}), captured is not None))

    def pop(self):
        if len(self.frames) > 1:
            self.frames.pop()

    def declare(self, n, v):
        self.frames[-1][0][n] = v

    def assign(self, n, v):
        if n not in self.visible():
            return self.declare(n, v)
        for d, capture in reversed(self.frames):
            if n in d:
                d[n] = v
                return
            if capture:
                module_level = n in self.frames[0][0] and not any(n in e for e, _ in self.frames[1:])
                (self.frames[0][0] if module_level else d)[n] = v
                return
        self.frames[0][0][n] = v

ABSENT = object()


class OrderModel:
    """One list of (name, value) entries with the scope's own removal rule (the last entry fills the gap) and
    frames of names and hidden bindings: the order `items()` shows."""

    def __init__(self):
        self.entries = []
        self.frames = [dict(names=[], shadow=[], capture=False, params=set())]

    def find(self, n):
        return next((i for i, (k, _) in enumerate(self.entries) if k == n), None)

    def put(self, n, v):
        i = self.find(n)
        if i is None:
            self.entries.append((n, v))
        else:
            self.entries[i] = (n, v)

    def remove(self, n):
        i = self.find(n)
        if i is not None:
            self.entries[i] = self.entries[-1]
            self.entries.pop()

    def declare(self, n, v):
        f = self.frames[-1]
        if n not in f["names"]:
            i = self.find(n)
            f["shadow"].append((n, ABSENT if i is None else self.entries[i][1]))
            f["names"].append(n)
        self.put(n, v)

    def assign(self, n, v):
        if self.find(n) is None:
            return self.declare(n, v)
        for i in range(len(self.frames) - 1, -1, -1):
            f = self.frames[i]
            if n in f["names"]:
                break
            if f["capture"]:
                module = n in self.frames[0]["names"] and not any(n in g["names"] for g in self.frames[1:])
                if not module:
                    f["shadow"].append((n, self.entries[self.find(n)][1]))
                    f["names"].append(n)
                break
        self.put(n, v)

    def param(self, n, v):
        if len(self.frames) > 1:
            self.frames[-1]["params"].add(n)
        self.declare(n, v)

    def push(self, captured=None):
        self.frames.append(dict(names=[], shadow=[], capture=captured is not None, params=set()))
        for k, v in (captured or {}).items():
            self.declare(k, v)

    def sync(self, captured):
        for k in list(captured):
            if k not in self.frames[-1]["params"] and self.find(k) is not None:
                captured[k] = self.entries[self.find(k)][1]

    def pop(self):
        if len(self.frames) < 2:
            return
        f = self.frames.pop()
        for n in f["names"]:
            self.remove(n)
        for n, prev in f["shadow"]:
            if prev is ABSENT:
                self.remove(n)
            else:
                self.entries.append((n, prev))


class ScopeTest(unittest.TestCase):
    def test_against_chain_model(self):
        rng = random.Random(7)
        names = list("abcdefg")
        for trial in range(40):
            s, m = Scope({"a": 0}), ChainModel()
            m.declare("a", 0)
            for step in range(120):
                op = rng.choice(["push", "pop", "set", "_set", "_set", "capture", "get"])
                n, v = rng.choice(names), rng.randrange(100)
                if op == "push":
                    s.push_frame(); m.push()
                elif op == "pop":
                    s.pop_frame(); m.pop()
                elif op == "set":
                    s.set(n, v); m.declare(n, v)
                elif op == "_set":
                    s._set(n, v); m.assign(n, v)
                elif op == "capture":
                    cap = {rng.choice(names): v}
                    s.push_frame_with_captures(cap); m.push(cap)
                self.assertEqual(s.items(), m.visible(), (trial, step, op, n))
                self.assertEqual(s.depth(), len(m.frames))
                if rng.random() < 0.1:
                    t = Scope()
                    t.__setstate__(pickle.loads(pickle.dumps(s.__getstate__())))
                    self.assertEqual(t.items(), s.items())

    def test_order_against_model(self):
        # Calls (a capture frame, parameters, locals, nested blocks, the sync back) over module names, with
        # frames both small and past the size where a frame's names are hashed.
        rng = random.Random(11)
        for trial in range(60):
            pool = [f"v{i}" for i in range(rng.choice([3, 6, 14]))]
            if trial % 2:
                # Names about the length a frame keeps inline, and past it.
                pool += ["n" * 23, "m" * 24, "long_name_" * 4]
            s, m = Scope(), OrderModel()
            for n in rng.sample(pool, len(pool) // 2):
                s._set(n, 0); m.assign(n, 0)
            caps = []
            for step in range(150):
                op = rng.choice(["call", "call", "param", "local", "_set", "block", "pop", "end", "state"])
                n, v = rng.choice(pool), rng.randrange(5)
                if op == "call":
                    cap = {k: (s.get(k) if s.contains(k) and rng.random() < 0.7 else v)
                           for k in rng.sample(pool, rng.randrange(4))}
                    caps.append((s.depth(), cap, dict(cap)))
                    s.push_frame_with_captures(cap); m.push(dict(cap))
                elif op == "param":
                    s._set_param(n, v); m.param(n, v)
                elif op == "local":
                    s.set(n, v); m.declare(n, v)
                elif op == "_set":
                    s._set(n, v); m.assign(n, v)
                elif op == "block":
                    s.push_frame(); m.push()
                elif op == "pop":
                    s.pop_frame(); m.pop()
                elif op == "end" and caps:
                    depth, cap, mcap = caps.pop()
                    while s.depth() > depth + 1:
                        s.pop_frame(); m.pop()
                    s.sync_to_captures(cap); m.sync(mcap)
                    self.assertEqual(cap, mcap)
                    s.pop_frame(); m.pop()
                elif op == "state":
                    t = Scope()
                    t.__setstate__(pickle.loads(pickle.dumps(s.__getstate__())))
                    # A binding on the restored frame, whose hidden values come from the state.
                    t.set(n, v); s.set(n, v); m.declare(n, v)
                    self.assertEqual(t.__getstate__(), s.__getstate__())
                    t.pop_frame(); s.pop_frame(); m.pop()
                    self.assertEqual(list(t.items().items()), list(s.items().items()))
                caps = [c for c in caps if c[0] < s.depth()]
                self.assertEqual(list(s.items().items()), m.entries, (trial, step, op, n))
                self.assertEqual(s.current_frame_names(), m.frames[-1]["names"])

    def test_frames_and_tokens(self):
        s = Scope()
        self.assertEqual((s.depth(), s.current_frame_token(), s.current_frame_names(), s._modified_names()),
                         (1, 1, [], []))
        s.pop_frame()
        self.assertEqual(s.depth(), 1)
        s.push_frame(); self.assertEqual(s.current_frame_token(), 2)
        s.push_frame(); self.assertEqual(s.current_frame_token(), 3)
        s.pop_frame(); self.assertEqual(s.current_frame_token(), 2)
        s.push_frame(); self.assertEqual(s.current_frame_token(), 4)

    def test_assignment_rules(self):
        s = Scope({"x": 1})
        s.push_frame(); s._set("x", 2); s._set("z", 1); s.pop_frame()
        self.assertEqual(s.get("x"), 2)
        self.assertFalse(s.contains("z"))
        s = Scope({"x": 1})
        cap = {"y": 5}
        s.push_frame_with_captures(cap)
        s._set("x", 2)
        self.assertEqual(s["x"], 2)
        s._set("y", 6)
        s.sync_to_captures(cap)
        self.assertEqual(cap, {"y": 6})
        s.pop_frame()
        self.assertEqual(s["x"], 2)  # a module-level name: the function writes the module's variable
        s = Scope({"x": 1})
        s.push_frame_with_captures({}); s.push_frame(); s._set("x", 2)
        s.pop_frame(); self.assertEqual(s["x"], 2)
        s.pop_frame(); self.assertEqual(s["x"], 2)
        # A caller's local of that name is no module variable: the callee's write stays its own.
        s = Scope({"x": 1}); s.push_frame(); s.set("x", 3)
        s.push_frame_with_captures({}); s._set("x", 4)
        s.pop_frame(); self.assertEqual(s["x"], 3)

    def test_params_and_modified(self):
        s = Scope()
        s._set("q", 1); s._set_param("p", 1)
        self.assertEqual(s.__getstate__()["param_names"], [[]])
        s.push_frame()
        s._set_param("a", 1); s._set("a", 2); s._set("b", 3)
        self.assertEqual(s._modified_names(), ["b"])
        cap = {"a": 0, "b": 0, "gone": 0}
        s.sync_to_captures(cap)
        self.assertEqual(cap, {"a": 0, "b": 3, "gone": 0})
        self.assertFalse(s.set_existing("nope", 1))
        self.assertFalse(s.contains("nope"))
        self.assertTrue(s.set_existing("b", 4))
        self.assertEqual(s.get("b"), 4)

    def test_order_and_none(self):
        s = Scope({"a": 1, "b": 2, "c": 3})
        s.push_frame(); s.set("a", 9); s.pop_frame()
        self.assertEqual(list(s.items()), ["c", "b", "a"])
        s.set("n", None)
        self.assertIsNone(s.get("n")); self.assertIsNone(s.get("missing"))
        self.assertTrue(s.contains("n")); self.assertFalse(s.contains("missing"))
        self.assertEqual(s._symbols, s.snapshot())

    def test_errors(self):
        s = Scope()
        with self.assertRaises(NameError) as cm:
            s.resolve("nope")
        self.assertEqual(str(cm.exception), "name 'nope' is not defined")
        with self.assertRaises(NameError):
            s["nope"]
        with self.assertRaises(NotImplementedError) as cm:
            del s["x"]
        self.assertEqual(str(cm.exception), "can't delete item")
        for call in (lambda: s.get(1), lambda: s._set(None, 1), lambda: Scope([1]), lambda: Scope({1: 2}),
                     lambda: s.update([]), lambda: s.__setstate__(3)):
            with self.assertRaises(TypeError):
                call()
        s.push_frame()
        with self.assertRaises(TypeError):
            s.push_frame_with_captures({"ok": 1, 2: 3})
        self.assertEqual((s.depth(), s.get("ok")), (3, 1))

    def test_state(self):
        s = Scope({"a": 1})
        self.assertEqual(s.__getstate__(), {"symbols": {"a": 1}, "frame_names": [["a"]],
                                            "shadow_stack": [[("a", None)]], "modified_names": [[]],
                                            "param_names": [[]]})
        s = Scope({"a": None})
        s.push_frame(); s.set("a", 5)
        t = pickle.loads(pickle.dumps(s))
        self.assertEqual(t.depth(), 2)
        t.pop_frame()
        self.assertEqual(t.items(), {})  # a None shadow value reads as absent
        # Foreign states: no frames, or lists of unequal length, leave a usable scope.
        for state in ({"symbols": {}, "frame_names": [], "shadow_stack": [], "modified_names": [], "param_names": []},
                      {"symbols": {"x": 1}, "frame_names": [["x"], ["y"], []], "shadow_stack": [[]],
                       "modified_names": [], "param_names": [[], []]}):
            u = Scope()
            u.__setstate__(state)
            u.push_frame(); u._set("x", 5); u.pop_frame(); u.pop_frame(); u.pop_frame(); u.pop_frame()
            self.assertGreaterEqual(u.depth(), 1)
        with self.assertRaises(IndexError):
            Scope().__setstate__({"symbols": {}, "frame_names": [[]], "shadow_stack": [[("a",)]],
                                  "modified_names": [[]], "param_names": [[]]})
        with self.assertRaises(KeyError):
            Scope().__setstate__({"symbols": {}})


if __name__ == "__main__":
    unittest.main()
