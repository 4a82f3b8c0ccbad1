"""Language-level exception classes of the package."""


class OmbrelNameError(NameError):
    """An unknown name; given a bare identifier, the message names it as undefined."""

    def __init__(self, name, suggestions=None):
        text = str(name)
        message = f"name '{text}' is not defined" if text.isidentifier() else text
        if suggestions:
            message += f". Did you mean '{suggestions[0]}'?"
        super().__init__(message)
        self.name = text
        self.suggestions = list(suggestions) if suggestions else []


class OmbrelTypeError(TypeError):
    pass


class OmbrelRuntimeError(RuntimeError):
    pass


class OmbrelPatternError(OmbrelRuntimeError):
    pass


class OmbrelArityError(OmbrelRuntimeError):
    pass


class OmbrelPragmaError(Exception):
    pass


class OmbrelWeirdError(Exception):
    pass
