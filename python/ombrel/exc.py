"""Language-level exception classes of the package."""


class OmbrelNameError(NameError):
    pass


class OmbrelTypeError(TypeError):
    pass


class OmbrelRuntimeError(RuntimeError):
    pass


class OmbrelPragmaError(Exception):
    pass


class OmbrelWeirdError(Exception):
    pass
