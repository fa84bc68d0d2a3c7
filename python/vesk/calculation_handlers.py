"""Registry of per-type implementations of named calculations."""

import functools
from typing import Any, Callable, List, Tuple

__all__ = ["proxy_calculation_for_type", "get_calculation", "registrations"]

# (name, cls, function, wrapper) in registration order.
registrations: List[Tuple[str, type, Callable[..., Any], Callable[..., Any]]] = []


def proxy_calculation_for_type(name: str, cls: type) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Register the decorated function as calculation ``name`` for ``cls``.

    The decorator returns a new wrapper function rather than the original,
    so callers cannot rely on identity with what they decorated.
    """

    def decorator(func: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(func)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            return func(*args, **kwargs)

        registrations.append((name, cls, func, wrapper))
        return wrapper

    return decorator


def get_calculation(name: str, obj: Any) -> Callable[..., Any]:
    """Return the wrapper registered for ``name`` whose class ``obj`` is an instance of.

    The most recent matching registration wins. Raises KeyError if none fits.
    """
    known = False
    for reg_name, cls, _func, wrapper in reversed(registrations):
        if reg_name != name:
            continue
        known = True
        if isinstance(obj, cls):
            return wrapper
    if not known:
        raise KeyError(f"no calculation registered under the name {name!r}")
    raise KeyError(f"no calculation {name!r} registered for objects of type {type(obj).__qualname__}")
