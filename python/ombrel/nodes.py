"""Stand-in for the package's node classes and control signals."""
from ombrel._engine import Op, Ref, TailCall  # noqa: F401  (re-exported)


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


class PatternLiteral(_Node):
    __slots__ = ("value",)

    def __init__(self, value=None):
        self.value = value


class PatternVar(_Node):
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name


class PatternWildcard(_Node):
    __slots__ = ()


class PatternOr(_Node):
    __slots__ = ("patterns",)

    def __init__(self, patterns=None):
        self.patterns = patterns


class PatternTuple(_Node):
    __slots__ = ("patterns",)

    def __init__(self, patterns=None):
        self.patterns = patterns


class PatternStruct(_Node):
    __slots__ = ("name", "fields", "variant")

    def __init__(self, name, fields=None, variant=None):
        self.name, self.fields, self.variant = name, fields, variant


class PatternEnum(_Node):
    __slots__ = ("enum_name", "variant_name")

    def __init__(self, enum_name, variant_name):
        self.enum_name, self.variant_name = enum_name, variant_name


class ReturnValue(Exception):
    def __init__(self, value=None):
        super().__init__(value)
        self.value = value


class BreakLoop(Exception):
    pass


class ContinueLoop(Exception):
    pass
