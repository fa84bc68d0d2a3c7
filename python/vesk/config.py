"""Process-wide configuration used to fill arguments callers leave out.

Top-level keys are argument names; values that are dicts are sections,
e.g. ``{"seed": 1, "dataset": {"seed": 3}}``.
"""

import functools
import inspect
from typing import Any, Callable, Dict, Mapping, Optional, TypeVar

__all__ = [
    "set_config",
    "get_config",
    "use_config_for_missing_args",
    "use_config_section_for_missing_args",
]

F = TypeVar("F", bound=Callable[..., Any])

_config: Dict[str, Any] = {}

_NOT_FILLABLE = (
    inspect.Parameter.VAR_POSITIONAL,
    inspect.Parameter.VAR_KEYWORD,
    # Cannot be passed by keyword.
    inspect.Parameter.POSITIONAL_ONLY,
)


def set_config(mapping: Mapping[str, Any]) -> None:
    """Replace the whole configuration."""
    global _config
    _config = dict(mapping)


def get_config() -> Dict[str, Any]:
    return _config


def _fill_missing_from(func: Callable[..., Any], source: Callable[[], Optional[Mapping[str, Any]]]) -> Callable[..., Any]:
    sig = inspect.signature(func)

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        values = source()
        if values:
            try:
                bound = sig.bind_partial(*args, **kwargs)
            except TypeError:
                # Let the call itself report the bad arguments.
                return func(*args, **kwargs)
            for name, param in sig.parameters.items():
                if param.kind in _NOT_FILLABLE or name in bound.arguments:
                    continue
                if name in values:
                    kwargs[name] = values[name]
        return func(*args, **kwargs)

    return wrapper


def use_config_for_missing_args(func: F) -> F:
    """Fill every parameter the caller left out from the top-level configuration."""
    return _fill_missing_from(func, lambda: _config)  # type: ignore[return-value]


def use_config_section_for_missing_args(section_name: str) -> Callable[[F], F]:
    """Like ``use_config_for_missing_args`` but reads ``config[section_name]``."""

    def section() -> Optional[Mapping[str, Any]]:
        value = _config.get(section_name)
        return value if isinstance(value, Mapping) else None

    def decorator(func: F) -> F:
        return _fill_missing_from(func, section)  # type: ignore[return-value]

    return decorator
