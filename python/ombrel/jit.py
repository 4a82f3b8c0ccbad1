"""The package's JIT module: the engine's hot-loop detector."""

from ombrel._engine import HotLoopDetector

__all__ = ["HotLoopDetector"]
