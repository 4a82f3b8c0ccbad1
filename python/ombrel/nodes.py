"""Stand-in for the package's node classes and control signals."""
from ombrel._engine import (  # noqa: F401  (re-exported)
    Op, PatternEnum, PatternLiteral, PatternOr, PatternStruct, PatternTuple, PatternVar, PatternWildcard, Ref,
    TailCall)


class _Node:
    __slots__ = ()

    def __eq__(self, other):
        return type(self) is type(other) and all(
            getattr(self, f) == getattr(other, f) for f in self.__slots__)

    __hash__ = None

    def __repr__(self):
        fields = ", ".join(repr(getattr(self, f)) for f in self.__slots__)
        return f"{type(self).__name__}({fields})"


class Broadcast(_Node):
    __slots__ = ("target", "operator", "operand", "is_filter")

    def __init__(self, target, operator, operand, is_filter):
        self.target, self.operator, self.operand, self.is_filter = target, operator, operand, is_filter


class ReturnValue(Exception):
    def __init__(self, value=None):
        super().__init__(value)
        self.value = value


class BreakLoop(Exception):
    pass


class ContinueLoop(Exception):
    pass
